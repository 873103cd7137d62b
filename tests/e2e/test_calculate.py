"""Calculate mode end to end: the checksum list byte for byte on standard output, the
messages on standard error and the exit status, on trees made for each case and on a copy
of a real tree that nobody here wrote, whose every size and CRC is checked with zlib.

The host lists directory entries in its own order, so an expected list is either laid
out in the order the program gave (after its lines were checked as a set) or checked
record by record against the disk."""
import contextlib
import fcntl
import os
import pathlib
import shutil
import socket
import zlib

import pytest

from common import (BANNER, H, IDENT, RULE, WIN32, assert_bytes, calc_summary as summary, crc_of,
                    crlf_only, where as base_of, write_tree)

MAX_STATUS = 65535 if WIN32 else 125


def messages(base, files, dirs, errors, between=b""):
    """The whole of standard error for a calculate run."""
    return H.nl(BANNER + b"\n" + b'\nBaseDirectory : "' + base + b'"' + between +
                summary(files, dirs, errors))


def lines_of(out):
    """The list's lines; on win32 every line break must be CR LF, and none may end it."""
    if WIN32:
        crlf_only(out, "the list")
        out = out.replace(b"\r\n", b"\n")
    assert not out.endswith(b"\n"), "a line break at the end: " + repr(out[-40:])
    return out.split(b"\n")


def parse_entry(line):
    """(name as written, size, checksum part) of a file entry; None for any other line."""
    if line.startswith(b'"'):
        end = line.find(b'"', 1)
        if end < 0 or line[end + 1:end + 2] != b"\t" or line[end + 12:end + 13] != b" ":
            return None
        return line[1:end], int(line[end + 2:end + 12]), line[end + 13:]
    if len(line) < 24 or line[23:24] != b" " or not line[13:23].strip().isdigit():
        return None
    name, ext = line[0:8].rstrip(b" "), line[8:13].rstrip(b" ")
    return name + ext, int(line[13:23]), line[24:]


class Listing:
    """A list cut into its records: base directory, groups of entries by directory, summary."""

    def __init__(self, out):
        ln = self.lines = lines_of(out)
        assert (len(ln) >= 6 and ln[0] == IDENT and ln[1].startswith(b'BaseDirectory "')
                and ln[-4] == RULE), "not the shape of a list: " + repr(ln[:3] + ln[-4:])
        self.base = ln[1][len(b'BaseDirectory "'):-1]
        self.counts = tuple(int(x.split(b"\t\t")[1]) for x in ln[-3:])
        self.groups = [(b"", [])]  # (relative directory, entry lines) in list order
        for line in ln[2:-4]:
            if line.startswith(b'Directory "'):
                self.groups.append((line[len(b'Directory "'):-1], []))
            else:
                self.groups[-1][1].append(line)

    def dirs(self):
        return [g[0] for g in self.groups[1:]]

    def entries(self, rel=b""):
        return next((g[1] for g in self.groups if g[0] == rel), None)


def on_disk(root, rel, written):
    """The file an entry names: its name as written, or without the dot that stands for an
    empty extension."""
    folder = pathlib.Path(root, *[p.decode("latin-1") for p in rel.split(b"\\") if p])
    for name in (written, written[:-1] if written.endswith(b".") else None):
        if name is not None and os.path.lexists(os.path.join(os.fsencode(folder), name)):
            return os.path.join(os.fsencode(folder), name)
    return None


