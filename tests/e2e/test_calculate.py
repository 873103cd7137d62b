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
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

h = harness.Harness()
BANNER = b"Sumlark v. 1.032/win\n"
IDENT = b"CRC32_IDENTIFIER 1032"
RULE = b"_" * 23
MAX_STATUS = 65535 if h.win32 else 125


def skip(name, reason):
    print(f"SKIP {name}: {reason}")


def crc_of(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def base_of(path):
    """The base directory as the program reports it."""
    return h.host_path(os.path.realpath(path)).encode()


def summary(files, dirs, errors):
    return b"\n%s\n|Files\t\t%d\n|Dirs\t\t%d\n|Errors\t\t%d" % (RULE, files, dirs, errors)


def messages(base, files, dirs, errors, between=b""):
    """The whole of standard error for a calculate run."""
    return h.nl(BANNER + b"\n" + b'\nBaseDirectory : "' + base + b'"' + between +
                summary(files, dirs, errors))


def lines_of(out):
    """The list's lines; on win32 every line break must be CR LF, and none may end it."""
    if h.win32:
        h.check("line breaks are CR LF", out.count(b"\n") == out.count(b"\r\n"), repr(out[:300]))
        out = out.replace(b"\r\n", b"\n")
    h.check("no line break at the end", not out.endswith(b"\n"), repr(out[-40:]))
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
        self.lines = lines_of(out)
        ln = self.lines
        self.ok = (len(ln) >= 6 and ln[0] == IDENT and ln[1].startswith(b'BaseDirectory "')
                   and ln[-4] == RULE)
        h.check("list shape", self.ok, repr(ln[:3] + ln[-4:]))
        if not self.ok:
            self.base, self.groups, self.counts = b"", [], (None, None, None)
            return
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


def open_tree(files):
    """A tree everyone may read, so an unprivileged run can walk it too."""
    cm = h.tree(files)
    top = cm.__enter__()
    os.chmod(top, 0o755)
    return cm, top


@contextlib.contextmanager
def tree(files=None):
    cm, top = open_tree(files)
    try:
        yield top
    finally:
        cm.__exit__(None, None, None)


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
    h.eq("example: base directory files", sorted(lines[2:5]), sorted(EXAMPLE_FILES))
    want = b"\n".join([IDENT, b'BaseDirectory "' + base + b'"'] + lines[2:5] + EXAMPLE_REST)
    h.eq("example: the list", r.stdout, h.nl(want))
    h.eq("example: messages", r.stderr, messages(base, 4, 2, 0))
    h.eq("example: status", r.status, 0)


@h.case("example list in the temporary tree")
def _():
    with tree(EXAMPLE_TREE) as t:
        r = h.run(["/c", "/s"], cwd=t)
        check_example(r, base_of(t))
        # 265 bytes for C:\WORK with CR LF: the base path and the line ends differ here.
        h.eq("example: length", len(r.stdout),
             265 - len(b"C:\\WORK") + len(base_of(t)) - (0 if h.win32 else 10))


@h.case("example list in C:\\WORK")
def _():
    if not h.win32:
        return skip("example list in C:\\WORK", "drive letters exist on Windows only")
    prefix = h.wine_prefix()
    with tree() as t:
        if not (prefix / "drive_c").is_dir():
            h.run(["/c"], cwd=t)  # the first run makes the prefix
        # Parallel runs share the prefix and so its C:\WORK.
        with open(str(prefix) + ".work.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            work = prefix / "drive_c" / "WORK"
            shutil.rmtree(work, ignore_errors=True)
            try:
                for rel, data in EXAMPLE_TREE.items():
                    (work / rel).parent.mkdir(parents=True, exist_ok=True)
                    (work / rel).write_bytes(data)
                r = h.run(["/c", "/s", "C:\\WORK"], cwd=t)
            finally:
                shutil.rmtree(work, ignore_errors=True)
        check_example(r, b"C:\\WORK")
        h.eq("example: 265 bytes", len(r.stdout), 265)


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


@h.case("short and long names")
def _():
    files = {f"n{i:02}/{name}": b"123456789" for i, (name, _) in enumerate(NAMES)}
    with tree(files) as t:
        r = h.run(["/c", "/s"], cwd=t)
        listing = Listing(r.stdout)
        for i, (name, line) in enumerate(NAMES):
            h.eq(f"entry of {name}", listing.entries(b"n%02d" % i), [line])
        h.eq("counts", listing.counts, (len(NAMES), len(NAMES) + 1, 0))
        h.eq("status", r.status, 0)


@h.case("empty base directory")
def _():
    with tree() as t:
        for args in (["/c"], ["/c", "/s"], ["/c", ""]):
            r = h.run(args, cwd=t)
            base = base_of(t)
            h.eq(f"{args} list", r.stdout,
                 h.nl(IDENT + b'\nBaseDirectory "' + base + b'"' + summary(0, 1, 0)))
            h.eq(f"{args} messages", r.stderr, messages(base, 0, 1, 0))
            h.eq(f"{args} status", r.status, 0)


@h.case("directory named on the command line")
def _():
    with tree({"sub/in.txt": b"abc"}) as t:
        r = h.run(["/c", h.host_path(t / "sub")], cwd=t)
        h.eq("list", r.stdout, h.nl(IDENT + b'\nBaseDirectory "' + base_of(t / "sub") + b'"'
                                   b"\nin      .txt          3 352441C2" + summary(1, 1, 0)))
        h.eq("status", r.status, 0)


@h.case("base directory that can't be entered")
def _():
    with tree() as t:
        missing = t / "missing"
        r = h.run(["/c", "/s", h.host_path(missing)], cwd=t)
        full = h.host_path(os.path.realpath(missing)).encode() + (b"\\" if h.win32 else b"/")
        h.eq("list holds the identifier alone", r.stdout, IDENT)
        h.eq("messages", r.stderr,
             h.nl(BANNER + b"\n" + b'\ncan\'t change dir \asetpath error "' + full + b'"'))
        h.eq("status", r.status, h.status(-1))


@h.case("depth first, files before subdirectories, without /s no subdirectories")
def _():
    files = {"top.txt": b"t", "DOCS/d.txt": b"d", "DOCS/OLD/o.txt": b"o", "SRC/s.c": b"s",
             "SRC/.hidden": b"h", ".hdir/inner.txt": b"i", "DOCS/OLD/empty": b""}
    with tree(files) as t:
        r = h.run(["/c", "/s"], cwd=t)
        listing = Listing(r.stdout)
        dirs = listing.dirs()
        h.eq("directories", sorted(dirs), [b".hdir", b"DOCS", b"DOCS\\OLD", b"SRC"])
        h.check("DOCS\\OLD right after DOCS", b"DOCS" in dirs and
                dirs.index(b"DOCS\\OLD") == dirs.index(b"DOCS") + 1, repr(dirs))
        want = {b"": [b"top     .txt          1 %08X" % crc_of(b"t")],
                b"DOCS": [b"d       .txt          1 %08X" % crc_of(b"d")],
                b"DOCS\\OLD": sorted([b"o       .txt          1 %08X" % crc_of(b"o"),
                                      b"empty   .             0 00000000"]),
                b"SRC": sorted([b"s       .c            1 %08X" % crc_of(b"s"),
                                b'".hidden"\t         1 %08X' % crc_of(b"h")]),
                b".hdir": [b"inner   .txt          1 %08X" % crc_of(b"i")]}
        for rel, entries in want.items():
            h.eq(f"entries of {rel!r}", sorted(listing.entries(rel) or []), entries)
        h.eq("counts", listing.counts, (7, 5, 0))
        h.eq("messages", r.stderr, messages(base_of(t), 7, 5, 0))

        r = h.run(["/c"], cwd=t)
        listing = Listing(r.stdout)
        h.eq("without /s: no directory records", listing.dirs(), [])
        h.eq("without /s: counts", listing.counts, (1, 1, 0))


@h.case("a directory whose only entry is a subdirectory is walked into it")
def _():
    # The subdirectories are the only thing that tells such a directory from an empty one.
    files = {"plain/inner/p.txt": b"p", "hidden/.inner/h.txt": b"h", "target/t.txt": b"t"}
    with tree(files) as t:
        (t / "empty").mkdir()
        want = [b"empty", b"hidden", b"hidden\\.inner", b"plain", b"plain\\inner", b"target"]
        if not h.win32:
            (t / "linked").mkdir()
            os.symlink("../target", t / "linked" / "to_target")
            want += [b"linked", b"linked\\to_target"]
        r = h.run(["/c", "/s"], cwd=t)
        listing = Listing(r.stdout)
        h.eq("directories", sorted(listing.dirs()), sorted(want))
        h.eq("entries below the link", listing.entries(b"linked\\to_target"),
             None if h.win32 else [b"t       .txt          1 %08X" % crc_of(b"t")])
        h.eq("status", r.status, 0)


# ---- Failures and the exit status -------------------------------------------------------

@h.case("subdirectory and file that can't be read")
def _():
    files = {"DOCS/d.txt": b"d", "DOCS/OLD/o.txt": b"o", "SRC/s.c": b"s",
             "locked.txt": b"secret", "empty.txt": b""}
    with tree(files) as t:
        for p in ("DOCS", "locked.txt", "empty.txt"):
            os.chmod(t / p, 0)
        try:
            r = h.run_unprivileged(["/c", "/s"], cwd=t)
            if r is None:
                return skip("can't be read", "no unprivileged user to run as")
            base = base_of(t)
            listing = Listing(r.stdout)
            h.eq("records", listing.dirs(), [b"SRC"])
            h.eq("entries", sorted(listing.entries()),
                 [b"empty   .txt          0 00000000", b"locked  .txt          6 can't open"])
            full = base + (b"\\DOCS\\" if h.win32 else b"/DOCS/")
            h.eq("messages", r.stderr, messages(
                base, 3, 2, 2,
                b'\ncan\'t change dir \asetpath error "' + full + b'"' +
                b" \n\acan't change dir : <DOCS>"))
            h.eq("status with /s", r.status, 2)
            r = h.run_unprivileged(["/c"], cwd=t)
            h.eq("without /s: counted", Listing(r.stdout).counts, (2, 1, 1))
            h.eq("without /s: status", r.status, 0)
        finally:
            for p in ("DOCS", "locked.txt", "empty.txt"):
                os.chmod(t / p, 0o755)


# Names a list can't carry: a line feed would end the record, a double quote the quoted
# name. A backslash in a file name is a byte of the name on POSIX, where the list keeps it,
# and a separator on Windows; in a directory name it would split the directory record.
BAD_NAMES = [(b"bad\nname.txt", b"bad\\x0Aname.txt"), (b'q"uote', b"q\\x22uote"),
             (b"tab\there", b"tab\\x09here")]
BACKSLASH = (b"back\\slash", b"back\\x5Cslash")


@h.case("names a list can't carry")
def _():
    # Windows names can't hold these bytes, but Wine hands such Unix names through, so the
    # Windows build shows the same protection.
    with tree({"ok.txt": b"abc", "sub/x": b"x"}) as t:
        tb = os.fsencode(t)
        for raw, _ in BAD_NAMES + [BACKSLASH]:
            with open(os.path.join(tb, raw), "wb") as f:
                f.write(b"data")
        for raw in (b"dir\nname", b"dir\\name"):
            os.mkdir(os.path.join(tb, b"sub", raw))
            with open(os.path.join(tb, b"sub", raw, b"inside.txt"), "wb") as f:
                f.write(b"i")
        refused = BAD_NAMES + ([BACKSLASH] if h.win32 else [])
        entries = [b"ok      .txt          3 352441C2"]
        if not h.win32:
            entries.append(b'"back\\slash."\t         4 %08X' % crc_of(b"data"))
        r = h.run(["/c", "/s"], cwd=t)
        listing = Listing(r.stdout)
        h.eq("entries", sorted(listing.entries() or []), sorted(entries))
        h.eq("records", listing.dirs(), [b"sub"])
        errors = len(refused) + 2
        h.eq("counts", listing.counts, (len(entries) + 1, 2, errors))
        err = r.stderr.replace(b"\r\n", b"\n") if h.win32 else r.stderr
        # Each message ends where the next one's blank or the summary's line break begins.
        shown = sorted(line.rstrip(b" ") for line in err.split(b"\n")
                       if line.startswith(b"\acan't list"))
        want = sorted([b"\acan't list name : <" + s + b">" for _, s in refused] +
                      [b"\acan't list name : <sub\\dir\\x0Aname>",
                       b"\acan't list name : <sub\\dir\\x5Cname>"])
        h.eq("messages", shown, want)
        h.eq("status", r.status, errors)
        r = h.run(["/c"], cwd=t)
        h.eq("without /s: counts", Listing(r.stdout).counts, (len(entries), 1, len(refused)))
        h.eq("without /s: status", r.status, 0)


@h.case("exit status saturates, never success after errors")
def _():
    with tree({"ok.txt": b"abc"}) as t:
        tb = os.fsencode(t)
        for i in range(130):
            open(os.path.join(tb, b"e%03d\x01" % i), "wb").close()
        r = h.run(["/c", "/s"], cwd=t)
        h.eq("errors counted whole", Listing(r.stdout).counts, (1, 1, 130))
        h.eq("status", r.status, h.status(min(130, MAX_STATUS)))
        h.eq("without /s", h.run(["/c"], cwd=t).status, 0)


# ---- Links, loops and special files -----------------------------------------------------

@h.case("link loops are reported, not walked")
def _():
    with tree({"a/b/f.txt": b"f", "x.txt": b"x"}) as t:
        os.symlink("..", t / "a" / "b" / "up")
        os.symlink("../..", t / "a" / "b" / "top")
        os.symlink(".", t / "self")
        r = h.run(["/c", "/s"], cwd=t, timeout=30)
        listing = Listing(r.stdout)
        h.eq("records", listing.dirs(), [b"a", b"a\\b"])
        h.eq("counts", listing.counts, (2, 3, 3))
        err = r.stderr.replace(b"\r\n", b"\n")
        for name in (b"up", b"top", b"self"):
            h.check(f"{name!r} reported", b"\acan't change dir : <" + name + b">" in err, repr(err))
        h.eq("no other message", err.count(b"\a"), 3)
        h.eq("status", r.status, 3)


@h.case("a directory reached through a link is left the way it came")
def _():
    siblings = [f"sib{i}" for i in range(8)]
    with tree({**{f"{s}/mine.txt": b"real" for s in siblings}, "top.txt": b"t"}) as t, \
            tree({**{f"{s}/decoy.txt": b"decoy" for s in siblings}, "inner/in.txt": b"in"}) as o:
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
        h.check("a link with a sibling after it", link is not None)
        r = h.run(["/c", "/s"], cwd=t)
        listing = Listing(r.stdout)
        dirs = listing.dirs()
        h.eq("records", sorted(dirs), sorted([link] + [s.encode() for s in siblings]))
        h.check("a sibling walked after the link", dirs and dirs[-1] != link, repr(dirs))
        for s in siblings:
            h.eq(f"{s} lists its own file", listing.entries(s.encode()),
                 [b"mine    .txt          4 %08X" % crc_of(b"real")])
        h.eq("link", listing.entries(link), [b"in      .txt          2 %08X" % crc_of(b"in")])
        h.eq("counts", listing.counts, (10, 10, 0))


@h.case("relative path deeper than its buffer")
def _():
    if h.win32:
        return skip("relative path deeper than its buffer",
                    "Windows keeps the path through links, so the 260-byte limit comes first")
    with tree() as t, tree() as chain:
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
        h.eq("levels listed", len(dirs), 512)
        h.eq("longest relative path", max(map(len, dirs)) if dirs else 0, 1023)
        h.eq("counts", listing.counts, (0, 513, 1))
        h.eq("message", r.stderr, messages(base_of(t), 0, 513, 1, b" \n\acan't change dir : <n>"))


@h.case("FIFOs, sockets and devices are passed over")
def _():
    with tree({"plain.txt": b"abc"}) as t:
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
            h.check("plain file listed", b"plain   .txt          3 352441C2" in listing.entries(),
                    repr(listing.entries()))
            h.eq("no errors", listing.counts[2], 0)
        else:
            h.eq("entries", listing.entries(), [b"plain   .txt          3 352441C2"])
            h.eq("counts", listing.counts, (1, 1, 0))
        h.eq("status", r.status, 0)


@h.case("file of 4 GiB and 5 bytes")
def _():
    with tree() as t:
        big = t / "big.bin"
        with open(big, "wb") as f:
            f.truncate(1 << 32)
            f.seek(1 << 32)
            f.write(b"hello")
        zeros, crc = bytes(1 << 24), 0
        for _ in range((1 << 32) // len(zeros)):
            crc = zlib.crc32(zeros, crc)
        crc = zlib.crc32(b"hello", crc)
        r = h.run(["/c"], cwd=t, timeout=300)
        # The size field and the real length are both the low 32 bits: no length warning.
        h.eq("entry", Listing(r.stdout).entries(), [b"big     .bin          5 %08X" % crc])


@h.case("a file of exactly 4 GiB is read, though its size field shows 0")
def _():
    with tree() as t:
        with open(t / "big.bin", "wb") as f:
            f.truncate(1 << 32)
        zeros, crc = bytes(1 << 24), 0
        for _ in range((1 << 32) // len(zeros)):
            crc = zlib.crc32(zeros, crc)
        r = h.run(["/c"], cwd=t, timeout=300)
        h.eq("entry", Listing(r.stdout).entries(), [b"big     .bin          0 %08X" % crc])
        (t / "files.zzz").write_bytes(r.stdout)
        r = h.run([], cwd=t, timeout=300)
        h.check("compare: ok", h.nl(b"\nbig.bin" + b" " * 33 + b"| ok") in r.stdout, repr(r.stdout))
        with open(t / "big.bin", "r+b") as f:
            f.seek(1 << 31)
            f.write(b"x")
        r = h.run([], cwd=t, timeout=300)
        h.check("compare: a changed byte is a change", b"| CRC:" in r.stdout, repr(r.stdout))


# ---- A real tree nobody here wrote --------------------------------------------------------

@h.case("every size and CRC of a copy of /usr/share/doc")
def _():
    source = "/usr/share/doc"
    if not os.path.isdir(source):
        return skip("real tree", f"{source} does not exist")
    with tree() as t:
        copy = t / "doc"
        with contextlib.suppress(shutil.Error):  # a dangling or unreadable entry stays out
            shutil.copytree(source, copy, symlinks=False, ignore_dangling_symlinks=True)
        r = h.run(["/c", "/s"], cwd=copy, timeout=600)
        listing = Listing(r.stdout)
        h.eq("base", listing.base, base_of(copy))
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
        h.eq("entries that disagree with zlib or the disk", wrong, [])
        on_the_disk, dirs = set(), set()
        for folder, subdirs, names in os.walk(os.fsencode(copy)):
            rel = os.path.relpath(folder, os.fsencode(copy))
            if rel != b".":
                dirs.add(rel.replace(b"/", b"\\"))
            on_the_disk.update(os.path.join(folder, n) for n in names)
        h.eq("files listed", len(listed), len(on_the_disk))
        h.check("every file listed once", listed == on_the_disk,
                repr(sorted(on_the_disk - listed)[:5]))
        h.eq("every directory listed", sorted(listing.dirs()), sorted(dirs))
        h.eq("counts", listing.counts, (len(on_the_disk), len(dirs) + 1, 0))
        h.eq("status", r.status, 0)


h.main()
