"""Faults and bad input end to end: paths at and past the length limit, 255-character names,
garbage lists and 10,000-byte lines, trees that change or vanish before or during a check,
unreadable files and directories. Every run must end with its
message or its result, leave the tree as it found it, and neither crash nor hang."""
import os
import random
import re
import shutil
import subprocess
import tempfile
import time
import types

import pytest

import harness
from common import (BANNER, H, IDENT, RULE, SEP, WIN32, assert_bytes, assert_result, calc_summary,
                    change_file, crc, entry, finish, head, incomplete, listing, lists_above, plain, prefix, results,
                    run_unprivileged, sparse as sparse_file, summary, untouched, where)

# The longest directory the program enters: paths are split into parts of at most 255
# characters, so a directory part (the path without its drive) longer than that is cut.
DIR_LIMIT = 255
# A file far larger than its low 32 bits say (16 GiB and 7 bytes), taking nothing on disk:
# seconds to read, so a test can act while the program is at it.
SPARSE_SIZE = (16 << 30) + 7


def sparse(path, size=SPARSE_SIZE):
    sparse_file(path, size)


def dir_part_length(p):
    """The length of a directory's path as the program splits it: without its drive."""
    return len(where(p)) - (2 if WIN32 else 0)


def run(top, args, cwd=None):
    return plain(H.run(args, cwd or top, timeout=120))


# ---- Runs in the background ----------------------------------------------------------

def start(args, cwd, stdout, stderr):
    env = H.wine_env() if WIN32 else dict(os.environ)
    return subprocess.Popen(H.command(args), cwd=str(cwd), env=env, stdin=subprocess.DEVNULL,
                            stdout=stdout, stderr=stderr, start_new_session=True)


def wait_until_open(proc, path, timeout=60):
    """True once the running program holds path open (Wine's process too: it is the same)."""
    target = os.path.realpath(path)
    fds = f"/proc/{proc.pid}/fd"
    deadline = time.time() + timeout
    while time.time() < deadline and proc.poll() is None:
        try:
            for fd in os.listdir(fds):
                try:
                    if os.readlink(f"{fds}/{fd}") == target:
                        return True
                except OSError:
                    pass
        except OSError:
            pass
        time.sleep(0.001)
    return False


def while_reading(top, args, path, act, cwd=None):
    """Runs the program, does act() once it has path open, and returns the run."""
    if not os.path.isdir(f"/proc/{os.getpid()}/fd"):
        pytest.skip("the host can't show which files a process holds")
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = start(args, cwd or top, out, err)
        opened = wait_until_open(proc, path)
        if opened:
            act()
        status = finish(proc)
        assert opened, "the file was never opened"
        out.seek(0)
        err.seek(0)
        return plain(harness.Result(out.read(), err.read(), status))


# ---- Paths and names at their limits -------------------------------------------------

N255 = b"n" * 251 + b".txt"   # the longest name a file can have
M255 = b"m" * 255             # the same without an extension: listed with its dot


def deep_dir(top, rel, length):
    """top/rel/<d...>, whose directory part is length characters long."""
    parent = top / rel
    parent.mkdir(parents=True, exist_ok=True)
    leaf = parent / ("d" * (length - dir_part_length(parent) - 1))
    leaf.mkdir()
    assert dir_part_length(leaf) == length, f"{rel}: length"
    return leaf


@pytest.fixture
def limit_tree(tree):
    """A directory at the path limit and one past it, each with a short and a 255-character
    name, and the list calculate mode made of it all."""
    top = tree()
    at, past = deep_dir(top, "at", DIR_LIMIT), deep_dir(top, "past", DIR_LIMIT + 1)
    for d in (at, past):
        (d / "f.txt").write_bytes(b"abc")
        (d / N255.decode()).write_bytes(b"long name")
    with untouched(top):
        made = H.run(["/c", "/s"], top)
    return types.SimpleNamespace(top=top, at=at, past=past, made=made,
                                 at_rel=b"at\\" + at.name.encode(), past_rel=b"past\\" + past.name.encode())


