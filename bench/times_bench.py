#!/usr/bin/env python3
"""--times, --update and --update --quick against the runs they add to, side by side in one run.

On the trees of benchlib.py (T2 and T3 by default; removed again at the end unless --keep)
it writes a list with --times beside each tree and times in rotated rounds, warm:

  sumlark /c /s                 calculate
  sumlark /c /s --times         calculate with times: the target is 1.03x calculate
  sumlark LIST /s               a check of the unchanged tree
  sumlark LIST /s --update      the update of it: the target is 1.10x the check
  sumlark LIST /s --update --quick   on T2: the target is 0.25x the check

With --memory it also makes trees of 100,000 and 1,000,000 files (T2's shape, one and two
levels deeper) and compares the peak resident set of each run on the two: the target is
that they stay within 2 MiB of each other.
"""
import argparse
import shutil
import sys

import benchlib as b

TIMES_FACTOR = 1.03
UPDATE_FACTOR = 1.10
QUICK_FACTOR = 0.25
MEMORY_SLACK_KIB = 2048


def make_list(sumlark, tree, lst):
    with open(lst, "wb") as f:
        p = b.subprocess.run([sumlark, "/c", "/s", "--times"], cwd=tree, stdout=f, stderr=b.subprocess.DEVNULL)
    if p.returncode != 0:
        sys.exit(f"{tree}: the calculate run reported errors")


def commands(sumlark, lst, quick):
    cmds = [("calculate", [sumlark, "/c", "/s"]),
            ("calculate --times", [sumlark, "/c", "/s", "--times"]),
            ("check", [sumlark, str(lst), "/s"]),
            ("update", [sumlark, str(lst), "/s", "--update"])]
    if quick:
        cmds.append(("update --quick", [sumlark, str(lst), "/s", "--update", "--quick"]))
    return cmds


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--work", default="/tmp/sumlark-times-bench")
    ap.add_argument("--trees", default="T2,T3")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--memory", action="store_true", help="also the peak at 100k and 1M files")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    sumlark = str(b.ROOT / "build" / "native" / "sumlark")
    b.check_programs([sumlark])
    work = b.pathlib.Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    verdicts = []
    try:
        for name in args.trees.split(","):
            tree = b.ensure_tree(work, name)
            lst = work / f"{name}.zzz"
            make_list(sumlark, tree, lst)
            r = b.measure(commands(sumlark, lst, name == "T2"), tree, args.runs)
            files, mib = b.tree_size(tree)
            print(f"\n{name}: {files} files, {mib:.0f} MiB (median of {args.runs}, warm)")
            for label, m in r.items():
                print(f"  {label:20s} wall {m['wall']:7.3f} s  cpu {m['cpu']:7.3f} s  peak {m['peak']:7d} KiB"
                      f"  status {m['status']}")
            t = r["calculate --times"]["wall"] / r["calculate"]["wall"]
            verdicts.append((f"{name}: calculate --times / calculate <= {TIMES_FACTOR}", t <= TIMES_FACTOR, f"{t:.3f}"))
            u = r["update"]["wall"] / r["check"]["wall"]
            verdicts.append((f"{name}: update / check <= {UPDATE_FACTOR}", u <= UPDATE_FACTOR, f"{u:.3f}"))
            if "update --quick" in r:
                q = r["update --quick"]["wall"] / r["check"]["wall"]
                verdicts.append((f"{name}: update --quick / check <= {QUICK_FACTOR}", q <= QUICK_FACTOR, f"{q:.3f}"))
        if args.memory:
            peaks = {}
            for label, levels in (("100k", 3), ("1M", 4)):
                tree = work / f"M{label}"
                if not tree.exists():
                    print(f"making M{label} ...", file=sys.stderr, flush=True)
                    b.make_small(tree, levels=levels)
                lst = work / f"M{label}.zzz"
                make_list(sumlark, tree, lst)
                peaks[label] = b.measure(commands(sumlark, lst, True), tree, 1)
            for cmd in peaks["100k"]:
                a, z = peaks["100k"][cmd]["peak"], peaks["1M"][cmd]["peak"]
                verdicts.append((f"peak of {cmd}: 1M - 100k files <= {MEMORY_SLACK_KIB} KiB",
                                 z - a <= MEMORY_SLACK_KIB, f"{a} -> {z} KiB"))
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    b.print_verdicts(verdicts)


if __name__ == "__main__":
    main()
