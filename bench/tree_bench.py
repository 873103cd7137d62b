#!/usr/bin/env python3
"""Calculate mode against the limit and the peers, on trees made here.

Makes four trees under --work (removed again at the end unless --keep): about 2 GiB in
16 large files; 100,000 small files in 1,000 nested directories; a copy of a real system
tree (/usr/share, links left out); and 1,000 small files, for the memory comparison.
Then times, side by side and in turns with the page cache warm:

  sumlark /c /s                  the program under test (its list goes to /dev/null)
  raw_reader                     opens, reads in 32 KiB chunks, closes every file: the limit
  rhash --crc32 -r, cksfv -R, 7z h -scrcCRC32 -r     the peers

and prints per tree the median wall time of --runs runs, the ratio to the raw reader,
each peer's time as a multiple of ours, and each command's peak memory (its maximum
resident set, from /usr/bin/time). Standard library only; Linux.
"""
import argparse
import os
import pathlib
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def make_large(top, files=16, size=128 << 20):
    top.mkdir(parents=True)
    block = os.urandom(1 << 20)
    for i in range(files):
        with open(top / f"large{i:02}.bin", "wb") as f:
            for j in range(size >> 20):
                # Every MiB differs, so no two files or blocks are alike.
                f.write(bytes([i, j & 0xFF]) + block[2:])


def make_small(top, fan=10, per_dir=100, seed=1):
    """fan**3 leaf directories three levels down, per_dir files of 1 to 4096 bytes each."""
    rng = random.Random(seed)
    data = os.urandom(4096)
    for a in range(fan):
        for b in range(fan):
            for c in range(fan):
                d = top / f"d{a}" / f"d{b}" / f"d{c}"
                d.mkdir(parents=True)
                for i in range(per_dir):
                    n = rng.randint(1, 4096)
                    (d / f"f{i:03}.dat").write_bytes(data[:n])


def make_copy(top, source):
    shutil.copytree(source, top, symlinks=True, ignore_dangling_symlinks=True,
                    copy_function=shutil.copy2, dirs_exist_ok=False)
    # Without links every tool sees the same files, however it treats links.
    for folder, dirs, names in os.walk(top):
        for n in dirs + names:
            p = os.path.join(folder, n)
            if os.path.islink(p):
                os.unlink(p)


def count_files(top):
    return sum(len(names) for _, _, names in os.walk(top))


def run_once(argv, cwd):
    """Wall seconds, CPU seconds and peak resident KiB of one run; output discarded.
    The peak comes from /usr/bin/time, whose own few hundred KiB before it starts the
    command are its floor: a child's maximum counts what it held before exec."""
    with tempfile.NamedTemporaryFile("r", prefix="tree-bench-") as usage, \
            open(os.devnull, "wb") as null:
        start = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", "%U %S %M", "-o", usage.name] + argv,
                           cwd=cwd, stdout=null, stderr=null)
        wall = time.perf_counter() - start
        user, system, peak = usage.read().split()[-3:]
    return wall, float(user) + float(system), int(peak), p.returncode


def measure(commands, cwd, runs):
    """Every command once to warm up, then runs rounds in turns: A B C ... A B C ..."""
    results = {name: [] for name, _ in commands}
    for name, argv in commands:
        run_once(argv, cwd)
    for _ in range(runs):
        for name, argv in commands:
            results[name].append(run_once(argv, cwd))
    return results


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sumlark", default=str(ROOT / "build/native/sumlark"))
    ap.add_argument("--raw", default=str(ROOT / "build/native/bench/raw_reader"))
    ap.add_argument("--work", default="/tmp/sumlark-tree-bench")
    ap.add_argument("--source", default="/usr/share", help="the real tree to copy")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--trees", default="large,small,real", help="which trees to time")
    ap.add_argument("--keep", action="store_true", help="keep the trees for another run")
    args = ap.parse_args()

    for tool in ("rhash", "cksfv", "7z", "/usr/bin/time"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/setup.sh")
    args.sumlark, args.raw = (os.path.abspath(x) for x in (args.sumlark, args.raw))
    for prog in (args.sumlark, args.raw):
        if not os.access(prog, os.X_OK):
            sys.exit(f"{prog} is missing: build the native preset first")

    work = pathlib.Path(args.work)
    makers = {
        "large": lambda p: make_large(p),
        "small": lambda p: make_small(p),
        "real": lambda p: make_copy(p, args.source),
        "small1k": lambda p: make_small(p, fan=1, per_dir=1000 // 1),
    }
    trees = args.trees.split(",")
    try:
        for name in trees + ["small1k"]:
            p = work / name
            if not p.exists():
                print(f"making {name} ...", file=sys.stderr, flush=True)
                makers[name](p)

        commands = [
            ("sumlark", [args.sumlark, "/c", "/s"]),
            ("raw", [args.raw, "."]),
            ("rhash", ["rhash", "--crc32", "-r", "."]),
            ("cksfv", ["cksfv", "-R", "."]),
            ("7z", ["7z", "h", "-scrcCRC32", "-r", "."]),
        ]
        peak = {}
        print(flush=True)
        print(f"{'tree':8} {'files':>7} {'MiB':>6}  {'command':8} {'wall s':>8} {'cpu s':>7}"
              f" {'/raw':>6} {'/ours':>6} {'peak KiB':>9}")
        verdicts = []
        for name in trees + ["small1k"]:
            p = work / name
            files = count_files(p)
            mib = sum(f.stat().st_size for f in p.rglob("*") if f.is_file()) / (1 << 20)
            res = measure(commands, p, args.runs if name != "small1k" else 3)
            med = {c: statistics.median(r[0] for r in res[c]) for c, _ in commands}
            for c, _ in commands:
                cpu = statistics.median(r[1] for r in res[c])
                rss = max(r[2] for r in res[c])
                peak[(name, c)] = rss
                print(f"{name:8} {files:7} {mib:6.0f}  {c:8} {med[c]:8.3f} {cpu:7.3f}"
                      f" {med[c] / med['raw']:6.2f} {med[c] / med['sumlark']:6.2f} {rss:9}")
            if name == "small1k":
                continue
            limit = 1.5 if name == "large" else 1.25
            ratio = med["sumlark"] / med["raw"]
            verdicts.append((f"{name}: within {limit}x of the raw reader", ratio <= limit,
                             f"{ratio:.2f}x"))
            for peer in ("rhash", "cksfv", "7z"):
                r = med[peer] / med["sumlark"]
                verdicts.append((f"{name}: at least 3x faster than {peer}", r >= 3, f"{r:.2f}x"))
        if "small" in trees:
            ours = peak[("small", "sumlark")], peak[("small1k", "sumlark")]
            verdicts.append(("memory the same for 1,000 and 100,000 files",
                             ours[0] <= ours[1] * 1.05 + 64, f"{ours[1]} / {ours[0]} KiB"))
            verdicts.append(("memory no larger than rhash's", ours[0] <= peak[("small", "rhash")],
                             f"{ours[0]} / {peak[('small', 'rhash')]} KiB"))
        print()
        for text, ok, figure in verdicts:
            print(f"{'met ' if ok else 'MISS'}  {text}: {figure}")
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
