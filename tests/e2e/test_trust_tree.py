"""What a list may be trusted for: a directory that can't be listed is an error, not an
empty directory; a name the list would spell like another file's (NAME beside NAME.) gets
no entry; a name holding "*" or "?" is checked as itself; FIFOs and devices are never
opened by a check or by the search for a list; and a list written into the tree it lists
gets no entry of its own. Each case runs on the build that has it."""
import contextlib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zlib

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
import harness  # noqa: E402

RULE = b"_" * 23


def plain(h, data):
    return data.replace(b"\r\n", b"\n") if h.win32 else data


def crc(data):
    return b"%08X" % (zlib.crc32(data) & 0xFFFFFFFF)


def counts(out):
    """Files, dirs and errors of a list's (or a message stream's) summary block."""
    m = re.search(rb"\|Files\t\t(\d+)\n\|Dirs\t\t(\d+)\n\|Errors\t\t(\d+)$", out)
    assert m, out[-200:]
    return tuple(int(x) for x in m.groups())


def check_counts(err):
    """Tested, changed and errors of a compare run's summary."""
    m = re.search(rb"\|Tested files\t(\d+)\n\|Changes files\t(\d+)\n\|Errors\t\t(\d+)$", err)
    assert m, err[-200:]
    return tuple(int(x) for x in m.groups())


def results(out):
    """{entry name as shown: result text} of a compare report."""
    found = {}
    for line in out.split(b"\n"):
        m = re.match(rb'^("[^"]*"|\S+) *\| (.*)$', line)
        if m:
            found[m.group(1).strip(b'"')] = m.group(2)
    return found


def entries(listing):
    """The file entries of a list: (directory, line) for every line that is no record."""
    where, found = b"", []
    for line in listing.split(b"\n")[2:]:
        if line == RULE:
            break
        if line.startswith(b'Directory "'):
            where = line[len(b'Directory "'):-1]
        else:
            found.append((where, line))
    return found


@contextlib.contextmanager
def shared_tree(h, files):
    """A tree under /tmp that a run as an unprivileged user can reach (pytest's own
    temporary directories are the owner's alone)."""
    top = pathlib.Path(os.path.realpath(tempfile.mkdtemp(prefix="sumlark-e2e-")))
    try:
        common.write_tree(top, files)
        os.chmod(top, 0o755)
        yield top
    finally:
        for dirpath, dirnames, _ in os.walk(top):
            for d in dirnames:
                os.chmod(os.path.join(dirpath, d), 0o755)
        shutil.rmtree(top, ignore_errors=True)


def write(top, files):
    for rel, data in files.items():
        p = top / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)


def posix_only(h):
    if h.win32:
        pytest.skip("POSIX names and file kinds")


# ---- A directory that can't be listed ------------------------------------------------

def test_unreadable_directory_is_an_error(h):
    files = {"ok.txt": b"ok", "blind/b.txt": b"b", "blind/deeper/c.txt": b"c", "open/o.txt": b"o"}
    with shared_tree(h, files) as top:
        older = plain(h, h.run(["/c", "/s"], top).stdout)
        (top / "old.zzz").write_bytes(older)
        # Entered, but not read: POSIX walks into it and finds nothing to list there; Wine
        # can't make such a directory the working one at all.
        os.chmod(top / "blind", 0o311)
        try:
            calc = h.run_unprivileged(["/c", "/s"], top)
            if calc is None:
                pytest.skip("no unprivileged user to run as")
            check = h.run_unprivileged(["old.zzz", "/s"], top)
        finally:
            os.chmod(top / "blind", 0o755)
        out, err = plain(h, calc.stdout), plain(h, calc.stderr)
        named = b" \n\acan't list dir : <blind>" if not h.win32 else b" \n\acan't change dir : <blind>"
        assert named in err
        listed = entries(out)
        assert not [e for e in listed if e[0].startswith(b"blind")]
        assert (b"", common.entry(b"ok.txt", b"ok")) in listed
        files_, dirs, errors = counts(out)
        assert errors == 1 and counts(err) == (files_, dirs, 1)
        assert calc.status == 1

        # The check looks each listed name up exactly, which a directory that can't be
        # read still allows on POSIX.
        res = results(plain(h, check.stdout))
        assert res[b"b.txt"] == (b"directory lost\a" if h.win32 else b"ok")
        assert res[b"o.txt"] == b"ok" and res[b"ok.txt"] == b"ok"
        assert check.status == 0


