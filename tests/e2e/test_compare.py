"""Compare mode end to end: discovery and identification, the reader's records, every
result of the entry check with its display prefix, the display options, code pages, and
lists that try to lead the check out of their tree. Standard output (the report),
standard error (the messages) and the exit status are compared byte for byte."""
import fnmatch
import os
import pathlib
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import lists  # noqa: E402

h = harness.Harness()
L = lists.Lists(h)
crc, is_short, entry, listing, prefix, where = (lists.crc, L.is_short, L.entry, L.listing,
                                                L.prefix, L.where)

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
BANNER = b"Sumlark v. 1.032/win\n"
RULE = b"_" * 23
# "*.\xb0\xb0\xb0" as the console shows it: the ANSI byte becomes the OEM one on Win32.
DEGREES = b"\xf8\xf8\xf8" if h.win32 else b"\xb0\xb0\xb0"
# The same pattern's match as a file name on the Unix side (Wine maps ANSI to UTF-8).
DEGREES_FILE = "\u00b0\u00b0\u00b0".encode() if h.win32 else b"\xb0\xb0\xb0"


def skip(name, reason):
    print(f"SKIP {name}: {reason}")


def directory(rel):
    return b'Directory "%s"' % rel


def head(start, found=b"\nFound file : files.zzz - ok"):
    return BANNER + b'Current path : "' + where(start) + b'"' + found


def summary(tested, changed=0, errors=0):
    return b"\n%s\n|Tested files\t%d\n|Changes files\t%d\n|Errors\t\t%d" % (
        RULE, tested, changed, errors)


def compare(top, args, cwd=None):
    r = h.run(args, cwd or top)
    if h.win32:
        h.check("stdout CR LF only", r.stdout.count(b"\n") == r.stdout.count(b"\r\n"), repr(r.stdout))
        r.stdout = r.stdout.replace(b"\r\n", b"\n")
        r.stderr = r.stderr.replace(b"\r\n", b"\n")
    return r


def expect(name, r, stdout, stderr, status=0):
    h.eq(name + ": stdout", r.stdout, stdout)
    h.eq(name + ": stderr", r.stderr, stderr)
    h.eq(name + ": status", r.status, h.status(status))


# ---- Round trips ---------------------------------------------------------------------

N37 = b"a" * 33 + b".txt"  # quoted 39 characters: 40 columns
N38 = b"b" * 34 + b".txt"  # quoted 40 characters: 70 columns
ROUND_TRIP = {
    "README.TXT": b"123456789",
    "MAKEFILE": b"abc",
    "Annual report.doc": b"hello\r\n",
    "a.b.c": b"x" * 70000,  # more than two chunks
    N37.decode(): b"37",
    N38.decode(): b"38",
    "DATA/EMPTY.DAT": b"",
    "DATA/OLD/deep.txt": b"deep",
}


def check_all_ok(name, r, tested):
    """Every result "ok" and the summary's counts; records may stand between them."""
    lines = r.stdout.split(b"\n")
    results = [ln for ln in lines[1:] if not ln.startswith((b"Basedirectory : ", b"Directory : "))]
    h.check(name + ": every entry ok", all(ln.endswith(b"| ok") for ln in results), repr(results))
    h.eq(name + ": entries", len(results), tested)
    h.eq(name + ": summary", r.stderr[-len(summary(tested)):], summary(tested))
    h.eq(name + ": status", r.status, 0)
    for n in (N37, N38):
        h.check(name + ": width of " + n.decode(), prefix(n)[1:] + b"ok" in lines, repr(results))


@h.case("round trip: calculate, then compare")
def _():
    with h.tree({k: v for k, v in ROUND_TRIP.items()}) as top:
        made = h.run(["/c", "/s"], top)
        h.eq("calculate status", made.status, 0)
        (top / "files.zzz").write_bytes(made.stdout)
        r = compare(top, ["/s"])
        check_all_ok("with /s", r, len(ROUND_TRIP))
        h.eq("stderr head", r.stderr[:len(head(top))], head(top))
        # Without /s only the base directory's entries are checked.
        r = compare(top, [])
        check_all_ok("without /s", r, 6)