def test_calculate_at_and_past_the_path_limit(limit_tree):
    t = limit_tree
    lst = plain(harness.Result(t.made.stdout, t.made.stderr, t.made.status))
    lines = lst.stdout.split(b"\n")
    assert sorted(ln for ln in lines if ln.startswith(b"Directory")) == sorted(
        [b'Directory "at"', b'Directory "' + t.at_rel + b'"', b'Directory "past"'])
    at_entries = lines[lines.index(b'Directory "' + t.at_rel + b'"') + 1:][:2]
    assert sorted(at_entries) == sorted([entry(b"f.txt", b"abc"), entry(N255, b"long name")])
    # The directory past the limit is reported.
    assert lst.stderr.endswith(b" \n\acan't change dir : <" + t.past.name.encode() + b">" +
                               calc_summary(2, 4, 1)), repr(lst.stderr[-400:])
    assert lst.stdout.endswith(calc_summary(2, 4, 1)), "the list is incomplete: " + repr(lst.stdout[-100:])
    assert lst.status == 1  # the error count


def test_compare_at_the_path_limit(limit_tree):
    top = limit_tree.top
    (top / "files.zzz").write_bytes(limit_tree.made.stdout)
    with untouched(top):
        r = run(top, ["/s"])
    assert results(r.stdout) == {b"f.txt": b"ok", N255: b"ok"}
    assert prefix(N255) + b"ok" in r.stdout, "the 255-character name not in the wide form"
    assert_bytes(r.stderr, head(top) + summary(2))
    assert r.status == 0


def test_compare_past_the_path_limit(limit_tree):
    # A list made where the deeper directory could still be entered.
    top, past = limit_tree.top, limit_tree.past
    (top / "files.zzz").write_bytes(listing(b'Directory "' + limit_tree.past_rel + b'"',
                                            entry(b"f.txt", b"abc")))
    r = run(top, ["/s"])
    assert_bytes(r.stdout, b'\ncan\'t enter Directory : "' + limit_tree.past_rel.replace(b"\\", SEP) +
                 b'"' + prefix(b"f.txt") + b"directory lost\a")
    # The switcher says why.
    assert b"\ncan't change dir \asetpath error \"" + where(past) + SEP + b'"' in r.stderr, repr(r.stderr)
    assert r.stderr.endswith(summary(1, 1)), repr(r.stderr[-100:])
    assert r.status == 0


def test_calculate_named_at_the_path_limit(limit_tree):
    at = limit_tree.at
    r = run(limit_tree.top, ["/c", H.host_path(at)])
    assert r.stdout.startswith(IDENT + b'\nBaseDirectory "' + where(at) + b'"'), repr(r.stdout[:300])
    assert r.stdout.endswith(calc_summary(2, 1, 0)), repr(r.stdout[-200:])


def test_calculate_named_past_the_path_limit(limit_tree):
    r = run(limit_tree.top, ["/c", H.host_path(limit_tree.past)])
    assert_bytes(r.stdout, IDENT, "the list: only the identifier")
    assert b"setpath error" in r.stderr, "the switcher does not say why: " + repr(r.stderr)
    assert r.status == H.status(-1)


def test_compare_started_at_the_path_limit(limit_tree):
    # The list in the directory where it was made.
    at = limit_tree.at
    (at / "files.zzz").write_bytes(limit_tree.made.stdout.split(b"\n")[0])
    with untouched(limit_tree.top):
        r = run(limit_tree.top, [], cwd=at)
    # The identifier line alone: a list without its summary block.
    assert_bytes(r.stderr, head(at, b"\nFound file : files.zzz - ok") + incomplete() + summary(0, 0, 1))
    assert r.status == 0


@pytest.fixture
def long_names(tree):
    top = tree({N255.decode(): b"n", M255.decode(): b"m", "D" * 255 + "/inside.txt": b"i"})
    return top, H.run(["/c", "/s"], top)


def test_calculate_names_of_255_characters(long_names):
    _, made = long_names
    lst = plain(harness.Result(made.stdout, made.stderr, made.status))
    assert sorted(lst.stdout.split(b"\n")[2:4]) == sorted([entry(N255, b"n"), entry(M255, b"m")])
    # A directory of 255 characters can't be entered here.
    assert b" \n\acan't change dir : <" + b"D" * 255 + b">" in lst.stderr, repr(lst.stderr[-400:])
    assert lst.stdout.endswith(calc_summary(2, 1, 1)), "list incomplete: " + repr(lst.stdout[-100:])
    assert lst.status == 1


