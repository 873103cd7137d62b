"""Files read by workers (--jobs): whatever the number of workers, the list, the report,
both streams and the exit status are those of the run that reads one file at a time, byte
for byte, on trees of every kind: nested directories, empty files, a sparse file past
4 GiB, large files read in ranges, long and short names, links and loops, files and
directories that can't be read, and files that changed since they were listed."""
import array
import ctypes
import errno
import fcntl
import os
import platform
import pty
import select
import shutil
import signal
import struct
import subprocess
import termios
import time

import pytest

from common import (H, WIN32, change_file, open_descriptors, plain, run_unprivileged, sparse, untouched,
                    write_tree)

JOBS = ["1", "2", "8", "15"]
# The workers' two readers: io_uring rings where the host has them (the default), and the
# threads alone (--no-io-uring), which a host without io_uring runs. The Win32 build has
# the second only, as its default.
READERS = {"default": []} if WIN32 else {"io_uring": [], "threads": ["--no-io-uring"]}


@pytest.fixture(params=list(READERS))
def reader(request):
    return READERS[request.param]


# Waits for workers that only their time-out ended, in a run: a wake-up was lost. A few
# may come of a signal sent just as the time ran out.
LATE_WAKEUPS_ALLOWED = 3


def runs(top, args, cwd=None, unprivileged=False, reader=()):
    """The run with each --jobs setting (and the options of reader), as (stdout, stderr,
    status) by setting; none of them lost more than a few wake-ups."""
    got = {}
    log = top.parent / (top.name + "-waits.log")
    for jobs in JOBS:
        full = list(args) + list(reader) + ["--jobs", jobs]
        waits = {"SUMLARK_WAIT_LOG": H.host_path(log)}
        with untouched(top):
            if unprivileged:
                r = run_unprivileged(full, cwd or top, env_extra=waits)
                if r is None:
                    pytest.skip("no unprivileged user to run as")
            else:
                r = plain(H.run(full, cwd or top, env_extra=waits, timeout=300))
        got[jobs] = (r.stdout, r.stderr, r.status)
    if log.exists():
        counts = [int(line) for line in log.read_text().split()]
        log.unlink()
        assert max(counts, default=0) <= LATE_WAKEUPS_ALLOWED, f"wake-ups lost, by run: {counts}"
    return got


def assert_same(got):
    __tracebackhide__ = True
    serial = got["1"]
    for jobs, r in got.items():
        for what, a, b in zip(("stdout", "stderr", "status"), serial, r):
            assert a == b, f"--jobs {jobs}: {what} differs from --jobs 1:\n  1: {a!r}\n  {jobs}: {b!r}"


def calculate_then_compare(top, listing_args=("/c", "/s"), compare_args=(("/s",),), change=None,
                           unprivileged=False, reader=()):
    """Calculate with every --jobs setting (all the same), then, after change(top), compare
    with each of compare_args (all the same again)."""
    made = runs(top, listing_args, unprivileged=unprivileged, reader=reader)
    assert_same(made)
    lst = top.parent / (top.name + ".zzz")
    lst.write_bytes(made["1"][0])
    if change:
        change(top)
    for args in compare_args:
        assert_same(runs(top, [H.host_path(lst)] + list(args), unprivileged=unprivileged, reader=reader))
    return made["1"]


# ---- Trees ---------------------------------------------------------------------------------

def files_of_every_kind():
    files = {
        "a.txt": b"abc", "empty.txt": b"", "MAKEFILE": b"all:", "README": b"r",
        "long name with blanks.text": b"long", "x=y.txt": b"eq", "a.b.c": b"dots",
        ".hidden": b"h", "chunk.bin": b"\x01" * 32768, "chunk1.bin": b"\x02" * 32769,
        "sub/deeper/deepest/f.txt": b"deep", "sub/empty/": None, "sub/e.txt": b"",
        "\u00e4rger.txt": b"umlaut",
    }
    for d in range(12):
        for f in range(20):
            files[f"many/d{d:02}/f{f:02}.dat"] = b"%d.%d" % (d, f) * (f * 37 + 1)
    return {k.rstrip("/"): v for k, v in files.items()}


