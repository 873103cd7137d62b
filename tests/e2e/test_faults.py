"""Faults and bad input end to end: paths at and past the length limit, 255-character names,
garbage lists and 10,000-byte lines, trees that change or vanish before or during a check,
unreadable files and directories, breaks at random points. Every run must end with its
message or its result, leave the tree as it found it, and neither crash nor hang."""
import contextlib
import fnmatch
import hashlib
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import lists  # noqa: E402

h = harness.Harness()
L = lists.Lists(h)
crc, is_short, entry, listing, prefix, where = (lists.crc, L.is_short, L.entry, L.listing,
                                                L.prefix, L.where)

BANNER = b"Sumlark v. 1.032/win\n"
IDENT = b"CRC32_IDENTIFIER 1032"
RULE = b"_" * 23
BREAK_TEXT = b"\nBreak signal detected.\n\n"
# The longest directory the program enters: paths are split into parts of at most 255
# characters, so a directory part (the path without its drive) longer than that is cut.
DIR_LIMIT = 255
# A file far larger than its low 32 bits say (16 GiB and 7 bytes), taking nothing on disk:
# seconds to read, so a test can act while the program is at it.
SPARSE_SIZE = (16 << 30) + 7
# Breaks land at random points; a failure names the seed that placed them.
SEED = int(os.environ.get("SUMLARK_FAULT_SEED", str(random.randrange(1 << 30))))


def skip(name, reason):
    print(f"SKIP {name}: {reason}")


def dir_part_length(p):
    """The length of a directory's path as the program splits it: without its drive."""
    return len(where(p)) - (2 if h.win32 else 0)


def summary(tested, changed=0, errors=0):
    return b"\n%s\n|Tested files\t%d\n|Changes files\t%d\n|Errors\t\t%d" % (
        RULE, tested, changed, errors)


def calc_summary(files, dirs, errors):
    return b"\n%s\n|Files\t\t%d\n|Dirs\t\t%d\n|Errors\t\t%d" % (RULE, files, dirs, errors)


def head(start, found=b"\nFound file : files.zzz - ok"):
    return BANNER + b'Current path : "' + where(start) + b'"' + found


def plain(r):
    """The run with Windows line ends turned into LF; on win32 every LF must have its CR."""
    if h.win32:
        for name, data in (("stdout", r.stdout), ("stderr", r.stderr)):
            h.check(name + " CR LF only", data.count(b"\n") == data.count(b"\r\n"), repr(data[-200:]))
        r.stdout = r.stdout.replace(b"\r\n", b"\n")
        r.stderr = r.stderr.replace(b"\r\n", b"\n")
    return r


def run(top, args, cwd=None):
    return plain(h.run(args, cwd or top, timeout=120))


def results(stdout):
    """name -> result text of every result line of a compare report (records left out)."""
    found = {}
    for line in stdout.split(b"\n")[1:]:
        if line.startswith((b"Basedirectory : ", b"Directory : ", b"can't ")):
            continue
        shown, sep, result = line.partition(b"| ")
        name = shown.rstrip(b" ")
        if name.startswith(b'"'):
            name = name[1:-1]
        found[name] = result
    return found


def sparse(path, size=SPARSE_SIZE):
    with open(path, "wb") as f:
        f.truncate(size)


# ---- The tree must stay as it was ----------------------------------------------------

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
def untouched(name, top):
    before = snapshot(top)
    yield
    after = snapshot(top)
    h.check(name + ": the tree is as it was", after == before,
            repr({k: (before.get(k), after.get(k)) for k in set(before) | set(after)
                  if before.get(k) != after.get(k)}))


@contextlib.contextmanager
def tree(files=None):
    """A tree everyone may read, so that a run as an unprivileged user can walk it too."""
    with h.tree(files) as top:
        os.chmod(top, 0o755)
        yield pathlib.Path(os.path.realpath(top))


def lists_above(top):
    """Candidates in the directories a climb from top passes through."""
    pats = (b"*.zzz", b"*.crc", b"*.\xb0\xb0\xb0", "*.\u00b0\u00b0\u00b0".encode())
    hits = []
    p = pathlib.Path(os.path.realpath(top)).parent
    while True:
        with contextlib.suppress(OSError):
            hits += [n for n in os.listdir(os.fsencode(p))
                     if any(fnmatch.fnmatch(n.lower(), pat) for pat in pats)]
        if p.parent == p:
            return hits
        p = p.parent