def test_compare_names_longer_than_a_file_can_have(long_names):
    # Names no file can have: 256 characters are looked for, a token of 260 passed over.
    top, made = long_names
    extra = [entry(b"o" * 252 + b".txt", b"o"), entry(b"p" * 256 + b".txt", b"p")]
    # Before the summary block, so the list stays a complete one.
    cut = made.stdout.rindex(b"\n", 0, made.stdout.rindex(RULE))
    cut -= made.stdout[cut - 1:cut] == b"\r"
    (top / "files.zzz").write_bytes(made.stdout[:cut] + b"\r\n" + b"\r\n".join(extra) + made.stdout[cut:])
    with untouched(top):
        r = run(top, [])
    assert results(r.stdout) == {N255: b"ok", M255 + b".": b"ok", b"o" * 252 + b".txt": b"deleted\a"}
    assert prefix(M255 + b".") + b"ok" in r.stdout, "the name without extension shows no dot"
    assert r.stderr.endswith(summary(3, 1)), repr(r.stderr[-100:])
    assert r.status == 0


# ---- Lists that are not what they seem ---------------------------------------------------

_garbage = random.Random(7)
GARBAGE = bytes(_garbage.randrange(256) for _ in range(1 << 16))
GOOD = listing(entry(b"a.txt", b"a"))


@pytest.mark.parametrize("text, verdict", [
    (GARBAGE, b" - not a CRC-file\a"),
    (b"\x00" * 300 + b"\nCRC32_IDENTIFIER \xff\xfe" + GARBAGE[:999], b" - Invalid file\a"),
    (b"\x00 CRC32_IDENTIFIER 1032", b" - not a CRC-file\a"),
    (b"CRC32_IDENT\x00IFIER 1032\x1a", b" - not a CRC-file\a"),
], ids=["random bytes", "zero bytes, then an identifier without a number",
        "an identifier behind a zero byte", "an identifier cut by a zero byte"])
def test_garbage_list_is_rejected_and_the_climb_goes_on(tree, text, verdict):
    assert b"CRC32_IDENTIFIER" not in GARBAGE.upper(), "the garbage holds an identifier"
    # The climb goes on to a good list above, whose entries are checked where it was
    # found. A zero byte ends what the reader sees of its piece of a line.
    top = tree({"sub/bad.zzz": text, "a.txt": b"a", "files.zzz": GOOD})
    with untouched(top):
        r = run(top, [], cwd=top / "sub")
    assert_result(r, verdict + b"\nLooking for file in directory:" + where(top) + prefix(b"a.txt") + b"ok",
                  head(top / "sub", b"\nFound file : bad.zzz\nFound file : files.zzz - ok") + summary(1))


def test_garbage_after_the_identifier_is_read_to_the_end(tree):
    # Whatever parses as an entry is looked for and found missing.
    top = tree({"files.zzz": IDENT + b"\r\n" + GARBAGE, "a.txt": b"a"})
    with untouched(top):
        r = run(top, [])
    res = results(r.stdout)
    assert all(v == b"deleted\a" for v in res.values()), repr(res)
    tested = r.stdout.count(b"| ")
    # Garbage has no summary block: the list is incomplete, one error.
    assert r.stderr.endswith(incomplete() + summary(tested, tested, 1)), "summary: " + repr(r.stderr[-100:])
    assert r.status == 0


def test_garbage_alone_is_no_list(tree):
    top = tree({"files.zzz": GARBAGE})
    if lists_above(top):
        pytest.skip(f"a directory above the tree holds a candidate: {lists_above(top)!r}")
    r = run(top, [])
    assert r.stdout.startswith(b" - not a CRC-file\a"), repr(r.stdout[:80])
    assert r.stderr.endswith(b" in all parent directories.\a\nUse /? to Help\n"), repr(r.stderr[-200:])
    assert r.status == H.status(-10)


# A list is read in pieces of 511 bytes; each is a line of its own. The entry stands at
# the start of the twentieth piece of its line.
PIECE = 511
LONG_LINES = [b"x" * (19 * PIECE) + entry(b"README.TXT", b"123456789").ljust(10000 - 19 * PIECE),
              b"\t " * 5000,
              (b'Directory "' + b"d" * 10000)[:9999] + b'"',
              entry(b"MAKEFILE", b"abc"),
              (b'BaseDirectory "' + b"b" * 10000)[:9999] + b'"',
              entry(b"MAKEFILE", b"abc")]