@pytest.fixture
def big_tree(tree):
    top = tree(files_of_every_kind())
    # Split into ranges by the workers: one of many ranges, one just past the threshold,
    # and one sparse past 4 GiB whose listed size is its low 32 bits.
    (top / "large").mkdir()
    with open(top / "large" / "r.bin", "wb") as f:
        f.write(os.urandom(1 << 20) * 24 + b"tail")
    (top / "large" / "eight.bin").write_bytes(b"\x5a" * (8 << 20))
    sparse(top / "large" / "four.bin", (4 << 30) + 5)
    if not WIN32:
        os.symlink("a.txt", top / "link.txt")
        os.symlink("sub", top / "sublink")
        os.symlink("..", top / "sub" / "loop")
        os.symlink("nowhere", top / "dangling.txt")
    return top


def change_some(top):
    (top / "a.txt").write_bytes(b"abd")
    (top / "README").write_bytes(b"longer now")
    (top / "many" / "d03" / "f04.dat").unlink()
    (top / "many" / "d05" / "new.dat").write_bytes(b"new")
    with open(top / "large" / "r.bin", "r+b") as f:
        f.seek(13 << 20)
        f.write(b"changed")


COMPARES = [("/s",), ("/s", "/e"), ("/s", "/e", "/z", "/d"), ("/s", "--quiet", "--new"),
            ("/s", "--new", "/b"), ("/s", "--status"), ()]


def test_every_kind_of_tree_reads_the_same_with_any_number_of_workers(big_tree, reader):
    calculate_then_compare(big_tree, compare_args=COMPARES, change=change_some, reader=reader)


def test_one_directory_without_subdirectories(big_tree, reader):
    calculate_then_compare(big_tree, listing_args=("/c",), compare_args=((), ("/s",)), reader=reader)


def test_calculate_of_a_named_directory(big_tree, reader):
    assert_same(runs(big_tree.parent, ["/c", "/s", H.host_path(big_tree / "many")], reader=reader))


CHANGES = {
    "same.txt": (b"same", b"same"), "content.txt": (b"1234", b"4321"),
    "grow.txt": (b"12", b"12345"), "shrink.txt": (b"12345", b"1"),
    "emptied.txt": (b"12345", b""), "filled.txt": (b"", b"x"), "gone.txt": (b"gone", None),
    "dirnow.txt": (b"file", "dir"), "fifo.txt": (b"file", "fifo"),
    "big_grow.bin": (b"\x11" * (9 << 20), b"\x11" * (10 << 20)),
    "big_shrink.bin": (b"\x22" * (9 << 20), b"\x22" * (8 << 20)),
    "big_content.bin": (b"\x33" * (9 << 20), b"\x33" * (9 << 20 - 1) + b"x"),
}


def test_files_that_changed_since_the_list_give_the_same_results(tree, reader):
    changes = {k: v for k, v in CHANGES.items() if not (WIN32 and v[1] == "fifo")}
    top = tree({k: v[0] for k, v in changes.items()})

    def change(top):
        for name, (_, now) in changes.items():
            change_file(top / name, now)
    calculate_then_compare(top, listing_args=("/c",), compare_args=((), ("/e",)), change=change, reader=reader)


def test_files_and_directories_that_cant_be_read(open_tree, reader):
    top = open_tree({"ok.txt": b"ok", "locked.txt": b"secret", "shut/x.txt": b"x",
                     "blind/b.txt": b"b", "more/y.txt": b"y", "more/locked.bin": b"z" * (9 << 20)})
    os.chmod(top / "locked.txt", 0)
    os.chmod(top / "more" / "locked.bin", 0)
    os.chmod(top / "shut", 0)
    os.chmod(top / "blind", 0o311)
    try:
        calculate_then_compare(top, compare_args=(("/s",), ("/s", "--quiet")), unprivileged=True,
                               reader=reader)
    finally:
        for p in ("locked.txt", "more/locked.bin", "shut", "blind"):
            os.chmod(top / p, 0o755)


