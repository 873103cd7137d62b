#!/usr/bin/env python3
"""Compare mode against calculate mode for the Win32 build under Wine.

On two trees made here (removed again at the end unless --keep):

  W       10,000 small files in 111 directories (100 leaves of 100)
  flat    20,000 small files in one directory

it writes a checksum list beside each tree (sumlark.exe /c /s), checks once that a
compare run finds every file unchanged, and then times in rotated rounds, warm, with one
persistent wineserver for every run (cmake/wine-run.sh):

  sumlark.exe [--jobs N] /c /s        calculate
  sumlark.exe [--jobs N] /s LIST      compare, the list named

per --jobs setting (default: 1 and the program's own), and prints the median wall
times and, per setting, the median over the rounds of each round's ratio compare /
calculate (a shared machine's load changes from round to round), against its target. With
--before EXE (an earlier build, such as the main branch's) the same runs of that build
are timed in the same rounds, so both builds' ratios come from one run.
"""
import argparse
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys

import benchlib as b

TARGET = 1.3  # compare at most this many times calculate, per setting and tree
TREES = {
    "W": lambda p: b.make_small(p, levels=2, per_dir=100),
    "flat": lambda p: b.make_small(p, levels=0, per_dir=20000),
}


def rounds(commands, cwd, runs):
    """Wall times of every command: one warm-up run each, then runs rounds, round r
    rotated by r, so no command always follows the same other one."""
    walls = {name: [] for name, _ in commands}
    for _, argv in commands:
        b.run_once(argv, cwd)
    for r in range(runs):
        k = r % len(commands)
        for name, argv in commands[k:] + commands[:k]:
            walls[name].append(b.run_once(argv, cwd)[0])
    return walls


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--win32", default=str(b.ROOT / "build/win32/sumlark.exe"))
    ap.add_argument("--before", help="an earlier sumlark.exe to time beside it")
    ap.add_argument("--work", default="/tmp/sumlark-wine-bench")
    ap.add_argument("--runs", type=int, default=5, help="rounds per tree")
    ap.add_argument("--trees", default="W,flat", help="which of W,flat to time")
    ap.add_argument("--jobs", default="1,default",
                    help="job settings to time, e.g. 1,default,8 (default: no --jobs)")
    ap.add_argument("--keep", action="store_true", help="keep the trees for another run")
    args = ap.parse_args()

    trees = [t for t in args.trees.split(",") if t]
    if set(trees) - set(TREES):
        sys.exit(f"unknown trees: {', '.join(sorted(set(trees) - set(TREES)))}")
    builds = [("", os.path.abspath(args.win32))]
    if args.before:
        builds.append(("before ", os.path.abspath(args.before)))
    b.check_tools(["wine", "/usr/bin/time"])
    b.check_programs([exe for _, exe in builds], "build the win32 preset first")
    launcher = ["sh", str(b.ROOT / "cmake/wine-run.sh")]
    # One persistent wineserver for every run, so no run pays for starting Wine's own.
    subprocess.run(launcher + ["--start"], check=True)
    jobs = b.accepted_jobs(launcher + [builds[0][1]], b.parse_jobs(args.jobs))
    print(f"{'tree':6} {'files':>6}  {'command':26} {'wall s':>8} {'ratio':>6}")
    verdicts = []
    work = pathlib.Path(args.work)
    try:
        for name in trees:
            tree = work / name
            if not tree.exists():
                print(f"making {name} ...", file=sys.stderr, flush=True)
                TREES[name](tree)
            files, _ = b.tree_size(tree)
            lst = work / f"{name}.zzz"
            with open(lst, "wb") as out:
                if subprocess.run(launcher + [builds[0][1], "/c", "/s"], cwd=tree, stdout=out,
                                  stderr=subprocess.DEVNULL).returncode != 0:
                    sys.exit(f"{name}: the calculate run reported errors")
            # The list named as Windows names it: Wine's drive Z: is the root.
            named = "Z:" + str(lst).replace("/", "\\")
            commands = []
            for tag, exe in builds:
                for j, extra in jobs:
                    commands.append((f"{tag}calculate -j{j}", launcher + [exe] + extra + ["/c", "/s"]))
                    commands.append((f"{tag}compare -j{j}", launcher + [exe] + extra + ["/s", named]))
            # A fast check that misses files is no result: every file found unchanged first.
            for label, argv in commands:
                if "compare" not in label:
                    continue
                p = subprocess.run(argv, cwd=tree, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                got = re.search(rb"\|Tested files\t(\d+)\r?\n\|Changes files\t(\d+)\r?\n\|Errors\t\t(\d+)",
                                p.stderr)
                if p.returncode != 0 or not got or got.groups() != (str(files).encode(), b"0", b"0"):
                    sys.exit(f"{label} did not check all {files} files unchanged: {p.stderr[-200:]!r}")
            walls = rounds(commands, tree, args.runs)
            for tag, _ in builds:
                for j, _ in jobs:
                    calc, comp = walls[f"{tag}calculate -j{j}"], walls[f"{tag}compare -j{j}"]
                    # Each round's own ratio: the two ran close together, under the same load.
                    ratio = statistics.median(m / c for m, c in zip(comp, calc))
                    print(f"{name:6} {files:6}  {tag + 'calculate -j' + j:26} {statistics.median(calc):8.3f}")
                    print(f"{name:6} {files:6}  {tag + 'compare -j' + j:26} {statistics.median(comp):8.3f}"
                          f" {ratio:6.2f}", flush=True)
                    if not tag:
                        verdicts.append((f"Wine, {name} ({files} files), jobs {j}: compare at most"
                                         f" {TARGET}x of calculate", ratio <= TARGET, f"{ratio:.2f}x"))
        b.print_verdicts(verdicts)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