# ---- Runs in the background ----------------------------------------------------------

def start(args, cwd, stdout, stderr):
    env = h.wine_env() if h.win32 else dict(os.environ)
    return subprocess.Popen(h.command(args), cwd=str(cwd), env=env, stdin=subprocess.DEVNULL,
                            stdout=stdout, stderr=stderr, start_new_session=True)


def wait_until_open(proc, path, timeout=60):
    """True once the running program holds path open (Wine's process too: it is the same)."""
    target = os.path.realpath(path)
    fds = f"/proc/{proc.pid}/fd"
    deadline = time.time() + timeout
    while time.time() < deadline and proc.poll() is None:
        with contextlib.suppress(OSError):
            for fd in os.listdir(fds):
                with contextlib.suppress(OSError):
                    if os.readlink(f"{fds}/{fd}") == target:
                        return True
        time.sleep(0.001)
    return False


def finish(proc, timeout=120):
    """The status of a background run; a run that does not end is killed and fails."""
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        h.check("ends on its own", False, f"still running after {timeout} s")
    h.check("not killed by a signal", proc.returncode >= 0, str(proc.returncode))
    return proc.returncode & 0xFF


def while_reading(top, args, path, act, cwd=None):
    """Runs the program, does act() once it has path open, and returns the run, or None
    when the host can't show which files a process holds."""
    if not os.path.isdir(f"/proc/{os.getpid()}/fd"):
        return None
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = start(args, cwd or top, out, err)
        opened = wait_until_open(proc, path)
        h.check("the file was opened", opened)
        if opened:
            act()
        status = finish(proc)
        out.seek(0)
        err.seek(0)
        return plain(harness.Result(out.read(), err.read(), status))


def run_unprivileged(args, cwd):
    r = h.run_unprivileged(args, cwd)
    return plain(r) if r is not None else None


# ---- Paths and names at their limits -------------------------------------------------

N255 = b"n" * 251 + b".txt"   # the longest name a file can have
M255 = b"m" * 255             # the same without an extension: listed with its dot


def deep_dir(top, rel, length):
    """top/rel/<d...>, whose directory part is length characters long."""
    parent = top / rel
    parent.mkdir(parents=True, exist_ok=True)
    leaf = parent / ("d" * (length - dir_part_length(parent) - 1))
    leaf.mkdir()
    h.check(f"{rel}: length", dir_part_length(leaf) == length, str(dir_part_length(leaf)))
    return leaf