# ---- Where io_uring is refused ---------------------------------------------------------------

# A seccomp filter on io_uring_setup, io_uring_enter and io_uring_register (the same numbers
# on every Linux processor), put on the child before it starts the program. Each way a host
# refuses io_uring is a return of one of the calls: missing (ENOSYS, as a container's filter
# or a kernel without it), disabled by io_uring_disabled (EPERM from the setup), too old for
# the ring's flags (EINVAL from the setup), for its registered files or its probe (EINVAL
# from the register), or failing at the first round trip (EINVAL from the enter); fatal
# (SIGSYS) shows whether the run tries them at all.
IO_URING_SETUP, IO_URING_ENTER, IO_URING_REGISTER = 425, 426, 427
AUDIT_ARCH = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}
ERRNO, KILL, ALLOW = 0x00050000, 0x80000000, 0x7FFF0000
REFUSALS = {
    "missing": {n: ERRNO | errno.ENOSYS for n in (IO_URING_SETUP, IO_URING_ENTER, IO_URING_REGISTER)},
    "disabled": {IO_URING_SETUP: ERRNO | errno.EPERM},
    "old-flags": {IO_URING_SETUP: ERRNO | errno.EINVAL},
    "old-register": {IO_URING_REGISTER: ERRNO | errno.EINVAL},
    "old-enter": {IO_URING_ENTER: ERRNO | errno.EINVAL},
    "fatal": {n: KILL for n in (IO_URING_SETUP, IO_URING_ENTER, IO_URING_REGISTER)},
}


def io_uring_filter(refusal):
    """A preexec_fn that puts the filter of a refusal on the child."""
    ld, jeq, ret = 0x20, 0x15, 0x06
    rules = REFUSALS[refusal]
    code = [(ld, 0, 0, 4), (jeq, 0, 1 + 2 * len(rules), AUDIT_ARCH[platform.machine()]), (ld, 0, 0, 0)]
    for call, action in rules.items():
        code += [(jeq, 0, 1, call), (ret, 0, 0, action)]
    code += [(ret, 0, 0, ALLOW)]
    program = b"".join(struct.pack("HBBI", *c) for c in code)

    def install():
        libc = ctypes.CDLL(None, use_errno=True)
        buf = ctypes.create_string_buffer(program, len(program))
        fprog = struct.pack("HxxxxxxP", len(code), ctypes.addressof(buf))
        if libc.prctl(38, 1, 0, 0, 0) != 0 or libc.prctl(22, 2, ctypes.c_char_p(fprog), 0, 0) != 0:
            os._exit(99)
    return install


@pytest.mark.skipif(WIN32 or platform.machine() not in AUDIT_ARCH or bool(H.emulator),
                    reason="seccomp filters on the program's own Linux system calls")
@pytest.mark.parametrize("refusal, reader, killed", [
    ("missing", [], False), ("missing", ["--no-io-uring"], False),
    ("disabled", [], False), ("old-flags", [], False), ("old-register", [], False), ("old-enter", [], False),
    ("fatal", ["--no-io-uring"], False), ("fatal", [], True)],
    ids=["missing", "missing-threads", "disabled", "old-flags", "old-register", "old-enter",
         "fatal-threads", "fatal"])
def test_a_run_where_io_uring_is_refused_reads_with_threads_to_the_same_bytes(tree, refusal, reader, killed):
    # The bytes of calculate and compare are those of a run that may use io_uring; the
    # fatal filter shows that such a run does use it, and that --no-io-uring never tries.
    if (killed or refusal.startswith("old-")) and not kernel_has_io_uring():
        pytest.skip("the kernel gives no io_uring ring with the flags the program needs")
    top = tree(files_of_every_kind())
    lst = top.parent / "refused.zzz"
    made = H.run(["/c", "/s", "--jobs", "8"], top)
    lst.write_bytes(made.stdout)
    checked = H.run([H.host_path(lst), "/s", "--jobs", "8"], top)
    for args, want in ((["/c", "/s"], made), ([H.host_path(lst), "/s"], checked)):
        p = subprocess.run(H.command(args + reader + ["--jobs", "8"]), cwd=str(top), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=120, preexec_fn=io_uring_filter(refusal))
        if killed:
            assert p.returncode == -signal.SIGSYS, "the run never tried io_uring"
            return
        assert (p.stdout, p.stderr, p.returncode & 0xFF) == (want.stdout, want.stderr, want.status)


