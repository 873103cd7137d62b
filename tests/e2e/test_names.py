"""Lists that travel: --utf8 lists of names in many scripts, marked on their first line and
read as UTF-8 by both builds; a list made by one build checked by the other on the same
tree (Wine sees the test's tree through its Z: drive); and --codepage for unmarked lists
written on machines with other code pages. Names, sizes and checksums are the tests' own
(Python's codecs, zlib), never read back from the program."""
import os
import pathlib
import re
import shlex
import shutil
import subprocess

import pytest

import harness
from common import BANNER, H, RULE, WIN32, assert_bytes, crc, plain, results, summary, where

ROOT = pathlib.Path(__file__).resolve().parents[2]
NATIVE = ROOT / "build" / "native" / "sumlark"
MARK = b"CRC32_IDENTIFIER 1032 UTF-8"

native_only = pytest.mark.skipif(WIN32, reason="only a POSIX name can be bytes that are no UTF-8")
win32_only = pytest.mark.skipif(not WIN32, reason="the other build is the POSIX one")

# Every script a user's tree may hold, with files, empty files and subdirectories.
SCRIPTS = {
    "latin/caf\u00e9.txt": b"caf\xe9",
    "latin/na\u00efve": b"naive",
    "latin/Gr\u00f6\u00dfe.dat": b"",
    "greek/\u03b1\u03bb\u03c6\u03ac\u03b2\u03b7\u03c4\u03bf.txt": b"alpha beta",
    "cyrillic/\u0444\u0430\u0439\u043b.txt": b"\xd1\x84",
    "hebrew/\u05e7\u05d5\u05d1\u05e5.txt": b"shalom",
    "cjk/\u65e5\u672c\u8a9e\u306e\u30d5\u30a1\u30a4\u30eb.txt": b"nihongo" * 10000,
    "cjk/\u4e2d\u6587/\u6587\u4ef6.txt": b"",
    "emoji/\U0001f600\U0001f389.txt": b"party",
    "combining/e\u0301te\u0301.txt": b"ete",  # e and a combining acute, twice
    "long/" + "\u65e5" * 83 + "ab.txt": b"255 bytes of UTF-8",
    "empty dir": None,
    "ascii/README.TXT": b"123456789",
    "top level \u00e9.txt": b"top",
}
assert len(("\u65e5" * 83 + "ab.txt").encode()) == 255


def deep(length, letter):
    """A directory path of about length characters below the tree: names of 50 characters
    in several scripts, past the 260 of a Windows path that has no "\\?\"."""
    names = []
    while sum(len(n) + 1 for n in names) < length:
        names.append(("%s%02d_\u00fc\u03b1\u0436_" % (letter, len(names))).ljust(50, letter))
    return "/".join(names)


# The same, with what only the wide limits hold: a name of 255 UTF-16 units (and bytes,
# the most a POSIX name holds), and files 300 and 1,000 characters of path down.
WIDE = dict(SCRIPTS)
WIDE.update({
    "long/" + "n" * 251 + ".txt": b"255 units",
    deep(300, "d") + "/tief \u00e9.txt": b"300 down",
    deep(300, "d") + "/leer.dat": b"",
    deep(1000, "k") + "/\U0001f600 tief.txt": b"1000 down",
    deep(1000, "k") + "/aux.txt": b"a device's name, 1000 down",
})
assert 300 <= len(deep(300, "d")) < 360 and 1000 <= len(deep(1000, "k")) < 1060

# Names the ANSI code page 1252 holds: what the Windows build lists until the wide mode.
ANSI = {
    "caf\u00e9.txt": b"cafe",
    "na\u00efve": b"naive",
    "plain.txt": b"plain",
    "r\u00e9sum\u00e9 d\u00e9j\u00e0.doc": b"resume",
    "Gr\u00f6\u00dfe/\u00fcber.txt": b"ueber",
    "Gr\u00f6\u00dfe/leer.dat": b"",
    "Gr\u00f6\u00dfe/tief/\u00e7a.txt": b"deep",
}


def run_native(args, cwd):
    """The POSIX build beside the one under test, as a user would run it."""
    p = subprocess.run([str(NATIVE)] + args, cwd=str(cwd), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120, start_new_session=True)
    return harness.Result(p.stdout, p.stderr, p.returncode & 0xFF)


needs_native = pytest.mark.skipif(not NATIVE.exists(), reason="the POSIX build is not built")


def name_of(path):
    """A list's name of a file: the last part of its path, a lone dot for no extension."""
    name = path.rsplit("/", 1)[-1].encode()
    return name if b"." in name else name + b"."


def expected(files):
    """{(directory record, name): (size, checksum)} of the files of a tree table."""
    want = {}
    for rel, data in files.items():
        if data is None:
            continue
        directory = "\\".join(rel.split("/")[:-1]).encode()
        want[(directory, name_of(rel))] = (len(data), crc(data) if data else b"00000000")
    return want