def test_unreadable_base_directory_is_named_by_its_path(h):
    posix_only(h)
    with shared_tree(h, {"a.txt": b"a", "sub/s.txt": b"s"}) as top:
        os.chmod(top, 0o311)
        try:
            r = h.run_unprivileged(["/c", "/s"], top)
            if r is None:
                pytest.skip("no unprivileged user to run as")
        finally:
            os.chmod(top, 0o755)
        assert b" \n\acan't list dir : <" + str(top).encode() + b">" in r.stderr
        assert entries(r.stdout) == []
        assert counts(r.stdout) == (0, 1, 1) and r.status == 1


def deep_tree(top, depth):
    rel = pathlib.Path()
    for i in range(depth):
        rel = rel / f"d{i:02}"
        write(top, {str(rel / "f.txt"): b"%d" % i})


# The walk holds one descriptor at any depth; the workers' directory handles and files
# must never cost a file its checksum, so every limit gives the serial run's result.
# 16: room for the walk, none for the workers; 5: the search of each directory, but no
# file; 4: not even the base directory's search (0-2 and the null device take the rest).
@pytest.mark.parametrize("limit, missed", [(16, "nothing"), (5, "every file"), (4, "the base")])
def test_walk_short_of_descriptors_counts_what_it_misses(h, tmp_path, limit, missed):
    # Wine reports a directory it has no descriptor left for as one without matches, so
    # only the POSIX build can tell this apart.
    posix_only(h)
    depth = 20
    deep_tree(tmp_path, depth)
    runs = [subprocess.run(["prlimit", f"--nofile={limit}:{limit}", h.binary, "/c", "/s", "--jobs", jobs],
                           cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
            for jobs in ("1", "8")]
    serial, parallel = runs
    assert (parallel.stdout, parallel.stderr, parallel.returncode) == \
        (serial.stdout, serial.stderr, serial.returncode)
    missing = re.findall(rb" \n\acan't list dir : <([^>]*)>", serial.stderr)
    listed = entries(serial.stdout)
    checksum = {"nothing": None, "every file": b"can't open"}.get(missed)
    if missed == "the base":
        assert missing == [bytes(tmp_path)] and listed == []
        errors = 1
    else:
        assert missing == []
        want = [(b"\\".join(b"d%02d" % j for j in range(i + 1)), common.entry(b"f.txt", b"%d" % i, checksum=checksum))
                for i in range(depth)]
        assert listed == want
        errors = depth if checksum else 0
    assert counts(serial.stdout)[2] == errors and serial.returncode == errors


# ---- NAME beside NAME. ---------------------------------------------------------------

def test_dotless_name_beside_its_dotted_twin(h, tmp_path):
    posix_only(h)
    write(tmp_path, {"MAKEFILE": b"abc", "MAKEFILE.": b"xyz", "sub/README": b"r",
                     "sub/other": b"o", "keep.txt": b"k"})
    (tmp_path / "sub" / "README.").mkdir()  # a directory is found by the check as well
    calc = h.run(["/c", "/s"], tmp_path)
    assert b" \n\acan't list name : <MAKEFILE>" in calc.stderr
    assert b" \n\acan't list name : <sub\\README>" in calc.stderr
    L = common
    assert sorted(entries(calc.stdout)) == sorted([
        (b"", L.entry(b"MAKEFILE.", b"xyz")), (b"", L.entry(b"keep.txt", b"k")),
        (b"sub", L.entry(b"other", b"o"))])
    assert counts(calc.stdout) == (3, 3, 2) and calc.status == 2
    (tmp_path / "files.zzz").write_bytes(calc.stdout)

    # While both are there the entry MAKEFILE. could stand for either (a list made before
    # MAKEFILE. came names MAKEFILE so): it vouches for neither, whatever they hold.
    for name, data in ((None, None), ("MAKEFILE", b"changed"), ("MAKEFILE.", b"xyZ")):
        if name:
            (tmp_path / name).write_bytes(data)
        r = h.run(["/s"], tmp_path)
        assert results(r.stdout)[b"MAKEFILE."] == b"can't open\a" and check_counts(r.stderr) == (3, 0, 1)
        assert b" \n\acan't tell apart : <MAKEFILE> and <MAKEFILE.>" in r.stderr, repr(r.stderr)
    (tmp_path / "MAKEFILE.").unlink()
    # Without its twin, MAKEFILE. finds MAKEFILE, as on Windows.
    r = h.run(["/s"], tmp_path)
    assert results(r.stdout)[b"MAKEFILE."] == b"SIZE:7         \a"


# ---- Names holding wildcards ----------------------------------------------------------

WILD = {"a*.txt": b"star", "ab.txt": b"plain", "a?c.dat": b"query", "abc.dat": b"other",
        "*": b"all", "x": b"x", "?.t": b"q", "b.t": b"bb"}


@pytest.mark.parametrize("name", ["a*.txt", "a?c.dat", "*", "?.t"])
def test_names_with_wildcards_are_checked_as_themselves(h, tmp_path, name):
    posix_only(h)
    write(tmp_path, WILD)
    calc = h.run(["/c"], tmp_path)
    assert counts(calc.stdout) == (len(WILD), 1, 0)
    (tmp_path / "files.zzz").write_bytes(calc.stdout)
    shown = name.encode() if "." in name else name.encode() + b"."

    r = h.run([], tmp_path)
    assert set(results(r.stdout).values()) == {b"ok"} and check_counts(r.stderr) == (len(WILD), 0, 0)

    (tmp_path / name).write_bytes(WILD[name][:-1] + b"!")
    r = h.run([], tmp_path)
    res = results(r.stdout)
    assert res.pop(shown) == b"CRC:%s\a " % crc(WILD[name][:-1] + b"!")
    assert set(res.values()) == {b"ok"} and check_counts(r.stderr) == (len(WILD), 1, 0)

    (tmp_path / name).unlink()
    r = h.run([], tmp_path)
    res = results(r.stdout)
    assert res.pop(shown) == b"deleted\a"
    assert set(res.values()) == {b"ok"} and check_counts(r.stderr) == (len(WILD), 1, 0)


# ---- FIFOs and devices ----------------------------------------------------------------

class BlockedWriter:
    """A process blocked opening a FIFO for writing: it goes on (and ends) only once
    something opens the FIFO for reading."""

    def __init__(self, fifo):
        self.fifo = fifo
        self.proc = subprocess.Popen([sys.executable, "-c",
                                      "import os, sys; os.open(sys.argv[1], os.O_WRONLY)",
                                      str(fifo)])
        time.sleep(0.2)

    def still_blocked(self):
        return self.proc.poll() is None

    def release(self):
        if self.proc.poll() is None:
            with contextlib.suppress(OSError):
                os.close(os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK))
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def test_fifo_with_a_blocked_writer_is_never_opened(h, tmp_path):
    posix_only(h)
    write(tmp_path, {"pipe.txt": b"was a file", "keep.txt": b"k"})
    made = h.run(["/c"], tmp_path)
    (tmp_path / "good.crc").write_bytes(made.stdout)
    (tmp_path / "pipe.txt").unlink()
    for fifo in ("pipe.txt", "x.zzz"):
        os.mkfifo(tmp_path / fifo)
    writers = [BlockedWriter(tmp_path / f) for f in ("pipe.txt", "x.zzz")]
    try:
        assert all(w.still_blocked() for w in writers)
        # The listing passes over them; the check of the entry that is now a FIFO, and
        # the search that meets a FIFO as the named list, report "can't open".
        calc = h.run(["/c"], tmp_path)
        assert sorted(e[1][:8] for e in entries(calc.stdout)) == [b"good    ", b"keep    "]
        r = h.run(["x.zzz"], tmp_path)
        assert b"\nFound file : x.zzz" in r.stderr
        assert r.stdout.startswith(b"can't open\a")
        res = results(r.stdout)
        assert res[b"pipe.txt"] == b"can't open\a" and res[b"keep.txt"] == b"ok"
        assert check_counts(r.stderr)[2] == 1 and r.status == 0
        assert all(w.still_blocked() for w in writers)
    finally:
        for w in writers:
            w.release()


