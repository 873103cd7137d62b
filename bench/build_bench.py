#!/usr/bin/env python3
"""Two builds of the program side by side: does a change of the build (its flags, its
compiler, its libraries) cost speed?

    python3 bench/build_bench.py --base OTHER/build/native/sumlark [--ours build/native/sumlark]

Times `sumlark /c /s` on T2 (100,000 small files: the walk, the opens, the list) and
`sumlark /c` on `single` (one 512 MiB file: the checksum engine), each with the default
jobs and --jobs 1, in rotated rounds with a warm cache (benchlib.py), and prints the
median wall times and ours / base. Target: every ratio at most 1.05.
"""
import argparse
import pathlib
import shutil
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import benchlib  # noqa: E402

TARGET = 1.05


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--base", required=True, help="the program to compare with")
    ap.add_argument("--ours", default=str(benchlib.ROOT / "build" / "native" / "sumlark"))
    ap.add_argument("--work", default="/tmp/sumlark-tree-bench")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--keep", action="store_true", help="keep the trees for another run")
    args = ap.parse_args()
    benchlib.check_tools(["/usr/bin/time"])
    benchlib.check_programs([args.base, args.ours])
    verdicts = []
    print(f"{'tree':7} {'jobs':8} {'base s':>8} {'ours s':>8} {'ours/base':>10}")
    for tree, argv in [("T2", ["/c", "/s", "."]), ("single", ["/c", "."])]:
        top = benchlib.ensure_tree(args.work, tree)
        for jobs in ([], ["--jobs", "1"]):
            label = "default" if not jobs else "1"
            res = benchlib.measure([("base", [args.base] + jobs + argv),
                                    ("ours", [args.ours] + jobs + argv)], top, args.runs)
            base, ours = res["base"]["wall"], res["ours"]["wall"]
            print(f"{tree:7} {label:8} {base:8.4f} {ours:8.4f} {ours / base:10.3f}", flush=True)
            verdicts.append((f"{tree} jobs {label}: ours at most {TARGET}x of base",
                             ours / base <= TARGET, f"{ours / base:.3f}x"))
    benchlib.print_verdicts(verdicts)
    if not args.keep:
        shutil.rmtree(args.work, ignore_errors=True)


if __name__ == "__main__":
    main()
