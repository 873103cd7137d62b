#!/usr/bin/env python3
"""The program against the limit of each tree and against its peers, every figure in one run.

The limit of a round is the faster in that round of two readers that do less than or as
much as the program: limit_reader (8 threads by default, pread in no order, no checksum)
and ring_reader (8 io_uring rings with direct descriptors doing the whole job: the walk,
the CRC of every byte and a line per file in walk order); on fewer than 8 processors one
thread or ring per processor (--readers sets it). With --cpus every command runs under
taskset.

Timed side by side in rotated rounds (benchlib.measure), every ratio taken within a round
and the median of those printed:

  warm T1, T2, T3    sumlark /c /s against the single-thread walk (raw_reader), the limit
                     and the peers; on T2 and T3 also compare (sumlark /s LIST) against
                     calculate, by default and with --jobs 1; on T2 the thread reader
                     (--no-io-uring) against the ring
  warm dotless       compare against calculate on 100,000 names without a dot
  --before PATH      an older build's compare and calculate too, in the same rounds
  cold T1, T2, T3    the same with the page cache dropped before every run (--cold-runs,
                     fewer peers: --cold-peers), and the most threads the program ran with
  --big              one file of 4 GiB, warm, against cat, the limit and the peers
  --million          1,000,000 small files, warm: microseconds per file against the ring
                     reader, and the peak memory against T2's

Then a table of the figures, each with its target as a verdict (met / MISS), as Markdown.
Linux, native build (build/native: sumlark, bench/raw_reader, bench/limit_reader,
bench/ring_reader); the peers and /usr/bin/time from scripts/setup.sh; root for the cold
series (without it, leave it out: --cold-trees '').
"""
import argparse
import os
import platform
import shutil
import subprocess
import sys
import time

import benchlib as b
import compare_bench
import tree_bench

# The targets.
WARM_LIMIT = 1.05       # warm T1, T2, T3: the program within this many times the limit
COLD_LIMIT = 1.00       # cold T2, T3: at or past the limit
MILLION_LIMIT = 1.25    # 1M files: the cost per file within this many times the ring reader's
COMPARE_LIMIT = 1.10    # compare within this many times calculate, default and --jobs 1
THREADS_LIMIT = {False: 1.15, True: 1.5}   # the thread reader against the ring, warm / cold
LEAD = 2.5              # the fastest peer at least this many times our time (T2, T3)
BIG_CAT = tree_bench.SINGLE["single4g"]    # one 4 GiB file: at most this ratio to cat

# The peers of a tree (tree_bench's), by the names the figures give them.
PEER_NAMES = {"shell": "cksum -P8", "b3sum": "b3sum -P8", "b3sum-mt": "b3sum", "rhash": "rhash",
              "cksfv": "cksfv", "7z": "7z"}
# Cold, each run of a serial peer reads the whole tree from the device with one thread:
# the series keeps to the parallel ones unless told otherwise.
COLD_PEERS = "shell,b3sum"


def single_peers(name):
    return {
        "cksum": ["cksum", name], "b3sum": ["b3sum", name], "rhash": ["rhash", "--crc32", name],
        "cksfv": ["cksfv", name], "7z": ["7z", "h", "-scrcCRC32", name],
    }


