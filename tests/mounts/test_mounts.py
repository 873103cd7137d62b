"""The program on real file systems: on every kind of mount this machine can make, the
list that calculate writes is the same bytes with and without workers, with many and
without io_uring, and holds the checksums zlib gives; a check of it is clean, and a byte
flipped in a file is found. On FUSE the server sees what it can take: each large file read
in order by one thread, and every directory read by the walk itself."""
import os
import re
import subprocess

import pytest

import mounts

MODES = [[], ["--jobs", "1"], ["--jobs", "16"], ["--no-io-uring"]]


def run(binary, args, cwd, timeout=300):
    return subprocess.run([binary, *args], cwd=cwd, capture_output=True, timeout=timeout)


def parse_list(data):
    """path -> (size, crc) of every file entry of a POSIX list; directory records join
    their path with "\\"."""
    files = {}
    here = ""
    for line in data.decode("utf-8").split("\n"):
        if line.startswith(("CRC32_IDENTIFIER", "BaseDirectory ", "_", "|")) or not line:
            continue
        if line.startswith("Directory "):
            here = line[len('Directory "'):-1].replace("\\", "/") + "/"
            continue
        if line.startswith('"'):
            name, rest = line[1:].split('"\t', 1)
            if name.endswith("."):  # a dotless long name is shown with a dot
                name = name[:-1]
        else:
            base, ext, rest = line[:8].rstrip(), line[8:13].rstrip(), line[13:]
            name = base + ("" if ext == "." else ext)
        size, crc = rest.split()
        files[here + name] = (int(size), int(crc, 16))
    return files


def test_calculate_gives_zlibs_checksums_the_same_in_every_mode(binary, mount):
    want = mounts.reference()
    outputs = {}
    for mode in MODES:
        r = run(binary, ["/c", "/s", *mode], mount.root)
        label = " ".join(mode) or "default"
        assert r.returncode == 0, f"{mount.kind}, {label}: status {r.returncode}\n{r.stderr[-1500:]!r}"
        outputs[label] = r.stdout
    assert parse_list(outputs["default"]) == want, f"{mount.kind}: the list is not what zlib gives"
    for label, out in outputs.items():
        assert out == outputs["default"], f"{mount.kind}: {label} wrote other bytes than the default"


@pytest.fixture(scope="module")
def made_list(binary, mount, tmp_path_factory):
    r = run(binary, ["/c", "/s"], mount.root)
    assert r.returncode == 0, r.stderr[-1500:]
    path = tmp_path_factory.mktemp("list") / "tree.zzz"
    path.write_bytes(r.stdout)
    return path


def test_a_check_of_the_list_is_clean(binary, mount, made_list):
    r = run(binary, ["--status", "/s", str(made_list)], mount.root)
    assert r.returncode == 0, f"{mount.kind}: status {r.returncode}\n{r.stdout[-1500:]!r}\n{r.stderr[-800:]!r}"


def test_a_flipped_byte_is_found(binary, mount, made_list):
    with mount.flipped() as root:
        r = run(binary, ["--status", "/s", str(made_list)], root)
    assert r.returncode == 1, f"{mount.kind}: status {r.returncode}\n{r.stdout[-1500:]!r}\n{r.stderr[-800:]!r}"
    report = r.stdout.decode("utf-8")
    changed = [line for line in report.split("\n") if "| CRC:" in line]
    name = mounts.FLIPPED.rsplit("/", 1)[1]
    assert len(changed) == 1 and name in changed[0], report
    assert report.count("| ok") == len(mounts.TREE) - 1, report


# ---- What a FUSE server sees -------------------------------------------------------------

class FuseLog:
    """A bindfs in the foreground, single-threaded, writing every request it gets: the
    calling thread of each (pid), the directories it reads, and the offsets of each open
    file's reads."""

    def __init__(self, work, src):
        mounts.need_fuse()
        mounts.need_tool("bindfs")
        self.mp = work / "logged"
        self.mp.mkdir()
        self.log = work / "bindfs.log"
        self._out = open(self.log, "wb")
        self.proc = subprocess.Popen(["bindfs", "-f", "-d", "-s", str(src), str(self.mp)],
                                     stdout=self._out, stderr=subprocess.STDOUT)
        mounts.wait_mounted(self.mp, self.proc)

    def close(self):
        mounts.unmount(self.mp)
        try:
            self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._out.close()

    def requests(self):
        """(opcode, pid, detail) of every request; for READ the detail is (fh, offset),
        for OPEN (fh, path)."""
        out = []
        opcode = pid = None
        for line in self.log.read_bytes().decode("utf-8", "replace").split("\n"):
            m = re.match(r"unique: \d+, opcode: (\w+) \(\d+\), nodeid: \d+, insize: \d+, pid: (\d+)", line)
            if m:
                opcode, pid = m.group(1), int(m.group(2))
                out.append([opcode, pid, None])
                continue
            m = re.match(r"\s*read\[(\d+)\] \d+ bytes from (\d+)", line)
            if m and opcode == "READ":
                out[-1][2] = (int(m.group(1)), int(m.group(2)))
                continue
            m = re.match(r"\s+open\[(\d+)\] flags: \S+ (.*)", line)
            if m and opcode == "OPEN":
                out[-1][2] = (int(m.group(1)), m.group(2))
        return out


