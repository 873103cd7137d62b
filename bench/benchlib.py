"""What the tree benchmarks share: the trees, the job settings, the cold cache and the timing.

The trees (made under a work directory, each once):
  T1      64 files of 32 MiB (2 GiB)
  T2      100,000 files of 1 to 4096 bytes in 1,111 directories (10 x 10 x 10 leaves of 100)
  T3      a copy of a real shared-data tree (/usr/share by default), links left out
  T2k     1,000 small files in one directory: T2's memory is compared with it
  dotless T2 with no dot in any file name (f000 ...): compare looks such names up otherwise
  M1      1,000,000 small files in 11,111 directories (10,000 leaves of 100, four levels)
  single  one file of 512 MiB (single4g: of 4 GiB, made only when asked for)
  W       10,000 small files in 111 directories, for the Win32 build under Wine

Timing: every command once to warm the cache (not in cold mode), then rounds in turns,
each round rotated by one (A B C, B C A, C A B, ...) so no command always runs right after
the same other one; a run's figures are its wall time, CPU time and peak resident set
(from /usr/bin/time). Cold mode drops the page cache before every run. Standard library
only; Linux.
"""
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
DROP_CACHES = "/proc/sys/vm/drop_caches"
USAGE_STATUS = 254  # -2, a rejected argument, in the low 8 bits of the exit status


# ---- Trees ---------------------------------------------------------------------------------

def make_large(top, files=64, size=32 << 20):
    top.mkdir(parents=True)
    block = os.urandom(1 << 20)
    for i in range(files):
        with open(top / f"large{i:02}.bin", "wb") as f:
            for j in range(size >> 20):
                # Every MiB differs, so no two files or blocks are alike.
                f.write(bytes([i, j & 0xFF, j >> 8]) + block[3:])


def make_small(top, levels=3, fan=10, per_dir=100, seed=1, suffix=".dat"):
    """fan**levels leaf directories levels down, per_dir files of 1 to 4096 bytes in each,
    named f000{suffix} and on."""
    rng = random.Random(seed)
    data = os.urandom(4096)
    leaves = [top]
    for _ in range(levels):
        leaves = [d / f"d{i}" for d in leaves for i in range(fan)]
    for d in leaves:
        d.mkdir(parents=True)
        for i in range(per_dir):
            (d / f"f{i:03}{suffix}").write_bytes(data[:rng.randint(1, 4096)])


def make_copy(top, source):
    shutil.copytree(source, top, symlinks=True, ignore_dangling_symlinks=True,
                    copy_function=shutil.copy2, dirs_exist_ok=False)
    # Without links every tool sees the same files, however it treats links; without
    # read-protected files every tool reads all of them.
    for folder, dirs, names in os.walk(top):
        for n in dirs + names:
            p = os.path.join(folder, n)
            if os.path.islink(p):
                os.unlink(p)
            elif not os.access(p, os.R_OK):
                os.chmod(p, 0o755 if os.path.isdir(p) else 0o644)


def make_single(top, size=512 << 20):
    make_large(top, files=1, size=size)


def tree_makers(source):
    return {
        "T1": make_large,
        "T2": make_small,
        "T3": lambda p: make_copy(p, source),
        "T2k": lambda p: make_small(p, levels=0, per_dir=1000),
        "dotless": lambda p: make_small(p, suffix=""),
        "M1": lambda p: make_small(p, levels=4),
        "single": make_single,
        "single4g": lambda p: make_single(p, size=4 << 30),
        "W": lambda p: make_small(p, levels=2, per_dir=100),
    }


def ensure_tree(work, name, source="/usr/share"):
    p = pathlib.Path(work) / name
    if not p.exists():
        print(f"making {name} ...", file=sys.stderr, flush=True)
        tree_makers(source)[name](p)
    return p


def tree_size(top):
    """Files and MiB of a tree."""
    files = size = 0
    for folder, _, names in os.walk(top):
        for n in names:
            files += 1
            size += os.lstat(os.path.join(folder, n)).st_size
    return files, size / (1 << 20)


# ---- Job settings ----------------------------------------------------------------------------

def parse_jobs(text):
    """'default,1,8' -> [('default', []), ('1', ['--jobs', '1']), ('8', ['--jobs', '8'])]:
    default passes no option, so the program picks its own. A setting ending in t
    ('defaultt', '8t') is the same with --no-io-uring: the workers' thread reader."""
    settings = []
    for item in text.split(","):
        item = item.strip()
        threads = item.endswith("t") and item != "default"
        number = item[:-1] if threads else item
        extra = ["--no-io-uring"] if threads else []
        if number == "default":
            settings.append((item, extra))
        elif number:
            settings.append((item, ["--jobs", number] + extra))
    return settings