@pytest.mark.parametrize("nl", [b"\r\n", b"\n"], ids=["CR LF", "LF"])
def test_lines_of_10000_bytes(tree, nl):
    assert all(len(ln) == 10000 for ln in LONG_LINES[:3] + LONG_LINES[4:5])
    top = tree({"files.zzz": listing(*LONG_LINES, nl=nl), "README.TXT": b"123456789", "MAKEFILE": b"abc"})
    with untouched(top):
        r = run(top, ["/s"])
    # The directory's path is too long for any token: the record has none, and the
    # entries after it are passed over until the base directory record.
    assert_result(r, prefix(b"README.TXT") + b"ok" + b"\ncan't read Directory : \"\"" +
                  b'\nBasedirectory : "' + where(top) + b'"' + prefix(b"MAKEFILE.") + b"ok",
                  head(top) + summary(2))


# ---- A tree that changes -------------------------------------------------------------

def test_directory_gone_before_the_check(h, tree):
    top = tree({"a.txt": b"a", "gone/g.txt": b"g", "keep/k.txt": b"k"})
    (top / "files.zzz").write_bytes(h.run(["/c", "/s"], top).stdout)
    shutil.rmtree(top / "gone")
    with untouched(top):
        r = run(top, ["/s"])
    assert b'\ncan\'t enter Directory : "gone"' + prefix(b"g.txt") + b"directory lost\a" in r.stdout, \
        repr(r.stdout)
    assert results(r.stdout) == {b"a.txt": b"ok", b"g.txt": b"directory lost\a", b"k.txt": b"ok"}
    assert r.stderr.endswith(summary(3, 1)), repr(r.stderr[-100:])
    assert r.status == 0


def test_base_directory_of_the_list_gone(tree):
    top = tree({"lists/x": b"", "work/a.txt": b"a"})
    (top / "lists" / "files.zzz").write_bytes(
        listing(b'BaseDirectory "' + where(top / "work") + b'"', entry(b"a.txt", b"a")))
    shutil.rmtree(top / "work")
    r = run(top, ["/b"], cwd=top / "lists")
    assert_bytes(r.stdout, b'\ncan\'t enter BaseDirectory' + b'Basedirectory : "' + where(top) + SEP +
                 b'work"' + prefix(b"a.txt") + b"directory lost\a")
    assert r.stderr.endswith(summary(1, 1)), repr(r.stderr[-100:])
    assert r.status == 0


@pytest.mark.serial
@pytest.mark.one_job
def test_directory_removed_while_its_file_is_read(tree):
    # Removed while its first file is read (and that file cut short, so the read ends
    # soon): what is open is still read to its end, the next file is missing, and the
    # next record leads on.
    top = tree({"sub/after.txt": b"after", "other/o.txt": b"o"})
    sparse(top / "sub" / "big.bin")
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
    # One file at a time: the point is what one read meets, and workers would have read
    # after.txt before its directory went.
    r = while_reading(top, ["/s", "--jobs", "1"], top / "sub" / "big.bin", remove)
    res = results(r.stdout)
    assert (b"\tWARN! real file size differ from directory one: 1000 !\a" + prefix(b"big.bin")
            in r.stdout), "big.bin not read to its new end: " + repr(r.stdout)
    assert re.fullmatch(rb"CRC:[0-9A-F]{8}\a ", res.get(b"big.bin", b"")), repr(res)
    assert res.get(b"after.txt") == b"deleted\a", "after.txt not gone with its directory"
    assert res.get(b"o.txt") == b"ok", "the next record not followed"
    assert r.stderr.endswith(summary(3, 2)), repr(r.stderr[-200:])
    assert r.status == 0