def directories(files):
    """The directory records a listing with /s gives: every directory of the table."""
    dirs = set()
    for rel, data in files.items():
        parts = rel.split("/") if data is None else rel.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            dirs.add("\\".join(parts[:i]).encode())
    return dirs


class Parsed:
    """A list's first line, its entries under their directory records, its records, and
    whether every entry of a name above ASCII is in the quoted long form."""

    def __init__(self, out, crlf=WIN32):
        if crlf:
            assert out.count(b"\n") == out.count(b"\r\n"), "a bare LF"
            out = out.replace(b"\r\n", b"\n")
        lines = out.split(b"\n")
        self.first = lines[0]
        self.entries, self.records, self.short_above_ascii = {}, set(), []
        directory = b""
        for line in lines[1:]:
            if line.startswith(b'Directory "'):
                directory = line[len(b'Directory "'):-1]
                self.records.add(directory)
            elif line.startswith(b'"'):
                end = line.index(b'"', 1)
                self.entries[(directory, line[1:end])] = (int(line[end + 2:end + 12]), line[end + 13:])
            elif len(line) >= 32 and line[23:24] == b" " and line[13:23].strip().isdigit():
                name = line[:8].rstrip() + line[8:13].rstrip()
                self.entries[(directory, name)] = (int(line[13:23]), line[24:])
                if any(c > 127 for c in name):
                    self.short_above_ascii.append(name)
        self.summary = lines[-4:]


def host_path(p):
    return H.host_path(p) if WIN32 else str(p)


def assert_clean(r, tested):
    """A check that found every listed file ok."""
    got = results(r.stdout)
    assert got and all(v == b"ok" for v in got.values()), repr(got)
    assert len(got) == tested
    assert_bytes(r.stderr[-len(summary(tested)):], summary(tested), "summary")
    assert r.status == 0


# ---- UTF-8 lists of every script -----------------------------------------------------

def test_every_script_is_listed_and_checks_clean(h, tree):
    top = tree(WIDE)
    made = plain(h.run(["/c", "/s", "--utf8"], top))
    assert made.status == 0, made.stderr
    lst = Parsed(made.stdout, crlf=False)
    assert lst.first == MARK
    assert lst.entries == expected(WIDE)
    assert lst.records == directories(WIDE)
    assert lst.short_above_ascii == [], "names above ASCII in the fixed columns"
    assert lst.summary == [RULE, b"|Files\t\t%d" % len(lst.entries), b"|Dirs\t\t%d" % (len(lst.records) + 1),
                           b"|Errors\t\t0"]
    # Only the summary on standard error: no name was refused.
    assert_bytes(made.stderr, BANNER + b'\n\nBaseDirectory : "' + where(top) + b'"\n' + b"\n".join(lst.summary))

    listed = tree() / "files.zzz"
    listed.write_bytes(made.stdout)
    r = plain(h.run([host_path(listed), "/s"], top))
    # The marked line reads as version 1032 to the list's search: no warning of its version.
    assert r.stderr.startswith(BANNER + b'Current path : "' + where(top) + b'"\nFound file : ' +
                               host_path(listed).encode() + b" - ok\n")
    assert_clean(r, len(lst.entries))

    # The same size, other bytes: only the checksum tells, also 1,000 characters down.
    (top / "cyrillic" / "\u0444\u0430\u0439\u043b.txt").write_bytes(b"\xd1\x85")
    (top / deep(1000, "k") / "\U0001f600 tief.txt").write_bytes(b"1000 DOWN")
    r = plain(h.run([host_path(listed), "/s", "/e"], top))
    assert results(r.stdout) == {"\u0444\u0430\u0439\u043b.txt".encode(): b"CRC:%s\a " % crc(b"\xd1\x85"),
                                 "\U0001f600 tief.txt".encode(): b"CRC:%s\a " % crc(b"1000 DOWN")}
    assert r.stderr.endswith(summary(len(lst.entries), 2, 0))
    # A script's lines name the whole path, however deep.
    q = plain(h.run([host_path(listed), "/s", "--quiet"], top))
    sep = "\\" if WIN32 else "/"
    assert sorted(q.stdout.split(b"\n")[:2]) == sorted([
        ("cyrillic" + sep + "\u0444\u0430\u0439\u043b.txt\tCRC").encode(),
        (deep(1000, "k").replace("/", sep) + sep + "\U0001f600 tief.txt\tCRC").encode()])


