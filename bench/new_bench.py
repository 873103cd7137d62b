#!/usr/bin/env python3
"""--new on large trees: reports exactly the one file added, in memory that does not grow
with the number of files.

Makes two trees of tree_bench.py's small kind under --work, both with 1,000 leaf
directories: 10,000 files (10 per directory) and 100,000 files (100 per directory). Each
is listed (sumlark /c /s, the list beside the tree), one file is added to one leaf, and

  sumlark LIST /b /s --new --quiet --status

must write exactly "d4/d2/d7/added.dat<TAB>new" and exit with 1. The line per tree gives
its wall time and peak resident memory, with and without --new: the peak may grow with
the largest directory and the number of directories, which are the same in both trees,
never with the number of files. Standard library only; Linux.
"""
import argparse
import os
import pathlib
import shutil
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
from benchlib import make_small, run_once  # noqa: E402
import subprocess  # noqa: E402

ADDED = pathlib.PurePosixPath("d4/d2/d7/added.dat")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sumlark", default=str(ROOT / "build/native/sumlark"))
    ap.add_argument("--work", default="/tmp/sumlark-new-bench")
    ap.add_argument("--keep", action="store_true", help="keep the trees for another run")
    args = ap.parse_args()
    if not shutil.which("/usr/bin/time"):
        sys.exit("/usr/bin/time is missing: run scripts/setup.sh")
    sumlark = os.path.abspath(args.sumlark)
    work = pathlib.Path(args.work)
    failed = False
    try:
        for per_dir in (10, 100):
            tree = work / f"tree{per_dir}"
            listing = work / f"tree{per_dir}.zzz"
            if not tree.exists():
                tree.mkdir(parents=True)
                make_small(tree, fan=10, per_dir=per_dir)
            (tree / ADDED).unlink(missing_ok=True)
            with open(listing, "wb") as f:
                subprocess.run([sumlark, "/c", "/s"], cwd=tree, stdout=f, stderr=subprocess.DEVNULL, check=True)
            (tree / ADDED).write_bytes(b"one more")
            argv = [sumlark, str(listing), "/b", "/s", "--new", "--quiet", "--status"]
            p = subprocess.run(argv, cwd=work, capture_output=True)
            want = str(ADDED).encode() + b"\tnew\n"
            right = p.stdout == want and p.returncode == 1
            failed |= not right
            wall_new, _, peak_new, _ = run_once(argv, work)
            wall, _, peak, _ = run_once(argv[:4], work)
            print(f"{1000 * per_dir:>7} files: --new {wall_new:6.2f} s {peak_new:>7} KiB peak; "
                  f"without {wall:6.2f} s {peak:>7} KiB; "
                  f"{'reports exactly the added file' if right else 'WRONG: ' + repr(p.stdout[:200])}")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
