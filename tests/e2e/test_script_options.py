"""The options for scripts: --status (the outcome as the exit status), --quiet (nothing when
all is ok, else path<TAB>result lines), --new (files and directories the list does not name)
and --progress (a display on the terminal that leaves the screen as it would be without it).
Every kind of change is run with each combination of the first three, and the default
output must stay what it always was."""
import fcntl
import glob
import itertools
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import termios
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402

BANNER = b"Sumlark v. 1.032/win\n"
RULE = b"_" * 23
A, B = b"alpha", b"beta"


def summary(tested, changed, errors, new=None):
    text = b"\n%s\n|Tested files\t%d\n|Changes files\t%d\n|Errors\t\t%d" % (RULE, tested, changed, errors)
    return text if new is None else text + b"\n|New files\t%d" % new


def unreadable_file():
    """A file the system lets one open but not read (EIO): some sysfs attributes."""
    for p in sorted(glob.glob("/sys/devices/*/power/autosuspend_delay_ms")):
        try:
            fd = os.open(p, os.O_RDONLY | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            os.read(fd, 4096)
        except OSError:
            return p
        finally:
            os.close(fd)
    return None


class Case:
    """One kind of change. base and sub: the listed files of the two directories as
    (name, normal result text, quiet word or None for ok); new_base/new_sub: what --new
    adds there as (name, word)."""

    def __init__(self, name, base, sub, changed=0, errors=0, new_base=(), new_sub=(),
                 lost=False, setup=None, entries=None, cut=False):
        self.name, self.base, self.sub = name, base, sub
        self.cut = cut  # the list ends without its summary block
        self.changed, self.errors = changed, errors
        self.new_base, self.new_sub = list(new_base), list(new_sub)
        self.lost, self.setup, self.entries = lost, setup, entries

    def __repr__(self):
        return self.name


def write(p, data):
    p.parent.mkdir(parents=True, exist_ok=True)
    p.write_bytes(data)


OK_A = (b"a.txt", b"ok", None)
OK_B = (b"b.txt", b"ok", None)
CASES = [
    Case("none", [OK_A], [OK_B]),
    Case("content", [(b"a.txt", b"CRC:" + common.crc(b"alphA") + b"\a ", b"CRC")], [OK_B], changed=1,
         setup=lambda top: write(top / "a.txt", b"alphA")),
    Case("size", [(b"a.txt", b"SIZE:6         \a", b"SIZE")], [OK_B], changed=1,
         setup=lambda top: write(top / "a.txt", b"alpha!")),
    Case("deleted", [OK_A], [(b"b.txt", b"deleted\a", b"deleted")], changed=1,
         setup=lambda top: os.remove(top / "sub" / "b.txt")),
    Case("directory lost", [OK_A], [(b"b.txt", b"directory lost\a", b"directory lost")], changed=1,
         lost=True, setup=lambda top: shutil.rmtree(top / "sub")),
    Case("can't read", [OK_A, (b"r.bin", b"can't read\a", b"can't read")], [OK_B], errors=1,
         setup=lambda top: os.symlink(unreadable_file(), top / "r.bin"),
         entries={b"r.bin": (4096, b"00000000")}),
    Case("new file", [OK_A], [OK_B], new_base=[(b"c.txt", b"new")],
         setup=lambda top: write(top / "c.txt", b"gamma")),
    Case("new directory", [OK_A], [OK_B], new_base=[(b"extra", b"new directory")],
         setup=lambda top: write(top / "extra" / "z.txt", b"zeta")),
    Case("incomplete list", [OK_A], [OK_B], errors=1, cut=True),
    Case("nothing tested", [], [], new_base=[(b"a.txt", b"new")], new_sub=[(b"b.txt", b"new")]),
]

OPTIONS = list(itertools.product([False, True], repeat=3))


def option_id(o):
    return "+".join(n for n, on in zip(("status", "quiet", "new"), o) if on) or "default"


@pytest.fixture
def L(h):
    return common


def list_bytes(L, top, case):
    data = {b"a.txt": A, b"b.txt": B}
    extra = case.entries or {}

    def entry(name):
        if name in extra:
            size, checksum = extra[name]
            return L.entry(name, size=size, checksum=checksum)
        return L.entry(name, data[name])
    records = [b'BaseDirectory "' + L.where(top) + b'"']
    records += [entry(n) for n, _, _ in case.base]
    records.append(b'Directory "sub"')
    records += [entry(n) for n, _, _ in case.sub]
    return L.listing(*records, complete=not case.cut)


@pytest.mark.parametrize("options", OPTIONS, ids=option_id)
@pytest.mark.parametrize("case", CASES, ids=repr)
def test_change_table(h, L, tmp_path, case, options):
    status_on, quiet, new = options
    if case.name == "can't read" and not unreadable_file():
        pytest.skip("no file here that opens but can't be read")
    top = tmp_path / "tree"
    write(top / "a.txt", A)
    write(top / "sub" / "b.txt", B)
    (top / "files.zzz").write_bytes(list_bytes(L, top, case))
    if case.setup:
        case.setup(top)
    args = ["/s"] + [o for o, on in zip(("--status", "--quiet", "--new"), options) if on]
    r = h.run(args, top)

    sep = b"\\" if h.win32 else b"/"
    where = L.where(top)
    new_base = case.new_base if new else []
    new_sub = case.new_sub if new else []
    tested = len(case.base) + len(case.sub)
    new_count = len(new_base) + len(new_sub)
    switch_message = (b"\ncan't change dir \asetpath error \"" + where + sep + b"sub" + sep + b'"'
                      if case.lost else b"")
    enter = b"\ncan't enter Directory : \"sub\"" if case.lost else b'\nDirectory : "sub"'
    outcome = 2 if tested == 0 or case.errors else 1 if case.changed or new_count else 0
    # Said after the list's last entry was checked, before the summary, in either report.
    incomplete = b"\n\aincomplete list : <files.zzz> has no summary block" if case.cut else b""

    if quiet:
        lines = [n + b"\t" + w + b"\n" for n, _, w in case.base if w]
        lines += [n + b"\t" + w + b"\n" for n, w in new_base]
        lines += [b"sub" + sep + n + b"\t" + w + b"\n" for n, _, w in case.sub if w]
        lines += [b"sub" + sep + n + b"\t" + w + b"\n" for n, w in new_sub]
        want_out = b"".join(lines)
        problems = switch_message + (enter if case.lost else b"")
        # For a mail: no bell, and a line of its own for each text, the last one too; a
        # result line after a problem starts a line of its own.
        later = [ln for ln in lines if ln.startswith(b"sub" + sep)]
        problems = problems.replace(b"\a", b"") + (b"\n" if problems and later else b"")
        want_err = b""
        if problems or lines or outcome:
            want_err = problems + incomplete.replace(b"\a", b"") + summary(
                tested, case.changed, case.errors, new_count if new else None) + b"\n"
    else:
        want_out = b'\nBasedirectory : "' + where + b'"'
        want_out += b"".join(L.prefix(n) + t for n, t, _ in case.base)
        want_out += b"".join(L.prefix(n) + w + b"\a" for n, w in new_base)
        want_out += enter
        want_out += b"".join(L.prefix(n) + t for n, t, _ in case.sub)
        want_out += b"".join(L.prefix(n) + w + b"\a" for n, w in new_sub)
        want_err = (BANNER + b'Current path : "' + where + b'"' + b"\nFound file : files.zzz - ok" +
                    switch_message + incomplete +
                    summary(tested, case.changed, case.errors, new_count if new else None))
    assert r.stdout == h.nl(want_out)
    assert r.stderr == h.nl(want_err)
    # A quiet run is a script's: its status tells what was found, as with --status.
    assert r.status == (outcome if status_on or quiet else 0)


def test_quiet_on_an_unchanged_tree_writes_nothing(h, L, tmp_path):
    top = tmp_path
    write(top / "a.txt", A)
    write(top / "sub" / "deeper" / "b.txt", B)
    (top / "files.zzz").write_bytes(L.listing(
        b'BaseDirectory "' + L.where(top) + b'"', L.entry(b"a.txt", A),
        b'Directory "sub"', b'Directory "sub\\deeper"', L.entry(b"b.txt", B)))
    for args in (["/s", "--quiet"], ["/s", "--quiet", "--status", "--new"], ["--quiet", "/s", "/e", "/z", "/d"]):
        r = h.run(args, top)
        assert (r.stdout, r.stderr, r.status) == (b"", b"", 0), args


def test_quiet_paths_in_subdirectories(h, L, tmp_path):
    """Each result names its file from the base with the host's separator, as the disk
    spells the name when the file is there and without the stand-in dot when it is not."""
    top = tmp_path
    write(top / "sub" / "deeper" / "b.txt", B + b"!")
    write(top / "sub" / "deeper" / "MAKEFILE", b"all:")
    (top / "files.zzz").write_bytes(L.listing(
        b'BaseDirectory "' + L.where(top) + b'"',
        b'Directory "sub\\deeper"', L.entry(b"b.txt", B), L.entry(b"MAKEFILE", b"all!"),
        L.entry(b"GONE", b"x"), L.entry(b"long name gone.txt", b"x")))
    r = h.run(["/s", "--quiet", "--status"], top)
    sep = b"\\" if h.win32 else b"/"
    d = b"sub" + sep + b"deeper" + sep
    assert r.stdout == h.nl(d + b"b.txt\tSIZE\n" + d + b"MAKEFILE\tCRC\n" + d + b"GONE\tdeleted\n" +
                            d + b"long name gone.txt\tdeleted\n")
    # Its last line ended, for a mail.
    assert r.stderr == h.nl(summary(4, 4, 0) + b"\n")
    assert r.status == 1


def test_new_in_a_directory_listed_twice_and_never_the_list(h, L, tmp_path):
    """A directory named by two records gets its new files once, after its last entry,
    counting the names of both; the list file itself is never new."""
    top = tmp_path
    for n in ("one.txt", "two.txt", "three.txt"):
        write(top / "sub" / n, n.encode())
    write(top / "top.txt", b"t")
    (top / "files.zzz").write_bytes(L.listing(
        b'BaseDirectory "' + L.where(top) + b'"', L.entry(b"top.txt", b"t"),
        b'Directory "sub"', L.entry(b"one.txt", b"one.txt"),
        b'Directory "sub\\"', L.entry(b"two.txt", b"two.txt")))
    r = h.run(["/s", "--new", "--quiet", "--status"], top)
    sep = b"\\" if h.win32 else b"/"
    assert r.stdout == h.nl(b"sub" + sep + b"three.txt\tnew\n")
    assert r.stderr == h.nl(summary(3, 0, 0, 1) + b"\n")
    assert r.status == 1


def test_other_modes_ignore_the_options(h, L, tmp_path):
    write(tmp_path / "a.txt", A)
    write(tmp_path / "sub" / "b.txt", B)
    plain = h.run(["/c", "/s"], tmp_path)
    r = h.run(["/c", "/s", "--status", "--quiet", "--new", "--progress"], tmp_path)
    assert (r.stdout, r.stderr, r.status) == (plain.stdout, plain.stderr, plain.status)


def test_unknown_long_option_is_refused(h, tmp_path):
    r = h.run(["--stat"], tmp_path)
    assert r.status == 254
    assert r.stderr.startswith(h.nl(BANNER + b"unknown option : --stat\nUsage : \n"))


@pytest.mark.parametrize("args", [["/c", "/s"], ["/s"], ["/s", "--quiet", "--new"]], ids=" ".join)
def test_progress_writes_nothing_into_a_pipe(h, L, tmp_path, args):
    write(tmp_path / "a.txt", A)
    write(tmp_path / "sub" / "b.txt", B * 1000)
    made = h.run(["/c", "/s"], tmp_path)
    (tmp_path / "files.zzz").write_bytes(made.stdout)
    write(tmp_path / "a.txt", b"changed")
    plain = h.run(args, tmp_path)
    r = h.run(args + ["--progress"], tmp_path)
    assert (r.stdout, r.stderr, r.status) == (plain.stdout, plain.stderr, plain.status)


# ---- The display on a terminal (native: a pseudo-terminal) ---------------------------

COLUMNS, ROWS = 100, 40
# A large file with nothing on disk: the display, drawn from the run's first step, shows
# while it is read.
SPARSE_SIZE = 1 << 30


def on_terminal(h, args, cwd, chunk_read, out=None, err=None, stdin=None):
    """Runs with the streams not given (out, err: open files) on a pseudo-terminal of
    COLUMNS by ROWS and hands what it writes there to chunk_read, read by read. Gives
    the status. stdin: bytes for standard input, through a pipe; else nothing."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLUMNS, 0, 0))
    source = subprocess.DEVNULL
    if stdin is not None:
        # Small enough for the pipe's buffer: written whole before the run starts.
        source, feed = os.pipe()
        os.write(feed, stdin)
        os.close(feed)
    proc = subprocess.Popen(h.command(args), cwd=str(cwd), stdin=source, stdout=out or slave,
                            stderr=err or slave, start_new_session=True)
    if stdin is not None:
        os.close(source)
    os.close(slave)
    while True:
        ready, _, _ = select.select([master], [], [], 120)
        if not ready:
            proc.kill()
            raise AssertionError("no end")
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        chunk_read(chunk)
    os.close(master)
    return proc.wait(timeout=60)


def run_on_terminal(h, args, cwd):
    """Runs with both streams on a pseudo-terminal; returns everything it wrote there."""
    chunks = []
    status = on_terminal(h, args, cwd, chunks.append)
    return b"".join(chunks), status


def screen_text(data):
    pyte = pytest.importorskip("pyte")
    screen = pyte.Screen(COLUMNS, ROWS)
    stream = pyte.ByteStream(screen)
    stream.feed(data)
    return [line.rstrip() for line in screen.display]


@pytest.mark.serial  # a terminal of its own for each run
@pytest.mark.parametrize("args", [["/c", "/s"], ["/s"], ["/s", "--new"], ["/s", "LONG"]], ids=" ".join)
def test_progress_on_a_terminal_leaves_the_screen_as_it_was(h, L, tmp_path, args):
    if h.win32:
        pytest.skip("a console of its own is not to be had under Wine here")
    top = tmp_path
    write(top / "a.txt", A)
    big = top / "sub" / "big.bin"
    big.parent.mkdir()
    with open(big, "wb") as f:
        f.truncate(SPARSE_SIZE)
    # Its checksum is not worth the time: the check reports a CRC change, as good a line as any.
    (top / "files.zzz").write_bytes(L.listing(
        b'BaseDirectory "' + L.where(top) + b'"', L.entry(b"a.txt", A), b'Directory "sub"',
        L.entry(b"big.bin", size=0, checksum=b"00000000")))
    write(top / "a.txt", b"changed")
    write(top / "sub" / "new.txt", b"n")
    if "LONG" in args:
        # A list whose path makes its line wider than the terminal: the display is drawn
        # over the row the line ends in, and that row is written again.
        far = tmp_path.parent / ("lists-" + "x" * 120)
        far.mkdir(exist_ok=True)
        (far / "files.zzz").write_bytes((top / "files.zzz").read_bytes())
        args = [a if a != "LONG" else str(far / "files.zzz") for a in args]
    # Read by one thread, the large file takes the display's first second and more; split
    # among workers it may not.
    args = args + ["--jobs", "1"]
    plain, plain_status = run_on_terminal(h, args, top)
    shown, status = run_on_terminal(h, args + ["--progress"], top)
    assert status == plain_status
    assert b" files, " in shown and b" files, " not in plain
    assert screen_text(shown) == screen_text(plain)


def screen_timeline(h, args, cwd, out_path, stdin=None):
    """Runs with standard error alone on a pseudo-terminal and standard output into a
    file, as a user redirects a list. Gives the screen as a timeline: (seconds since the
    first text, screen lines) after each read of the terminal, and the status."""
    pyte = pytest.importorskip("pyte")
    screen = pyte.Screen(COLUMNS, ROWS)
    stream = pyte.ByteStream(screen)
    timeline, start = [], []

    def chunk_read(chunk):
        now = time.monotonic()
        start[:] = start or [now]
        stream.feed(chunk)
        timeline.append((now - start[0], [line.rstrip() for line in screen.display]))
    with open(out_path, "wb") as out:
        status = on_terminal(h, args, cwd, chunk_read, out=out, stdin=stdin)
    return timeline, status


def display_shown(lines):
    return any(line.startswith("[") and " files, " in line and "/s] " in line for line in lines)


@pytest.mark.parametrize("jobs", ["1", "2"])
@pytest.mark.parametrize("mode", ["calculate", "compare"])
def test_progress_shows_during_a_run_and_is_gone_before_the_summary(h, L, tmp_path, mode, jobs):
    """Standard output into a file, as a list is written: the display reaches the
    terminal, no screen that shows the summary shows it, and the file never gets it. That
    it stands on the screen after every text is the unit test's, against a scripted run."""
    if h.win32:
        pytest.skip("a console of its own is not to be had under Wine here")
    # Many files, as in /usr: the report gets a text for each, and none of it goes to the
    # terminal. Sparse, so nothing is on disk.
    top = tmp_path / "tree"
    size = 64 << 10
    records = [b'BaseDirectory "' + L.where(top) + b'"']
    zeros = common.crc(bytes(size))
    for d in range(8):
        records.append(b'Directory "d%d"' % d)
        for f in range(20):
            p = top / f"d{d}" / f"f{f}.bin"
            p.parent.mkdir(parents=True, exist_ok=True)
            with open(p, "wb") as out:
                out.truncate(size)
            records.append(b"%-8s.bin %10d %s" % (b"f%d" % f, size, zeros))
    if mode == "calculate":
        args = ["/c", "/s", str(top)]
    else:
        # Named by a path longer than the terminal is wide: the line that says it was
        # found wraps, and the display goes on its last row.
        far = tmp_path / ("lists-" + "x" * 120)
        far.mkdir()
        (far / "tree.zzz").write_bytes(L.listing(*records))
        args = [str(far / "tree.zzz"), "/b", "/s"]
    chunks = []
    with open(tmp_path / "out", "wb") as out:
        status = on_terminal(h, args + ["--progress", "--jobs", jobs], tmp_path, chunks.append, out=out)
    shown = b"".join(chunks)
    assert b" files, " in shown
    # Gone before the summary: the screen at the end shows the summary and no display,
    # and nothing of the display comes after the summary's first line.
    lines = screen_text(shown)
    assert any(line.startswith("|Errors") for line in lines)
    assert not display_shown(lines)
    assert b" files, " not in shown[shown.index(b"\n|"):]
    # What went to the file is the run's own: the display never reaches it.
    assert b" files, " not in (tmp_path / "out").read_bytes()
    assert status == 0


# Large enough that the display is redrawn many times while they are read, small enough
# that a list holds their sizes (below 4 GiB), and nothing on disk.
LISTED_SIZE = 3 << 30


def sparse_tree(L, top):
    """Two files at the base and two in sub, listed with their sizes; the checksums are
    not worth computing (each file reports a CRC change, as good a line as any)."""
    records = [b'BaseDirectory "' + L.where(top) + b'"']
    for d in (None, "sub"):
        if d:
            records.append(b'Directory "%s"' % d.encode())
        for n in ("big.bin", "r.bin"):
            p = top / (d or "") / n
            p.parent.mkdir(parents=True, exist_ok=True)
            with open(p, "wb") as f:
                f.truncate(LISTED_SIZE)
            records.append(L.entry(n.encode(), size=LISTED_SIZE, checksum=b"00000000"))
    return L.listing(*records)


SHARE = re.compile(r"^\[(\d+)% of ([\d.]+ GiB), ")


def shares_shown(timeline):
    """Every share the display showed, in order, with the total it named."""
    seen = []
    for _, lines in timeline:
        for line in lines:
            m = SHARE.match(line)
            if m and " files, " in line and "/s] " in line and (not seen or seen[-1] != (int(m[1]), m[2])):
                seen.append((int(m[1]), m[2]))
    return seen


@pytest.mark.serial  # reads the screen's timeline: never beside other runs
@pytest.mark.parametrize("jobs", ["1", "2"])
@pytest.mark.parametrize("args, total", [(["/s"], "12.0 GiB"), ([], "6.0 GiB")], ids=["s", "base"])
def test_progress_shows_the_share_of_the_listed_bytes(h, L, tmp_path, args, total, jobs):
    """A check's list gives the total before the first read: with /s every entry's size,
    without it only those of the entries the check reads. The share grows, never passes
    100 %, and the run's results are the same as without the display."""
    if h.win32:
        pytest.skip("a console of its own is not to be had under Wine here")
    top = tmp_path / "tree"
    (top / "files.zzz").parent.mkdir()
    (top / "files.zzz").write_bytes(sparse_tree(L, top))
    plain = h.run(args + ["--jobs", jobs], top)
    timeline, status = screen_timeline(h, args + ["--progress", "--jobs", jobs], top, tmp_path / "out")
    seen = shares_shown(timeline)
    assert {t for _, t in seen} == {total}, seen
    shares = [s for s, _ in seen]
    assert shares == sorted(shares) and shares[-1] <= 100, seen
    # Shown part-way, not only at the ends: natively, where the screen's timeline keeps up
    # with the reads. Under an emulator the display's thread may not be scheduled before
    # the one large file is done.
    if not h.emulator:
        assert any(0 < s < 100 for s in shares), seen
    assert (tmp_path / "out").read_bytes() == plain.stdout
    assert status == plain.status


@pytest.mark.serial
def test_progress_of_a_list_from_a_pipe_shows_no_share(h, L, tmp_path):
    """A list read from standard input can't be read twice: the display shows files,
    bytes and rate, and no share it could not know."""
    if h.win32:
        pytest.skip("a console of its own is not to be had under Wine here")
    top = tmp_path / "tree"
    top.mkdir()
    listed = sparse_tree(L, top)
    timeline, status = screen_timeline(h, ["-", "/b", "/s", "--progress", "--jobs", "1"], tmp_path,
                                       tmp_path / "out", stdin=listed)
    assert any(display_shown(lines) for _, lines in timeline)
    assert shares_shown(timeline) == []
    assert b"CRC:" in (tmp_path / "out").read_bytes()
    assert status == 0


@pytest.mark.serial
def test_progress_of_a_calculate_shows_the_share_once_the_walk_has_found_every_file(h, L, tmp_path):
    """Workers read behind the walk: once it has found every file of the tree, the
    display knows the total, and the list is the one written without the display."""
    if h.win32:
        pytest.skip("a console of its own is not to be had under Wine here")
    top = tmp_path / "tree"
    top.mkdir()
    sparse_tree(L, top)
    plain = h.run(["/c", "/s", str(top), "--jobs", "2"], tmp_path)
    timeline, status = screen_timeline(h, ["/c", "/s", str(top), "--progress", "--jobs", "2"], tmp_path,
                                       tmp_path / "out")
    seen = shares_shown(timeline)
    assert {t for _, t in seen} == {"12.0 GiB"}, seen
    shares = [s for s, _ in seen]
    assert shares == sorted(shares) and shares[-1] <= 100, seen
    assert any(0 < s < 100 for s in shares), seen
    assert (tmp_path / "out").read_bytes() == plain.stdout
    assert status == plain.status == 0


@pytest.mark.serial
def test_progress_shows_nothing_unless_standard_error_is_a_terminal(h, L, tmp_path):
    """Standard output on the terminal, standard error into a file: nothing of the
    display on either."""
    if h.win32:
        pytest.skip("a console of its own is not to be had under Wine here")
    write(tmp_path / "a.txt", A)
    big = tmp_path / "big.bin"
    with open(big, "wb") as f:
        f.truncate(1 << 30)
    chunks = []
    with open(tmp_path / "err", "wb") as err:
        status = on_terminal(h, ["/c", "--progress", "--jobs", "1"], tmp_path, chunks.append, err=err)
    shown = b"".join(chunks)
    assert status == 0
    assert b" files, " not in shown and b"\r" not in shown.replace(b"\r\n", b"")
    assert b" files, " not in (tmp_path / "err").read_bytes()