@win32_only
def test_default_windows_run_hints_at_utf8(h, tree):
    # Without --utf8 the run is the ANSI program it always was: the search spells what
    # the code page lacks "?", and such a file can't be opened. After the summary, one
    # line more says how many such names there were, and that --utf8 lists them.
    top = tree(SCRIPTS)
    made = plain(h.run(["/c", "/s"], top))
    lst = Parsed(made.stdout, crlf=False)
    assert lst.first == b"CRC32_IDENTIFIER 1032"
    # Files and directories alike: a directory so spelled can't be entered either.
    not_entered = re.findall(rb"\n\acan't change dir : <([^>]*)>", made.stderr)
    spelled = [n for (_, n) in lst.entries if b"?" in n] + [r.rsplit(b"\\", 1)[-1] for r in lst.records if b"?" in r]
    assert spelled and not_entered and all(b"?" in n for n in not_entered)
    assert all(lst.entries[k][1] == b"can't open" for k in lst.entries if b"?" in k[1])
    block = b"\n".join(lst.summary)
    hint = b"\n%d names outside the ANSI code page could not be read; --utf8 lists them" % (
        len(spelled) + len(not_entered))
    assert made.stderr.startswith(BANNER + b'\n\nBaseDirectory : "' + where(top) + b'"\n')
    assert_bytes(made.stderr[-len(block + hint):], block + hint, "the summary and the hint")
    # A check of that list: the same line after the summary only where it searched the
    # directories (--new); a check by the list's names meets none the search spelled.
    listed = tree() / "files.zzz"
    listed.write_bytes(made.stdout.replace(b"\n", b"\r\n"))
    r = plain(h.run([host_path(listed), "/s"], top))
    assert b"ANSI code page" not in r.stderr
    # With --utf8 every name is listed and nothing is hinted at.
    wide = plain(h.run(["/c", "/s", "--utf8"], top))
    assert Parsed(wide.stdout, crlf=False).entries == expected(SCRIPTS)
    assert b"ANSI code page" not in wide.stderr and wide.status == 0


def test_workers_write_the_same_bytes(h, tree):
    files = WIDE
    top = tree(files)
    one = h.run(["/c", "/s", "--utf8", "--jobs", "1"], top)
    eight = h.run(["/c", "/s", "--utf8", "--jobs", "8"], top)
    assert one.status == eight.status == 0
    assert_bytes(eight.stdout, one.stdout, "the list")
    assert_bytes(eight.stderr, one.stderr, "the messages")
    assert Parsed(one.stdout).entries == expected(files)
    listed = tree() / "files.zzz"
    listed.write_bytes(one.stdout)
    checks = [h.run([host_path(listed), "/s", "--jobs", n], top) for n in ("1", "8")]
    assert_bytes(checks[1].stdout, checks[0].stdout, "the report")
    assert_clean(plain(checks[0]), len(expected(files)))


@native_only
def test_name_that_is_no_utf8_gets_a_message(h, tree):
    top = tree({"sub/good.txt": b"good"})
    with open(os.path.join(os.fsencode(top), b"sub", b"bad\xff.txt"), "wb") as f:
        f.write(b"bad")
    made = h.run(["/c", "/s", "--utf8"], top)
    lst = Parsed(made.stdout)
    assert lst.entries == {(b"sub", b"good.txt"): (4, crc(b"good"))}
    assert b" \n\acan't list name : <sub\\bad\\xFF.txt>" in made.stderr
    assert lst.summary[-1] == b"|Errors\t\t1"
    assert made.status == 1
    # Without the option the list is of bytes, as it always was.
    plain_list = Parsed(h.run(["/c", "/s"], top).stdout)
    assert plain_list.first == b"CRC32_IDENTIFIER 1032"
    assert (b"sub", b"bad\xff.txt") in plain_list.entries


# ---- Lists that travel between the builds ---------------------------------------------

@win32_only
@needs_native
@pytest.mark.parametrize("files, change", [(ANSI, "Gr\u00f6\u00dfe/\u00fcber.txt"),
                                           (WIDE, deep(1000, "k") + "/\U0001f600 tief.txt")],
                         ids=["ansi", "wide"])
def test_each_builds_list_checks_clean_on_the_other(h, tree, files, change):
    # Wine shows the Windows build the test's tree through its Z: drive: one tree, seen
    # by both builds, names in UTF-16 on the one side and UTF-8 on the other.
    top = tree(files)
    posix = run_native(["/c", "/s", "--utf8"], top)
    windows = h.run(["/c", "/s", "--utf8"], top)
    assert posix.status == 0 and windows.status == 0, windows.stderr
    # The same entries under the same directory records; only the line ends differ.
    want = expected(files)
    assert Parsed(windows.stdout).entries == want
    assert Parsed(posix.stdout, crlf=False).entries == want
    assert Parsed(windows.stdout).records == directories(files)
    assert Parsed(posix.stdout, crlf=False).records == directories(files)
    here = tree()
    (here / "posix.zzz").write_bytes(posix.stdout)
    (here / "windows.zzz").write_bytes(windows.stdout)
    assert_clean(plain(h.run([H.host_path(here / "posix.zzz"), "/s"], top)), len(want))
    assert_clean(run_native([str(here / "windows.zzz"), "/s"], top), len(want))

    # The same size, other bytes: only the checksum tells.
    (top / change).write_bytes(files[change].upper())
    changed = {change.rsplit("/", 1)[-1].encode(): b"CRC:%s\a " % crc(files[change].upper())}
    assert results(plain(h.run([H.host_path(here / "posix.zzz"), "/s", "/e"], top)).stdout) == changed
    assert results(run_native([str(here / "windows.zzz"), "/s", "/e"], top).stdout) == changed