@h.case("a tree at the path limit and one past it")
def _():
    with tree() as top:
        at = deep_dir(top, "at", DIR_LIMIT)
        past = deep_dir(top, "past", DIR_LIMIT + 1)
        for d in (at, past):
            (d / "f.txt").write_bytes(b"abc")
            (d / N255.decode()).write_bytes(b"long name")
        sep = b"\\" if h.win32 else b"/"
        at_rel, past_rel = b"at\\" + at.name.encode(), b"past\\" + past.name.encode()

        with untouched("calculate", top):
            made = h.run(["/c", "/s"], top)
        lst = plain(harness.Result(made.stdout, made.stderr, made.status))
        lines = lst.stdout.split(b"\n")
        h.eq("calculate: records", sorted(ln for ln in lines if ln.startswith(b"Directory")),
             sorted([b'Directory "at"', b'Directory "' + at_rel + b'"', b'Directory "past"']))
        h.eq("calculate: the entries at the limit", sorted(lines[lines.index(b'Directory "' + at_rel + b'"') + 1:][:2]),
             sorted([entry(b"f.txt", b"abc"), entry(N255, b"long name")]))
        h.check("calculate: the directory past it is reported",
                lst.stderr.endswith(b" \n\acan't change dir : <" + past.name.encode() + b">" +
                                    calc_summary(2, 4, 1)), repr(lst.stderr[-400:]))
        h.check("calculate: the list is complete", lst.stdout.endswith(calc_summary(2, 4, 1)),
                repr(lst.stdout[-100:]))
        h.eq("calculate: status, the error count", lst.status, 1)

        (top / "files.zzz").write_bytes(made.stdout)
        with untouched("compare", top):
            r = run(top, ["/s"])
        h.eq("compare: results", results(r.stdout), {b"f.txt": b"ok", N255: b"ok"})
        h.check("compare: the 255-character name in the wide form", prefix(N255) + b"ok" in r.stdout)
        h.eq("compare: summary", r.stderr, head(top) + summary(2))
        h.eq("compare: status", r.status, 0)

        # A list made where the deeper directory could still be entered.
        (top / "files.zzz").write_bytes(listing(b'Directory "' + past_rel + b'"', entry(b"f.txt", b"abc")))
        r = run(top, ["/s"])
        h.eq("compare past: report", r.stdout,
             b'\ncan\'t enter Directory : "' + past_rel.replace(b"\\", sep) + b'"' +
             prefix(b"f.txt") + b"directory lost\a")
        h.check("compare past: the switcher says why",
                b"\ncan't change dir \asetpath error \"" + where(past) + sep + b'"' in r.stderr,
                repr(r.stderr))
        h.check("compare past: summary", r.stderr.endswith(summary(1, 1)), repr(r.stderr[-100:]))
        h.eq("compare past: status", r.status, 0)

        # Named on the command line: the one at the limit is listed, the other refused.
        r = run(top, ["/c", h.host_path(at)])
        h.check("/c at the limit", r.stdout.startswith(IDENT + b'\nBaseDirectory "' + where(at) + b'"')
                and r.stdout.endswith(calc_summary(2, 1, 0)), repr(r.stdout[-200:]))
        r = run(top, ["/c", h.host_path(past)])
        h.eq("/c past the limit: only the identifier", r.stdout, IDENT)
        h.check("/c past the limit: the switcher says why", b"setpath error" in r.stderr, repr(r.stderr))
        h.eq("/c past the limit: status", r.status, h.status(-1))

        # Started at the limit itself, the list in the directory where it was made.
        (at / "files.zzz").write_bytes(made.stdout.split(b"\n")[0])
        with untouched("compare at the limit", top):
            r = run(top, [], cwd=at)
        h.eq("started at the limit", r.stderr, head(at, b"\nFound file : files.zzz - ok") + summary(0))
        h.eq("started at the limit: status", r.status, 0)


@h.case("names of 255 characters, and longer names in a list")
def _():
    files = {N255.decode(): b"n", M255.decode(): b"m", "D" * 255 + "/inside.txt": b"i"}
    with tree(files) as top:
        made = h.run(["/c", "/s"], top)
        lst = plain(harness.Result(made.stdout, made.stderr, made.status))
        h.eq("entries", sorted(lst.stdout.split(b"\n")[2:4]), sorted([entry(N255, b"n"), entry(M255, b"m")]))
        h.check("a directory of 255 characters can't be entered here",
                b" \n\acan't change dir : <" + b"D" * 255 + b">" in lst.stderr, repr(lst.stderr[-400:]))
        h.check("list complete", lst.stdout.endswith(calc_summary(2, 1, 1)), repr(lst.stdout[-100:]))
        h.eq("status", lst.status, 1)

        # Names no file can have: 256 characters are looked for, a token of 260 passed over.
        extra = [entry(b"o" * 252 + b".txt", b"o"), entry(b"p" * 256 + b".txt", b"p")]
        (top / "files.zzz").write_bytes(made.stdout + b"\r\n" + b"\r\n".join(extra))
        with untouched("compare", top):
            r = run(top, [])
        h.eq("results", results(r.stdout), {N255: b"ok", M255 + b".": b"ok", b"o" * 252 + b".txt": b"deleted\a"})
        h.check("the name without extension shows its dot", prefix(M255 + b".") + b"ok" in r.stdout)
        h.check("summary", r.stderr.endswith(summary(3, 1)), repr(r.stderr[-100:]))
        h.eq("status", r.status, 0)


# ---- Lists that are not what they seem ---------------------------------------------------

_garbage = random.Random(7)
GARBAGE = bytes(_garbage.randrange(256) for _ in range(1 << 16))
GOOD = listing(entry(b"a.txt", b"a"))