@h.case("a list as the other host writes it checks ok")
def _():
    # Win32 lists end their lines with CR LF and name a drive; POSIX lists use LF. Both
    # join directories with "\".
    nl, base = (b"\n", b"/home/ann/work") if h.win32 else (b"\r\n", b"C:\\WORK")
    data = ROUND_TRIP
    records = [b'BaseDirectory "%s"' % base]
    for d in (None, b"DATA", b"DATA\\OLD"):
        if d:
            records.append(directory(d))
        folder = (d or b"").replace(b"\\", b"/")
        for k, v in data.items():
            k = k.encode()
            if k.rpartition(b"/")[0] == folder:
                records.append(entry(k.rpartition(b"/")[2], v))
    with h.tree(dict(data, **{"files.zzz": listing(*records, nl=nl)})) as top:
        check_all_ok("other host's list", compare(top, ["/s"]), len(data))


# ---- Each result on a prepared tree --------------------------------------------------

PREPARED = {
    "same.txt": b"same",
    "content.txt": b"new!",       # listed as "old!": same size
    "size.txt": b"longer now",    # listed with 3 bytes
    ".hid.d/x": b"x",             # a hidden directory found under the name of a file
    "DATA/in.txt": b"in",
}
PREPARED_LIST = listing(
    entry(b"same.txt", b"same"),
    entry(b"content.txt", b"old!"),
    entry(b"size.txt", b"old"),
    entry(b"gone.txt", b"gone"),
    entry(b".hid.d", b"x"),
    directory(b"LOST"),
    entry(b"in.txt", b"in"),
    directory(b"DATA"),
    entry(b"in.txt", b"in"),
    b"README  .TXT          9 can't open",
    RULE, b"|Files\t\t7", b"|Dirs\t\t3", b"|Errors\t\t1",
)


def prepared_results(e=False, z=False, d=False, lost_dir=b""):
    out = b"" if e else prefix(b"same.txt") + b"ok"
    out += prefix(b"content.txt") + b"CRC:" + crc(b"new!") + b"\a "
    out += b"" if z else prefix(b"size.txt") + b"SIZE:10        \a"
    out += b"" if d else prefix(b"gone.txt") + b"deleted\a"
    out += prefix(b".hid.d") + b"can't open\a"
    out += b'\ncan\'t enter Directory : "LOST"'
    out += b"" if d else prefix(b"in.txt") + b"directory lost\a"
    out += b'\nDirectory : "DATA"'
    out += b"" if e else prefix(b"in.txt") + b"ok"
    return out


@h.case("every result, and display options that hide texts, not counts")
def _():
    with h.tree(dict(PREPARED, **{"files.zzz": PREPARED_LIST})) as top:
        lost = where(top / "LOST") + (b"\\" if h.win32 else b"/")
        setpath = b"\ncan't change dir \asetpath error \"" + lost + b'"'
        for args, flags in ((["/s"], {}), (["/s", "/e", "/z", "/d"], dict(e=True, z=True, d=True))):
            r = compare(top, args)
            expect(" ".join(args), r, prepared_results(**flags),
                   head(top) + setpath + summary(7, 4, 1))
        # /l: the deleted file and the lost directory's entry are no changes.
        r = compare(top, ["/s", "/l"])
        expect("/l", r, prepared_results(), head(top) + setpath + summary(7, 2, 1))


# ---- Discovery -------------------------------------------------------------------------

GOOD = listing(entry(b"a.txt", b"a"))
A_TREE = {"a.txt": b"a"}


@h.case("a named list comes first; where it is absent no pattern is tried")
def _():
    tree = dict(A_TREE, **{"named.lst": GOOD, "other.zzz": GOOD, "sub/other.zzz": GOOD})
    with h.tree(tree) as top:
        r = compare(top, ["named.lst"])
        expect("present", r, prefix(b"a.txt") + b"ok",
               head(top, b"\nFound file : named.lst - ok") + summary(1))
        # In sub the named list is absent: sub/other.zzz is never looked at.
        r = compare(top, ["named.lst"], cwd=top / "sub")
        # A list without records is checked where it was found.
        want_out = b"\nLooking for file in directory:" + where(top) + prefix(b"a.txt") + b"ok"
        expect("absent", r, want_out, head(top / "sub", b"\nFound file : named.lst - ok") +
               summary(1))