@pytest.mark.parametrize("device", ["/dev/zero", "/dev/null", "/dev/tty"])
def test_device_named_as_the_list_is_never_opened(h, tmp_path, device):
    posix_only(h)
    if not os.path.exists(device):
        pytest.skip(f"no {device}")
    write(tmp_path, {"a.txt": b"a"})
    (tmp_path / "a.crc").write_bytes(h.run(["/c"], tmp_path).stdout)
    r = h.run([device], tmp_path, timeout=30)
    assert r.stderr.startswith(b"Sumlark") and b"\nFound file : " + device.encode() in r.stderr
    assert r.stdout.startswith(b"can't open\a")
    assert results(r.stdout) == {b"a.txt": b"ok"} and r.status == 0


# ---- The list written into the tree it lists ------------------------------------------

def run_into(h, args, cwd, list_file):
    """The run with standard output redirected into list_file by the host's shell, as a
    user types it: "> files.zzz" in cmd.exe, whose redirection is a file Windows can name
    (a redirection that Wine makes from a POSIX shell's is nameless), or in sh."""
    rel = os.path.relpath(list_file, cwd)
    if h.win32:
        line = " ".join([h.host_path(h.binary)] + list(args)) + " > " + rel.replace("/", "\\")
        p = subprocess.run([str(harness.WINE_RUN), "cmd", "/c", line], cwd=str(cwd), env=h.wine_env(), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                           start_new_session=True)
    else:
        p = subprocess.run(["/bin/sh", "-c", '"$0" "$@" > "$LIST"', h.binary] + list(args),
                           cwd=str(cwd), env=dict(os.environ, LIST=rel), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                           start_new_session=True)
    return p.returncode & 0xFF, p.stderr


