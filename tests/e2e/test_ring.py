"""The workers' ring of reads on what the kernel may do to it: a file system that refuses
reads only from memory (tmpfs, as overlayfs, squashfs, erofs and FUSE do), a ring whose
system calls fail once it runs. Every run gives the bytes of the run that reads one file
at a time; none hangs, none calls a readable file unreadable."""
import errno
import os
import pathlib
import subprocess
import zlib

import pytest

from common import H, WIN32, plain, write_tree

READERS = [["--jobs", "1"], [], ["--jobs", "16"], ["--no-io-uring"]]
# A small tree has one ring at first, the others once it proves large: this has every
# worker make its ring at its first file, so a small tree runs the rings of all workers.
AT_ONCE = {"SUMLARK_RINGS_AT_ONCE": "1"}


@pytest.fixture
def tmpfs(tmp_path):
    """A fresh tmpfs under tmp_path: the file system where the fault showed first."""
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    made = subprocess.run(["mount", "-t", "tmpfs", "sumlark-e2e", str(mnt)], capture_output=True)
    if made.returncode != 0:
        pytest.skip(f"no tmpfs can be mounted here: {made.stderr.decode(errors='replace').strip()}")
    try:
        yield mnt
    finally:
        subprocess.run(["umount", "-l", str(mnt)], check=False)


def small_tree(top, files=200):
    """Small files in two levels, with sizes about the ring's chunk."""
    tree = {f"f{i:03d}.txt": b"file %d\n" % i * (i % 7 + 1) for i in range(files)}
    tree.update({f"sub/s{i:02d}.bin": bytes([i]) * (i * 4099) for i in range(40)})
    write_tree(top, tree)
    return tree


def test_a_tree_on_tmpfs_reads_whole_with_every_reader(tmpfs):
    tree = small_tree(tmpfs / "t")
    runs = {" ".join(args) or "default": plain(H.run(["/c", "/s"] + args, tmpfs / "t")) for args in READERS}
    for args in ([], ["--jobs", "16"]):
        runs[" ".join(args + ["rings at once"])] = plain(H.run(["/c", "/s"] + args, tmpfs / "t", env_extra=AT_ONCE))
    serial = runs["--jobs 1"]
    assert serial.status == 0, serial.stderr[-300:]
    # Each file's line holds the CRC zlib gives its bytes.
    lines = serial.stdout.split(b"\n")
    for name, data in tree.items():
        part, ext = os.path.splitext(os.path.basename(name))
        line = next(l for l in lines if l.startswith(b"%-8s%-5s" % (part.encode(), ext.encode())))
        assert line.endswith(b" %08X" % zlib.crc32(data) if data else b" 00000000"), (name, line)
    for what, r in runs.items():
        assert b"can't read" not in r.stdout + r.stderr, what
        assert (r.status, r.stdout, r.stderr) == (serial.status, serial.stdout, serial.stderr), what
    # A check of the list there is clean, by default as one file at a time.
    (tmpfs / "files.zzz").write_bytes(serial.stdout)
    for args in ([], ["--jobs", "1"]):
        check = plain(H.run([str(H.host_path(tmpfs / "files.zzz")), "/s"] + args, tmpfs / "t"))
        assert check.status == 0, (args, check.stdout[-300:])


# Fails the ring's system call as the kernel may once the rings run: the start-up probe
# passes, the rings are made, then their submissions (many) or their waits fail.
RING_FAULT = pathlib.Path(H.binary).parent / "tests" / "ring_fault"
needs_ring_fault = pytest.mark.skipif(WIN32 or bool(H.emulator) or not RING_FAULT.exists(),
                                      reason="the ring's faults are made by a Linux launcher of this build")


def run_under_fault(error, when, args, cwd, env_extra=None, timeout=60):
    """The run under the launcher; one that does not end within timeout fails: it hangs."""
    try:
        p = subprocess.run([str(RING_FAULT), str(error), when] + H.command(args), cwd=str(cwd),
                           env=dict(os.environ, **(env_extra or {})), stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=timeout, start_new_session=True)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the run with io_uring_enter failing ({errno.errorcode[error]}, {when}) hangs")
    return p


@needs_ring_fault
@pytest.mark.parametrize("when", ["many", "waits"])
@pytest.mark.parametrize("error", [errno.ENOMEM, errno.EINTR, errno.EAGAIN, errno.EBUSY, errno.EFAULT],
                         ids=lambda e: errno.errorcode[e])
def test_a_ring_whose_calls_fail_hands_its_files_to_the_threads(tmp_path, error, when):
    small_tree(tmp_path / "t", files=600)
    want = H.run(["/c", "/s", "--no-io-uring"], tmp_path / "t")
    assert want.status == 0
    # The first ring alone, and the rings of all workers failing side by side.
    for args, env in (([], None), (["--jobs", "16"], None), ([], AT_ONCE), (["--jobs", "16"], AT_ONCE)):
        got = run_under_fault(error, when, ["/c", "/s"] + args, tmp_path / "t", env)
        assert (got.returncode, got.stdout, got.stderr) == (want.status, want.stdout, want.stderr), (args, env)