@h.case("candidates in the order of their numbers, last first")
def _():
    foreign = b"just some text\r\nno identifier here"
    with h.tree(dict(A_TREE, **{"b.crc": foreign, "c.zzz": GOOD})) as top:
        (top / os.fsdecode(b"d." + DEGREES_FILE)).write_bytes(b"CRC32_IDENTIFIER x")
        r = compare(top, ["b.crc"])
        # The named b.crc, then "*.\xb0\xb0\xb0", "*.crc" (b.crc again) and "*.zzz".
        found = (b"\nFound file : b.crc\nFound file : d." + DEGREES +
                 b"\nFound file : b.crc\nFound file : c.zzz - ok")
        expect("order", r, b" - not a CRC-file\a - Invalid file\a - not a CRC-file\a" +
               prefix(b"a.txt") + b"ok", head(top, found) + summary(1))


IDENTIFICATION = [
    # (what, list text, messages after "Found file : x.crc", report after it, accepted)
    ("1032", b"CRC32_IDENTIFIER 1032", b" - ok", b"", True),
    ("version 1", b"CRC32_IDENTIFIER 1", b" - Version 1 (DOS) detected - ok", b"", True),
    ("version 7", b"CRC32_IDENTIFIER 7", b" - Invalid version of file - \a - ok", b"", True),
    ("digits then letters", b"CRC32_IDENTIFIER 1032abc", b" - ok", b"", True),
    ("small letters behind other lines and tokens",
     b"title\r\nsome words crc32_identifier 1032", b" - ok", b"", True),
    ("not a number", b"CRC32_IDENTIFIER v1\r\nCRC32_IDENTIFIER 1032", b"", b" - Invalid file\a", False),
    ("version on the next line", b"CRC32_IDENTIFIER\r\n1032", b"", b" - not a CRC-file\a", False),
    ("no identifier", b"", b"", b" - not a CRC-file\a", False),
]


@h.case("identification of each kind of candidate")
def _():
    for what, text, msgs, out, accepted in IDENTIFICATION:
        # x.crc is tried before fallback.zzz, which is a good list.
        with h.tree(dict(A_TREE, **{"x.crc": text + b"\r\n" + entry(b"a.txt", b"a"),
                                    "fallback.zzz": GOOD})) as top:
            r = compare(top, [])
            if accepted:
                found = b"\nFound file : x.crc" + msgs
            else:
                found = b"\nFound file : x.crc\nFound file : fallback.zzz - ok"
            expect(what, r, out + prefix(b"a.txt") + b"ok", head(top, found) + summary(1))


@h.case("climbing: a foreign .crc does not stop it")
def _():
    with h.tree(dict(A_TREE, **{"files.zzz": GOOD, "a/foreign.crc": b"[sfv]\r\nx 123",
                                "a/b/a.txt": b"a"})) as top:
        r = compare(top, [], cwd=top / "a" / "b")
        want_out = (b"\nLooking for file in directory:" + where(top / "a") + b" - not a CRC-file\a" +
                    b"\nLooking for file in directory:" + where(top) + prefix(b"a.txt") + b"ok")
        found = b"\nFound file : foreign.crc\nFound file : files.zzz - ok"
        expect("climb", r, want_out, head(top / "a" / "b", found) + summary(1))


def lists_above(top):
    """Candidates in the directories the climb passes through above the tree."""
    hits = []
    p = pathlib.Path(os.path.realpath(top)).parent
    while True:
        try:
            names = os.listdir(os.fsencode(p))
        except OSError:
            names = []
        for n in names:
            low = n.lower()
            if any(fnmatch.fnmatch(low, pat) for pat in (b"*.zzz", b"*.crc", b"*." + DEGREES_FILE,
                                                         b"*.\xb0\xb0\xb0")):
                hits.append(os.path.join(os.fsencode(p), n))
        if p.parent == p:
            return hits
        p = p.parent


@h.case("no list up to the top: the message and -10")
def _():
    with h.tree(A_TREE) as top:
        hits = lists_above(top)
        if hits:
            skip("no list up to the top", f"a directory above the tree holds a candidate: {hits!r}")
            return
        climbs = b""
        p = pathlib.Path(os.path.realpath(top))
        while p.parent != p:
            p = p.parent
            climbs += b"\nLooking for file in directory:" + where(p)
        for args, named in (([], b""), (["nothere.zzz"], b"nothere.zzz")):
            r = compare(top, args)
            want_err = (BANNER + b'Current path : "' + where(top) + b'"' +
                        b"\n No correct files found {*.zzz;*.crc;*." + DEGREES + b";" + named +
                        b"} in all parent directories.\a\nUse /? to Help\n")
            expect("not found " + named.decode(), r, climbs, want_err, -10)


