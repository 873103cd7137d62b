#!/usr/bin/env python3
"""The workers' readers side by side on warm trees of small files, in one run, rounds
interleaved so all see the same machine:
  default   the program as it is run: one io_uring ring at once, the other workers' rings
            once the tree proves large (or its reads wait for the disk), threads till then
  at-once   every worker's ring from its first file (SUMLARK_RINGS_AT_ONCE=1): what the
            rings alone cost
  threads   the threads alone (--no-io-uring), as a host without io_uring runs
Prints the median of each and the ratios to the threads (above 1.00 the threads are
faster). Linux, native build.

    python3 bench/ring_bench.py [--sumlark build/native/sumlark] [--runs 15] [--jobs default,16]
                                [--cpus all,0-1,0-7] [--trees 2k,20k,2k-64KiB,100k]

--cpus runs each round under taskset with those processors (the default number of
workers follows them), as on machines with fewer cores.
"""
import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
# name: (directories, files in each, largest file)
TREES = {"2k": (20, 100, 3000), "20k": (100, 200, 12000), "2k-64KiB": (20, 100, 65536),
         "100k": (1000, 100, 4096)}
READERS = {"default": ([], {}), "at-once": ([], {"SUMLARK_RINGS_AT_ONCE": "1"}),
           "threads": (["--no-io-uring"], {})}


def make(top, dirs, files, largest):
    if top.exists():
        return
    for d in range(dirs):
        (top / f"d{d}").mkdir(parents=True)
        for f in range(files):
            (top / f"d{d}" / f"f{f}.txt").write_bytes(b"x" * ((f * 37 + d) % largest + 1))


def time_run(cmd, env, cwd):
    t = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sumlark", default=str(ROOT / "build/native/sumlark"))
    ap.add_argument("--work", default="/tmp/sumlark-ring-bench")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--jobs", default="default,16")
    ap.add_argument("--cpus", default="all")
    ap.add_argument("--trees", default=",".join(TREES))
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    work = pathlib.Path(args.work)
    env = {k: v for k, v in os.environ.items() if k != "SUMLARK_RINGS_AT_ONCE"}
    try:
        for cpus in args.cpus.split(","):
            pin = [] if cpus == "all" else ["taskset", "-c", cpus]
            for name in args.trees.split(","):
                top = work / name
                make(top, *TREES[name])
                for jobs in args.jobs.split(","):
                    extra = [] if jobs == "default" else ["--jobs", jobs]
                    base = pin + [args.sumlark, "/c", "/s"] + extra
                    cmds = {k: (base + a, dict(env, **e)) for k, (a, e) in READERS.items()}
                    times = {k: [] for k in cmds}
                    for cmd, e in cmds.values():
                        time_run(cmd, e, top)  # warms the cache
                    order = list(cmds)
                    for r in range(args.runs):
                        for k in order[r % len(order):] + order[:r % len(order)]:
                            times[k].append(time_run(*cmds[k], top))
                    med = {k: statistics.median(v) * 1000 for k, v in times.items()}
                    print(f"cpus {cpus:4} {name:9} jobs {jobs:7} default {med['default']:8.2f} ms  "
                          f"at-once {med['at-once']:8.2f} ms  threads {med['threads']:8.2f} ms  "
                          f"default/threads {med['default'] / med['threads']:.2f}  "
                          f"at-once/threads {med['at-once'] / med['threads']:.2f}", flush=True)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
