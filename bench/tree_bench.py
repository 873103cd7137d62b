#!/usr/bin/env python3
"""Calculate mode against the limit and the peers, on trees made here.

Times, side by side in rotated rounds (warm cache, or --cold), on the trees of
benchlib.py (removed again at the end unless --keep):

  sumlark [--jobs N] /c /s       the program, once per --jobs setting (list to /dev/null)
  raw_reader                     opens, reads in 32 KiB chunks, closes every file with one
                                 thread and no checksum: what the ratios are taken to
  limit_reader                   8 threads (64 cold) reading files and ranges of large
                                 files with pread in no order, no checksum: the bound
  rhash --crc32 -r, cksfv -R, 7z h -scrcCRC32 -r     the peers
  find . -type f -print0 | xargs -0 -P 8 -n 256 cksum (shell), the same line with b3sum,
  and b3sum with its own threads over find's list (b3sum-mt)

on T1, T2 and T3 (T2k beside T2 for memory); on `single` (512 MiB) and `single4g`
(4 GiB, only when named), sumlark /c against `cat FILE > /dev/null`; on W, the Win32 build under Wine with --jobs 1 and the default
(ratio only); with --utf8, beside each build's default the same with --utf8 (UTF-8 mode: on
Windows the wide API and literal full paths), whose time must stay within 1.1x of the
default's. Prints per tree the median wall and CPU time, the ratio to the raw reader
(or cat) and to the limit reader, each peer's time as a multiple of ours, each command's peak memory, and then
whether the targets hold.
"""
import argparse
import os
import shutil
import sys

import benchlib as b

# Targets for the default setting (ratio of its wall time to the raw reader's), warm and
# cold; a tree not named has no target in that mode.
PARALLEL = {False: {"T1": 0.20, "T2": 0.20, "T3": 0.30}, True: {"T2": 0.10, "T3": 0.17}}
# --jobs 1 must stay what the serial program is today (warm).
SERIAL = {"T1": 1.5, "T2": 1.25}
# Every peer at least this many times our default's time. The shell line is the bar a user
# can type without any checksum tool: parallel cksum over find's list.
SHELL_LINE = "find . -type f -print0 | xargs -0 -P 8 -n 256 "
PEERS = {
    "rhash": (["rhash", "--crc32", "-r", "."], ["rhash"], 3.0),
    "cksfv": (["cksfv", "-R", "."], ["cksfv"], 3.0),
    "7z": (["7z", "h", "-scrcCRC32", "-r", "."], ["7z"], 3.0),
    "shell": (["sh", "-c", SHELL_LINE + "cksum"], ["find", "xargs", "cksum"], 2.0),
    "b3sum": (["sh", "-c", SHELL_LINE + "b3sum"], ["find", "xargs", "b3sum"], 2.0),
    # b3sum alone, with its own threads (one file at a time, large ones across threads).
    "b3sum-mt": (["sh", "-c", "find . -type f -print0 | xargs -0 b3sum"], ["find", "xargs", "b3sum"], 2.0),
}
PEAK_KIB = 12 << 10         # peak memory of every setting (the io_uring rings take up to 4 MiB)
SINGLE = {"single": 0.35, "single4g": 0.25}  # one large file: default at most this ratio to cat
WINE_SLACK = 1.05           # Wine: the default no slower than --jobs 1, noise allowed
UTF8_SLACK = 1.1            # --utf8 against the default, on each build
UTF8 = "sumlark-utf8"


def label_of(setting):
    if setting.startswith("default"):
        return "sumlark" + setting[len("default"):]
    return f"sumlark-j{setting}"


def baseline_commands(args, tail):
    """An older build of the program (--baseline), by default and with --jobs 1, to time
    beside this one: its ratios are this build's against it."""
    if not args.baseline:
        return []
    return [("before", [args.baseline] + tail), ("before-j1", [args.baseline, "--jobs", "1"] + tail)]