class Figures:
    """The rows of the table, and the verdicts under it."""

    def __init__(self):
        self.rows = []
        self.verdicts = []

    def add(self, figure, limit, ours, ratio, target=None, lead=None, peer="", lead_target=None):
        """limit and ours are texts; ratio the program against the limit (met when at most
        target); lead the fastest peer's time over ours (met when at least lead_target)."""
        verdict = "—" if target is None else ("met" if ratio <= target else "MISS")
        lead_verdict = "—" if lead_target is None else ("met" if lead >= lead_target else "MISS")
        self.rows.append((figure, limit, ours, f"{ratio:.2f}",
                          "—" if target is None else f"≤ {target:.2f}", verdict,
                          "—" if lead is None else f"{lead:.2f} ({PEER_NAMES.get(peer, peer)})",
                          "—" if lead_target is None else f"≥ {lead_target:g}", lead_verdict))
        if target is not None:
            self.verdicts.append((f"{figure}: at most {target:.2f}x the limit", ratio <= target,
                                  f"{ratio:.2f}x"))
        if lead_target is not None:
            self.verdicts.append((f"{figure}: the fastest peer ({PEER_NAMES.get(peer, peer)}) at"
                                  f" least {lead_target:g}x our time", lead >= lead_target,
                                  f"{lead:.2f}x"))

    def ratio(self, figure, ratio, target, what):
        """A row that is one ratio with its target (compare / calculate, threads / ring)."""
        ok = ratio <= target
        self.rows.append((figure, "—", "—", f"{ratio:.2f}", f"≤ {target:.2f}",
                          "met" if ok else "MISS", "—", "—", "—"))
        self.verdicts.append((f"{figure}: {what} at most {target:.2f}x", ok, f"{ratio:.2f}x"))

    def print(self):
        head = ("figure", "limit", "Sumlark", "Sumlark ÷ limit", "target", "verdict",
                "lead over the fastest peer", "target", "verdict")
        print()
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for row in self.rows:
            print("| " + " | ".join(row) + " |")
        b.print_verdicts(self.verdicts)


def print_lines(name, res, commands, bottom, limit):
    """Per command: median wall and CPU time, per-round ratio to bottom (the single-thread
    walk, or cat) and to the limit, peak memory."""
    for c in commands:
        r = res[c]
        flag = "" if r["status"] == [0] else f"  status {r['status']}"
        print(f"{name:8} {c:14} {r['wall']:8.3f} {r['cpu']:7.3f}"
              f" {b.round_ratio(r['walls'], bottom):7.3f} {b.round_ratio(r['walls'], limit):6.2f}"
              f" {r['peak']:9}{flag}", flush=True)


def lead_of(res, peers, ours):
    """The fastest peer by its median, and per round the fastest peer's time over ours."""
    if not peers:
        return None, ""
    fastest = min(peers, key=lambda p: res[p]["wall"])
    return b.round_ratio(b.walls(res, peers), res[ours]["walls"]), fastest


def readers(args, cold):
    n = args.readers
    commands = [("pread", [args.limit, "--threads", str(8 * n if cold else n), "."])]
    if args.ring_works:
        commands.append(("ring", [args.ring, "--rings", str(n), "."]))
    return commands


def limit_names(args):
    return ["pread", "ring"] if args.ring_works else ["pread"]


def prepare_list(args, name, tree):
    """The list a compare run checks, beside the tree; checked once to find every file."""
    listing = b.pathlib.Path(args.work) / f"{name}.zzz"
    if not listing.exists() and compare_bench.write_output([args.sumlark, "/c", "/s"], tree, listing):
        sys.exit(f"{name}: the calculate run reported errors")
    return listing


def compare_commands(args, name, tree):
    listing = prepare_list(args, name, tree)
    commands = [("compare", [args.sumlark, "/s", str(listing)]),
                ("compare-j1", [args.sumlark, "--jobs", "1", "/s", str(listing)])]
    if args.before:
        # The older build's compare and calculate in the same rounds, for its ratios beside ours.
        commands += [("compare-before", [args.before, "/s", str(listing)]),
                     ("compare-before-j1", [args.before, "--jobs", "1", "/s", str(listing)])]
    compare_bench.check_all_unchanged(commands, tree, b.tree_size(tree)[0])
    if args.before:
        commands += [("before", [args.before, "/c", "/s"]),
                     ("before-j1", [args.before, "--jobs", "1", "/c", "/s"])]
    return commands