# ---- The reader ----------------------------------------------------------------------

@h.case("base directory: the start directory, or with /b the list's")
def _():
    with h.tree({"work/a.txt": b"a", "lists/x": b""}) as top:
        work = where(top / "work")
        (top / "lists" / "files.zzz").write_bytes(
            listing(b'BaseDirectory "' + work + b'"', entry(b"a.txt", b"a")))
        r = compare(top, ["/b"], cwd=top / "lists")
        expect("/b", r, b'\nBasedirectory : "' + work + b'"' + prefix(b"a.txt") + b"ok",
               head(top / "lists") + summary(1))
        r = compare(top, [], cwd=top / "lists")
        expect("without /b", r, b'\nBasedirectory : "' + where(top / "lists") + b'"' +
               prefix(b"a.txt") + b"deleted\a", head(top / "lists") + summary(1, 1))
    # Found in a parent, the list is still checked from the start directory.
    with h.tree({"files.zzz": listing(b'BaseDirectory "C:\\WORK"', entry(b"a.txt", b"a")),
                 "sub/a.txt": b"a"}) as top:
        r = compare(top, [], cwd=top / "sub")
        expect("found above", r, b"\nLooking for file in directory:" + where(top) +
               b'\nBasedirectory : "' + where(top / "sub") + b'"' + prefix(b"a.txt") + b"ok",
               head(top / "sub") + summary(1))


@h.case("base directory record without a path under /b")
def _():
    for record in (b"BaseDirectory", b'BaseDirectory ""'):
        lst = listing(record, entry(b"a.txt", b"a"), directory(b"sub"), entry(b"b.txt", b"b"))
        with h.tree({"files.zzz": lst, "a.txt": b"a", "sub/b.txt": b"b"}) as top:
            r = compare(top, ["/b", "/s"])
            # The later record is resolved from the working directory: an empty base.
            expect(record.decode(), r, b'\ncan\'t read Basedirectory : ""\nDirectory : "sub"' +
                   prefix(b"b.txt") + b"ok", head(top) + summary(1))


@h.case("directory records: /s, records without a path or directory")
def _():
    lst = listing(entry(b"a.txt", b"a"), directory(b"sub"), entry(b"b.txt", b"b"),
                  b"directory", entry(b"a.txt", b"a"), directory(b'"'), entry(b"a.txt", b"a"),
                  b"DIRECTORY sub", entry(b"b.txt", b"b"))
    with h.tree({"files.zzz": lst, "a.txt": b"a", "sub/b.txt": b"b"}) as top:
        r = compare(top, [])
        expect("without /s", r, prefix(b"a.txt") + b"ok", head(top) + summary(1))
        r = compare(top, ["/s"])
        out = (prefix(b"a.txt") + b"ok" + b'\nDirectory : "sub"' + prefix(b"b.txt") + b"ok" +
               b"\ncan't read Directory : \"\"" + b"\ncan't read Directory : \"\"" +
               b'\nDirectory : "sub"' + prefix(b"b.txt") + b"ok")
        expect("with /s", r, out, head(top) + summary(3))


@h.case("line ends, a Ctrl-Z in the middle, pieces of 511 bytes")
def _():
    tree = {"README.TXT": b"123456789", "MAKEFILE": b"abc", "GONE.TXT": b"x"}
    tree["files.zzz"] = (FIXTURES / "compare_ctrlz_midline.zzz").read_bytes()
    with h.tree(tree) as top:
        expect("ctrl-z", compare(top, []), prefix(b"README.TXT") + b"ok", head(top) + summary(1))
    # The second piece of a long line is a line of its own; a token too long for any
    # name passes its line over.
    for nl in (b"\r\n", b"\n"):
        lst = listing(b"x" * 511 + entry(b"README.TXT", b"123456789"),
                      b'"' + b"n" * 300 + b'.txt"\t         1 00000000',
                      entry(b"MAKEFILE", b"abc"), nl=nl)
        with h.tree(dict(tree, **{"files.zzz": lst})) as top:
            expect("pieces " + repr(nl), compare(top, []),
                   prefix(b"README.TXT") + b"ok" + prefix(b"MAKEFILE.") + b"ok",
                   head(top) + summary(2))