def zero_crc(length):
    """The CRC of length zero bytes, from zlib in pieces."""
    zeros, value = bytes(1 << 24), 0
    for _ in range(length // len(zeros)):
        value = zlib.crc32(zeros, value)
    return zlib.crc32(bytes(length % len(zeros)), value)


# ---- The complete example --------------------------------------------------------------

EXAMPLE_TREE = {
    "Annual report.doc": b"hello\r\n",
    "MAKEFILE": b"abc",
    "README.TXT": b"123456789",
    "DATA/EMPTY.DAT": b"",
}
EXAMPLE_FILES = [
    b'"Annual report.doc"\t         7 46CE8AAC',
    b"MAKEFILE.             3 352441C2",
    b"README  .TXT          9 CBF43926",
]
EXAMPLE_REST = [b'Directory "DATA"', b"EMPTY   .DAT          0 00000000",
                RULE, b"|Files\t\t4", b"|Dirs\t\t2", b"|Errors\t\t0"]


def check_example(r, base):
    lines = lines_of(r.stdout)
    # The three files of the base directory come in the host's order; all else is fixed.
    assert sorted(lines[2:5]) == sorted(EXAMPLE_FILES)
    want = b"\n".join([IDENT, b'BaseDirectory "' + base + b'"'] + lines[2:5] + EXAMPLE_REST)
    assert_bytes(r.stdout, H.nl(want), "the list")
    assert_bytes(r.stderr, messages(base, 4, 2, 0), "messages")
    assert r.status == 0


def test_example_list(h, tree):
    t = tree(EXAMPLE_TREE)
    r = h.run(["/c", "/s"], cwd=t)
    check_example(r, base_of(t))
    # 265 bytes for C:\WORK with CR LF: the base path and the line ends differ here.
    assert len(r.stdout) == 265 - len(b"C:\\WORK") + len(base_of(t)) - (0 if h.win32 else 10)


@pytest.mark.serial
@pytest.mark.skipif(not WIN32, reason="drive letters exist on Windows only")
def test_example_list_in_c_work(h, tmp_path):
    prefix = h.wine_prefix()
    if not (prefix / "drive_c").is_dir():
        h.run(["/c"], cwd=tmp_path)  # the first run makes the prefix
    # Parallel runs share the prefix and so its C:\WORK.
    with open(str(prefix) + ".work.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        work = prefix / "drive_c" / "WORK"
        shutil.rmtree(work, ignore_errors=True)
        try:
            write_tree(work, EXAMPLE_TREE)
            r = h.run(["/c", "/s", "C:\\WORK"], cwd=tmp_path)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    check_example(r, b"C:\\WORK")
    assert len(r.stdout) == 265


# ---- Names, sizes and what is listed ------------------------------------------------------

# Each file holds 123456789 (CRC CBF43926) and lies in a directory of its own, so names
# that differ only in case never meet.
NAMES = [
    ("README.TXT", b"README  .TXT          9 CBF43926"),
    ("readme.txt", b"readme  .txt          9 CBF43926"),
    ("MAKEFILE", b"MAKEFILE.             9 CBF43926"),
    (".txt", b"        .txt          9 CBF43926"),
    ("12345678.123", b"12345678.123          9 CBF43926"),
    ("my file.txt", b'"my file.txt"\t         9 CBF43926'),
    ("a.b.c", b'"a.b.c"\t         9 CBF43926'),
    ("x=y.txt", b'"x=y.txt"\t         9 CBF43926'),
    ("a+b.txt", b'"a+b.txt"\t         9 CBF43926'),
    ("LONGNAME1.TXT", b'"LONGNAME1.TXT"\t         9 CBF43926'),
    ("NOTES.HTML", b'"NOTES.HTML"\t         9 CBF43926'),
    ("archive.tar.gz", b'"archive.tar.gz"\t         9 CBF43926'),
    ("my file", b'"my file."\t         9 CBF43926'),
    (".profile", b'".profile"\t         9 CBF43926'),
]


@pytest.fixture(scope="module")
def names_run(tmp_path_factory):
    t = write_tree(tmp_path_factory.mktemp("names"),
                   {f"n{i:02}/{name}": b"123456789" for i, (name, _) in enumerate(NAMES)})
    return H.run(["/c", "/s"], cwd=t)


@pytest.mark.parametrize("i", range(len(NAMES)), ids=[n for n, _ in NAMES])
def test_short_and_long_names(names_run, i):
    assert Listing(names_run.stdout).entries(b"n%02d" % i) == [NAMES[i][1]]


def test_short_and_long_names_counts(names_run):
    assert Listing(names_run.stdout).counts == (len(NAMES), len(NAMES) + 1, 0)
    assert names_run.status == 0


@pytest.mark.parametrize("args", [["/c"], ["/c", "/s"], ["/c", ""]], ids=["/c", "/c /s", "/c ''"])
def test_empty_base_directory(h, tmp_path, args):
    r = h.run(args, cwd=tmp_path)
    base = base_of(tmp_path)
    assert_bytes(r.stdout, h.nl(IDENT + b'\nBaseDirectory "' + base + b'"' + summary(0, 1, 0)))
    assert_bytes(r.stderr, messages(base, 0, 1, 0))
    assert r.status == 0


def test_directory_named_on_command_line(h, tree):
    t = tree({"sub/in.txt": b"abc"})
    r = h.run(["/c", h.host_path(t / "sub")], cwd=t)
    assert_bytes(r.stdout, h.nl(IDENT + b'\nBaseDirectory "' + base_of(t / "sub") + b'"'
                                b"\nin      .txt          3 352441C2" + summary(1, 1, 0)))
    assert r.status == 0


def test_base_directory_that_cant_be_entered(h, tmp_path):
    missing = tmp_path / "missing"
    r = h.run(["/c", "/s", h.host_path(missing)], cwd=tmp_path)
    full = h.host_path(os.path.realpath(missing)).encode() + (b"\\" if h.win32 else b"/")
    assert_bytes(r.stdout, IDENT, "the list: the identifier alone")
    assert_bytes(r.stderr, h.nl(BANNER + b"\n" + b'\ncan\'t change dir \asetpath error "' + full + b'"'))
    assert r.status == h.status(-1)


@pytest.fixture
def walk_tree(tree):
    return tree({"top.txt": b"t", "DOCS/d.txt": b"d", "DOCS/OLD/o.txt": b"o", "SRC/s.c": b"s",
                 "SRC/.hidden": b"h", ".hdir/inner.txt": b"i", "DOCS/OLD/empty": b""})


def test_depth_first_files_before_subdirectories(h, walk_tree):
    r = h.run(["/c", "/s"], cwd=walk_tree)
    listing = Listing(r.stdout)
    dirs = listing.dirs()
    assert sorted(dirs) == [b".hdir", b"DOCS", b"DOCS\\OLD", b"SRC"]
    assert dirs.index(b"DOCS\\OLD") == dirs.index(b"DOCS") + 1, "DOCS\\OLD right after DOCS"
    want = {b"": [b"top     .txt          1 %08X" % crc_of(b"t")],
            b"DOCS": [b"d       .txt          1 %08X" % crc_of(b"d")],
            b"DOCS\\OLD": sorted([b"o       .txt          1 %08X" % crc_of(b"o"),
                                  b"empty   .             0 00000000"]),
            b"SRC": sorted([b"s       .c            1 %08X" % crc_of(b"s"),
                            b'".hidden"\t         1 %08X' % crc_of(b"h")]),
            b".hdir": [b"inner   .txt          1 %08X" % crc_of(b"i")]}
    assert {rel: sorted(listing.entries(rel) or []) for rel in want} == want
    assert listing.counts == (7, 5, 0)
    assert_bytes(r.stderr, messages(base_of(walk_tree), 7, 5, 0))


def test_without_s_no_subdirectories(h, walk_tree):
    listing = Listing(h.run(["/c"], cwd=walk_tree).stdout)
    assert listing.dirs() == []
    assert listing.counts == (1, 1, 0)


def test_directory_holding_only_a_subdirectory_is_walked(h, tree):
    # The subdirectories are the only thing that tells such a directory from an empty one.
    t = tree({"plain/inner/p.txt": b"p", "hidden/.inner/h.txt": b"h", "target/t.txt": b"t"})
    (t / "empty").mkdir()
    want = [b"empty", b"hidden", b"hidden\\.inner", b"plain", b"plain\\inner", b"target"]
    if not h.win32:
        (t / "linked").mkdir()
        os.symlink("../target", t / "linked" / "to_target")
        want += [b"linked", b"linked\\to_target"]
    r = h.run(["/c", "/s"], cwd=t)
    listing = Listing(r.stdout)
    assert sorted(listing.dirs()) == sorted(want)
    assert listing.entries(b"linked\\to_target") == (
        None if h.win32 else [b"t       .txt          1 %08X" % crc_of(b"t")])
    assert r.status == 0


# ---- Failures and the exit status -------------------------------------------------------

LOCKED = ("DOCS", "locked.txt", "empty.txt")


@pytest.fixture
def locked_tree(open_tree):
    t = open_tree({"DOCS/d.txt": b"d", "DOCS/OLD/o.txt": b"o", "SRC/s.c": b"s",
                   "locked.txt": b"secret", "empty.txt": b""})
    for p in LOCKED:
        os.chmod(t / p, 0)
    yield t
    for p in LOCKED:
        os.chmod(t / p, 0o755)


def unprivileged(h, args, cwd):
    r = h.run_unprivileged(args, cwd=cwd)
    if r is None:
        pytest.skip("no unprivileged user to run as")
    return r


@pytest.mark.serial  # the unprivileged user's Wine prefix is made once, by one process
def test_subdirectory_and_file_that_cant_be_read(h, locked_tree):
    r = unprivileged(h, ["/c", "/s"], locked_tree)
    base = base_of(locked_tree)
    listing = Listing(r.stdout)
    assert listing.dirs() == [b"SRC"]
    assert sorted(listing.entries()) == [b"empty   .txt          0 00000000",
                                         b"locked  .txt          6 can't open"]
    full = base + (b"\\DOCS\\" if h.win32 else b"/DOCS/")
    assert_bytes(r.stderr, messages(base, 3, 2, 2, b'\ncan\'t change dir \asetpath error "' + full +
                                    b'"' + b" \n\acan't change dir : <DOCS>"))
    assert r.status == 2


@pytest.mark.serial
def test_file_that_cant_be_read_without_s(h, locked_tree):
    r = unprivileged(h, ["/c"], locked_tree)
    assert Listing(r.stdout).counts == (2, 1, 1)
    assert r.status == 0


# Names a list can't carry: a line feed would end the record, a double quote the quoted
# name. A backslash in a file name is a byte of the name on POSIX, where the list keeps it,
# and a separator on Windows; in a directory name it would split the directory record.
BAD_NAMES = [(b"bad\nname.txt", b"bad\\x0Aname.txt"), (b'q"uote', b"q\\x22uote"),
             (b"tab\there", b"tab\\x09here")]
BACKSLASH = (b"back\\slash", b"back\\x5Cslash")
REFUSED = BAD_NAMES + ([BACKSLASH] if WIN32 else [])
LISTABLE = [b"ok      .txt          3 352441C2"] + (
    [] if WIN32 else [b'"back\\slash."\t         4 %08X' % crc_of(b"data")])


@pytest.fixture
def unlistable_tree(tree):
    # Windows names can't hold these bytes, but Wine hands such Unix names through, so the
    # Windows build shows the same protection.
    t = tree({"ok.txt": b"abc", "sub/x": b"x"})
    tb = os.fsencode(t)
    for raw, _ in BAD_NAMES + [BACKSLASH]:
        with open(os.path.join(tb, raw), "wb") as f:
            f.write(b"data")
    for raw in (b"dir\nname", b"dir\\name"):
        os.mkdir(os.path.join(tb, b"sub", raw))
        with open(os.path.join(tb, b"sub", raw, b"inside.txt"), "wb") as f:
            f.write(b"i")
    return t


def test_names_a_list_cant_carry(h, unlistable_tree):
    r = h.run(["/c", "/s"], cwd=unlistable_tree)
    listing = Listing(r.stdout)
    assert sorted(listing.entries() or []) == sorted(LISTABLE)
    assert listing.dirs() == [b"sub"]
    errors = len(REFUSED) + 2
    assert listing.counts == (len(LISTABLE) + 1, 2, errors)
    err = r.stderr.replace(b"\r\n", b"\n") if h.win32 else r.stderr
    # Each message ends where the next one's blank or the summary's line break begins.
    shown = sorted(line.rstrip(b" ") for line in err.split(b"\n") if line.startswith(b"\acan't list"))
    assert shown == sorted([b"\acan't list name : <" + s + b">" for _, s in REFUSED] +
                           [b"\acan't list name : <sub\\dir\\x0Aname>",
                            b"\acan't list name : <sub\\dir\\x5Cname>"])
    assert r.status == errors


def test_names_a_list_cant_carry_without_s(h, unlistable_tree):
    r = h.run(["/c"], cwd=unlistable_tree)
    assert Listing(r.stdout).counts == (len(LISTABLE), 1, len(REFUSED))
    assert r.status == 0


@pytest.fixture
def twin_tree(tree):
    """Dotless names beside their dotted twins ("a" beside "a."), whatever the twin is, in a
    small directory (its entries read in one go or ahead by a worker) and in one whose
    entries take many reads (2,000 names of 40 bytes); and dotted names alone."""
    if WIN32:
        pytest.skip("Windows names never end in a dot")
    filler = {"big/" + "f" * 36 + "%04d" % i: b"" for i in range(2000)}
    t = tree({**filler, "small/a": b"plain", "small/a.": b"dotted", "small/solo.": b"solo",
              "small/b": b"b", "big/zz": b"plain", "big/zz.": b"dotted", "kinds/d": b"d", "kinds/l": b"l",
              "kinds/d./inner": b"i"})
    os.symlink("nowhere", t / "kinds" / "l.")
    return t


def test_dotless_names_beside_their_twins(h, twin_tree):
    runs = [h.run(["/c", "/s", "--jobs", jobs], cwd=twin_tree) for jobs in ("1", "8")]
    one, eight = runs
    assert (one.stdout, one.stderr, one.status) == (eight.stdout, eight.stderr, eight.status)
    listing = Listing(one.stdout)
    want = {b"small": sorted([b"a       .             6 %08X" % crc_of(b"dotted"),
                              b"solo    .             4 %08X" % crc_of(b"solo"),
                              b"b       .             1 %08X" % crc_of(b"b")]),
            b"kinds\\d.": [b"inner   .             1 %08X" % crc_of(b"i")]}
    assert {rel: sorted(listing.entries(rel) or []) for rel in want} == want
    # The twin "zz." among 2,000 names, and the dangling link and directory twins.
    assert b"zz      .             6 %08X" % crc_of(b"dotted") in listing.entries(b"big")
    assert listing.entries(b"kinds") == [], "the dotless names beside a link and a directory"
    refused = sorted(line.rstrip() for line in one.stderr.split(b"\n") if line.startswith(b"\acan't list name"))
    assert refused == sorted(b"\acan't list name : <" + n + b">" for n in
                             (b"small\\a", b"big\\zz", b"kinds\\d", b"kinds\\l")), repr(one.stderr[-500:])
    assert listing.counts == (2005, 5, 4)


@pytest.fixture
def errors_130(tree):
    t = tree({"ok.txt": b"abc"})
    for i in range(130):
        open(os.path.join(os.fsencode(t), b"e%03d\x01" % i), "wb").close()
    return t


def test_exit_status_saturates(h, errors_130):
    r = h.run(["/c", "/s"], cwd=errors_130)
    assert Listing(r.stdout).counts == (1, 1, 130)  # errors counted whole
    assert r.status == h.status(min(130, MAX_STATUS))


def test_exit_status_without_s(h, errors_130):
    assert h.run(["/c"], cwd=errors_130).status == 0


# ---- Links, loops and special files -----------------------------------------------------

def test_link_loops_are_reported_not_walked(h, tree):
    """A link back to a directory on the walk's path is named with where it leads, and is
    neither walked nor an error."""
    t = tree({"a/b/f.txt": b"f", "x.txt": b"x"})
    os.symlink("..", t / "a" / "b" / "up")
    os.symlink("../..", t / "a" / "b" / "top")
    os.symlink(".", t / "self")
    r = h.run(["/c", "/s"], cwd=t, timeout=30)
    listing = Listing(r.stdout)
    assert listing.dirs() == [b"a", b"a\\b"]
    assert listing.counts == (2, 3, 0)
    err = r.stderr.replace(b"\r\n", b"\n")
    for name, target in ((b"a\\b\\up", t / "a"), (b"a\\b\\top", t), (b"self", t)):
        assert b" \nlink loop : <" + name + b"> -> <" + base_of(target) + b">" in err, repr(err)
    assert b"\a" not in err, "another message: " + repr(err)
    assert r.status == 0


def test_directory_reached_through_link_is_left_the_way_it_came(h, tree):
    siblings = [f"sib{i}" for i in range(8)]
    t = tree({**{f"{s}/mine.txt": b"real" for s in siblings}, "top.txt": b"t"})
    o = tree({**{f"{s}/decoy.txt": b"decoy" for s in siblings}, "inner/in.txt": b"in"})
    # From inside o/inner, ".." is o, where a decoy waits under every sibling's name.
    # The link needs a sibling after it in the host's order (here the order in which
    # the directory reads back); a few names are tried to find one.
    link = None
    for i in range(50):
        name = "ext%d" % i
        os.symlink(o / "inner", t / name)
        order = [n for n in os.listdir(t) if n.startswith(("ext", "sib"))]
        if order[-1] != name:
            link = name.encode()
            break
        os.unlink(t / name)
    assert link is not None, "no link name with a sibling after it"
    r = h.run(["/c", "/s"], cwd=t)
    listing = Listing(r.stdout)
    dirs = listing.dirs()
    assert sorted(dirs) == sorted([link] + [s.encode() for s in siblings])
    assert dirs[-1] != link, "no sibling walked after the link"
    assert {s: listing.entries(s.encode()) for s in siblings} == {
        s: [b"mine    .txt          4 %08X" % crc_of(b"real")] for s in siblings}
    assert listing.entries(link) == [b"in      .txt          2 %08X" % crc_of(b"in")]
    assert listing.counts == (10, 10, 0)


@pytest.mark.skipif(WIN32, reason="Windows keeps the path through links, so the 260-byte "
                                  "limit comes first")
def test_relative_path_deeper_than_its_buffer(h, tree):
    t, chain = tree(), tree()
    # 600 directories, each linking to the next: the relative path n\n\n... grows by
    # two bytes a level while every real path stays short.
    for i in range(600):
        (chain / f"d{i}").mkdir()
    for i in range(599):
        os.symlink(f"../d{i + 1}", chain / f"d{i}" / "n")
    os.symlink(chain / "d0", t / "n")
    r = h.run(["/c", "/s"], cwd=t, timeout=120)
    listing = Listing(r.stdout)
    dirs = listing.dirs()
    assert len(dirs) == 512, "levels listed"
    assert max(map(len, dirs)) == 1023, "longest relative path"
    assert listing.counts == (0, 513, 1)
    assert_bytes(r.stderr, messages(base_of(t), 0, 513, 1, b" \n\acan't change dir : <n>"))


def test_fifos_sockets_and_devices_are_passed_over(h, tree):
    t = tree({"plain.txt": b"abc"})
    os.mkfifo(t / "fifo")
    os.symlink("/dev/null", t / "null")
    os.symlink("nowhere", t / "dangling")
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(t / "sock"))
    s.close()
    r = h.run(["/c", "/s"], cwd=t, timeout=30)
    listing = Listing(r.stdout)
    if h.win32:
        # Wine shows FIFOs and sockets as files of size 0, which are never opened.
        assert b"plain   .txt          3 352441C2" in listing.entries()
        assert listing.counts[2] == 0, "errors"
    else:
        assert listing.entries() == [b"plain   .txt          3 352441C2"]
        assert listing.counts == (1, 1, 0)
    assert r.status == 0


def test_file_of_4_gib_and_5_bytes(h, tmp_path):
    with open(tmp_path / "big.bin", "wb") as f:
        f.truncate(1 << 32)
        f.seek(1 << 32)
        f.write(b"hello")
    want = zlib.crc32(b"hello", zero_crc(1 << 32))
    r = h.run(["/c"], cwd=tmp_path, timeout=300)
    # The size field and the real length are both the low 32 bits: no length warning.
    assert Listing(r.stdout).entries() == [b"big     .bin          5 %08X" % want]


def test_file_of_exactly_4_gib(h, tmp_path):
    # Read whole, though its size field shows 0; a compare finds it ok, then a changed byte.
    with open(tmp_path / "big.bin", "wb") as f:
        f.truncate(1 << 32)
    r = h.run(["/c"], cwd=tmp_path, timeout=300)
    assert Listing(r.stdout).entries() == [b"big     .bin          0 %08X" % zero_crc(1 << 32)]
    (tmp_path / "files.zzz").write_bytes(r.stdout)
    r = h.run([], cwd=tmp_path, timeout=300)
    assert h.nl(b"\nbig.bin" + b" " * 33 + b"| ok") in r.stdout, repr(r.stdout)
    with open(tmp_path / "big.bin", "r+b") as f:
        f.seek(1 << 31)
        f.write(b"x")
    r = h.run([], cwd=tmp_path, timeout=300)
    assert b"| CRC:" in r.stdout, repr(r.stdout)


# ---- A real tree nobody here wrote --------------------------------------------------------

DOC = "/usr/share/doc"


@pytest.mark.skipif(not os.path.isdir(DOC), reason=f"{DOC} does not exist")
def test_every_size_and_crc_of_a_copy_of_usr_share_doc(h, tmp_path):
    copy = tmp_path / "doc"
    with contextlib.suppress(shutil.Error):  # a dangling or unreadable entry stays out
        shutil.copytree(DOC, copy, symlinks=False, ignore_dangling_symlinks=True)
    r = h.run(["/c", "/s"], cwd=copy, timeout=600)
    listing = Listing(r.stdout)
    assert listing.base == base_of(copy)
    listed, wrong = set(), []
    for rel, entries in listing.groups:
        for line in entries:
            entry = parse_entry(line)
            path = on_disk(copy, rel, entry[0]) if entry else None
            if path is None:
                wrong.append(line)
                continue
            listed.add(path)
            data = open(path, "rb").read()
            if entry[1] != len(data) & 0xFFFFFFFF or entry[2] != b"%08X" % crc_of(data):
                wrong.append(line)
    assert wrong == [], "entries that disagree with zlib or the disk"
    on_the_disk, dirs = set(), set()
    for folder, _, names in os.walk(os.fsencode(copy)):
        rel = os.path.relpath(folder, os.fsencode(copy))
        if rel != b".":
            dirs.add(rel.replace(b"/", b"\\"))
        on_the_disk.update(os.path.join(folder, n) for n in names)
    assert len(listed) == len(on_the_disk), "files listed"
    assert listed == on_the_disk, "not every file listed once: " + repr(sorted(on_the_disk - listed)[:5])
    assert sorted(listing.dirs()) == sorted(dirs)
    assert listing.counts == (len(on_the_disk), len(dirs) + 1, 0)
    assert r.status == 0