@pytest.mark.parametrize("jobs", ["0", "-1", "x", "65", "2x"])
def test_a_bad_number_of_workers_is_a_rejected_argument(tmp_path, jobs):
    r = H.run(["/c", "--jobs", jobs], tmp_path)
    assert r.status == H.status(-2) and b"Usage" in r.stderr


def test_jobs_without_a_value_is_a_rejected_argument(tmp_path):
    r = H.run(["/c", "--jobs"], tmp_path)
    assert r.status == H.status(-2) and b"Usage" in r.stderr


# ---- A break leaves nothing open -------------------------------------------------------------

@pytest.mark.serial
@pytest.mark.skipif(WIN32, reason="a console event can't be sent to a program under Wine from here")
@pytest.mark.parametrize("what", ["calculate", "compare"])
def test_a_break_closes_every_file_before_the_pause(tree, what):
    # /p waits for a key at the end of the finish, after it has closed every file: what
    # the process still holds then was left open. The key wait reads the terminal.
    top = tree()
    for d in range(8):
        write_tree(top / f"d{d}", {f"f{f:03}.txt": b"x" * f for f in range(200)})
    sparse(top / "d3" / "big.bin", 1 << 30)
    lst = top.parent / "break.zzz"
    lst.write_bytes(H.run(["/c", "/s"], top, timeout=120).stdout)
    args = ["/c", "/s"] if what == "calculate" else [str(lst), "/s"]
    master, slave = pty.openpty()
    with open(os.devnull, "wb") as out:
        proc = subprocess.Popen(H.command(args + ["/p", "--jobs", "8"]), cwd=str(top),
                                stdin=subprocess.DEVNULL, stdout=out, stderr=slave,
                                preexec_fn=lambda: (os.setsid(), os.close(os.open(os.ttyname(slave), os.O_RDWR))))
        os.close(slave)
        seen = b""
        try:
            time.sleep(0.15)
            proc.send_signal(signal.SIGINT)
            deadline = time.time() + 30
            while b"Press any key" not in seen and time.time() < deadline:
                if select.select([master], [], [], 0.1)[0]:
                    try:
                        seen += os.read(master, 4096)
                    except OSError:
                        break
            assert b"Press any key" in seen, seen[-200:]
            # Files, not directories: the walk's own directory searches are not the finish's.
            held = [p for p in open_descriptors(proc.pid) if os.path.isfile(p) and not p.startswith("/dev/")]
            assert held == [], f"still open at the pause: {held}"
        finally:
            os.write(master, b"k")
            status = proc.wait(timeout=30)
            os.close(master)
    assert status == H.status(-7) or status == 0


# ---- How many workers the machine gives ---------------------------------------------------

def workers_while_blocked(tmp_path, prefix=(), preexec=None, args=()):
    """The workers of a calculate run, by their threads' name, while it waits for its list
    to be read: the pipe holds all it can take, so its workers were started long before."""
    top = tmp_path / "many"
    if not top.exists():
        write_tree(top, {f"f{i:04}.txt": b"%d" % i for i in range(3000)})
    proc = subprocess.Popen(list(prefix) + H.command(["/c"] + list(args)), cwd=str(top), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=preexec)
    try:
        for _ in range(3000):
            waiting = array.array("i", [0])
            fcntl.ioctl(proc.stdout, termios.FIONREAD, waiting)
            if waiting[0] >= 60 << 10 or proc.poll() is not None:
                break
            time.sleep(0.01)
        assert proc.poll() is None, "the run ended with its list unread"
        tasks = f"/proc/{proc.pid}/task"
        names = [open(f"{tasks}/{t}/comm").read().strip() for t in os.listdir(tasks)]
        return names.count("sumlark-worker")
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.skipif(WIN32 or not shutil.which("taskset"), reason="processor affinity is set with taskset on Linux")
@pytest.mark.parametrize("cpus, workers", [("0", 0), ("0-1", 2)])
def test_the_default_number_of_workers_is_that_of_the_processors_allowed(tmp_path, cpus, workers):
    # The number a run starts with: the rings would add workers where the files just
    # written are still under writeback on a busy disk (that growth has its own test).
    assert workers_while_blocked(tmp_path, prefix=["taskset", "-c", cpus], args=["--no-io-uring"]) == workers


