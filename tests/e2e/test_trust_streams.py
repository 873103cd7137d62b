"""The list stream and the set-up end to end: a list or report that can't be written whole
(a full device, a closed standard output, a file system or file size limit reached
mid-list, a reader that went away) is a failed run with a message and never ends like a
complete one; closed standard streams; bursts of SIGINT; a small address space; the
512-byte blocks of a redirected list."""
import contextlib
import fcntl
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

import harness
from common import written_so_far

BANNER = b"Sumlark v. 1.032/win\n"
RULE = b"_" * 23
BREAK_TEXT = b"\nBreak signal detected.\n\n"
FAILED = b"\n\acan't write the list : "
SEED = int(os.environ.get("SUMLARK_FAULT_SEED", str(random.randrange(1 << 30))))

# Enough files for a list of about 60 KB: far more than one block, a pipe's buffer
# holds less than it, and it overflows a small file system.
MANY = 1200


def make_tree(top, count=MANY):
    for i in range(count):
        d = top / f"dir{i // 300}"
        d.mkdir(exist_ok=True)
        (d / f"file_{i:04d}_with_a_longer_name.txt").write_bytes(b"%d" % i * (i % 7 + 1))


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    top = tmp_path_factory.mktemp("many")
    make_tree(top)
    return top


def launch(h, args, cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
           stderr=subprocess.PIPE, preexec=None):
    env = h.wine_env() if h.win32 else dict(os.environ)
    return subprocess.Popen(h.command(args), cwd=str(cwd), env=env, stdin=stdin, stdout=stdout,
                            stderr=stderr, start_new_session=True, preexec_fn=preexec)


def run_into(h, args, cwd, out, preexec=None, timeout=120):
    """Runs with standard output going to the open file out; (status, stderr)."""
    if h.win32 and preexec:
        # A limit meant for the program must not become the limit of a wineserver that
        # its start would otherwise launch.
        subprocess.run([str(harness.WINE_RUN), "--start"], check=True)
    proc = launch(h, args, cwd, stdout=out, preexec=preexec)
    _, err = proc.communicate(timeout=timeout)
    return proc.returncode, err


def list_failure(h, status, stderr):
    """The reason of the failed-list message, which must be the run's last text."""
    assert status == 255, (status, stderr[-200:])
    m = re.search(re.escape(h.nl(FAILED)) + rb"([^\r\n]*)$", stderr)
    assert m, stderr[-200:]
    return m.group(1)


def whole_list(h, top, args):
    r = h.run(args, top, timeout=120)
    assert r.status == 0, r
    return r.stdout


def modes(h, top, lists_dir):
    """Calculate and compare runs over top, each with its complete list stream."""
    calc = ["/c", "/s"]
    full_list = whole_list(h, top, calc)
    lst = lists_dir / "files.zzz"
    lst.write_bytes(full_list)
    compare = [h.host_path(lst), "/s"]
    return {"calculate": (calc, full_list), "compare": (compare, whole_list(h, top, compare))}


@pytest.fixture(scope="module")
def runs(many, tmp_path_factory):
    return modes(harness.runner(), many, tmp_path_factory.mktemp("lists"))


def assert_cut_list(got, full):
    """A list cut by a failed write: the start of the complete one, without a hole and
    without the summary block that would make it look complete."""
    assert len(got) < len(full)
    assert full.startswith(got), "the list has a hole or foreign bytes"
    assert RULE not in got


# ---- A list stream that fails --------------------------------------------------------

@pytest.mark.parametrize("mode", ["calculate", "compare"])
def test_full_device(h, many, runs, mode):
    if not os.path.exists("/dev/full"):
        pytest.skip("the host has no /dev/full")
    args, _ = runs[mode]
    with open("/dev/full", "wb") as out:
        status, err = run_into(h, args, many, out)
    reason = list_failure(h, status, err)
    assert reason == b"No space left on device"


@pytest.mark.parametrize("mode", ["calculate", "compare"])
def test_file_size_limit_mid_list(h, many, runs, tmp_path, mode):
    args, full = runs[mode]
    limit = len(full) // 3

    def limited():
        # The failed write gives EFBIG instead of the signal that would end the run.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    path = tmp_path / "out.zzz"
    with open(path, "wb") as out:
        status, err = run_into(h, args, many, out, preexec=limited)
    reason = list_failure(h, status, err)
    if not h.win32:  # Wine names the failure in its own way
        assert reason == b"File too large"
    got = path.read_bytes()
    assert 0 < len(got) <= limit
    assert_cut_list(got, full)


@contextlib.contextmanager
def small_file_system(where, size):
    where.mkdir()
    if os.geteuid() != 0 or not shutil.which("mount"):
        pytest.skip("mounting a small file system needs root")
    p = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", str(where)],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if p.returncode != 0:
        pytest.skip(f"no tmpfs can be mounted here: {p.stdout.decode(errors='replace').strip()}")
    try:
        yield where
    finally:
        subprocess.run(["umount", "-l", str(where)])


