"""What the end-to-end suites share: the texts the program writes (banner, summaries, list
entries, display prefixes), built here independently of the program; byte comparison with
a readable diff; line-end normalising; trees on disk and the check that a run left its tree
as it found it. Nothing here runs the program except through the runner it is given."""
import contextlib
import difflib
import fnmatch
import hashlib
import os
import pathlib
import subprocess
import time
import zlib

import pytest

import harness

H = harness.runner()
WIN32 = H.win32

BANNER = b"Sumlark v. 1.032/win\n"
IDENT = b"CRC32_IDENTIFIER 1032"
RULE = b"_" * 23
PROMPT = b"\n*** Press any key ***"
BREAK_TEXT = b"\nBreak signal detected.\n\n"
SEP = b"\\" if WIN32 else b"/"  # the host's separator in the paths the program shows
# "*.\xb0\xb0\xb0" as the console shows it: the ANSI byte becomes the OEM one on Win32.
DEGREES = b"\xf8\xf8\xf8" if WIN32 else b"\xb0\xb0\xb0"
# The same pattern's match as a file name on the Unix side (Wine maps ANSI to UTF-8).
DEGREES_FILE = "\u00b0\u00b0\u00b0".encode() if WIN32 else b"\xb0\xb0\xb0"


# ---- Comparing bytes -------------------------------------------------------------------

def assert_bytes(got, want, what="bytes"):
    """got == want, or a failure that shows both and a line diff of them."""
    __tracebackhide__ = True
    if got == want:
        return
    g = got.decode("latin-1").splitlines(keepends=True)
    w = want.decode("latin-1").splitlines(keepends=True)
    diff = "\n".join("  " + repr(line) for line in
                     difflib.unified_diff(w, g, "want", "got", lineterm="")
                     if not line.startswith(("---", "+++")))
    raise AssertionError(f"{what} differ\n  got:  {got!r}\n  want: {want!r}\n"
                         f"  diff (- want, + got):\n{diff}")


def assert_result(r, stdout, stderr, status=0):
    """A run's two streams byte for byte and its status."""
    __tracebackhide__ = True
    assert_bytes(r.stdout, stdout, "stdout")
    assert_bytes(r.stderr, stderr, "stderr")
    assert r.status == H.status(status)


def crlf_only(data, what="output"):
    """On win32 every line feed the program writes must have its carriage return."""
    __tracebackhide__ = True
    assert data.count(b"\n") == data.count(b"\r\n"), f"{what} holds a bare LF: {data[-300:]!r}"


def plain(r):
    """The run with Windows line ends turned into LF (each LF checked for its CR first)."""
    __tracebackhide__ = True
    if WIN32:
        crlf_only(r.stdout, "stdout")
        crlf_only(r.stderr, "stderr")
        r.stdout = r.stdout.replace(b"\r\n", b"\n")
        r.stderr = r.stderr.replace(b"\r\n", b"\n")
    return r


def run_unprivileged(args, cwd, env_extra=None):
    """plain() of the run as a user permission bits stop, or None when none can be had."""
    r = H.run_unprivileged(args, cwd, env_extra=env_extra)
    return plain(r) if r is not None else None


# ---- List text, as calculate mode writes it ------------------------------------------

def crc(data):
    return b"%08X" % (zlib.crc32(data) & 0xFFFFFFFF)


def crc_of(data):
    return zlib.crc32(data) & 0xFFFFFFFF


# ---- The form of each name the suites use ----------------------------------------------
# Which names fit the 8.3 columns is the program's rule; a copy of it here would share its
# faults. So the expected form of every name the suites list or check is written out by
# hand: short (fixed columns, no quotes) or long (quoted). A name in neither table is a
# mistake in the test: add it with the form the list must show.
SHORT_NAMES = frozenset([
    b"EMPTY.DAT", b"GONE", b"MAKEFILE", b"MAKEFILE.", b"README.TXT", b"a.txt", b"after.txt",
    b"b.txt", b"big.bin", b"c.txt", b"content.txt", b"deep.txt", b"extra", b"f.txt",
    b"first.zzz", b"g.txt", b"gone.txt", b"in.txt", b"keep.txt", b"locked.txt", b"o.txt",
    b"ok.txt", b"one.txt", b"other", b"outside.txt", b"plain.txt", b"r.bin", b"same.txt",
    b"size.txt", b"small.txt", b"top.txt", b"two.txt", b"x.txt", b"lf.txt", b"ld", b"readme", b"readme.", b"readme.txt",
    b"\x84.txt", b"\x84rger.txt",  # ANSI umlauts: one byte each
    # Files named like Windows devices.
    b"COM9.txt", b"CONOUT$.log", b"PRN", b"PRN.", b"aux", b"aux.", b"aux.txt", b"com1.txt",
    b"con.txt", b"con.zzz", b"conin$", b"conin$.", b"lpt1", b"lpt1.", b"nul", b"nul.",
    b"nul.txt", b"prn.dat",
])
LONG_NAMES = frozenset([
    b"Annual report.doc", b"long name gone.txt", b".hid.d", b"a.b.c",
    b"a" * 33 + b".txt", b"b" * 34 + b".txt",  # 39 and 40 characters quoted
    b"m" * 255, b"m" * 255 + b".", b"n" * 251 + b".txt", b"o" * 252 + b".txt",
    b"p" * 256 + b".txt",
    # Entries holding a path, where "\\" separates nothing (POSIX).
    b"..\\outside.txt", b"DATA\\..\\..\\outside.txt",
])