def test_base_directory_past_259_bytes_is_listed_checked_and_keyed(h, tree):
    # UTF-8 mode holds the base directory as long as the host's paths: its record names it
    # whole, a check with /b from elsewhere enters it, and --new keys a directory record
    # past 259 bytes as any other.
    base, sub = deep(600, "b"), deep(300, "s")
    assert len(sub.encode()) > 259
    files = {base + "/a.txt": b"a", base + "/" + sub + "/b.txt": b"b"}
    top = tree(files)
    listed = tree() / "files.zzz"
    record = b'BaseDirectory "%s"' % where(top / base)
    if WIN32:
        # Wine starts no program in a working directory past MAX_PATH (it starts it in the
        # Windows directory instead), so the list calculate writes there is made by hand.
        listed.write_bytes(marked_list(record, b"a       .txt          1 %s" % crc(b"a"),
                                       b'Directory "%s"' % sub.replace("/", "\\").encode(),
                                       b"b       .txt          1 %s" % crc(b"b")))
    else:
        made = h.run(["/c", "/s", "--utf8"], top / base)
        assert made.status == 0, made.stderr
        lst = Parsed(made.stdout)
        assert made.stdout.split(b"\n")[:2] == [MARK, record]
        assert lst.entries == expected({"a.txt": b"a", sub + "/b.txt": b"b"})
        assert made.stderr == BANNER + b"\n\n" + record.replace(b"y ", b"y : ", 1) + b"\n" + b"\n".join(lst.summary)
        listed.write_bytes(made.stdout)
    elsewhere = tree()
    r = plain(h.run([host_path(listed), "/s", "/b"], elsewhere))
    assert b'\nBasedirectory : "%s"' % where(top / base) in r.stdout
    assert_clean(r, 2)
    if not WIN32:
        # Found by climbing from a start deeper still, as a check of the list's tree is.
        shutil.copy(listed, top / base / "files.zzz")
        r = h.run(["/s", "/b", "--utf8"], top / base / sub)
        assert b"Found file : files.zzz - ok" in r.stderr
        assert r.stdout.count(b"\nLooking for file in directory:") == len(sub.split("/"))
        assert {k: v for k, v in results(r.stdout).items() if not k.startswith(b"Looking")} == {
            b"a.txt": b"ok", b"b.txt": b"ok"}
        assert r.stderr.endswith(summary(2)) and r.status == 0
        (top / base / "files.zzz").unlink()

    (top / base / "a.txt").write_bytes(b"A")
    (top / base / sub / "new.txt").write_bytes(b"new")
    r = plain(h.run([host_path(listed), "/s", "/b", "/e", "--new"], elsewhere))
    assert results(r.stdout) == {b"a.txt": b"CRC:%s\a " % crc(b"A"), b"new.txt": b"new\a"}
    assert r.stderr.endswith(summary(2, 1, 0) + b"\n|New files\t1")


@pytest.mark.skipif(WIN32, reason="Wine starts no program in a working directory past MAX_PATH: it starts it in"
                                   " the Windows directory instead")
def test_base_directory_past_the_hosts_limit_is_refused(h, tree):
    # Past what the host gives back as a working directory (Linux: 4,096 bytes) no record
    # can name the base: the run says so and writes no list that names another.
    top = tree()
    parts = ["x%02d" % i + "x" * 197 for i in range(22)]
    fd = os.open(top, os.O_RDONLY)
    for part in parts:
        os.mkdir(part, dir_fd=fd)
        fd, old = os.open(part, os.O_RDONLY, dir_fd=fd), fd
        os.close(old)
    os.close(fd)

    def enter():
        for part in parts:
            os.chdir(part)

    p = subprocess.run(h.command(["/c", "/s", "--utf8"]), cwd=str(top), preexec_fn=enter, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, start_new_session=True)
    # Not even "." resolves there: the run ends before the base directory record.
    assert p.stdout == MARK and p.returncode == 255
    assert p.stderr.startswith(BANNER + b"\n\ncan't change dir \asetpath error \".\""), p.stderr