def time_tree(args, name, jobs, verdicts):
    tree = b.ensure_tree(args.work, name, args.source)
    files, mib = b.tree_size(tree)
    ours = [(label_of(j), [args.sumlark] + extra + ["/c", "/s"]) for j, extra in jobs]
    ours += utf8_row(args, [args.sumlark], jobs)
    commands = ours + baseline_commands(args, ["/c", "/s"])
    commands += [("raw", [args.raw, "."]), ("limit", limit_command(args))]
    commands += [(p, PEERS[p][0]) for p in args.peers]
    res = b.measure(commands, tree, args.runs, args.cold)
    first = ours[0][0]
    for c, _ in commands:
        r = res[c]
        flag = "" if r["status"] == [0] or c not in dict(ours) else f"  status {r['status']}"
        print(f"{name:6} {files:7} {mib:6.0f}  {c:12} {r['wall']:8.3f} {r['cpu']:7.3f}"
              f" {r['wall'] / res['raw']['wall']:6.2f} {r['wall'] / res['limit']['wall']:6.2f}"
              f" {r['wall'] / res[first]['wall']:6.2f} {r['peak']:9}{flag}", flush=True)
    mode = "cold" if args.cold else "warm"
    for (j, _), (c, _) in zip(jobs, ours):
        if args.baseline and j in ("default", "1", "defaultt"):
            before = "before-j1" if j == "1" else "before"
            f = res[c]["wall"] / res[before]["wall"]
            verdicts.append((f"{name} {mode} jobs {j}: no slower than the baseline's"
                             f" {'--jobs 1' if j == '1' else 'default'}", f <= 1.03, f"{f:.2f}x"))
        ratio = res[c]["wall"] / res["raw"]["wall"]
        limit = PARALLEL[args.cold].get(name) if j == "default" else \
            SERIAL.get(name) if j == "1" and not args.cold else None
        if limit is not None:
            verdicts.append((f"{name} {mode} jobs {j}: at most {limit}x of the raw reader",
                             ratio <= limit, f"{ratio:.2f}x"))
        verdicts.append((f"{name} jobs {j}: peak memory at most {PEAK_KIB} KiB",
                         res[c]["peak"] <= PEAK_KIB, f"{res[c]['peak']} KiB"))
        if j == "default":
            for p in args.peers:
                f, want = res[p]["wall"] / res[c]["wall"], PEERS[p][2]
                verdicts.append((f"{name} {mode}: at least {want:g}x faster than {p}",
                                 f >= want, f"{f:.2f}x"))
    utf8_verdict(args, name, res, first, verdicts)
    if name == "T2":
        # The same memory for 1,000 files as for 100,000: nothing grows with the tree.
        small = b.ensure_tree(args.work, "T2k")
        few = b.measure(ours, small, 3, args.cold)
        for (j, _), (c, _) in zip(jobs, ours):
            big, little = res[c]["peak"], few[c]["peak"]
            verdicts.append((f"jobs {j}: memory the same for 1,000 and 100,000 files",
                             big <= little * 1.05 + 64, f"{little} / {big} KiB"))


def utf8_row(args, prefix, jobs):
    """With --utf8: the first jobs setting once more in UTF-8 mode."""
    if not args.utf8 or not jobs:
        return []
    return [(UTF8, prefix + jobs[0][1] + ["--utf8", "/c", "/s"])]


def utf8_verdict(args, name, res, first, verdicts):
    if not args.utf8:
        return
    ratio = res[UTF8]["wall"] / res[first]["wall"]
    verdicts.append((f"{name}: --utf8 at most {UTF8_SLACK}x of {first}", ratio <= UTF8_SLACK, f"{ratio:.2f}x"))


def limit_command(args):
    return [args.limit, "--threads", "64" if args.cold else "8", "."]


def time_single(args, name, jobs, verdicts):
    tree = b.ensure_tree(args.work, name)
    _, mib = b.tree_size(tree)
    (only,) = os.listdir(tree)
    ours = [(label_of(j), [args.sumlark] + extra + ["/c"]) for j, extra in jobs]
    commands = ours + [("cat", ["sh", "-c", f"cat '{only}' > /dev/null"]),
                       ("limit", limit_command(args))]
    res = b.measure(commands, tree, args.runs, args.cold)
    for c, _ in commands:
        r = res[c]
        print(f"{name:6} {1:7} {mib:6.0f}  {c:12} {r['wall']:8.3f} {r['cpu']:7.3f}"
              f" {r['wall'] / res['cat']['wall']:6.2f} {r['wall'] / res['limit']['wall']:6.2f}"
              f" {'':6} {r['peak']:9}", flush=True)
    for (j, _), (c, _) in zip(jobs, ours):
        ratio = res[c]["wall"] / res["cat"]["wall"]
        if j == "default" and name in SINGLE:
            verdicts.append((f"one {mib:.0f} MiB file, jobs default: at most {SINGLE[name]}x"
                             " of cat", ratio <= SINGLE[name], f"{ratio:.2f}x"))