@pytest.mark.parametrize("where", ["files.zzz", "sub/files.zzz"])
def test_list_written_into_its_tree_has_no_entry(h, tmp_path, where):
    files = {"a.txt": b"a", "sub/b.txt": b"bb", "old.zzz": b"an older list, listed as a file",
             "big.bin": bytes(range(256)) * 64}
    write(tmp_path, files)
    status, err = run_into(h, ["/c", "/s"], tmp_path, tmp_path / where)
    listing = plain(h, (tmp_path / where).read_bytes())
    assert status == 0 and counts(listing) == (len(files), 2, 0), (err, listing)
    assert not [e for e in entries(listing) if e[1].lower().startswith(b"files")]

    # The list checks as made: nothing changed, nothing in error.
    r = h.run(["files.zzz", "/s", "/b"], tmp_path / os.path.dirname(where))
    res = results(plain(h, r.stdout))
    assert set(res) == {b"a.txt", b"b.txt", b"old.zzz", b"big.bin"}
    assert set(res.values()) == {b"ok"}
    assert check_counts(plain(h, r.stderr)) == (len(files), 0, 0)


def test_list_of_another_run_is_listed(h, tmp_path):
    # Only the run's own output is left out: a list another run wrote is a file like any.
    write(tmp_path, {"a.txt": b"a"})
    run_into(h, ["/c"], tmp_path, tmp_path / "first.zzz")
    first = (tmp_path / "first.zzz").read_bytes()
    status, _ = run_into(h, ["/c"], tmp_path, tmp_path / "second.zzz")
    second = plain(h, (tmp_path / "second.zzz").read_bytes())
    assert status == 0
    assert (b"", common.entry(b"first.zzz", first)) in entries(second)