def accepted_jobs(prefix, settings):
    """The settings the program takes: each is tried once on a one-file tree; a setting it
    rejects as an argument (status 254) is named and left out, not timed."""
    kept = []
    with tempfile.TemporaryDirectory(prefix="sumlark-jobs-") as d:
        pathlib.Path(d, "a").write_bytes(b"a")
        for label, extra in settings:
            p = subprocess.run(prefix + extra + ["/c"], cwd=d, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            if p.returncode == USAGE_STATUS:
                print(f"jobs {label}: the program rejects {' '.join(extra)} (status 254);"
                      " not timed", file=sys.stderr)
            else:
                kept.append((label, extra))
    if not kept:
        sys.exit("no job setting is accepted by the program")
    return kept


# ---- Cold cache ------------------------------------------------------------------------------

def drop_caches():
    # Dirty pages can't be dropped: write them out first.
    os.sync()
    with open(DROP_CACHES, "w") as f:
        f.write("3\n")


def check_cold():
    """Cold mode needs root and a writable drop_caches; stop before any timing if not."""
    print("cold mode: the page cache is dropped (sync; echo 3 > /proc/sys/vm/drop_caches)"
          " before every run", file=sys.stderr)
    if os.geteuid() != 0:
        sys.exit("cold mode needs root to drop the page cache; run as root or leave out --cold")
    try:
        drop_caches()
    except OSError as e:
        sys.exit(f"cold mode: can't drop the page cache ({DROP_CACHES}: {e.strerror});"
                 " a container may forbid it. Run on the host or leave out --cold")


# ---- Timing ----------------------------------------------------------------------------------

def check_tools(tools):
    for tool in tools:
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: run scripts/setup.sh")


def check_programs(paths, what="build the native preset first"):
    for prog in paths:
        if not os.access(prog, os.X_OK):
            sys.exit(f"{prog} is missing: {what}")


# ---- Core sets -------------------------------------------------------------------------------

# The processors every timed command runs on (taskset -c), empty for all of them.
CPUS = []


def add_cpus_option(ap):
    ap.add_argument("--cpus", default="",
                    help="run every timed command under taskset -c CPUS (e.g. 0-7, 0-1);"
                         " default: every processor")


def apply_cpus(args):
    """Takes --cpus: every run_once then starts under taskset. Returns the number of
    processors the commands run on."""
    global CPUS
    if args.cpus:
        check_tools(["taskset"])
        count = len(parse_cpus(args.cpus))
        CPUS = ["taskset", "-c", args.cpus]
        return count
    return len(os.sched_getaffinity(0))


def parse_cpus(text):
    """'0-3,6' -> {0, 1, 2, 3, 6}; stops with a message on anything else."""
    cpus = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        if not lo.isdigit() or (hi and not hi.isdigit()):
            sys.exit(f"--cpus {text}: expected a list such as 0-7 or 0,2,4")
        cpus.update(range(int(lo), int(hi or lo) + 1))
    if not cpus <= set(range(os.cpu_count())):
        sys.exit(f"--cpus {text}: this machine has processors 0-{os.cpu_count() - 1}")
    return cpus


def run_once(argv, cwd, cold=False, env=None):
    """Wall seconds, CPU seconds, peak resident KiB and exit status of one run; output
    discarded. The peak comes from /usr/bin/time, whose own few hundred KiB before it
    starts the command are its floor: a child's maximum counts what it held before exec."""
    if cold:
        drop_caches()
    with tempfile.NamedTemporaryFile("r", prefix="tree-bench-") as usage, \
            open(os.devnull, "wb") as null:
        start = time.perf_counter()
        p = subprocess.run(CPUS + ["/usr/bin/time", "-f", "%U %S %M", "-o", usage.name] + argv,
                           cwd=cwd, stdout=null, stderr=null, env=env)
        wall = time.perf_counter() - start
        user, system, peak = usage.read().split()[-3:]
    return wall, float(user) + float(system), int(peak), p.returncode


def measure(commands, cwd, runs, cold=False, env=None):
    """commands: [(name, argv)]. Warm-up (unless cold), then runs rounds, round r rotated
    by r. Returns {name: {"wall", "cpu": medians, "peak": maximum, "status": set,
    "walls": every round's wall time, in round order}}: round r of every command ran in the
    same stretch of time, so ratios are best taken round by round (round_ratio)."""
    results = {name: [] for name, _ in commands}
    if not cold:
        for _, argv in commands:
            run_once(argv, cwd, env=env)
    for r in range(runs):
        k = r % len(commands)
        for name, argv in commands[k:] + commands[:k]:
            results[name].append(run_once(argv, cwd, cold, env))
    return {name: {"wall": statistics.median(x[0] for x in res),
                   "cpu": statistics.median(x[1] for x in res),
                   "peak": max(x[2] for x in res),
                   "status": sorted({x[3] for x in res}),
                   "walls": [x[0] for x in res]}
            for name, res in results.items()}


def walls(res, names):
    """Per round, the fastest of the named commands (a limit made of several readers)."""
    return [min(w) for w in zip(*(res[n]["walls"] for n in names))]


def round_ratio(top, bottom):
    """The median of the per-round ratios of two lists of per-round wall times."""
    return statistics.median(a / b for a, b in zip(top, bottom))


def print_verdicts(verdicts):
    print()
    for text, ok, figure in verdicts:
        print(f"{'met ' if ok else 'MISS'}  {text}: {figure}")