def is_short(name):
    """Whether the list shows name (its last component, as the host splits paths) in the
    short form, by the tables above."""
    cut = max(name.rfind(b"/"), name.rfind(b"\\") if WIN32 else -1)
    if WIN32 and cut < 0 and name[1:2] == b":":
        cut = 1
    name = name[cut + 1:]
    if name in SHORT_NAMES:
        return True
    assert name in LONG_NAMES, f"{name!r}: add it to SHORT_NAMES or LONG_NAMES in common.py"
    return False


def entry(name, data=b"", size=None, checksum=None):
    """A file entry as calculate mode writes it."""
    data = data or b""
    size = len(data) if size is None else size
    checksum = (crc(data) if data else b"00000000") if checksum is None else checksum
    if is_short(name):
        dot = name.rfind(b".")
        part, ext = (name, b".") if dot < 0 else (name[:dot], name[dot:])
        return b"%-8s%-5s%10d %s" % (part, ext, size, checksum)
    shown = name if b"." in name else name + b"."
    return b'"%s"\t%10d %s' % (shown, size, checksum)


def listing(*records, nl=b"\r\n", version=b"1032", complete=True):
    """A list of these records. complete: it ends in a summary block, as a list calculate
    finished does (a check of one without it reports the list incomplete)."""
    lines = (b"CRC32_IDENTIFIER " + version,) + records
    if complete:
        dirs = 1 + sum(1 for r in records if r.startswith(b"Directory "))
        files = sum(1 for r in records if not r.startswith((b"Directory ", b"BaseDirectory ")))
        lines += (RULE, b"|Files\t\t%d" % files, b"|Dirs\t\t%d" % dirs, b"|Errors\t\t0")
    return nl.join(lines)


def directory(rel):
    return b'Directory "%s"' % rel


def calc_summary(files, dirs, errors):
    """The closing lines of a calculate run (on both streams)."""
    return b"\n%s\n|Files\t\t%d\n|Dirs\t\t%d\n|Errors\t\t%d" % (RULE, files, dirs, errors)


# ---- Compare mode's texts -------------------------------------------------------------

def prefix(name):
    """The display prefix of a result: the entry name as the check shows it."""
    shown = name if is_short(name) else b'"' + name + b'"'
    return b"\n" + shown.ljust(40 if len(shown) <= 39 else 70) + b"| "


def where(p):
    """A directory as the program shows it."""
    return H.host_path(os.path.realpath(p)).encode()


def summary(tested, changed=0, errors=0):
    """The closing lines of a compare run."""
    return b"\n%s\n|Tested files\t%d\n|Changes files\t%d\n|Errors\t\t%d" % (
        RULE, tested, changed, errors)


def incomplete(name=b"files.zzz"):
    """What a check writes of a list that does not end in its summary block."""
    return b"\n\aincomplete list : <%s> has no summary block" % name


def summary_block(files=1, dirs=1, errors=0, nl=b"\r\n"):
    """The summary block calculate closes a list with, its line break first."""
    return nl + nl.join((RULE, b"|Files\t\t%d" % files, b"|Dirs\t\t%d" % dirs,
                         b"|Errors\t\t%d" % errors))


def head(start, found=b"\nFound file : files.zzz - ok"):
    """Standard error of a compare run up to the list it found."""
    return BANNER + b'Current path : "' + where(start) + b'"' + found


def results(stdout):
    """name -> result text of every result line of a compare report (records left out)."""
    found = {}
    for line in stdout.split(b"\n")[1:]:
        if line.startswith((b"Basedirectory : ", b"Directory : ", b"can't ")):
            continue
        shown, _, result = line.partition(b"| ")
        name = shown.rstrip(b" ")
        if name.startswith(b'"'):
            name = name[1:-1]
        found[name] = result
    return found