@pytest.mark.serial
@pytest.mark.one_job
@pytest.mark.parametrize("how", ["directory", "link"])
def test_directory_replaced_between_its_records(tree, how):
    # a is replaced while its record's file is read: the record a\b after it is entered
    # where its path leads now, never in the directory a was when its own record came.
    top = tree({"a/b/f.txt": b"old", "other/b/f.txt": b"new"})
    sparse(top / "a" / "big.bin")
    (top / "files.zzz").write_bytes(listing(
        b'Directory "a"', entry(b"big.bin", size=7, checksum=b"00000000"),
        b'Directory "a\\b"', entry(b"f.txt", b"old")))

    def replace():
        os.rename(top / "a", top / "was_a")
        if how == "link":
            os.symlink("other", top / "a")
        else:
            os.rename(top / "other", top / "a")
    r = while_reading(top, ["/s", "--jobs", "1"], top / "a" / "big.bin", replace)
    res = results(r.stdout)
    assert res.get(b"f.txt") == b"CRC:" + crc(b"new") + b"\a ", repr(r.stdout)
    assert b'\nDirectory : "a' + SEP + b'b"' + prefix(b"f.txt") in r.stdout, repr(r.stdout)
    assert r.stderr.endswith(summary(2, 2)), repr(r.stderr[-200:])


# The twins of a subdirectory, few, and more names ending in a dot than a directory's
# twins are learned at once (then each is asked of by name).
@pytest.mark.parametrize("extra", [0, 400])
@pytest.mark.parametrize("args", [["--jobs", "1"], ["--jobs", "8"], ["--no-io-uring"]])
def test_twins_in_a_subdirectory_vouch_for_neither(tree, extra, args):
    if WIN32:
        pytest.skip("Windows names never end in a dot")
    top = tree({"b.txt": b"b", "sub/readme": b"orig", "sub/plain": b"p", "sub/lone.": b"l", "sub/c.txt": b"c",
                "sub/deeper/other": b"o"})
    lst = top.parent / "twins.zzz"
    lst.write_bytes(H.run(["/c", "/s"], top).stdout)
    (top / "sub" / "readme").write_bytes(b"changed")
    (top / "sub" / "readme.").write_bytes(b"orig")
    (top / "sub" / "deeper" / "other.").write_bytes(b"x")
    for i in range(extra):
        (top / "sub" / f"t{i:04}.").write_bytes(b"")
    r = run(top, [str(lst), "/s"] + args)
    assert results(r.stdout) == {b"b.txt": b"ok", b"readme.": b"can't open\a", b"plain.": b"ok", b"lone.": b"ok",
                                 b"c.txt": b"ok", b"other.": b"can't open\a"}, repr(r.stdout)
    assert b" \n\acan't tell apart : <readme> and <readme.>" in r.stderr, repr(r.stderr)
    assert b" \n\acan't tell apart : <other> and <other.>" in r.stderr, repr(r.stderr)
    assert r.stderr.endswith(summary(6, 0, 2)), repr(r.stderr[-100:])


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


def test_files_that_change_shrink_or_vanish_after_listing(h, tree):
    changes = [c for c in CHANGES if not (WIN32 and c[2] == "fifo")]
    top = tree({c[0].decode(): c[1] for c in changes})
    made = h.run(["/c"], top)
    assert made.status == 0
    (top / "files.zzz").write_bytes(made.stdout)
    for name, _, now, _ in changes:
        change_file(top / name.decode(), now)
    with untouched(top):
        r = run(top, [])
    want = {name: result(now) for name, _, now, result in changes}
    assert results(r.stdout) == want
    changed = sum(1 for v in want.values() if v not in (b"ok", b"can't open\a"))
    errors = sum(1 for v in want.values() if v == b"can't open\a")
    assert_bytes(r.stderr, head(top) + summary(len(changes), changed, errors))
    assert r.status == 0


@pytest.fixture
def shrinking(tree):
    top = tree({"small.txt": b"abc"})
    sparse(top / "big.bin")
    return top, top / "big.bin"


@pytest.mark.serial
def test_calculate_file_that_shrinks_while_read(shrinking):
    # The entry keeps the size the search saw and warns of the real length. One file at a
    # time: workers take a file's size from its open, which the truncation may come before
    # (under an emulator the moment between the two is long), and then 1000 is right.
    top, big = shrinking
    r = while_reading(top, ["/c", "--jobs", "1"], big, lambda: os.truncate(big, 1000))
    assert re.search(rb"\nbig     \.bin          7 [0-9A-F]{8}\tWARNING! real file len is <1000> !\a\n",
                     r.stdout), "not warned: " + repr(r.stdout)
    assert r.stdout.endswith(calc_summary(2, 1, 0)), "the list is incomplete: " + repr(r.stdout[-100:])
    assert r.status == 0


