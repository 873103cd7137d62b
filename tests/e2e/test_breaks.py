"""Breaks at random points of calculate and compare runs, serial and with workers: every
run ends with status 249 and the break text last, or completes with its whole result, and
the tree stays as it was. A suite of its own, so its long series of runs, which must not
share the machine with the other cases of their suite, run beside the other suites."""
import os
import pathlib
import random
import signal
import subprocess
import tempfile
import time

import pytest

from common import (BANNER, BREAK_TEXT, H, RULE, WIN32, calc_summary, entry, finish, snapshot, stuck_fuse_mount,
                    sparse, summary, write_tree, written_so_far)

# Breaks land at random points; a failure names the seed that placed them.
SEED = int(os.environ.get("SUMLARK_FAULT_SEED", str(random.randrange(1 << 30))))


BREAK_RUNS = 30
BREAK_FILES = 10 * 60 + 2


def break_runs(what, top, args, ready, complete):
    """Runs the program BREAK_RUNS times and sends SIGINT after a random delay of 0 to 300
    ms, once it is past installing its break routes (ready is on standard error)."""
    rng = random.Random(f"{SEED}-{what}")
    outcomes = {"broken": 0, "finished": 0}
    before = snapshot(top)
    for i in range(BREAK_RUNS):
        delay = rng.uniform(0, 0.3)
        name = f"{what} run {i} (seed {SEED}, {delay * 1000:.0f} ms)"
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.Popen(H.command(args), cwd=str(top), stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, start_new_session=True)
            deadline = time.time() + 30
            while proc.poll() is None and time.time() < deadline:
                if ready in written_so_far(err):
                    break
                time.sleep(0.001)
            time.sleep(delay)
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
            status = finish(proc, timeout=30)
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
        if status == H.status(-7):
            outcomes["broken"] += 1
            assert stdout.endswith(BREAK_TEXT), f"{name}: break text not last: {stdout[-80:]!r}"
            assert b"\n" + RULE not in stdout, f"{name}: a summary after a break: {stdout[-200:]!r}"
        else:
            # Done before the signal came: accepted only with its whole result.
            outcomes["finished"] += 1
            assert complete(status, stdout, stderr), \
                f"{name}: status {status}, stdout {stdout[-120:]!r}, stderr {stderr[-120:]!r}"
            assert BREAK_TEXT not in stdout, f"{name}: break text: {stdout[-80:]!r}"
    assert snapshot(top) == before, f"{what}: the tree changed"
    print(f"{what}: {outcomes['broken']} runs broken, {outcomes['finished']} finished first")


@pytest.fixture(scope="module")
def break_tree(tmp_path_factory):
    """Enough to do for a few hundred milliseconds, at many points: directories of small
    files and two large files read in many chunks; and its list, kept outside it so the
    tree stays the one that was listed."""
    top = tmp_path_factory.mktemp("breaks")
    for d in range(10):
        write_tree(top / f"dir{d}", {f"f{f:02d}.txt": b"%d-%d" % (d, f) * (f + 1) for f in range(60)})
    for d in (2, 7):
        sparse(top / f"dir{d}" / "big.bin", (1 << 30) + 7)
    made = H.run(["/c", "/s"], top, timeout=120)
    assert made.status == 0
    lst = tmp_path_factory.mktemp("lists") / "files.zzz"
    lst.write_bytes(made.stdout)
    return top, lst


def calc_complete(status, out, err):
    whole = calc_summary(BREAK_FILES, 11, 0)
    return status == 0 and out.endswith(whole) and err.endswith(whole)


def compare_complete(status, out, err):
    return status == 0 and err.endswith(summary(BREAK_FILES)) and out.count(b"| ok") == BREAK_FILES


@pytest.mark.serial
@pytest.mark.skipif(WIN32, reason="a console event can't be sent to a program under Wine from here")
@pytest.mark.parametrize("jobs", ["1", "8"])
@pytest.mark.parametrize("what", ["calculate", "compare"])
def test_breaks_at_random_points(break_tree, what, jobs):
    top, lst = break_tree
    if what == "calculate":
        break_runs(what, top, ["/c", "/s", "--jobs", jobs], BANNER + b"\n", calc_complete)
    else:
        break_runs(what, top, [str(lst), "/s", "--jobs", jobs], b'Current path : "', compare_complete)


def reading_has_begun(pid, at_least=64 << 20):
    """True once the process has read at_least bytes (its own count in /proc)."""
    with open(f"/proc/{pid}/io") as f:
        for line in f:
            if line.startswith("rchar:"):
                return int(line.split()[1]) >= at_least
    return False
