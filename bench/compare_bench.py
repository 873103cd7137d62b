#!/usr/bin/env python3
"""Compare mode against calculate mode, the raw reader and the peers' checks.

On the trees of benchlib.py (T1, T2, T3; removed again at the end unless --keep) it
writes a checksum list beside each tree (sumlark /c /s), an SFV for rhash and one for
cksfv, checks once that every tool finds every file unchanged, and then times in rotated
rounds (warm cache, or --cold):

  sumlark [--jobs N] /s LIST    a compare run over the whole tree, per --jobs setting
  sumlark [--jobs N] /c /s      the calculate run over the same files: the target is 1.15x
  raw_reader                    one thread reading every file: what the ratios are taken to
  rhash --check SFV, cksfv -f SFV                the peers' checks of the same files

and prints per tree the median wall and CPU time, the ratio to the raw reader and to the
compare run of the first setting, and whether the targets hold.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

import benchlib as b

CALCULATE_FACTOR = 1.15   # compare at most this many times calculate, per setting
PEER_FACTOR = 3.0         # every peer's check this many times the default compare run


def write_output(argv, cwd, out):
    with open(out, "wb") as f:
        p = subprocess.run(argv, cwd=cwd, stdout=f, stderr=subprocess.DEVNULL)
    return p.returncode


def prepare_lists(sumlark, tree, work, name):
    """The three lists of the tree; each beside it, so none is among its files."""
    lists = {t: work / f"{name}.{t}" for t in ("zzz", "rhash.sfv", "cksfv.sfv")}
    if write_output([sumlark, "/c", "/s"], tree, lists["zzz"]) != 0:
        sys.exit(f"{name}: the calculate run reported errors")
    if write_output(["rhash", "--crc32", "-r", "."], tree, lists["rhash.sfv"]) != 0:
        sys.exit(f"{name}: rhash could not hash the tree")
    if write_output(["cksfv", "-R", "."], tree, lists["cksfv.sfv"]) != 0:
        sys.exit(f"{name}: cksfv could not hash the tree")
    return lists


def check_all_unchanged(commands, tree, files):
    """One run of each check must find every file and no change: a fast wrong check is no result."""
    for label, argv in commands:
        if label.startswith(("calculate", "raw")):
            continue
        p = subprocess.run(argv, cwd=tree, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if label.startswith("compare"):
            got = re.search(rb"\|Tested files\t(\d+)\n\|Changes files\t(\d+)\n\|Errors\t\t(\d+)",
                            p.stderr)
            if p.returncode != 0 or not got or got.groups() != (str(files).encode(), b"0", b"0"):
                sys.exit(f"{label} did not check all {files} files unchanged: {p.stderr[-200:]!r}")
        elif p.returncode != 0:
            sys.exit(f"{label} found a difference (status {p.returncode}): {p.stdout[-200:]!r}")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sumlark", default=str(b.ROOT / "build/native/sumlark"))
    ap.add_argument("--raw", default=str(b.ROOT / "build/native/bench/raw_reader"))
    ap.add_argument("--work", default="/tmp/sumlark-compare-bench")
    ap.add_argument("--source", default="/usr/share", help="the real tree T3 copies")
    ap.add_argument("--runs", type=int, default=5, help="rounds per tree")
    ap.add_argument("--trees", default="T1,T2,T3", help="which of T1,T2,T3 to time")
    ap.add_argument("--jobs", default="default,1",
                    help="job settings to time, e.g. default,1,2,8 (default: no --jobs)")
    ap.add_argument("--cold", action="store_true", help="drop the page cache before every run")
    ap.add_argument("--keep", action="store_true", help="keep the trees for another run")
    b.add_cpus_option(ap)
    args = ap.parse_args()
    b.apply_cpus(args)

    trees = [t for t in args.trees.split(",") if t]
    unknown = set(trees) - {"T1", "T2", "T3"}
    if unknown:
        sys.exit(f"unknown trees: {', '.join(sorted(unknown))}")
    b.check_tools(["rhash", "cksfv", "/usr/bin/time"])
    sumlark, raw = os.path.abspath(args.sumlark), os.path.abspath(args.raw)
    b.check_programs([sumlark, raw])
    if args.cold:
        b.check_cold()
    jobs = b.accepted_jobs([sumlark], b.parse_jobs(args.jobs))
    print(f"{os.cpu_count()} processors; jobs settings timed: {', '.join(j for j, _ in jobs)}")

    work = b.pathlib.Path(args.work)
    mode = "cold" if args.cold else "warm"
    verdicts = []
    try:
        print(f"{'tree':6} {'files':>7} {'MiB':>6}  {'command':14} {'wall s':>8} {'cpu s':>7}"
              f" {'/raw':>6} {'/compare':>8}")
        for name in trees:
            tree = b.ensure_tree(work, name, args.source)
            files, mib = b.tree_size(tree)
            lists = prepare_lists(sumlark, tree, work, name)
            suffix = {j: "" if j == "default" else f"-j{j}" for j, _ in jobs}
            # The named list is taken by its full path, so the run starts at the tree's top.
            commands = [(f"compare{suffix[j]}", [sumlark] + extra + ["/s", str(lists["zzz"])])
                        for j, extra in jobs]
            commands += [(f"calculate{suffix[j]}", [sumlark] + extra + ["/c", "/s"])
                         for j, extra in jobs]
            commands += [
                ("raw", [raw, "."]),
                ("rhash", ["rhash", "--check", "--skip-ok", str(lists["rhash.sfv"])]),
                ("cksfv", ["cksfv", "-q", "-f", str(lists["cksfv.sfv"])]),
            ]
            check_all_unchanged(commands, tree, files)
            res = b.measure(commands, tree, args.runs, args.cold)
            first = commands[0][0]
            for c, _ in commands:
                r = res[c]
                print(f"{name:6} {files:7} {mib:6.0f}  {c:14} {r['wall']:8.3f} {r['cpu']:7.3f}"
                      f" {r['wall'] / res['raw']['wall']:6.2f}"
                      f" {r['wall'] / res[first]['wall']:8.2f}", flush=True)
            for j, _ in jobs:
                cmp, calc = res[f"compare{suffix[j]}"]["wall"], res[f"calculate{suffix[j]}"]["wall"]
                verdicts.append((f"{name} {mode} jobs {j}: compare within {CALCULATE_FACTOR}x"
                                 " of calculate", cmp / calc <= CALCULATE_FACTOR,
                                 f"{cmp / calc:.2f}x"))
                if j == "default":
                    for peer in ("rhash", "cksfv"):
                        f = res[peer]["wall"] / cmp
                        verdicts.append((f"{name} {mode}: compare at least {PEER_FACTOR:g}x"
                                         f" faster than {peer}'s check", f >= PEER_FACTOR,
                                         f"{f:.2f}x"))
        b.print_verdicts(verdicts)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