def kernel_has_io_uring():
    """Whether this kernel sets up a ring with the flags the program's rings need."""
    params = ctypes.create_string_buffer(120)
    struct.pack_into("I", params, 8, (1 << 7) | (1 << 12) | (1 << 13))
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.syscall(IO_URING_SETUP, 4, params)
    if fd < 0:
        return False
    os.close(fd)
    return True


@pytest.mark.skipif(WIN32 or not shutil.which("taskset") or bool(H.emulator) or not hasattr(os, "posix_fadvise"),
                    reason="a page cache to drop files from, io_uring and taskset of Linux")
def test_a_tree_whose_files_are_not_in_memory_grows_the_default_workers(tmp_path):
    # The files' pages dropped from memory, as in a cold cache: the rings' first reads
    # find nothing there, and the run grows to twice its workers; the thread reader has
    # no such sign, and an in-memory tree (above) none either.
    if not kernel_has_io_uring():
        pytest.skip("the kernel gives no io_uring ring with the flags the program needs")
    top = tmp_path / "many"
    write_tree(top, {f"f{i:04}.txt": b"%d" % i * 50 for i in range(3000)})
    os.sync()

    def drop():
        for f in os.listdir(top):
            fd = os.open(top / f, os.O_RDONLY)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)
    for args, workers in (([], 4), (["--no-io-uring"], 2)):
        drop()
        assert workers_while_blocked(tmp_path, prefix=["taskset", "-c", "0-1"], args=args) == workers


CPU_GROUPS = "/sys/fs/cgroup"


def quota_group():
    """A new cgroup with a quota of two processors, as (directory, the file a process is
    put in by), under the v2 hierarchy when it has the cpu controller, else v1's; None
    where none can be made (not root, no cpu controller, a read-only hierarchy)."""
    for root, files in ((CPU_GROUPS, ("cpu.max", "200000 100000")),
                        (CPU_GROUPS + "/unified", ("cpu.max", "200000 100000")),
                        (CPU_GROUPS + "/cpu", ("cpu.cfs_quota_us", "200000"))):
        controllers = os.path.join(root, "cgroup.controllers")
        if files[0] == "cpu.max" and not (os.path.exists(controllers) and "cpu" in open(controllers).read().split()):
            continue
        if not os.path.isdir(root):
            continue
        group = os.path.join(root, f"sumlark-test-{os.getpid()}")
        try:
            os.mkdir(group)
            with open(os.path.join(group, files[0]), "w") as f:
                f.write(files[1])
            return group
        except OSError:
            if os.path.isdir(group):
                os.rmdir(group)
    return None


@pytest.mark.skipif(WIN32, reason="CPU quotas are cgroups of Linux")
def test_a_cpu_quota_of_two_processors_gives_two_workers(tmp_path):
    group = quota_group()
    if group is None:
        pytest.skip("no cgroup with a CPU quota can be made here (needs root and the cpu controller)")
    try:
        def enter():
            with open(os.path.join(group, "cgroup.procs"), "w") as f:
                f.write(str(os.getpid()))
        # The number the run starts with, as above: not what the rings grow it to.
        assert workers_while_blocked(tmp_path, preexec=enter, args=["--no-io-uring"]) == 2
    finally:
        os.rmdir(group)