@h.case("lists of binary garbage")
def _():
    h.check("garbage holds no identifier", b"CRC32_IDENTIFIER" not in GARBAGE.upper())
    # Rejected, and the climb goes on to a good list above, whose entries are checked
    # where it was found. A zero byte ends what the reader sees of its piece of a line.
    for what, text, verdict in (
            ("random bytes", GARBAGE, b" - not a CRC-file\a"),
            ("zero bytes, then an identifier without a number",
             b"\x00" * 300 + b"\nCRC32_IDENTIFIER \xff\xfe" + GARBAGE[:999], b" - Invalid file\a"),
            ("an identifier behind a zero byte", b"\x00 CRC32_IDENTIFIER 1032", b" - not a CRC-file\a"),
            ("an identifier cut by a zero byte", b"CRC32_IDENT\x00IFIER 1032\x1a", b" - not a CRC-file\a")):
        with tree({"sub/bad.zzz": text, "a.txt": b"a", "files.zzz": GOOD}) as top:
            with untouched(what, top):
                r = run(top, [], cwd=top / "sub")
            expect_out = (verdict + b"\nLooking for file in directory:" + where(top) +
                          prefix(b"a.txt") + b"ok")
            h.eq(what + ": report", r.stdout, expect_out)
            h.eq(what + ": messages", r.stderr, head(top / "sub", b"\nFound file : bad.zzz"
                                                     b"\nFound file : files.zzz - ok") + summary(1))
            h.eq(what + ": status", r.status, 0)

    # Accepted by its first line, then nothing but garbage: read to the end, and whatever
    # parses as an entry is looked for and found missing.
    with tree({"files.zzz": IDENT + b"\r\n" + GARBAGE, "a.txt": b"a"}) as top:
        with untouched("garbage after the identifier", top):
            r = run(top, [])
        res = results(r.stdout)
        h.check("every result says deleted", all(v == b"deleted\a" for v in res.values()), repr(res))
        tested = r.stdout.count(b"| ")
        h.check("summary counts every result", r.stderr.endswith(summary(tested, tested)),
                repr(r.stderr[-100:]))
        h.eq("status", r.status, 0)

    with tree({"files.zzz": GARBAGE}) as top:
        if lists_above(top):
            return skip("garbage alone", f"a directory above the tree holds a candidate: {lists_above(top)!r}")
        r = run(top, [])
        h.check("garbage alone: rejected", r.stdout.startswith(b" - not a CRC-file\a"), repr(r.stdout[:80]))
        h.check("garbage alone: no list anywhere",
                r.stderr.endswith(b" in all parent directories.\a\nUse /? to Help\n"), repr(r.stderr[-200:]))
        h.eq("garbage alone: status", r.status, h.status(-10))


@h.case("lines of 10,000 bytes")
def _():
    # A list is read in pieces of 511 bytes; each is a line of its own. The entry stands
    # at the start of the twentieth piece of its line.
    piece = 511
    readme = entry(b"README.TXT", b"123456789")
    lines = [b"x" * (19 * piece) + readme.ljust(10000 - 19 * piece),
             b"\t " * 5000,
             (b'Directory "' + b"d" * 10000)[:9999] + b'"',
             entry(b"MAKEFILE", b"abc"),
             (b'BaseDirectory "' + b"b" * 10000)[:9999] + b'"',
             entry(b"MAKEFILE", b"abc")]
    h.check("lines of 10,000 bytes", all(len(ln) == 10000 for ln in lines[:3] + lines[4:5]))
    for nl in (b"\r\n", b"\n"):
        files = {"files.zzz": listing(*lines, nl=nl), "README.TXT": b"123456789", "MAKEFILE": b"abc"}
        with tree(files) as top:
            with untouched(repr(nl), top):
                r = run(top, ["/s"])
            # The directory's path is too long for any token: the record has none, and
            # the entries after it are passed over until the base directory record.
            want = (prefix(b"README.TXT") + b"ok" + b"\ncan't read Directory : \"\"" +
                    b'\nBasedirectory : "' + where(top) + b'"' + prefix(b"MAKEFILE.") + b"ok")
            h.eq(repr(nl) + ": report", r.stdout, want)
            h.eq(repr(nl) + ": messages", r.stderr, head(top) + summary(2))
            h.eq(repr(nl) + ": status", r.status, 0)