@pytest.mark.serial
def test_compare_file_that_shrinks_while_read(shrinking):
    top, big = shrinking
    (top / "files.zzz").write_bytes(listing(entry(b"big.bin", size=7, checksum=b"00000000"),
                                            entry(b"small.txt", b"abc")))
    r = while_reading(top, [], big, lambda: os.truncate(big, 1000))
    # Warned, then the content differs.
    assert re.fullmatch(rb"\tWARN! real file size differ from directory one: 1000 !\a" +
                        re.escape(prefix(b"big.bin")) + rb"CRC:[0-9A-F]{8}\a " +
                        re.escape(prefix(b"small.txt")) + rb"ok", r.stdout), repr(r.stdout)
    assert_bytes(r.stderr, head(top) + summary(2, 1))
    assert r.status == 0


# May be entered but not listed: POSIX enters it and looks names up there, Wine can't make
# it the working directory.
BLIND_ENTERED = not WIN32


@pytest.fixture
def unreadable(open_tree, h):
    top = open_tree({"ok.txt": b"ok", "locked.txt": b"secret", "shut/x.txt": b"x", "blind/b.txt": b"b"})
    (top / "files.zzz").write_bytes(h.run(["/c", "/s"], top).stdout)
    os.chmod(top / "locked.txt", 0)
    os.chmod(top / "shut", 0)
    os.chmod(top / "blind", 0o311)
    yield top
    for p in ("locked.txt", "shut", "blind"):
        os.chmod(top / p, 0o755)


def unprivileged(args, top):
    with untouched(top):
        r = run_unprivileged(args, top)
    if r is None:
        pytest.skip("no unprivileged user to run as")
    return r


@pytest.mark.serial  # the unprivileged user's Wine prefix is made once, by one process
def test_calculate_files_and_directories_that_cant_be_read(unreadable):
    calc = unprivileged(["/c", "/s"], unreadable)
    assert entry(b"locked.txt", size=6, checksum=b"can't open") in calc.stdout.split(b"\n"), repr(calc.stdout)
    assert b" \n\acan't change dir : <shut>" in calc.stderr, repr(calc.stderr)
    # Entered but not listed, or not entered at all: either way an error, and named.
    assert (b" \n\acan't list dir : <blind>" if BLIND_ENTERED
            else b" \n\acan't change dir : <blind>") in calc.stderr, repr(calc.stderr)
    assert calc.stdout.endswith(calc_summary(3, 1 + BLIND_ENTERED, 3)), \
        "the list is incomplete: " + repr(calc.stdout[-100:])
    assert calc.status == 3


@pytest.mark.serial
def test_compare_files_and_directories_that_cant_be_read(unreadable):
    r = unprivileged(["/s"], unreadable)
    res = results(r.stdout)
    assert res.get(b"locked.txt") == b"can't open\a"
    assert res.get(b"x.txt") == b"directory lost\a", "the shut directory"
    assert b'\ncan\'t enter Directory : "shut"' in r.stdout, repr(r.stdout)
    assert res.get(b"ok.txt") == b"ok"
    # In a directory without read permission.
    assert res.get(b"b.txt") == (b"ok" if BLIND_ENTERED else b"directory lost\a")
    assert r.stderr.endswith(summary(4, 2 - BLIND_ENTERED, 1)), repr(r.stderr[-100:])
    assert r.status == 0


@pytest.mark.serial
def test_links_whose_targets_cant_be_reached_are_errors(open_tree):
    """A link to a file or a directory behind a directory the user may not enter: what it
    leads to can't be told, so it is an entry that can't be opened and an error, never a
    name left out without a word; the same bytes with and without workers."""
    if WIN32:
        pytest.skip("Wine shows a POSIX link by its target, which it can't reach either")
    top = open_tree({"secret/f.txt": b"s", "secret/sd/x.txt": b"x", "tree/a.txt": b"a"})
    os.symlink("../secret/f.txt", top / "tree" / "lf.txt")
    os.symlink("../secret/sd", top / "tree" / "ld")
    os.chmod(top / "secret", 0o700)
    try:
        runs = [unprivileged(["/c", "/s", "--jobs", jobs], top / "tree") for jobs in ("1", "8")]
    finally:
        os.chmod(top / "secret", 0o755)
    one, eight = runs
    assert (one.stdout, one.stderr, one.status) == (eight.stdout, eight.stderr, eight.status)
    lines = one.stdout.split(b"\n")
    for name in (b"lf.txt", b"ld"):
        assert entry(name, size=0, checksum=b"can't open") in lines, repr(one.stdout)
    assert entry(b"a.txt", b"a") in lines
    assert one.stdout.endswith(calc_summary(3, 1, 2)), repr(one.stdout[-100:])
    assert one.status == 2