@pytest.mark.parametrize("mode", ["calculate", "compare"])
def test_file_system_fills_mid_list(h, many, runs, tmp_path, mode):
    args, full = runs[mode]
    with small_file_system(tmp_path / "small", "32k") as fs:
        path = fs / "out.zzz"
        with open(path, "wb") as out:
            status, err = run_into(h, args, many, out)
        reason = list_failure(h, status, err)
        if not h.win32:
            assert reason == b"No space left on device"
        got = path.read_bytes()
    assert got
    assert_cut_list(got, full)


@pytest.mark.parametrize("mode", ["calculate", "compare"])
@pytest.mark.parametrize("sigpipe", ["ignored", "default"])
def test_reader_goes_away(h, many, runs, mode, sigpipe):
    """The reader takes the first bytes of the list and closes its end of the pipe."""
    args, full = runs[mode]
    disposition = signal.SIG_IGN if sigpipe == "ignored" else signal.SIG_DFL
    # A pipe of one page, read without a buffer of Python's: the list is many times what
    # the pipe holds, so the program is still writing when the reader goes away.
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, fcntl.F_SETPIPE_SZ, 4096)
    proc = launch(h, args, many, stdout=write_end, stderr=subprocess.PIPE,
                  preexec=lambda: signal.signal(signal.SIGPIPE, disposition))
    os.close(write_end)
    got = b""
    while len(got) < 100:
        piece = os.read(read_end, 100 - len(got))
        if not piece:
            break
        got += piece
    os.close(read_end)
    assert got == full[:100]
    err = proc.stderr.read()
    proc.wait(timeout=120)
    if sigpipe == "default" and not h.win32:
        # As for any program in a pipeline: ended by the signal, without a word. (Wine
        # ignores the signal for the programs it runs, so there the write fails.)
        assert proc.returncode == -signal.SIGPIPE, err[-200:]
    else:
        reason = list_failure(h, proc.returncode & 0xFF, err)
        if not h.win32:
            assert reason == b"Broken pipe"


# ---- Standard streams closed at start ------------------------------------------------

def closing(fd):
    return lambda: os.close(fd)


def test_closed_standard_output(h, many, runs):
    args, _ = runs["calculate"]
    proc = launch(h, args, many, stdout=subprocess.DEVNULL, preexec=closing(1))
    _, err = proc.communicate(timeout=120)
    if h.win32:
        # Wine's start-up hands the closed descriptor on before the program runs; the
        # program sees a standard output that fails its first write.
        list_failure(h, proc.returncode & 0xFF, err)
    else:
        assert proc.returncode & 0xFF == 255
        # Before the banner: nothing else of the run has started.
        assert err == b"\n\acan't write the list : standard output is closed"


def test_closed_standard_error(h, many, runs):
    if h.win32:
        pytest.skip("Wine's start-up hands the closed descriptor on before the program runs")
    args, _ = runs["calculate"]
    proc = launch(h, args, many, stderr=subprocess.DEVNULL, preexec=closing(2))
    out, _ = proc.communicate(timeout=120)
    assert proc.returncode & 0xFF == 255
    assert out == b"\n\acan't write messages : standard error is closed"


@pytest.mark.parametrize("mode", ["calculate", "compare"])
def test_closed_standard_input_changes_nothing(h, many, runs, mode):
    args, full = runs[mode]
    proc = launch(h, args, many, preexec=closing(0))
    out, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err[-200:]
    assert out == full


# ---- Breaks --------------------------------------------------------------------------

BURSTS = 50


def test_double_sigint_is_one_break(h, tmp_path):
    """Two SIGINTs with no gap between them, at random points of a calculate run."""
    if h.win32:
        pytest.skip("a console event can't be sent to a program under Wine from here")
    make_tree(tmp_path, 40)
    big = tmp_path / "zz" / "big.bin"
    big.parent.mkdir()
    with open(big, "wb") as f:
        f.truncate((1 << 40) + 7)  # minutes to read: the run is never done first
    rng = random.Random(f"{SEED}-double-sigint")
    for i in range(BURSTS):
        delay = rng.uniform(0, 0.03)
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = launch(h, ["/c", "/s"], tmp_path, stdout=out, stderr=err)
            deadline = time.time() + 30
            # The blank line after the banner comes once the break routes are set.
            while proc.poll() is None and time.time() < deadline:
                if written_so_far(err).startswith(BANNER + b"\n"):
                    break
                time.sleep(0.001)
            time.sleep(delay)
            assert proc.poll() is None, f"run {i} ended before its break: {proc.returncode}"
            os.kill(proc.pid, signal.SIGINT)
            os.kill(proc.pid, signal.SIGINT)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                pytest.fail(f"run {i} (seed {SEED}) still running after 30 s")
            out.seek(0)
            stdout = out.read()
        name = f"run {i} (seed {SEED}, {delay * 1000:.0f} ms)"
        assert proc.returncode == 249, name
        assert stdout.endswith(BREAK_TEXT), (name, stdout[-80:])
        assert RULE not in stdout, name