# ---- Code pages ----------------------------------------------------------------------

@h.case("a name outside ASCII: listed with the OEM byte, checked ok")
def _():
    if not h.win32:
        skip("code pages", "the POSIX build passes name bytes through unchanged")
        return
    with h.tree({"\u00e4.txt": b"umlaut"}) as top:
        made = h.run(["/c"], top)
        h.check("listed as cp437 0x84", b"\r\n\x84       .txt          6 " in made.stdout,
                repr(made.stdout))
        (top / "files.zzz").write_bytes(made.stdout)
        r = compare(top, [])
        h.eq("ok", r.stdout.split(b"\n")[-1], prefix(b"\x84.txt")[1:] + b"ok")
    # A list in code page 437 from another machine, with a directory outside ASCII too.
    files = {"\u00e4rger.txt": b"umlaut\n", "\u00f6l/\u00e4rger.txt": b"umlaut\n",
             "files.zzz": (FIXTURES / "compare_oem_umlaut.zzz").read_bytes()}
    with h.tree(files) as top:
        r = compare(top, ["/s"])
        expect("oem list", r, b'\nBasedirectory : "' + where(top) + b'"' + prefix(b"\x84rger.txt") +
               b"ok" + b'\nDirectory : "\x94l"' + prefix(b"\x84rger.txt") + b"ok",
               head(top) + summary(2))


# ---- Hostile lists -------------------------------------------------------------------

@h.case("a hostile list enters and opens nothing outside its tree")
def _():
    secret = b"secret"
    with h.tree({"outside/x.txt": secret, "outside.txt": secret, "inner/DATA/x.txt": secret,
                 "inner/x": b""}) as top:
        outside = where(top / "outside")
        sep = b"\\" if h.win32 else b"/"
        records = [
            (b"DATA", True),
            (b"..\\outside", False),
            (b"../outside", False),
            (b"DATA\\..\\..\\outside", False),
            (b"..", False),
            (outside, False),
            (b"\\\\localhost\\share", False),
            (b"\\outside", False),
            (b"DATA", True),
        ]
        if h.win32:
            records[-1:-1] = [(b"C:\\", False), (b"Z:outside", False), (b"...", False), (b".. ", False)]
        lines, out = [], b""
        for rec, safe in records:
            lines += [directory(rec), entry(b"x.txt", secret)]
            shown = rec if h.win32 else rec.replace(b"\\", b"/")
            out += (b'\nDirectory : "' if safe else b"\ncan't enter Directory : \"") + shown + b'"'
            out += prefix(b"x.txt") + (b"ok" if safe else b"directory lost\a")
        names = [b"..\\outside.txt", b"../outside.txt", b"DATA\\..\\..\\outside.txt",
                 where(top) + sep + b"outside.txt", b"../inner/DATA/x.txt"]
        if h.win32:
            names.append(b"C:outside.txt")
        # On POSIX a backslash is a byte of a name: such a name is looked up beside the list
        # as it stands, finds nothing and is deleted; only "/" makes a path there.
        literal = [n for n in names if not h.win32 and b"/" not in n]
        for n in names:
            lines.append(b'"%s"\t%10d %s' % (n, len(secret), crc(secret)))
            out += prefix(n) + (b"deleted\a" if n in literal else b"can't open\a")
        (top / "inner" / "files.zzz").write_bytes(listing(*lines))
        r = compare(top, ["/s"], cwd=top / "inner")
        n_lost = sum(1 for _, safe in records if not safe)
        expect("hostile", r, out, head(top / "inner") + summary(len(records) + len(names),
                                                                n_lost + len(literal),
                                                                len(names) - len(literal)))
        # The user's /b is obeyed: its base directory lies wherever the user says.
        (top / "inner" / "files.zzz").write_bytes(
            listing(b'BaseDirectory "' + outside + b'"', entry(b"x.txt", secret)))
        r = compare(top, ["/b"], cwd=top / "inner")
        expect("/b outside", r, b'\nBasedirectory : "' + outside + b'"' + prefix(b"x.txt") + b"ok",
               head(top / "inner") + summary(1))


h.main()