@pytest.mark.parametrize("jobs", ["1", "8"])
def test_name_and_name_with_a_dot_vouch_for_neither(tree, jobs):
    """readme changed, and readme. made with its old bytes: the entry "readme." could stand
    for either, so it is checked against neither, an error with its reason."""
    if WIN32:
        pytest.skip("Windows names never end in a dot")
    tree = tree({"readme": b"orig", "b.txt": b"b"})
    lst = tree.parent / f"twins{jobs}.zzz"
    lst.write_bytes(H.run(["/c"], tree).stdout)
    (tree / "readme").write_bytes(b"changed")
    (tree / "readme.").write_bytes(b"orig")
    r = run(tree, [str(lst), "--jobs", jobs])
    assert results(r.stdout) == {b"b.txt": b"ok", b"readme.": b"can't open\a"}, repr(r.stdout)
    assert b" \n\acan't tell apart : <readme> and <readme.>" in r.stderr, repr(r.stderr)
    assert r.stderr.endswith(summary(2, 0, 1)), repr(r.stderr[-100:])
    assert r.status == 0
    assert run(tree, [str(lst), "--status", "--new", "--jobs", jobs]).status == 2


def test_subdirectories_at_every_length_around_the_limit(tree):
    """Subdirectories whose paths end just below, at and past each limit of the switcher,
    below a deep base: each one past a limit is named with the switcher's reason (the name
    alone when no full path exists, the path without its separator when that can't take
    one, the path with it when the directory part is too long to enter), then as a
    directory that can't be entered; the ones below are listed."""
    if WIN32:
        pytest.skip("Wine does not start a program in a directory this deep")
    base = tree({})
    # A base of 200 characters.
    while 200 - len(where(base)) > 42:
        base = base / ("b" * 40)
    base = base / ("c" * (200 - len(where(base)) - 1))
    base.mkdir(parents=True)
    shown = where(base)
    assert len(shown) == 200
    # The lengths of the subdirectories' full paths: up to 255 enter (at 255 only the
    # separator is cut from the directory part); 256 to 258 leave a directory part past
    # 255 with it; 259 leaves no room for it; 260 and more can't be resolved.
    names = {length: b"s" * (length - len(shown) - 1) for length in range(252, 263)}
    for length, name in names.items():
        (base / name.decode()).mkdir()
        (base / name.decode() / "f.txt").write_bytes(b"f")
    r = run(base, ["/c", "/s"])
    listed = sorted(ln for ln in r.stdout.split(b"\n") if ln.startswith(b"Directory"))
    assert listed == sorted(b'Directory "' + names[length] + b'"' for length in range(252, 256)), listed
    for length, name in names.items():
        if length <= 255:
            continue
        full = shown + b"/" + name
        why = name if length > 259 else full if length == 259 else full + b"/"
        want = b'\ncan\'t change dir \asetpath error "' + why + b'" \n\acan\'t change dir : <' + name + b">"
        assert want in r.stderr, (length, r.stderr[-600:])
    assert r.stdout.endswith(calc_summary(4, 5, 7)), repr(r.stdout[-100:])
    assert r.status == 7


@pytest.mark.parametrize("args", [["/c"], ["/c", "/s", "sub"]], ids=["here", "named"])
def test_paths_past_the_limit_get_a_line_and_a_prefix_each(tree, args):
    """Started in a directory whose path no buffer holds: each message of the switcher is a
    line of its own with its prefix, the one of the run and the one of the way back."""
    if WIN32:
        pytest.skip("Wine does not start a program in a directory past the limit")
    top = tree({})
    deep = top.joinpath(*["d" * 50] * 6)
    deep.mkdir(parents=True)
    r = run(deep, args)
    shown = b"." if args == ["/c"] else b"sub"
    assert_bytes(r.stderr, BANNER + b"\n\ncan't change dir \asetpath error \"" + shown + b'"'
                 b"\ncan't change dir \asetpath error \".\"")
    assert_bytes(r.stdout, IDENT)
    assert r.status == H.status(-1)
