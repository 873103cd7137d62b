#!/usr/bin/env python3
"""Compare mode against calculate mode and the peers' checks, on the calculate bench's trees.

Makes the trees of tree_bench.py under --work (removed again at the end unless --keep):
about 2 GiB in 16 large files, and 100,000 small files in 1,000 nested directories. For
each it writes a checksum list beside the tree (sumlark /c /s), an SFV for rhash and one
for cksfv, checks once that every tool finds every file unchanged, and then times, in
turns with the page cache warm:

  sumlark /s LIST       the program under test: a compare run over the whole tree
  sumlark /c /s         the calculate run over the same files: the target is 1.15x of it
  rhash --check SFV     the peers' checks of the same files
  cksfv -f SFV

and prints per tree the median wall time of --runs runs, each time as a multiple of the
compare run's, and whether the targets are met: within 1.15x of the
calculate run, and faster than both peers. Standard library only; Linux.
"""
import argparse
import os
import pathlib
import re
import shutil
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
from tree_bench import count_files, make_large, make_small, measure  # noqa: E402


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
        if label == "calculate":
            continue
        p = subprocess.run(argv, cwd=tree, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        if label == "compare":
            got = re.search(rb"\|Tested files\t(\d+)\n\|Changes files\t(\d+)\n\|Errors\t\t(\d+)", p.stderr)
            if p.returncode != 0 or not got or got.groups() != (str(files).encode(), b"0", b"0"):
                sys.exit(f"compare run did not check all {files} files unchanged: {p.stderr[-200:]!r}")
        elif p.returncode != 0:
            sys.exit(f"{label} found a difference (status {p.returncode}): {p.stdout[-200:]!r}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sumlark", default=str(ROOT / "build/native/sumlark"))
    ap.add_argument("--work", default="/tmp/sumlark-compare-bench")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--trees", default="large,small", help="which trees to time")
    ap.add_argument("--keep", action="store_true", help="keep the trees for another run")
    args = ap.parse_args()

    for tool in ("rhash", "cksfv"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/setup.sh")
    sumlark = os.path.abspath(args.sumlark)
    if not os.access(sumlark, os.X_OK):
        sys.exit(f"{sumlark} is missing: build the native preset first")

    work = pathlib.Path(args.work)
    makers = {"large": make_large, "small": make_small}
    verdicts = []
    try:
        print(f"{'tree':8} {'files':>7} {'MiB':>6}  {'command':10} {'wall s':>8} {'cpu s':>7}"
              f" {'/compare':>8}")
        for name in args.trees.split(","):
            tree = work / name
            if not tree.exists():
                print(f"making {name} ...", file=sys.stderr, flush=True)
                makers[name](tree)
            files = count_files(tree)
            mib = sum(f.stat().st_size for f in tree.rglob("*") if f.is_file()) / (1 << 20)
            lists = prepare_lists(sumlark, tree, work, name)
            # The named list is taken by its full path, so the run starts at the tree's top.
            commands = [
                ("compare", [sumlark, "/s", str(lists["zzz"])]),
                ("calculate", [sumlark, "/c", "/s"]),
                ("rhash", ["rhash", "--check", "--skip-ok", str(lists["rhash.sfv"])]),
                ("cksfv", ["cksfv", "-q", "-f", str(lists["cksfv.sfv"])]),
            ]
            check_all_unchanged(commands, tree, files)
            res = measure(commands, tree, args.runs)
            med = {c: statistics.median(r[0] for r in res[c]) for c, _ in commands}
            for c, _ in commands:
                cpu = statistics.median(r[1] for r in res[c])
                print(f"{name:8} {files:7} {mib:6.0f}  {c:10} {med[c]:8.3f} {cpu:7.3f}"
                      f" {med[c] / med['compare']:8.2f}", flush=True)
            ratio = med["compare"] / med["calculate"]
            verdicts.append((f"{name}: compare within 1.15x of calculate", ratio <= 1.15, f"{ratio:.2f}x"))
            for peer in ("rhash", "cksfv"):
                r = med[peer] / med["compare"]
                verdicts.append((f"{name}: compare ahead of {peer}", r > 1.0, f"{peer} takes {r:.2f}x"))
        print()
        for text, ok, figure in verdicts:
            print(f"{'met ' if ok else 'MISS'}  {text}: {figure}")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
