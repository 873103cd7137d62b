"""The workers' ring of reads on what the kernel may do to it: a file system that refuses
reads only from memory (tmpfs, as overlayfs, squashfs, erofs and FUSE do), a ring whose
system calls fail once it runs. Every run gives the bytes of the run that reads one file
at a time; none hangs, none calls a readable file unreadable."""
import os
import subprocess
import zlib

import pytest

from common import H, WIN32, plain, write_tree

READERS = [["--jobs", "1"], [], ["--jobs", "16"], ["--no-io-uring"]]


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