@pytest.fixture(scope="module")
def wide_tree(tmp_path_factory):
    """A list of about 200 KiB: far more than a pipe holds."""
    top = tmp_path_factory.mktemp("wide")
    for d in range(20):
        write_tree(top / f"d{d}", {f"file_with_a_long_name_{f:04d}.txt": b"%d" % f for f in range(150)})
    return top


@pytest.mark.serial
@pytest.mark.skipif(WIN32, reason="a console event can't be sent to a program under Wine from here")
@pytest.mark.parametrize("jobs", ["1", "2", "8"])
def test_a_break_while_a_large_file_is_read_ends_the_list_with_its_head(tmp_path, jobs):
    # Read for some seconds whatever the number of workers: the break comes mid-file.
    # The listed size is the low 32 bits of the real one.
    size = (256 << 30) + 12345
    sparse(tmp_path / "big.bin", size)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(H.command(["/c", "--jobs", jobs]), cwd=str(tmp_path), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, start_new_session=True)
        deadline = time.time() + 30
        while proc.poll() is None and time.time() < deadline and not reading_has_begun(proc.pid):
            time.sleep(0.005)
        assert proc.poll() is None, "the run ended before the break"
        proc.send_signal(signal.SIGINT)
        status = finish(proc, timeout=30)
        stdout = written_so_far(out)
    assert status == H.status(-7)
    head = entry(b"big.bin", size=size & 0xFFFFFFFF, checksum=b"")
    assert stdout.endswith(b"\n" + head + BREAK_TEXT), stdout[-200:]


@pytest.mark.serial
@pytest.mark.skipif(WIN32, reason="a console event can't be sent to a program under Wine from here")
@pytest.mark.parametrize("jobs", ["1", "8"])
@pytest.mark.parametrize("signals", [[signal.SIGINT], [signal.SIGINT, signal.SIGINT], [signal.SIGTERM],
                                     [signal.SIGQUIT]], ids=["SIGINT", "SIGINT twice", "SIGTERM", "SIGQUIT"])
def test_a_break_ends_the_run_while_the_list_goes_to_a_reader_that_stalled(wide_tree, jobs, signals):
    """The list goes to a pipe nobody reads: the run waits in a write until the break, which
    ends it at once with its status; what the pipe holds has no summary."""
    proc = subprocess.Popen(H.command(["/c", "/s", "--jobs", jobs]), cwd=str(wide_tree),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        time.sleep(1)
        assert proc.poll() is None, "the run did not wait for the reader"
        for s in signals:
            proc.send_signal(s)
            time.sleep(0.05)
        # A hang check, not a timing: a break ends the run within moments.
        status = proc.wait(timeout=2)
        assert status == H.status(-7)
        got = proc.stdout.read()
        assert b"\n" + RULE not in got, "a summary after a break"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stdout.close()


# Workers and the main thread held where a break must still end the run: in a read that
# a FUSE server never answers (through the ring, a worker's thread, or the main thread).
@pytest.fixture
def stuck_mount(tmp_path):
    """A FUSE mount of tests/stuck_fuse: forty files that read, and stuck.bin, whose reads
    are never answered; marker appears once one is held."""
    with stuck_fuse_mount(tmp_path) as mnt:
        yield mnt, tmp_path / "marker"


@pytest.mark.serial
@pytest.mark.parametrize("args", [["--jobs", "1"], [], ["--jobs", "8", "--no-io-uring"]],
                         ids=["main thread", "ring", "worker thread"])
@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM, signal.SIGQUIT], ids=lambda s: s.name)
def test_a_break_ends_a_run_held_in_a_read_that_never_returns(stuck_mount, args, sig):
    mnt, marker = stuck_mount
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(H.command(["/c", "/s"] + args), cwd=str(mnt), stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, start_new_session=True)
        try:
            deadline = time.time() + 30
            while not marker.exists() and proc.poll() is None and time.time() < deadline:
                time.sleep(0.01)
            assert marker.exists(), "no read of stuck.bin began"
            time.sleep(0.2)
            assert proc.poll() is None, "the run ended while a read was held"
            proc.send_signal(sig)
            # A hang check, not a timing: one break ends the run within moments.
            status = proc.wait(timeout=5)
        finally:
            if proc.poll() is None:
                proc.kill()
        stdout = written_so_far(out)
    assert status == H.status(-7)
    assert stdout.endswith(BREAK_TEXT), stdout[-200:]
    assert b"\n" + RULE not in stdout, "a summary after a break"