def time_wine(args, verdicts):
    tree = b.ensure_tree(args.work, "W")
    files, mib = b.tree_size(tree)
    b.check_programs([args.win32], "build the win32 preset first")
    launcher = ["sh", str(b.ROOT / "cmake/wine-run.sh")]
    # One persistent wineserver for every run, so no run pays for starting Wine's own.
    os.system(" ".join(launcher + ["--start"]))
    prefix = launcher + [args.win32]
    jobs = b.accepted_jobs(prefix, b.parse_jobs("1,default"))
    ours = [(label_of(j), prefix + extra + ["/c", "/s"]) for j, extra in jobs]
    # UTF-8 mode beside the default, the setting a user runs.
    ours += utf8_row(args, prefix, [j for j in jobs if j[0] == "default"] or jobs)
    res = b.measure(ours, tree, args.runs, args.cold)
    for c, _ in ours:
        r = res[c]
        # Wine's own processes hold most of the memory: no peak, and only the ratio of
        # the two settings means anything.
        print(f"{'W':6} {files:7} {mib:6.0f}  {c:12} {r['wall']:8.3f} {r['cpu']:7.3f}"
              f" {'':6} {'':6} {r['wall'] / res[ours[0][0]]['wall']:6.2f} {'(Wine)':>9}",
              flush=True)
    utf8_verdict(args, "W", res, "sumlark" if "sumlark" in res else ours[0][0], verdicts)
    if "sumlark" in res and "sumlark-j1" in res:
        ratio = res["sumlark"]["wall"] / res["sumlark-j1"]["wall"]
        verdicts.append(("Wine, 10,000 files: the default no slower than --jobs 1",
                         ratio <= WINE_SLACK, f"{ratio:.2f}x of --jobs 1"))
    else:
        verdicts.append(("Wine, 10,000 files: the default against --jobs 1", False,
                         "not measured: the win32 build rejects --jobs"))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sumlark", default=str(b.ROOT / "build/native/sumlark"))
    ap.add_argument("--raw", default=str(b.ROOT / "build/native/bench/raw_reader"))
    ap.add_argument("--limit", default=str(b.ROOT / "build/native/bench/limit_reader"))
    ap.add_argument("--win32", default=str(b.ROOT / "build/win32/sumlark.exe"))
    ap.add_argument("--baseline", "--before", dest="baseline", default=None,
                    help="an older native build (say, the one before a change) timed beside this one"
                         " in the same rounds, by default and with --jobs 1 (before, before-j1)")
    ap.add_argument("--work", default="/tmp/sumlark-tree-bench")
    ap.add_argument("--source", default="/usr/share", help="the real tree T3 copies")
    ap.add_argument("--runs", type=int, default=5, help="rounds per tree")
    ap.add_argument("--trees", default="T1,T2,T3,single",
                    help="which of T1,T2,T3,single,single4g,W to time (W: the Win32 build"
                         " under Wine)")
    ap.add_argument("--wine", action="store_true", help="time W too")
    ap.add_argument("--jobs", default="default,1",
                    help="job settings to time, e.g. default,1,2,8 (default: no --jobs)")
    ap.add_argument("--peers", default=",".join(PEERS),
                    help=f"peers to time, of {','.join(PEERS)} ('' for none)")
    ap.add_argument("--cold", action="store_true", help="drop the page cache before every run")
    ap.add_argument("--keep", action="store_true", help="keep the trees for another run")
    b.add_cpus_option(ap)
    ap.add_argument("--utf8", action="store_true",
                    help="time each build's default with --utf8 beside it (target: within 1.1x)")
    args = ap.parse_args()
    b.apply_cpus(args)

    trees = [t for t in args.trees.split(",") if t] + (["W"] if args.wine else [])
    unknown = set(trees) - {"T1", "T2", "T3", "single", "single4g", "W"}
    if unknown:
        sys.exit(f"unknown trees: {', '.join(sorted(unknown))}")
    args.peers = [p for p in args.peers.split(",") if p]
    if set(args.peers) - set(PEERS):
        sys.exit(f"unknown peers: {', '.join(sorted(set(args.peers) - set(PEERS)))}")
    b.check_tools([t for p in args.peers for t in PEERS[p][1]] + ["/usr/bin/time"])
    args.sumlark, args.raw, args.limit, args.win32 = (
        os.path.abspath(x) for x in (args.sumlark, args.raw, args.limit, args.win32))
    b.check_programs([args.sumlark, args.raw, args.limit] + ([args.baseline] if args.baseline else []))
    if args.baseline:
        args.baseline = os.path.abspath(args.baseline)
    if args.cold:
        b.check_cold()
    native = [t for t in trees if t != "W"]
    jobs = b.accepted_jobs([args.sumlark], b.parse_jobs(args.jobs)) if native else []
    print(f"{os.cpu_count()} processors; jobs settings timed natively: "
          f"{', '.join(j for j, _ in jobs) or 'none'}")
    print(f"{'tree':6} {'files':>7} {'MiB':>6}  {'command':12} {'wall s':>8} {'cpu s':>7}"
          f" {'/raw':>6} {'/limit':>6} {'/ours':>6} {'peak KiB':>9}")
    verdicts = []
    try:
        for name in trees:
            if name.startswith("single"):
                time_single(args, name, jobs, verdicts)
            elif name == "W":
                time_wine(args, verdicts)
            else:
                time_tree(args, name, jobs, verdicts)
        b.print_verdicts(verdicts)
    finally:
        if not args.keep:
            shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
