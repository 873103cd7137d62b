#!/usr/bin/env python3
"""Large files on FUSE: `sumlark /c /s` by default against `--jobs 1`, `cat` and
`xargs -P 8 cksum`, on a tree of 64 + 64 + 9 MiB served by bindfs and by sshfs over
127.0.0.1 (an sshd of its own), each made by the mount suite's code. Prints the best of
--runs for each and the ratio default / --jobs 1, which should stay near 1: ranges read at
once through one descriptor made it 20 and more on a streaming server.

Root (mounts). --base BINARY times another build beside it (an older commit's)."""
import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "mounts"))
import mounts  # noqa: E402

SIZES = [("a.bin", 64 << 20), ("b.bin", 64 << 20), ("c.bin", 9 << 20)]


def best(argv, cwd, runs, shell=False):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        r = subprocess.run(argv, cwd=cwd, shell=shell, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times.append(time.perf_counter() - t0)
        if r.returncode != 0:
            raise SystemExit(f"{argv}: status {r.returncode}: {r.stderr[-300:]!r}")
    return min(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--binary", default=str(ROOT / "build" / "native" / "sumlark"))
    ap.add_argument("--base", help="another build to time beside it")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    mounts.TREE[:] = SIZES
    binaries = [("this", args.binary)] + ([("base", args.base)] if args.base else [])
    with tempfile.TemporaryDirectory(prefix="sumlark-fuse-bench-") as work:
        for kind in ("bindfs", "sshfs"):
            m = mounts.make(kind, pathlib.Path(work) / kind)
            try:
                root = m.root
                print(f"{kind}: {', '.join(f'{n} {s >> 20} MiB' for n, s in SIZES)}")
                print(f"  cat                  {best('cat * > /dev/null', root, args.runs, True):7.3f} s")
                print(f"  xargs -P 8 cksum     "
                      f"{best('ls | xargs -P 8 -n 1 cksum > /dev/null', root, args.runs, True):7.3f} s")
                for name, binary in binaries:
                    default = best([binary, "/c", "/s"], root, args.runs)
                    one = best([binary, "/c", "/s", "--jobs", "1"], root, args.runs)
                    print(f"  {name}: default      {default:7.3f} s")
                    print(f"  {name}: --jobs 1     {one:7.3f} s   default / --jobs 1 = {default / one:5.2f}")
            finally:
                m.close()


if __name__ == "__main__":
    if os.geteuid() != 0:
        raise SystemExit("root only: the benchmark mounts file systems")
    main()