# ---- A tree that changes -------------------------------------------------------------

@h.case("directories that vanish before the check and while it runs")
def _():
    files = {"a.txt": b"a", "gone/g.txt": b"g", "keep/k.txt": b"k"}
    with tree(files) as top:
        made = h.run(["/c", "/s"], top)
        (top / "files.zzz").write_bytes(made.stdout)
        shutil.rmtree(top / "gone")
        with untouched("gone before", top):
            r = run(top, ["/s"])
        h.check("can't enter it", b'\ncan\'t enter Directory : "gone"' + prefix(b"g.txt") +
                b"directory lost\a" in r.stdout, repr(r.stdout))
        h.eq("the others", results(r.stdout), {b"a.txt": b"ok", b"g.txt": b"directory lost\a", b"k.txt": b"ok"})
        h.check("summary", r.stderr.endswith(summary(3, 1)), repr(r.stderr[-100:]))
        h.eq("status", r.status, 0)

    # With /b the list's own base directory is gone.
    with tree({"lists/x": b"", "work/a.txt": b"a"}) as top:
        (top / "lists" / "files.zzz").write_bytes(
            listing(b'BaseDirectory "' + where(top / "work") + b'"', entry(b"a.txt", b"a")))
        shutil.rmtree(top / "work")
        r = run(top, ["/b"], cwd=top / "lists")
        h.eq("base gone: report", r.stdout, b'\ncan\'t enter BaseDirectory' + b'Basedirectory : "' +
             where(top) + (b"\\" if h.win32 else b"/") + b'work"' + prefix(b"a.txt") + b"directory lost\a")
        h.check("base gone: summary", r.stderr.endswith(summary(1, 1)), repr(r.stderr[-100:]))
        h.eq("base gone: status", r.status, 0)

    # The directory being checked is removed while its first file is read (and that file
    # cut short, so the read ends soon): what is open is still read to its end, the next
    # file is missing, and the next record leads on.
    with tree({"sub/x": b"", "other/o.txt": b"o"}) as top:
        sparse(top / "sub" / "big.bin")
        (top / "sub" / "after.txt").write_bytes(b"after")
        os.remove(top / "sub" / "x")
        (top / "files.zzz").write_bytes(listing(
            b'Directory "sub"', entry(b"big.bin", size=7, checksum=b"00000000"),
            entry(b"after.txt", b"after"), b'Directory "other"', entry(b"o.txt", b"o")))
        def remove():
            fd = os.open(top / "sub" / "big.bin", os.O_WRONLY)
            try:
                shutil.rmtree(top / "sub")
                os.ftruncate(fd, 1000)
            finally:
                os.close(fd)
        r = while_reading(top, ["/s"], top / "sub" / "big.bin", remove)
        if r is None:
            return skip("vanishing while it runs", "the host can't show which files a process holds")
        res = results(r.stdout)
        h.check("big.bin read to its new end", b"\tWARN! real file size differ from directory one: 1000 !\a" +
                prefix(b"big.bin") in r.stdout, repr(r.stdout))
        h.check("big.bin: its content differs", re.fullmatch(rb"CRC:[0-9A-F]{8}\a ", res.get(b"big.bin", b"")),
                repr(res))
        h.eq("after.txt gone with its directory", res.get(b"after.txt"), b"deleted\a")
        h.eq("the next record is followed", res.get(b"o.txt"), b"ok")
        h.check("summary", r.stderr.endswith(summary(3, 2)), repr(r.stderr[-200:]))
        h.eq("status", r.status, 0)


CHANGES = [
    # name, content when listed, content when checked (None: gone, "dir", "fifo"), result
    (b"same.txt", b"same", b"same", lambda d: b"ok"),
    (b"content.txt", b"1234", b"4321", lambda d: b"CRC:" + crc(d) + b"\a "),
    (b"grow.txt", b"12", b"12345", lambda d: b"SIZE:%-10d\a" % len(d)),
    (b"shrink.txt", b"12345", b"1", lambda d: b"SIZE:%-10d\a" % len(d)),
    (b"emptied.txt", b"12345", b"", lambda d: b"SIZE:%-10d\a" % 0),
    (b"filled.txt", b"", b"x", lambda d: b"SIZE:%-10d\a" % 1),
    (b"gone.txt", b"gone", None, lambda d: b"deleted\a"),
    (b"dirnow.txt", b"file", "dir", lambda d: b"deleted\a"),
    (b"fifo.txt", b"file", "fifo", lambda d: b"can't open\a"),
]