def lists_above(top):
    """Candidate lists in the directories a climb from top passes through."""
    pats = (b"*.zzz", b"*.crc", b"*.\xb0\xb0\xb0", "*.\u00b0\u00b0\u00b0".encode())
    hits = []
    p = pathlib.Path(os.path.realpath(top)).parent
    while True:
        with contextlib.suppress(OSError):
            hits += [os.path.join(os.fsencode(p), n) for n in os.listdir(os.fsencode(p))
                     if any(fnmatch.fnmatch(n.lower(), pat) for pat in pats)]
        if p.parent == p:
            return hits
        p = p.parent


# ---- Trees -------------------------------------------------------------------------

def written_so_far(f):
    """What a running program has written to the temporary file f. The program's stream
    and f share one file offset: a seek here would make its next write land over what it
    wrote before, so this reads by position and leaves the offset where the program put it."""
    return os.pread(f.fileno(), os.fstat(f.fileno()).st_size, 0)


def finish(proc, timeout=120):
    """The status of a background run; a run that does not end is killed and fails."""
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        pytest.fail(f"still running after {timeout} s")
    assert proc.returncode >= 0, f"killed by signal {-proc.returncode}"
    return proc.returncode & 0xFF


def change_file(p, now):
    """Makes the file p what a case says it is now: new bytes, None (gone), "dir" (a
    directory in its place) or "fifo" (a FIFO in its place)."""
    if isinstance(now, bytes):
        p.write_bytes(now)
        return
    p.unlink()
    if now == "dir":
        p.mkdir()
    elif now == "fifo":
        os.mkfifo(p)


def write_tree(top, files):
    """Makes top and the files under it: {"sub/a.txt": b"abc", "empty_dir": None}."""
    top = pathlib.Path(top)
    top.mkdir(parents=True, exist_ok=True)
    for rel, data in (files or {}).items():
        p = top / rel
        if data is None:
            p.mkdir(parents=True, exist_ok=True)
        else:
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(data)
    return top


def sparse(path, size):
    """A file of size bytes that takes nothing on disk."""
    with open(path, "wb") as f:
        f.truncate(size)


def snapshot(top):
    """Every entry under top: kind, mode and content (a digest, or size and time for a
    large file)."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(os.fsencode(top)):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            key = os.path.relpath(p, os.fsencode(top))
            if not os.path.isfile(p) or os.path.islink(p):
                state[key] = (st.st_mode, None)
            elif st.st_size > (16 << 20):
                state[key] = (st.st_mode, st.st_size, st.st_mtime_ns)
            else:
                with open(p, "rb") as f:
                    state[key] = (st.st_mode, hashlib.sha256(f.read()).hexdigest())
    return state


@contextlib.contextmanager
def untouched(top):
    """Fails when what runs inside changed anything under top."""
    __tracebackhide__ = True
    before = snapshot(top)
    yield
    after = snapshot(top)
    assert after == before, "the tree changed: " + repr(
        {k: (before.get(k), after.get(k)) for k in set(before) | set(after)
         if before.get(k) != after.get(k)})


def open_descriptors(pid):
    """What the process holds beyond the standard streams, as the paths they name; one it
    closes while they are looked at is left out."""
    held = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        if int(fd) > 2:
            try:
                held.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
            except OSError:
                pass
    return held


# The tests' own FUSE server (tests/e2e/stuck_fuse.cpp): forty files that read, and
# stuck.bin, whose reads are never answered, or with fails fail at once with EIO.
STUCK_FUSE = pathlib.Path(H.binary).parent / "tests" / "stuck_fuse"


@contextlib.contextmanager
def stuck_fuse_mount(tmp_path, fails=False):
    """Mounts the server at tmp_path/mnt for the block; skips where it can't be had. The
    first read of stuck.bin creates tmp_path/marker."""
    if H.win32 or H.emulator or not STUCK_FUSE.exists():
        pytest.skip("the stuck file system is a FUSE server of the Linux build")
    if not os.path.exists("/dev/fuse"):
        pytest.skip("no /dev/fuse here")
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    env = dict(os.environ, STUCK_FUSE_FAILS="1") if fails else None
    server = subprocess.Popen([str(STUCK_FUSE), str(mnt), str(tmp_path / "marker")], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True, env=env)
    try:
        deadline = time.time() + 10
        while not os.path.ismount(mnt) and server.poll() is None and time.time() < deadline:
            time.sleep(0.02)
        if not os.path.ismount(mnt):
            pytest.skip(f"the FUSE server could not mount: {server.stderr.read1().decode(errors='replace')}")
        yield mnt
    finally:
        # The server's end aborts the mount: any reader still held is let go.
        server.kill()
        server.wait()
        subprocess.run(["umount", "-l", str(mnt)], stderr=subprocess.DEVNULL, check=False)
