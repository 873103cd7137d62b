#!/usr/bin/env python3
"""The workers' two readers side by side on warm trees of small files: io_uring rings (the
default where the kernel has them) against the threads alone (--no-io-uring), in one run,
rounds interleaved so both see the same machine. Prints the median of each and their ratio
(ring / threads: above 1.00 the threads are faster). Linux, native build.

    python3 bench/ring_bench.py [--sumlark build/native/sumlark] [--runs 15] [--jobs default,16]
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
TREES = {"2k": (20, 100, 3000), "20k": (100, 200, 12000), "2k-64KiB": (20, 100, 65536)}


def make(top, dirs, files, largest):
    if top.exists():
        return
    for d in range(dirs):
        (top / f"d{d}").mkdir(parents=True)
        for f in range(files):
            (top / f"d{d}" / f"f{f}.txt").write_bytes(b"x" * ((f * 37 + d) % largest + 1))


def time_run(cmd, cwd):
    t = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sumlark", default=str(ROOT / "build/native/sumlark"))
    ap.add_argument("--work", default="/tmp/sumlark-ring-bench")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--jobs", default="default,16")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    work = pathlib.Path(args.work)
    try:
        for name, shape in TREES.items():
            top = work / name
            make(top, *shape)
            for jobs in args.jobs.split(","):
                extra = [] if jobs == "default" else ["--jobs", jobs]
                base = [args.sumlark, "/c", "/s"] + extra
                times = {"ring": [], "threads": []}
                time_run(base, top)  # warms the cache
                for _ in range(args.runs):
                    times["ring"].append(time_run(base, top))
                    times["threads"].append(time_run(base + ["--no-io-uring"], top))
                ring, threads = (statistics.median(times[k]) * 1000 for k in ("ring", "threads"))
                print(f"{name:9} jobs {jobs:7} ring {ring:7.2f} ms  threads {threads:7.2f} ms  "
                      f"ring/threads {ring / threads:.2f}")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