# ---- A small address space -----------------------------------------------------------

def sanitized(binary):
    # A sanitized program reserves terabytes of shadow memory: no small limit lets it run.
    with open(binary, "rb") as f:
        text = f.read()
    return b"__asan_init" in text or b"__tsan_init" in text


@pytest.mark.parametrize("megabytes", range(4, 17))
def test_small_address_space_works_or_says_what_failed(h, many, runs, megabytes):
    if h.win32:
        pytest.skip("Wine itself needs far more address space than these limits leave")
    if sanitized(h.binary):
        pytest.skip("a sanitized build can't run under an address space limit")
    args, full = runs["calculate"]
    limit = megabytes << 20
    proc = launch(h, args, many,
                  preexec=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
    out, err = proc.communicate(timeout=120)
    if proc.returncode == 0:
        assert out == full
        return
    # Either the program's own message (before the banner when even that found no memory
    # to be written with), or the loader's before the program ran at all.
    said = b"\a" in err.removeprefix(BANNER) or b"error while loading shared libraries" in err
    assert said, (proc.returncode, err)



@pytest.mark.parametrize("megabytes", range(8, 17))
def test_small_address_space_never_kills_a_walk_with_workers(h, tmp_path, megabytes):
    """40 nested directories and 8 workers: the workers' stacks must not take the room the
    main thread's stack grows into as the walk goes deeper. 20 runs a limit, as the
    layout of the address space changes from run to run: never a death by a signal."""
    if h.win32:
        pytest.skip("Wine itself needs far more address space than these limits leave")
    if sanitized(h.binary):
        pytest.skip("a sanitized build can't run under an address space limit")
    top = tmp_path / "deep"
    here = top
    for i in range(40):
        here = here / f"d{i}"
        here.mkdir(parents=True)
        (here / "f.txt").write_bytes(b"%d" % i)
    args = ["/c", "/s", "--jobs", "8"]
    full = h.run(args, top).stdout
    limit = megabytes << 20
    for _ in range(20):
        proc = launch(h, args, top, preexec=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
        out, err = proc.communicate(timeout=120)
        assert proc.returncode >= 0, f"killed by signal {-proc.returncode}: {out[-200:]!r} {err[-200:]!r}"
        if proc.returncode == 0:
            assert out == full
        else:
            assert b"\a" in err.removeprefix(BANNER) or b"error while loading shared libraries" in err, \
                (proc.returncode, err)

# ---- Blocks of a redirected list -----------------------------------------------------

def holds_open(pid, path):
    target = os.path.realpath(path)
    with contextlib.suppress(OSError):
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                    return True
    return False


@pytest.mark.one_job
def test_redirected_list_goes_out_in_512_byte_blocks(h, tmp_path):
    """While the program reads a large file, the list's file holds exactly the 512-byte
    blocks that the text written before it fills."""
    if not os.path.isdir(f"/proc/{os.getpid()}/fd"):
        pytest.skip("the host can't show which files a process holds")
    top = tmp_path / "tree"
    top.mkdir()
    for i in range(30):  # about 1600 bytes of list before the large file: 3 blocks
        (top / f"file_{i:04d}_with_a_longer_name.txt").write_bytes(b"%d" % i)
    big = top / "zz" / "big.bin"
    big.parent.mkdir()
    with open(big, "wb") as f:
        f.truncate((4 << 30) + 7)
    path = tmp_path / "out.zzz"
    with open(path, "wb") as out:
        # One file at a time: workers open the large file as soon as it is listed, before
        # the texts of the files ahead of it are written.
        proc = launch(h, ["/c", "/s", "--jobs", "1"], top, stdout=out)
        deadline = time.time() + 60
        while proc.poll() is None and time.time() < deadline and not holds_open(proc.pid, big):
            time.sleep(0.001)
        size = path.stat().st_size
        sampled_while_reading = holds_open(proc.pid, big)
        _, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, err[-200:]
    assert sampled_while_reading, "the large file was read before its moment could be seen"
    full = path.read_bytes()
    # The stream's blocks are of the text before the Windows runtime turns "\n" into CR LF.
    text = full.replace(b"\r\n", b"\n") if h.win32 else full
    # The large file is opened after its directory's record and before its CRC.
    first = text.index(b'\nDirectory "zz"')
    entry = text.index(b"\nbig     .bin")
    last = text.index(b"\n", entry + 1) - 8
    assert first >= 3 * 512
    allowed = {len(h.nl(text[:k * 512])) for k in range(first // 512, last // 512 + 1)}
    assert size in allowed, (size, sorted(allowed))