def make_deep(top, levels, length):
    """levels directories, one in the other, of names length characters long, each with a
    file of its own (f00.txt, f01.txt, ...), made by descriptors: a path past Linux's
    4,096 bytes can't be made in one call. Gives the names of the directories."""
    names = ["%02d" % i + "\u00e9" * ((length - 2) // 2) for i in range(levels)]
    fd = os.open(top, os.O_RDONLY)
    for i, name in enumerate(names):
        os.mkdir(name, dir_fd=fd)
        fd, old = os.open(name, os.O_RDONLY, dir_fd=fd), fd
        os.close(old)
        f = os.open("f%02d.txt" % i, os.O_WRONLY | os.O_CREAT, dir_fd=fd)
        os.write(f, b"level %d" % i)
        os.close(f)
    os.close(fd)
    return names


def rewrite_deepest(top, names, data):
    fd = os.open(top, os.O_RDONLY)
    for name in names:
        fd, old = os.open(name, os.O_RDONLY, dir_fd=fd), fd
        os.close(old)
    f = os.open("f%02d.txt" % (len(names) - 1), os.O_WRONLY | os.O_TRUNC, dir_fd=fd)
    os.write(f, data)
    os.close(f)
    os.close(fd)


@pytest.mark.skipif(WIN32, reason="Wine reaches no Linux path past 4,096 bytes: its walk counts such a directory"
                                   " as one it can't enter")
@pytest.mark.parametrize("jobs", [[], ["--jobs", "1"]], ids=["workers", "serial"])
@pytest.mark.parametrize("levels, length", [(45, 100), (90, 60)], ids=["by-handles", "past-the-handles"])
def test_tree_deeper_than_the_hosts_paths_is_checked_as_it_was_listed(h, tree, levels, length, jobs):
    # A walk lists directories whose paths pass what the system takes in one call
    # (Linux: 4,096 bytes), and its own check enters each of them, there and back: so a
    # change down there is a change, not a directory lost.
    top = tree()
    names = make_deep(top, levels, length)
    assert len("/".join(names).encode()) > 4096
    made = h.run(["/c", "/s", "--utf8"] + jobs, top)
    assert made.status == 0 and made.stdout.endswith(b"|Errors\t\t0"), made.stderr[-600:]
    listed = tree() / "files.zzz"
    listed.write_bytes(made.stdout)
    r = h.run([str(listed), "/s", "--status"] + jobs, top)
    want = {b"f%02d.txt" % i: b"ok" for i in range(levels)}
    assert results(r.stdout) == want, r.stderr[-600:]
    assert r.stderr.endswith(summary(levels)) and r.status == 0
    changed = b"LEVEL %d" % (levels - 1)
    rewrite_deepest(top, names, changed)
    r = h.run([str(listed), "/s", "--status"] + jobs, top)
    want[b"f%02d.txt" % (levels - 1)] = b"CRC:" + crc(changed) + b"\a "
    assert results(r.stdout) == want
    assert r.stderr.endswith(summary(levels, changed=1)) and r.status == 1


@win32_only
@pytest.mark.skipif(not shutil.which("script"), reason="script(1) gives the program a terminal for Wine's console")
def test_console_shows_names_as_they_are(h, tree):
    # A console takes UTF-8 mode's text through its wide output: the names show as they
    # are, not as its OEM code page would spell their bytes.
    top = tree({"\u65e5\u672c\u8a9e.txt": b"nihon", "caf\u00e9.txt": b"cafe", "\u03b1\u03bb.txt": b""})
    p = subprocess.run(["script", "-qc", shlex.join(h.command(["/c", "--utf8"])), "/dev/null"], cwd=str(top),
                       env=h.wine_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=120)
    shown = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", p.stdout)
    for name in ("\u65e5\u672c\u8a9e.txt", "caf\u00e9.txt", "\u03b1\u03bb.txt"):
        assert ('"%s"' % name).encode() in shown, shown


def run_into(h, args, cwd, list_file):
    """The run with standard output redirected into list_file by the host's shell, as a
    user types it: cmd.exe's redirection is a file Windows can name."""
    rel = os.path.relpath(list_file, cwd)
    if h.win32:
        line = " ".join([h.host_path(h.binary)] + list(args)) + " > " + rel.replace("/", "\\")
        p = subprocess.run([str(harness.WINE_RUN), "cmd", "/c", line], cwd=str(cwd), env=h.wine_env(),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=120, start_new_session=True)
    else:
        p = subprocess.run(["/bin/sh", "-c", '"$0" "$@" > "$LIST"'] + h.command(args), cwd=str(cwd),
                           env=dict(os.environ, LIST=rel), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120, start_new_session=True)
    return p.returncode & 0xFF, p.stderr


def test_utf8_list_in_its_tree_is_left_out_and_found_by_its_name(h, tree):
    # The rules of today hold in UTF-8 mode: the list a run writes into its tree has no
    # entry, devices' names are files, and a check with --utf8 finds its list by a name,
    # in a directory, that the ANSI code page lacks.
    files = {"\u65e5\u672c/a.txt": b"a", "\u65e5\u672c/aux.txt": b"not the device", "con.zzz": b"not a list",
             "\u05e7/nul": b"a file"}
    top = tree(files)
    status, err = run_into(h, ["/c", "/s", "--utf8"], top, top / "\u65e5\u672c" / "\u5217\u8868.zzz")
    listing = (top / "\u65e5\u672c" / "\u5217\u8868.zzz").read_bytes()
    assert status == 0, err
    lst = Parsed(listing)
    assert lst.first == MARK and lst.entries == expected(files)
    r = plain(h.run(["/s", "/b", "--utf8"], top / "\u65e5\u672c"))
    # con.zzz, no list, is tried first where the list was made; the list is found below.
    assert "Found file : \u5217\u8868.zzz - ok".encode() in r.stderr
    assert_clean(r, len(files))



def test_a_reader_that_skips_the_mark(h, tree):
    # What a reader that never looks behind the version makes of a marked list: the list
    # read as an unmarked one. POSIX takes the names as the bytes they are; Windows as OEM
    # text, so only its ASCII names are found.
    top = tree(ANSI)
    made = h.run(["/c", "/s", "--utf8"], top)
    listed = tree() / "files.zzz"
    listed.write_bytes(made.stdout.replace(MARK, b"CRC32_IDENTIFIER 1032", 1))
    r = plain(h.run([host_path(listed), "/s"], top))
    want = {}
    for rel in expected(ANSI):
        directory, name = rel
        if not WIN32 or directory.isascii() and name.isascii():
            want[name] = b"ok"
        else:
            want[name] = b"deleted\a" if directory.isascii() else b"directory lost\a"
    # Windows shows the names as it read them, so only the results are compared there.
    if WIN32:
        assert sorted(results(r.stdout).values()) == sorted(want.values())
    else:
        assert results(r.stdout) == want


def marked_list(*lines):
    return b"\r\n".join((MARK,) + lines + (RULE, b"|Files\t\t1", b"|Dirs\t\t1", b"|Errors\t\t0"))


def test_marked_name_outside_the_ansi_code_page(h, tree):
    # A list from POSIX: a marked list puts the Windows build in UTF-8 mode, so its names
    # and its directory records are looked up as they are, whatever the ANSI code page.
    name = "\u65e5\u672c.txt"
    top = tree({name: b"abc", "\u65e5/a.txt": b"abc"})
    listed = tree() / "files.zzz"
    listed.write_bytes(marked_list(b'"%s"\t         3 %s' % (name.encode(), crc(b"abc")),
                                   b'Directory "\xe6\x97\xa5"', b"%-8s%-5s%10d %s" % (b"a", b".txt", 3, crc(b"abc"))))
    r = plain(h.run([host_path(listed), "/s"], top))
    assert_clean(r, 2)
    assert b'\nDirectory : "\xe6\x97\xa5"' in r.stdout


# ---- Names that end in dots or blanks -------------------------------------------------

# NTFS and POSIX hold them beside the names without (Wine's drives are the Linux side's
# files); the list tells each apart from its plain twin, since only a name without a dot
# is written with the lone dot of its empty extension ("abc " as "abc .").
ENDS = {"tw.txt": b"plain", "tw.txt.": b"dotted!", "tw.txt..": b"two dots", "sp.txt": b"plain",
        "sp.txt ": b"a blank", "abc ": b"dotless, a blank", "dir./in.txt": b"in a dotted directory",
        "dir/out.txt": b"plain"}


def test_names_ending_in_dots_or_blanks_are_their_own_files(h, tree):
    top = tree(ENDS)
    made = plain(h.run(["/c", "/s", "--utf8"], top))
    assert made.status == 0 and b"WARNING" not in made.stdout, made.stdout
    assert Parsed(made.stdout, crlf=False).entries == expected(ENDS)
    listed = tree() / "files.zzz"
    listed.write_bytes(made.stdout)
    r = plain(h.run([host_path(listed), "/s", "--status"], top))
    assert_clean(r, len(ENDS))
    # Each file changed on its own is the one found changed, the others still ok.
    for rel in ("tw.txt.", "sp.txt ", "abc ", "dir./in.txt"):
        (top / rel).write_bytes(ENDS[rel].upper())
        r = plain(h.run([host_path(listed), "/s", "--status"], top))
        got = results(r.stdout)
        changed = name_of(rel)
        assert got.pop(changed) == b"CRC:" + crc(ENDS[rel].upper()) + b"\a ", (rel, r.stdout)
        assert set(got.values()) == {b"ok"} and r.status == 1, (rel, r.stdout, r.stderr)
        (top / rel).write_bytes(ENDS[rel])


def test_dotless_name_beside_its_dotted_twin_in_utf8_mode(h, tree):
    # A name without a dot and its twin with one (MAKEFILE beside MAKEFILE.) read the same
    # in a list: the dotless one gets no entry, and a check of the entry while both are
    # there vouches for neither. Windows in UTF-8 mode meets them as POSIX does.
    top = tree({"MAKEFILE": b"abc", "MAKEFILE.": b"xyz", "keep.txt": b"k"})
    made = plain(h.run(["/c", "--utf8"], top))
    assert b" \n\acan't list name : <MAKEFILE>" in made.stderr, made.stderr
    assert Parsed(made.stdout, crlf=False).entries == expected({"MAKEFILE.": b"xyz", "keep.txt": b"k"})
    assert made.stdout.endswith(b"|Errors\t\t1")
    listed = tree() / "files.zzz"
    listed.write_bytes(made.stdout)
    r = plain(h.run([host_path(listed)], top))
    assert results(r.stdout) == {b"MAKEFILE.": b"can't open\a", b"keep.txt": b"ok"}, r.stdout
    assert b" \n\acan't tell apart : <MAKEFILE> and <MAKEFILE.>" in r.stderr, r.stderr
    # Without its twin, MAKEFILE. finds MAKEFILE, as Windows resolves the name.
    (top / "MAKEFILE.").unlink()
    r = plain(h.run([host_path(listed)], top))
    assert results(r.stdout) == {b"MAKEFILE.": b"CRC:" + crc(b"abc") + b"\a ", b"keep.txt": b"ok"}, r.stdout


# ---- Lists an editor saved with UTF-8's byte-order mark ---------------------------------

BOM = b"\xef\xbb\xbf"


@pytest.mark.parametrize("named", [True, False], ids=["named", "searched"])
@pytest.mark.parametrize("first_line", [MARK, b"CRC32_IDENTIFIER 1032"], ids=["marked", "unmarked"])
def test_list_saved_with_a_byte_order_mark(h, tree, first_line, named):
    # Notepad saves an edited list with the mark before its first line. Such a list is
    # UTF-8 text, read as a list marked UTF-8 whatever its identifier line says: found by
    # its name and by the search, its names outside ASCII checked, a change still found.
    files = {"caf\u00e9.txt": b"cafe", "\u65e5/a.txt": b"abc", "plain.txt": b"plain"}
    top = tree(files)
    made = h.run(["/c", "/s", "--utf8"], top)
    assert made.status == 0, made.stderr
    (top / "files.zzz").write_bytes(BOM + made.stdout.replace(MARK, first_line, 1))
    args = ["/s", "--status"] + (["files.zzz"] if named else [])
    r = plain(h.run(args, top))
    assert b"Found file : files.zzz - ok" in r.stderr, r.stderr
    assert_clean(r, len(files))
    (top / "plain.txt").write_bytes(b"PLAIN")
    r = plain(h.run(args, top))
    assert results(r.stdout)[b"plain.txt"] == b"CRC:" + crc(b"PLAIN") + b"\a ", r.stdout
    assert r.stderr.endswith(summary(3, changed=1)) and r.status == 1, (r.stderr, r.status)


# ---- Unmarked lists in other code pages -------------------------------------------------

# Names in the OEM code pages of a Western (437), a Western European (850) and a Russian
# (866) machine; 850's are letters 437 spells otherwise.
PAGES = {
    437: ["caf\u00e9.txt", "na\u00efve.txt"],
    850: ["\u00f8re.txt", "\u00c0la.txt"],
    866: ["\u0444\u0430\u0439\u043b.txt", "\u041f\u0440\u0438\u0432\u0435\u0442.doc"],
}


def page_list(cp):
    lines = [b"CRC32_IDENTIFIER 1032"]
    for n in PAGES[cp]:
        lines.append(b'"%s"\t%10d %s' % (n.encode("cp%d" % cp), len(n.encode()), crc(n.encode())))
    lines += [RULE, b"|Files\t\t%d" % len(PAGES[cp]), b"|Dirs\t\t1", b"|Errors\t\t0"]
    return b"\r\n".join(lines)


@pytest.mark.parametrize("cp", sorted(PAGES))
def test_codepage_list_checks_clean_with_its_option(h, tree, cp):
    top = tree({n: n.encode() for n in PAGES[cp]})
    listed = tree() / "files.zzz"
    listed.write_bytes(page_list(cp))
    r = plain(h.run([host_path(listed), "--codepage", str(cp)], top))
    if WIN32 and cp == 866:
        # Cyrillic is no part of ANSI 1252: every name is "can't open" and says why.
        assert set(results(r.stdout).values()) == {b"can't open\a"}
        assert r.stderr.count(b"is not in the ANSI code page") == 2
        assert r.stderr.endswith(summary(2, 0, 2))
        return
    assert_clean(r, 2)
    if not WIN32:
        # Shown as the names they are now, in UTF-8.
        assert set(results(r.stdout)) == {n.encode() for n in PAGES[cp]}

    # Without it: the bytes as they are (POSIX), the console's OEM 437 (Windows).
    r = plain(h.run([host_path(listed)], top))
    if WIN32 and cp == 437:
        assert_clean(r, 2)
    else:
        assert set(results(r.stdout).values()) == {b"deleted\a"}
        assert r.stderr.endswith(summary(2, 2, 0))


SUPPORTED_PAGES = (b"437, 850, 852, 855, 857, 860, 861, 862, 863, 864, 865, 866, 869, 874, 932, 936, "
                   b"949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258")


@pytest.mark.parametrize("value, named", [
    ("1234", b"code page not supported : 1234 (supported: " + SUPPORTED_PAGES + b")"),
    ("65001", b"code page not supported : 65001 (supported: " + SUPPORTED_PAGES + b")"),
    ("0", b"bad value for --codepage : 0"), ("cp437", b"bad value for --codepage : cp437"),
    ("", b"bad value for --codepage : "),
])
def test_unknown_codepage_is_a_bad_argument(h, tmp_path, value, named):
    """Named in one line before the usage, with the pages the program reads."""
    r = plain(h.run(["--codepage", value], tmp_path))
    assert r.status == H.status(-2)
    assert r.stderr.startswith(BANNER + named + b"\nUsage : \n")
    assert r.stdout == b""


# A letter and the combining mark after it, as the file system holds them: code page
# 1258's acute (0xEC) after "a", 1255's shin dot (0xD1) after shin. A converter that joins
# the two into one precomposed character looks for a name that is not on disk.
COMBINING = [(1258, "ca\u0301fe.txt", b"ca\xecfe.txt"), (1255, "\u05e9\u05c1.txt", b"\xf9\xd1.txt")]


@pytest.mark.parametrize("cp, name, listed_name", COMBINING, ids=[str(c[0]) for c in COMBINING])
def test_codepage_keeps_a_letter_and_its_accent_apart(h, tree, cp, name, listed_name):
    top = tree({name: b"abc"})
    listed = tree() / "l.zzz"
    listed.write_bytes(b"\r\n".join([b"CRC32_IDENTIFIER 1032", b'"' + listed_name + b'"\t         3 ' + crc(b"abc"),
                                     RULE, b"|Files\t\t1", b"|Dirs\t\t1", b"|Errors\t\t0"]))
    # Windows spells such a name only in UTF-8 mode; its ANSI code page lacks the marks.
    r = plain(h.run([host_path(listed), "--status", "--codepage", str(cp)] + (["--utf8"] if WIN32 else []), top))
    assert list(results(r.stdout).values()) == [b"ok"], r
    assert r.status == 0


def test_name_not_valid_in_its_codepage(h, tree):
    top = tree({"a.txt": b"abc"})
    listed = tree() / "files.zzz"
    # A lead byte of code page 932 with no trail byte after it.
    listed.write_bytes(b"\r\n".join([b"CRC32_IDENTIFIER 1032", b'"a\x81\x7f.txt"\t         3 ' + crc(b"abc"),
                                     b'"a.txt"\t         3 ' + crc(b"abc"), RULE, b"|Files\t\t2",
                                     b"|Dirs\t\t1", b"|Errors\t\t0"]))
    r = plain(h.run([host_path(listed), "--codepage", "932"], top))
    got = results(r.stdout)
    assert got.pop(b"a.txt") == b"ok"
    assert list(got.values()) == [b"can't open\a"]
    # How the host shows the bytes that don't convert is its own business.
    assert re.search(rb"\n\acan't convert name : <a[^>]*\.txt> is not valid code page 932\n", r.stderr), r.stderr
    assert r.stderr.endswith(summary(2, 0, 1))


# ---- The recipes of the README and the man page, as written ---------------------------

def recipes():
    """The command lines of the README's section on lists that travel and of the man
    page's, which must be the same."""
    readme = (ROOT / "README.md").read_text()
    section = readme[readme.index("## Lists that travel"):]
    section = section[:section.index("\n## ")]
    shown = [ln[4:] for ln in section.splitlines() if ln.startswith("    cd ")]
    page = (ROOT / "dist" / "sumlark.1.in").read_text()
    block = page[page.index(".SH LISTS THAT TRAVEL"):]
    block = block[block.index(".EX\n") + 4:block.index(".EE\n")]
    assert block.replace("\\-", "-").splitlines() == shown
    return shown


@native_only
def test_recipes_run_as_written(h, tmp_path):
    home = tmp_path / "home"
    photos = {"caf\u00e9.txt": b"cafe", "\u00f8re.txt": b"ore", "2024/\u00c0la plage.jpg": b"beach"}
    top = home / "photos"
    for rel, data in photos.items():
        (top / rel).parent.mkdir(parents=True, exist_ok=True)
        (top / rel).write_bytes(data)
    # From a machine whose console used code page 850, as it wrote them.
    old = [b"CRC32_IDENTIFIER 1032", b'BaseDirectory "C:\\PHOTOS"']
    for rel, data in photos.items():
        if "/" not in rel:
            old.append(b'"%s"\t%10d %s' % (rel.encode("cp850"), len(data), crc(data)))
    old += [b'Directory "2024"', b'"%s"\t%10d %s' % ("\u00c0la plage.jpg".encode("cp850"), 5, crc(b"beach")),
            RULE, b"|Files\t\t3", b"|Dirs\t\t2", b"|Errors\t\t0"]
    (home / "old-dos.zzz").write_bytes(b"\r\n".join(old))
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    H.install_command(bin_dir / "sumlark")
    env = dict(os.environ, HOME=str(home), PATH=f"{bin_dir}:{os.environ.get('PATH', '/usr/bin:/bin')}")
    make, check, check_old = recipes()
    for line, tested in ((make, None), (check, 3), (check_old, 3)):
        p = subprocess.run(["/bin/sh", "-c", line], cwd=str(tmp_path), env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        assert p.returncode == 0, (line, p.stderr)
        if tested:
            assert_clean(harness.Result(p.stdout, p.stderr, p.returncode), tested)
    assert (home / "photos.zzz").read_bytes().startswith(MARK + b"\n")