@pytest.fixture(scope="module")
def fuse_log(tmp_path_factory, binary):
    if os.geteuid() != 0:
        pytest.skip("bindfs: not root: mounts need root")
    work = tmp_path_factory.mktemp("fuse-log")
    src = work / "src"
    mounts.write_tree(src)
    # More directories than the walk reads ahead, each with a file.
    for i in range(40):
        d = src / f"dir {i}" / "below"
        d.mkdir(parents=True)
        (d / "f.txt").write_bytes(b"%d" % i)
    try:
        log = FuseLog(work, src)
    except mounts.Unavailable as e:
        pytest.skip(f"bindfs: {e}")
    try:
        proc = subprocess.Popen([binary, "/c", "/s"], cwd=log.mp, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        out, err = proc.communicate(timeout=300)
    finally:
        log.close()
    return proc.pid, proc.returncode, out, err, log.requests()


def test_fuse_gets_each_large_file_in_order_from_one_thread(fuse_log):
    pid, status, out, err, requests = fuse_log
    # A handle's number is given again once it is released: each open starts a new read.
    open_now = {}
    reads = []
    for opcode, caller, detail in requests:
        if opcode == "OPEN" and detail:
            open_now[detail[0]] = (detail[1], [])
            reads.append(open_now[detail[0]])
        elif opcode == "READ" and detail and detail[0] in open_now:
            open_now[detail[0]][1].append((detail[1], caller))
    large = [(path, seen) for path, seen in reads if "MiB" in path and seen]
    assert sorted(path.rsplit("/", 1)[1] for path, _ in large) == sorted(
        rel.rsplit("/", 1)[1] for rel, size in mounts.TREE if size >= 8 * mounts.MiB - 1), reads
    for path, seen in large:
        # The kernel's own read-ahead may answer a little out of order (one window of it,
        # 128 KiB here); ranges read at once lie megabytes apart.
        furthest = 0
        for at, _ in seen:
            assert at >= furthest - (512 << 10), f"{path}: read at {at} after {furthest}: {[a for a, _ in seen][:40]}"
            furthest = max(furthest, at)
        assert len({caller for _, caller in seen}) == 1, f"{path}: read by several threads"


def test_fuse_gets_every_directory_read_from_the_walk_itself(fuse_log):
    pid, status, out, err, requests = fuse_log
    readers = {caller for opcode, caller, _ in requests if opcode in ("OPENDIR", "READDIR", "READDIRPLUS")}
    # The walk is the program's main thread, whose id is the process's.
    assert readers == {pid}, f"directories read by threads {readers - {pid}} beside the walk ({pid})"


def test_fuseiso_lives_through_the_walk_of_many_directories(binary, tmp_path):
    """fuseiso dies of directories read at the same time (in most fresh mounts of a tree
    like this one, before the walk read them alone): every fresh mount lives through a
    default run, which lists every file."""
    if os.geteuid() != 0:
        pytest.skip("fuseiso: not root: mounts need root")
    try:
        mounts.need_fuse()
        mounts.need_tool("fuseiso", "genisoimage")
    except mounts.Unavailable as e:
        pytest.skip(f"fuseiso: {e}")
    src = tmp_path / "src"
    for i in range(200):
        d = src / f"d{i}" / f"e{i % 7}" / "f"
        d.mkdir(parents=True)
        for j in range(8):
            (d / f"x{j}.txt").write_bytes(b"%d" % (i * j))
    iso = tmp_path / "many.iso"
    mounts.must("genisoimage", "-quiet", "-R", "-J", "-o", str(iso), str(src))
    mp = tmp_path / "mnt"
    mp.mkdir()
    for attempt in range(3):
        mounts.must("fuseiso", str(iso), str(mp))
        try:
            mounts.wait_mounted(mp)
            r = run(binary, ["/c", "/s"], mp, timeout=120)
            alive = os.path.ismount(mp) and bool(os.listdir(mp))
        finally:
            mounts.unmount(mp)
        assert alive, f"mount {attempt + 1}: the server died during the run\n{r.stderr[-800:]!r}"
        assert r.returncode == 0, f"mount {attempt + 1}: status {r.returncode}\n{r.stderr[-800:]!r}"
        assert r.stdout.count(b"\n") >= 1600 + 200 * 3, r.stdout[-500:]