@h.case("files that change, shrink or vanish after they were listed")
def _():
    changes = [c for c in CHANGES if not (h.win32 and c[2] == "fifo")]
    with tree({c[0].decode(): c[1] for c in changes}) as top:
        made = h.run(["/c"], top)
        h.eq("listed", made.status, 0)
        (top / "files.zzz").write_bytes(made.stdout)
        for name, _, now, _ in changes:
            p = top / name.decode()
            if isinstance(now, bytes):
                p.write_bytes(now)
                continue
            p.unlink()
            if now == "dir":
                p.mkdir()
            elif now == "fifo":
                os.mkfifo(p)
        with untouched("compare", top):
            r = run(top, [])
        want = {name: result(now) for name, _, now, result in changes}
        h.eq("results", results(r.stdout), want)
        changed = sum(1 for v in want.values() if v not in (b"ok", b"can't open\a"))
        errors = sum(1 for v in want.values() if v == b"can't open\a")
        h.eq("messages", r.stderr, head(top) + summary(len(changes), changed, errors))
        h.eq("status", r.status, 0)


@h.case("a file that shrinks while it is read")
def _():
    with tree({"small.txt": b"abc"}) as top:
        big = top / "big.bin"
        sparse(big)
        # Calculate: the entry keeps the size the search saw and warns of the real length.
        r = while_reading(top, ["/c"], big, lambda: os.truncate(big, 1000))
        if r is None:
            return skip("shrinking while read", "the host can't show which files a process holds")
        h.check("calculate: warned", re.search(rb"\nbig     \.bin          7 [0-9A-F]{8}"
                                               rb"\tWARNING! real file len is <1000> !\a\n", r.stdout),
                repr(r.stdout))
        h.check("calculate: the list is complete", r.stdout.endswith(calc_summary(2, 1, 0)), repr(r.stdout[-100:]))
        h.eq("calculate: status", r.status, 0)

        sparse(big)
        (top / "files.zzz").write_bytes(listing(entry(b"big.bin", size=7, checksum=b"00000000"),
                                                entry(b"small.txt", b"abc")))
        r = while_reading(top, [], big, lambda: os.truncate(big, 1000))
        h.check("compare: warned, then the content differs",
                re.fullmatch(rb"\tWARN! real file size differ from directory one: 1000 !\a" +
                             re.escape(prefix(b"big.bin")) + rb"CRC:[0-9A-F]{8}\a " +
                             re.escape(prefix(b"small.txt")) + rb"ok", r.stdout), repr(r.stdout))
        h.eq("compare: messages", r.stderr, head(top) + summary(2, 1))
        h.eq("compare: status", r.status, 0)