def peak_threads(args, tree):
    """One more cold run of the program, its threads counted every millisecond: the most
    at once, and how many of those were the kernel's io_uring workers (iou-wrk)."""
    b.drop_caches()
    p = subprocess.Popen(b.CPUS + [args.sumlark, "/c", "/s"], cwd=tree,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    most = (0, 0)
    while p.poll() is None:
        try:
            names = []
            for t in os.listdir(f"/proc/{p.pid}/task"):
                with open(f"/proc/{p.pid}/task/{t}/comm") as f:
                    names.append(f.read())
        except OSError:
            continue  # a thread ended while it was read
        most = max(most, (len(names), sum(n.startswith("iou-wrk") for n in names)))
        time.sleep(0.001)
    return most


def warm_tree(args, name, figures, peaks):
    tree = b.ensure_tree(args.work, name, args.source)
    files, mib = b.tree_size(tree)
    print(f"-- {name} warm: {files} files, {mib:.0f} MiB", flush=True)
    commands = [("sumlark", [args.sumlark, "/c", "/s"])]
    with_compare = name in ("T2", "T3", "dotless")
    if with_compare:
        commands.append(("sumlark-j1", [args.sumlark, "--jobs", "1", "/c", "/s"]))
        commands += compare_commands(args, name, tree)
    if name == "T2":
        commands.append(("sumlark-t", [args.sumlark, "--no-io-uring", "/c", "/s"]))
    commands.append(("raw", [args.raw, "."]))
    commands += readers(args, False)
    peers = [] if name == "dotless" else args.peers
    commands += [(p, tree_bench.PEERS[p][0]) for p in peers]
    res = b.measure(commands, tree, args.runs)
    limit = b.walls(res, limit_names(args))
    raw = res["raw"]["walls"]
    print_lines(name, res, [c for c, _ in commands], raw, limit)
    peaks[name] = res["sumlark"]["peak"]
    if name != "dotless":
        lead, fastest = lead_of(res, peers, "sumlark")
        figures.add(f"{name} warm, × single-thread walk", f"{b.round_ratio(limit, raw):.3f}",
                    f"{b.round_ratio(res['sumlark']['walls'], raw):.3f}",
                    b.round_ratio(res["sumlark"]["walls"], limit), WARM_LIMIT, lead, fastest,
                    LEAD if name in ("T2", "T3") and peers else None)
    if with_compare:
        pairs = [("compare", "sumlark", "default"), ("compare-j1", "sumlark-j1", "--jobs 1")]
        if args.before:
            pairs += [("compare-before", "before", "default, --before"),
                      ("compare-before-j1", "before-j1", "--jobs 1, --before")]
        for ours, calc, label in pairs:
            figures.ratio(f"{name} compare ÷ calculate, {label}",
                          b.round_ratio(res[ours]["walls"], res[calc]["walls"]), COMPARE_LIMIT,
                          "compare's time over calculate's")
    if name == "T2":
        figures.ratio("T2 warm, thread reader ÷ ring",
                      b.round_ratio(res["sumlark-t"]["walls"], res["sumlark"]["walls"]),
                      THREADS_LIMIT[False], "--no-io-uring's time over the default's")


def cold_tree(args, name, figures):
    tree = b.ensure_tree(args.work, name, args.source)
    files, mib = b.tree_size(tree)
    print(f"-- {name} cold: {files} files, {mib:.0f} MiB", flush=True)
    commands = [("sumlark", [args.sumlark, "/c", "/s"])]
    if name == "T2":
        commands.append(("sumlark-t", [args.sumlark, "--no-io-uring", "/c", "/s"]))
    commands.append(("raw", [args.raw, "."]))
    commands += readers(args, True)
    commands += [(p, tree_bench.PEERS[p][0]) for p in args.cold_peers]
    res = b.measure(commands, tree, args.cold_runs, cold=True)
    limit = b.walls(res, limit_names(args))
    raw = res["raw"]["walls"]
    print_lines(name, res, [c for c, _ in commands], raw, limit)
    lead, fastest = lead_of(res, args.cold_peers, "sumlark")
    # T1 cold is the device's speed: no target.
    figures.add(f"{name} cold, × single-thread walk", f"{b.round_ratio(limit, raw):.3f}",
                f"{b.round_ratio(res['sumlark']['walls'], raw):.3f}",
                b.round_ratio(res["sumlark"]["walls"], limit),
                COLD_LIMIT if name in ("T2", "T3") else None, lead, fastest,
                LEAD if name in ("T2", "T3") and args.cold_peers else None)
    if name == "T2":
        figures.ratio("T2 cold, thread reader ÷ ring",
                      b.round_ratio(res["sumlark-t"]["walls"], res["sumlark"]["walls"]),
                      THREADS_LIMIT[True], "--no-io-uring's time over the default's")
    if name in ("T2", "T3"):
        total, workers = peak_threads(args, tree)
        print(f"{name} cold: at most {total} threads in the program at once,"
              f" {workers} of them io_uring workers (iou-wrk)", flush=True)


def big_file(args, figures):
    tree = b.ensure_tree(args.work, "single4g")
    (only,) = os.listdir(tree)
    print(f"-- one file of 4 GiB warm", flush=True)
    peers = single_peers(only)
    commands = [("sumlark", [args.sumlark, "/c"]), ("cat", ["sh", "-c", f"cat '{only}' > /dev/null"])]
    commands += readers(args, False) + list(peers.items())
    res = b.measure(commands, tree, args.runs)
    limit = b.walls(res, limit_names(args))
    cat = res["cat"]["walls"]
    print_lines("4GiB", res, [c for c, _ in commands], cat, limit)
    lead, fastest = lead_of(res, list(peers), "sumlark")
    ours_cat = b.round_ratio(res["sumlark"]["walls"], cat)
    figures.add("one 4 GiB file warm, × cat", f"{b.round_ratio(limit, cat):.3f}", f"{ours_cat:.3f}",
                b.round_ratio(res["sumlark"]["walls"], limit), None, lead, fastest)
    figures.ratio("one 4 GiB file warm, Sumlark ÷ cat", ours_cat, BIG_CAT, "our time over cat's")


def million(args, figures, peaks):
    tree = b.ensure_tree(args.work, "M1")
    files, mib = b.tree_size(tree)
    print(f"-- M1 warm: {files} files, {mib:.0f} MiB", flush=True)
    commands = [("sumlark", [args.sumlark, "/c", "/s"])] + readers(args, False)
    res = b.measure(commands, tree, args.runs)
    per_file = {c: [w / files * 1e6 for w in res[c]["walls"]] for c, _ in commands}
    ring = per_file["ring" if args.ring_works else "pread"]
    print_lines("M1", res, [c for c, _ in commands], res["sumlark"]["walls"],
                res["ring" if args.ring_works else "pread"]["walls"])
    figures.add(f"1M files, µs per file (ring reader)", f"{b.statistics.median(ring):.2f}",
                f"{b.statistics.median(per_file['sumlark']):.2f}",
                b.round_ratio(per_file["sumlark"], ring), MILLION_LIMIT)
    # Flat: the peak may not grow from 100,000 files to 1,000,000.
    if "T2" not in peaks:
        small = b.ensure_tree(args.work, "T2")
        peaks["T2"] = b.measure(commands[:1], small, 3)["sumlark"]["peak"]
    big = res["sumlark"]["peak"]
    figures.verdicts.append((f"1M files: peak memory no more than T2's", big <= peaks["T2"] * 1.05 + 64,
                             f"{peaks['T2']} / {big} KiB"))


def describe_machine(args, count):
    model = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            model = next(l.split(":", 1)[1].strip() for l in f if l.startswith("model name"))
    except (OSError, StopIteration):
        pass
    git = ["git", "-C", str(b.ROOT), "log", "-1", "--format=%h"]
    commit = subprocess.run(git, capture_output=True, text=True).stdout.strip()
    # The last commit that changed anything but bench/: what the program was built from.
    program = subprocess.run(git + ["--", ".", ":(exclude)bench"], capture_output=True,
                             text=True).stdout.strip()
    print(f"{time.strftime('%Y-%m-%d %H:%M')}; {model}, {os.cpu_count()} processors,"
          f" timed on {count}{' (' + args.cpus + ')' if args.cpus else ''};"
          f" Linux {platform.release()}; load {os.getloadavg()[0]:.1f}; tree {commit}"
          f" (program sources of {program});"
          f" readers with {args.readers} threads/rings ({8 * args.readers} threads cold);"
          f" {args.runs} rounds warm, {args.cold_runs} cold")


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sumlark", default=str(b.ROOT / "build/native/sumlark"))
    ap.add_argument("--raw", default=str(b.ROOT / "build/native/bench/raw_reader"))
    ap.add_argument("--limit", default=str(b.ROOT / "build/native/bench/limit_reader"))
    ap.add_argument("--ring", default=str(b.ROOT / "build/native/bench/ring_reader"))
    ap.add_argument("--work", default="/tmp/sumlark-limit-bench")
    ap.add_argument("--source", default="/usr/share", help="the real tree T3 copies")
    ap.add_argument("--runs", type=int, default=7, help="rounds per warm tree")
    ap.add_argument("--cold-runs", type=int, default=3, help="rounds per cold tree")
    ap.add_argument("--trees", default="T2,T3,T1,dotless", help="warm trees, of T1,T2,T3,dotless")
    ap.add_argument("--cold-trees", default="T2,T3,T1",
                    help="cold trees, of T1,T2,T3 ('' for none; needs root)")
    ap.add_argument("--peers", default=",".join(PEER_NAMES),
                    help=f"peers on warm trees, of {','.join(PEER_NAMES)} ('' for none)")
    ap.add_argument("--cold-peers", default=COLD_PEERS, help="peers on cold trees")
    ap.add_argument("--readers", type=int, default=0,
                    help="threads of limit_reader and rings of ring_reader (default: 8, or"
                         " the number of processors when fewer)")
    ap.add_argument("--big", action="store_true", help="one file of 4 GiB too (makes 4 GiB)")
    ap.add_argument("--million", action="store_true",
                    help="1,000,000 small files too (makes some 4 GiB on disk, minutes)")
    ap.add_argument("--keep", action="store_true", help="keep the trees for another run")
    ap.add_argument("--before", default="",
                    help="an older build's sumlark: its compare ÷ calculate too, timed in the same rounds")
    b.add_cpus_option(ap)
    args = ap.parse_args()
    count = b.apply_cpus(args)
    # Never more than 8: on 15 processors shared with other work, 15 threads and rings
    # read slower than 8 here (the queue's lock, the descriptor table, the machine's load).
    args.readers = args.readers or min(8, count)

    split = lambda text: [t for t in text.split(",") if t]
    trees, cold_trees = split(args.trees), split(args.cold_trees)
    args.peers, args.cold_peers = split(args.peers), split(args.cold_peers)
    if set(trees) - {"T1", "T2", "T3", "dotless"} or set(cold_trees) - {"T1", "T2", "T3"}:
        sys.exit("unknown trees: warm trees are T1,T2,T3,dotless, cold ones T1,T2,T3")
    if set(args.peers + args.cold_peers) - set(PEER_NAMES):
        sys.exit(f"unknown peers: the peers are {','.join(PEER_NAMES)}")
    b.check_tools([t for p in set(args.peers + args.cold_peers) for t in tree_bench.PEERS[p][1]]
                  + ["/usr/bin/time"] + (["cksum", "b3sum", "rhash", "cksfv", "7z"] if args.big else []))
    for a in ("sumlark", "raw", "limit", "ring"):
        setattr(args, a, os.path.abspath(getattr(args, a)))
    if args.before:
        args.before = os.path.abspath(args.before)
    b.check_programs([args.sumlark, args.raw, args.limit] + ([args.before] if args.before else []))
    # Status 3: the kernel refuses io_uring (1 would be a file it could not read).
    args.ring_works = os.access(args.ring, os.X_OK) and subprocess.run(
        [args.ring, str(b.ROOT / "bench")], stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL).returncode in (0, 1)
    if not args.ring_works:
        print(f"{args.ring} is missing or the kernel refuses io_uring: the limit is"
              " limit_reader alone", file=sys.stderr)
    if cold_trees:
        b.check_cold()
    describe_machine(args, count)
    print(f"{'tree':8} {'command':14} {'wall s':>8} {'cpu s':>7} {'/raw':>7} {'/limit':>6} {'peak KiB':>9}"
          "   (ratios: median of the rounds'; 4GiB: /cat; M1: /ours)")
    figures, peaks = Figures(), {}
    try:
        for name in trees:
            warm_tree(args, name, figures, peaks)
        for name in cold_trees:
            cold_tree(args, name, figures)
        if args.big:
            big_file(args, figures)
        if args.million:
            million(args, figures, peaks)
        print(f"load at the end {os.getloadavg()[0]:.1f}")
        figures.print()
    finally:
        if not args.keep:
            shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