@h.case("files and directories that can't be read")
def _():
    files = {"ok.txt": b"ok", "locked.txt": b"secret", "shut/x.txt": b"x", "blind/b.txt": b"b"}
    with tree(files) as top:
        made = h.run(["/c", "/s"], top)
        (top / "files.zzz").write_bytes(made.stdout)
        os.chmod(top / "locked.txt", 0)
        os.chmod(top / "shut", 0)
        # May be entered but not listed: POSIX enters it and looks names up there, Wine
        # can't make it the working directory.
        os.chmod(top / "blind", 0o311)
        blind_entered = not h.win32
        try:
            with untouched("unprivileged", top):
                calc = run_unprivileged(["/c", "/s"], top)
                if calc is None:
                    return skip("can't be read", "no unprivileged user to run as")
                r = run_unprivileged(["/s"], top)
            h.check("calculate: the locked file", entry(b"locked.txt", size=6, checksum=b"can't open")
                    in calc.stdout.split(b"\n"), repr(calc.stdout))
            h.check("calculate: the shut directory", b" \n\acan't change dir : <shut>" in calc.stderr,
                    repr(calc.stderr))
            # Entered but not listed, or not entered at all: either way an error, and named.
            h.check("calculate: the blind directory",
                    (b" \n\acan't list dir : <blind>" if blind_entered
                     else b" \n\acan't change dir : <blind>") in calc.stderr, repr(calc.stderr))
            h.check("calculate: complete", calc.stdout.endswith(calc_summary(3, 1 + blind_entered, 3)),
                    repr(calc.stdout[-100:]))
            h.eq("calculate: status", calc.status, 3)

            res = results(r.stdout)
            h.eq("compare: the locked file", res.get(b"locked.txt"), b"can't open\a")
            h.eq("compare: the shut directory", res.get(b"x.txt"), b"directory lost\a")
            h.check("compare: can't enter it", b'\ncan\'t enter Directory : "shut"' in r.stdout, repr(r.stdout))
            h.eq("compare: the rest", res.get(b"ok.txt"), b"ok")
            h.eq("compare: in a directory without read permission", res.get(b"b.txt"),
                 b"ok" if blind_entered else b"directory lost\a")
            h.check("compare: summary", r.stderr.endswith(summary(4, 2 - blind_entered, 1)),
                    repr(r.stderr[-100:]))
            h.eq("compare: status", r.status, 0)
        finally:
            for p in ("locked.txt", "shut", "blind"):
                os.chmod(top / p, 0o755)


# ---- Breaks --------------------------------------------------------------------------

BREAK_RUNS = 30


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
            proc = subprocess.Popen([h.binary] + args, cwd=str(top), stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, start_new_session=True)
            deadline = time.time() + 30
            while proc.poll() is None and time.time() < deadline:
                err.seek(0)
                if ready in err.read():
                    break
                time.sleep(0.001)
            time.sleep(delay)
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
            status = finish(proc, timeout=30)
            out.seek(0)
            err.seek(0)
            stdout, stderr = out.read(), err.read()
        if status == h.status(-7):
            outcomes["broken"] += 1
            h.check(name + ": break text last", stdout.endswith(BREAK_TEXT), repr(stdout[-80:]))
            h.check(name + ": no summary after a break", b"\n" + RULE not in stdout, repr(stdout[-200:]))
        else:
            # Done before the signal came: accepted only with its whole result.
            outcomes["finished"] += 1
            h.check(name + ": whole result", complete(status, stdout, stderr),
                    f"status {status}, stdout {stdout[-120:]!r}, stderr {stderr[-120:]!r}")
            h.check(name + ": no break text", BREAK_TEXT not in stdout, repr(stdout[-80:]))
    h.eq(what + ": the tree is as it was", snapshot(top), before)
    print(f"{what}: {outcomes['broken']} runs broken, {outcomes['finished']} finished first")


def break_tree(top):
    """Enough to do for a few hundred milliseconds, at many points: directories of small
    files and two large files read in many chunks."""
    for d in range(10):
        for f in range(60):
            p = top / f"dir{d}" / f"f{f:02d}.txt"
            p.parent.mkdir(exist_ok=True)
            p.write_bytes(b"%d-%d" % (d, f) * (f + 1))
    for d in (2, 7):
        sparse(top / f"dir{d}" / "big.bin", (1 << 30) + 7)


@h.case("breaks at random points of calculate and compare runs")
def _():
    if h.win32:
        return skip("breaks", "a console event can't be sent to a program under Wine from here")
    with tree() as top:
        break_tree(top)
        made = h.run(["/c", "/s"], top, timeout=120)
        h.eq("listed", made.status, 0)
        files = 10 * 60 + 2

        def calc_complete(status, out, err):
            return status == 0 and out.endswith(calc_summary(files, 11, 0)) and err.endswith(calc_summary(files, 11, 0))
        with tempfile.TemporaryDirectory() as lists:
            # The list lives outside the tree, so the tree stays the one that was listed.
            lst = pathlib.Path(lists) / "files.zzz"
            lst.write_bytes(made.stdout)
            break_runs("calculate", top, ["/c", "/s"], BANNER + b"\n", calc_complete)

            def compare_complete(status, out, err):
                return status == 0 and err.endswith(summary(files)) and out.count(b"| ok") == files
            break_runs("compare", top, [str(lst), "/s"], b'Current path : "', compare_complete)


h.main()
