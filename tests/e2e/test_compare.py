"""Compare mode end to end: discovery and identification, the reader's records, every
result of the entry check with its display prefix, the display options, code pages, and
lists that try to lead the check out of their tree. Standard output (the report),
standard error (the messages) and the exit status are compared byte for byte."""
import os
import pathlib
import subprocess

import pytest

from common import (BANNER, DEGREES, DEGREES_FILE, H, RULE, SEP, WIN32, assert_bytes,
                    assert_result, crc, directory, entry, head, incomplete, listing, lists_above,
                    plain, prefix, results, summary, summary_block, where)

FIXTURES = pathlib.Path(__file__).resolve().parents[1] / "fixtures"
win32_only = pytest.mark.skipif(not WIN32, reason="the POSIX build passes name bytes through unchanged")


def compare(top, args, cwd=None):
    return plain(H.run(args, cwd or top))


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


def assert_all_ok(r, tested):
    """Every result "ok" and the summary's counts; records may stand between them."""
    lines = r.stdout.split(b"\n")
    results = [ln for ln in lines[1:] if not ln.startswith((b"Basedirectory : ", b"Directory : "))]
    assert all(ln.endswith(b"| ok") for ln in results), repr(results)
    assert len(results) == tested, "entries"
    assert_bytes(r.stderr[-len(summary(tested)):], summary(tested), "summary")
    assert r.status == 0
    for n in (N37, N38):
        assert prefix(n)[1:] + b"ok" in lines, f"width of {n!r}: {results!r}"


@pytest.mark.parametrize("args, tested", [(["/s"], len(ROUND_TRIP)), ([], 6)],
                         ids=["/s", "base directory only"])
def test_round_trip(h, tree, args, tested):
    top = tree(ROUND_TRIP)
    made = h.run(["/c", "/s"], top)
    assert made.status == 0
    (top / "files.zzz").write_bytes(made.stdout)
    r = compare(top, args)
    assert_all_ok(r, tested)
    assert_bytes(r.stderr[:len(head(top))], head(top), "stderr head")


def test_list_the_other_host_writes(tree):
    # Win32 lists end their lines with CR LF and name a drive; POSIX lists use LF. Both
    # join directories with "\".
    nl, base = (b"\n", b"/home/ann/work") if WIN32 else (b"\r\n", b"C:\\WORK")
    records = [b'BaseDirectory "%s"' % base]
    for d in (None, b"DATA", b"DATA\\OLD"):
        if d:
            records.append(directory(d))
        folder = (d or b"").replace(b"\\", b"/")
        for k, v in ROUND_TRIP.items():
            k = k.encode()
            if k.rpartition(b"/")[0] == folder:
                records.append(entry(k.rpartition(b"/")[2], v))
    top = tree(dict(ROUND_TRIP, **{"files.zzz": listing(*records, nl=nl)}))
    assert_all_ok(compare(top, ["/s"]), len(ROUND_TRIP))


# ---- Names as Windows resolves them, folder after folder -----------------------------

def short_name(top, name):
    """The 8.3 name the file system gave name, as cmd's dir /x shows it beside it."""
    p = subprocess.run(["wine", "cmd", "/c", "dir", "/x"], cwd=top, env=H.wine_env(),
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    for line in p.stdout.split(b"\r\n"):
        if line.endswith(b" " + name):
            return line[:-len(name)].split()[-1]
    raise AssertionError(f"dir /x does not show {name!r}: {p.stdout!r}")


@win32_only
@pytest.mark.parametrize("jobs", ["1", "4"])
def test_names_found_as_windows_resolves_them(tree, jobs):
    # Two folders holding the same names with other sizes: each name is found in its own.
    top = tree({"README.TXT": b"123456789", "MAKEFILE": b"abc", "Annual report.doc": b"hello",
                "aux.txt": b"aux", "a.txt": b"top", "DATA/README.TXT": b"other",
                "DATA/a.txt": b"in data"})
    short = short_name(top, b"Annual report.doc")
    assert b"~" in short and len(short) <= 12, short
    part, ext = short.split(b".")
    listed = [
        (entry(b"README.TXT", b"123456789"), prefix(b"README.TXT") + b"ok"),
        # Only by case, or with a final dot or blank Windows drops.
        (entry(b"readme.txt", b"123456789"), prefix(b"readme.txt") + b"ok"),
        (b'"README.TXT "\t%10d %s' % (9, crc(b"123456789")), b"\n" + b'"README.TXT "'.ljust(40) + b"| ok"),
        (entry(b"MAKEFILE", b"abc"), prefix(b"MAKEFILE.") + b"ok"),
        # Only by its short name.
        (b"%-8s%-5s%10d %s" % (part, b"." + ext, 5, crc(b"hello")), b"\n" + short.ljust(40) + b"| ok"),
        (entry(b"Annual report.doc", b"hello"), prefix(b"Annual report.doc") + b"ok"),
        (entry(b"aux.txt", b"aux"), prefix(b"aux.txt") + b"ok"),
        (entry(b"a.txt", b"top"), prefix(b"a.txt") + b"ok"),
        (entry(b"gone.txt", b"x"), prefix(b"gone.txt") + b"deleted\a"),
        (directory(b"DATA"), b'\nDirectory : "DATA"'),
        (entry(b"readme.txt", b"other"), prefix(b"readme.txt") + b"ok"),
        (entry(b"README.TXT", b"other"), prefix(b"README.TXT") + b"ok"),
        (entry(b"a.txt", b"in data"), prefix(b"a.txt") + b"ok"),
    ]
    (top / "files.zzz").write_bytes(listing(*(line for line, _ in listed)))
    r = compare(top, ["--jobs", jobs, "/s"])
    assert_result(r, b"".join(out for _, out in listed), head(top) + summary(12, 1))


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


def prepared_results(e=False, z=False, d=False):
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


@pytest.mark.parametrize("args, hidden, changed", [
    (["/s"], {}, 4),
    (["/s", "/e", "/z", "/d"], dict(e=True, z=True, d=True), 4),  # texts hidden, not counts
    (["/s", "/l"], {}, 2),  # the deleted file and the lost directory's entry are no changes
], ids=["/s", "/e /z /d", "/l"])
def test_every_result(tree, args, hidden, changed):
    top = tree(dict(PREPARED, **{"files.zzz": PREPARED_LIST}))
    setpath = b"\ncan't change dir \asetpath error \"" + where(top / "LOST") + SEP + b'"'
    assert_result(compare(top, args), prepared_results(**hidden),
                  head(top) + setpath + summary(7, changed, 1))


# ---- Discovery -------------------------------------------------------------------------

GOOD = listing(entry(b"a.txt", b"a"))
A_TREE = {"a.txt": b"a"}


@pytest.fixture
def named_tree(tree):
    return tree(dict(A_TREE, **{"named.lst": GOOD, "other.zzz": GOOD, "sub/other.zzz": GOOD}))


def test_named_list_comes_first(named_tree):
    top = named_tree
    assert_result(compare(top, ["named.lst"]), prefix(b"a.txt") + b"ok",
                  head(top, b"\nFound file : named.lst - ok") + summary(1))


def test_absent_named_list_tries_no_pattern(named_tree):
    # In sub the named list is absent: sub/other.zzz is never looked at. A list without
    # records is checked where it was found.
    top = named_tree
    assert_result(compare(top, ["named.lst"], cwd=top / "sub"),
                  b"\nLooking for file in directory:" + where(top) + prefix(b"a.txt") + b"ok",
                  head(top / "sub", b"\nFound file : named.lst - ok") + summary(1))


def test_candidates_in_order_of_their_numbers_last_first(tree):
    foreign = b"just some text\r\nno identifier here"
    top = tree(dict(A_TREE, **{"b.crc": foreign, "c.zzz": GOOD}))
    (top / os.fsdecode(b"d." + DEGREES_FILE)).write_bytes(b"CRC32_IDENTIFIER x")
    # The named b.crc, then "*.\xb0\xb0\xb0", "*.crc" (b.crc again) and "*.zzz".
    found = (b"\nFound file : b.crc\nFound file : d." + DEGREES +
             b"\nFound file : b.crc\nFound file : c.zzz - ok")
    assert_result(compare(top, ["b.crc"]), b" - not a CRC-file\a - Invalid file\a - not a CRC-file\a" +
                  prefix(b"a.txt") + b"ok", head(top, found) + summary(1))



@pytest.mark.parametrize("spelling", [b"\xb0\xb0\xb0", "\u00b0\u00b0\u00b0".encode()], ids=["Latin-1", "UTF-8"])
def test_degree_lists_are_found_in_either_spelling(tree, spelling):
    """On POSIX "*.\xb0\xb0\xb0" finds the Latin-1 bytes and the UTF-8 that a shell
    writes; on Windows a name has one spelling, the code page's."""
    if WIN32:
        pytest.skip("Windows names are UTF-16: the code page gives them one spelling")
    top = tree(dict(A_TREE))
    (top / os.fsdecode(b"l." + spelling)).write_bytes(GOOD)
    r = compare(top, [])
    assert b"\nFound file : l." + spelling + b" - ok" in r.stderr, repr(r.stderr)
    assert results(r.stdout) == {b"a.txt": b"ok"}
    assert r.status == 0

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


@pytest.mark.parametrize("text, msgs, out, accepted", [row[1:] for row in IDENTIFICATION],
                         ids=[row[0] for row in IDENTIFICATION])
def test_identification(tree, text, msgs, out, accepted):
    # x.crc is tried before fallback.zzz, which is a good list.
    top = tree(dict(A_TREE, **{"x.crc": text + b"\r\n" + entry(b"a.txt", b"a") + summary_block(),
                                     "fallback.zzz": GOOD}))
    if accepted:
        found = b"\nFound file : x.crc" + msgs
    else:
        found = b"\nFound file : x.crc\nFound file : fallback.zzz - ok"
    assert_result(compare(top, []), out + prefix(b"a.txt") + b"ok", head(top, found) + summary(1))


def test_climb_goes_on_past_a_foreign_crc(tree):
    top = tree(dict(A_TREE, **{"files.zzz": GOOD, "a/foreign.crc": b"[sfv]\r\nx 123", "a/b/a.txt": b"a"}))
    want_out = (b"\nLooking for file in directory:" + where(top / "a") + b" - not a CRC-file\a" +
                b"\nLooking for file in directory:" + where(top) + prefix(b"a.txt") + b"ok")
    found = b"\nFound file : foreign.crc\nFound file : files.zzz - ok"
    assert_result(compare(top, [], cwd=top / "a" / "b"), want_out,
                  head(top / "a" / "b", found) + summary(1))


@pytest.mark.parametrize("args, named", [([], b""), (["nothere.zzz"], b"nothere.zzz")],
                         ids=["patterns", "named"])
def test_no_list_up_to_the_top(tree, args, named):
    top = tree(A_TREE)
    hits = lists_above(top)
    if hits:
        pytest.skip(f"a directory above the tree holds a candidate: {hits!r}")
    climbs = b""
    p = pathlib.Path(os.path.realpath(top))
    while p.parent != p:
        p = p.parent
        climbs += b"\nLooking for file in directory:" + where(p)
    want_err = (BANNER + b'Current path : "' + where(top) + b'"' +
                b"\n No correct files found {*.zzz;*.crc;*." + DEGREES + b";" + named +
                b"} in all parent directories.\a\nUse /? to Help\n")
    assert_result(compare(top, args), climbs, want_err, -10)


# ---- The reader ----------------------------------------------------------------------

@pytest.fixture
def lists_tree(tree):
    """work/a.txt, and in lists/ a list whose base directory is work."""
    top = tree({"work/a.txt": b"a", "lists/x": b""})
    (top / "lists" / "files.zzz").write_bytes(
        listing(b'BaseDirectory "' + where(top / "work") + b'"', entry(b"a.txt", b"a")))
    return top


def test_base_directory_of_the_list_with_b(lists_tree):
    top = lists_tree
    assert_result(compare(top, ["/b"], cwd=top / "lists"),
                  b'\nBasedirectory : "' + where(top / "work") + b'"' + prefix(b"a.txt") + b"ok",
                  head(top / "lists") + summary(1))


def test_base_directory_is_the_start_without_b(lists_tree):
    top = lists_tree
    # None of its files is here, and the list names where they are: one line says so.
    assert_result(compare(top, [], cwd=top / "lists"),
                  b'\nBasedirectory : "' + where(top / "lists") + b'"' + prefix(b"a.txt") + b"deleted\a",
                  head(top / "lists") + b'\nnone of the listed files is here: the list was made in "' +
                  where(top / "work") + b'", /b checks there: sumlark "' + where(top / "lists" / "files.zzz") +
                  b'" /b' + summary(1, 1))


@pytest.mark.parametrize("inside", [True, False], ids=["list inside the tree", "list beside the tree"])
def test_check_from_a_subdirectory_is_no_false_alarm(tree, inside):
    """Run in a subdirectory of the listed tree, the check finds the list above but none of
    its files: under --quiet that is a check that tested nothing (2), never a tree full of
    changes (1), and the hint gives the command that checks it, which then passes."""
    top = tree({"photos/2025/a.jpg": b"a", "photos/2024/b.jpg": b"b", "photos/top.jpg": b"t"})
    made = plain(H.run(["/c", "/s"], top / "photos"))
    assert made.status == 0
    kept = top / "photos" / "photos.zzz" if inside else top / "photos.zzz"
    kept.write_bytes(made.stdout)
    r = plain(H.run(["--quiet", "/s"], top / "photos" / "2025"))
    assert r.status == 2, r
    command = b'sumlark "' + where(kept) + b'" /b /s'
    assert b'the list was made in "' + where(top / "photos") + b'", /b checks there: ' + command + b"\n" in r.stderr
    assert r.stderr.endswith(b"\n_______________________\n|Tested files\t3\n|Changes files\t3\n|Errors\t\t1\n")
    # Without --status the status stays 0, as every completed check's.
    assert plain(H.run(["/s"], top / "photos" / "2025")).status == 0
    # The hint's command, from where the check ran: clean.
    args = [a.strip('"') for a in command.decode().split(" ")[1:]]
    assert plain(H.run(["--quiet"] + args, top / "photos" / "2025")).status == 0


def test_list_found_above_is_checked_from_the_start(tree):
    top = tree({"files.zzz": listing(b'BaseDirectory "C:\\WORK"', entry(b"a.txt", b"a")),
                "sub/a.txt": b"a"})
    assert_result(compare(top, [], cwd=top / "sub"),
                  b"\nLooking for file in directory:" + where(top) + b'\nBasedirectory : "' +
                  where(top / "sub") + b'"' + prefix(b"a.txt") + b"ok",
                  head(top / "sub") + summary(1))


@pytest.mark.parametrize("record", [b"BaseDirectory", b'BaseDirectory ""'], ids=["bare", "empty"])
def test_base_directory_record_without_path_under_b(tree, record):
    lst = listing(record, entry(b"a.txt", b"a"), directory(b"sub"), entry(b"b.txt", b"b"))
    top = tree({"files.zzz": lst, "a.txt": b"a", "sub/b.txt": b"b"})
    # The later record is resolved from the working directory: an empty base.
    assert_result(compare(top, ["/b", "/s"]), b'\ncan\'t read Basedirectory : ""\nDirectory : "sub"' +
                  prefix(b"b.txt") + b"ok", head(top) + summary(1))


DIRECTORY_RECORDS = listing(entry(b"a.txt", b"a"), directory(b"sub"), entry(b"b.txt", b"b"),
                            b"directory", entry(b"a.txt", b"a"), directory(b'"'), entry(b"a.txt", b"a"),
                            b"DIRECTORY sub", entry(b"b.txt", b"b"))


@pytest.mark.parametrize("args, out, tested", [
    ([], prefix(b"a.txt") + b"ok", 1),
    (["/s"], prefix(b"a.txt") + b"ok" + b'\nDirectory : "sub"' + prefix(b"b.txt") + b"ok" +
     b"\ncan't read Directory : \"\"" + b"\ncan't read Directory : \"\"" +
     b'\nDirectory : "sub"' + prefix(b"b.txt") + b"ok", 3),
], ids=["without /s", "/s"])
def test_directory_records(tree, args, out, tested):
    top = tree({"files.zzz": DIRECTORY_RECORDS, "a.txt": b"a", "sub/b.txt": b"b"})
    assert_result(compare(top, args), out, head(top) + summary(tested))


LINE_END_TREE = {"README.TXT": b"123456789", "MAKEFILE": b"abc", "GONE.TXT": b"x"}


def test_ctrl_z_in_the_middle_ends_the_list(tree):
    top = tree(dict(LINE_END_TREE, **{
        "files.zzz": (FIXTURES / "compare_ctrlz_midline.zzz").read_bytes()}))
    # What stands behind the Ctrl-Z is not read, its summary block neither.
    assert_result(compare(top, []), prefix(b"README.TXT") + b"ok",
                  head(top) + incomplete() + summary(1, 0, 1))


@pytest.mark.parametrize("nl", [b"\r\n", b"\n"], ids=["CR LF", "LF"])
def test_pieces_of_511_bytes(tree, nl):
    # The second piece of a long line is a line of its own; a token too long for any
    # name passes its line over.
    lst = listing(b"x" * 511 + entry(b"README.TXT", b"123456789"),
                  b'"' + b"n" * 300 + b'.txt"\t         1 00000000',
                  entry(b"MAKEFILE", b"abc"), nl=nl)
    top = tree(dict(LINE_END_TREE, **{"files.zzz": lst}))
    assert_result(compare(top, []), prefix(b"README.TXT") + b"ok" + prefix(b"MAKEFILE.") + b"ok",
                  head(top) + summary(2))


# ---- Code pages ----------------------------------------------------------------------

@win32_only
def test_name_outside_ascii_listed_with_oem_byte(h, tree):
    top = tree({"\u00e4.txt": b"umlaut"})
    made = h.run(["/c"], top)
    assert b"\r\n\x84       .txt          6 " in made.stdout, "not listed as cp437 0x84: " + repr(made.stdout)
    (top / "files.zzz").write_bytes(made.stdout)
    assert_bytes(compare(top, []).stdout.split(b"\n")[-1], prefix(b"\x84.txt")[1:] + b"ok")


@win32_only
def test_list_in_code_page_437(tree):
    # From another machine, with a directory outside ASCII too.
    top = tree({"\u00e4rger.txt": b"umlaut\n", "\u00f6l/\u00e4rger.txt": b"umlaut\n",
                "files.zzz": (FIXTURES / "compare_oem_umlaut.zzz").read_bytes()})
    assert_result(compare(top, ["/s"]), b'\nBasedirectory : "' + where(top) + b'"' +
                  prefix(b"\x84rger.txt") + b"ok" + b'\nDirectory : "\x94l"' + prefix(b"\x84rger.txt") +
                  b"ok", head(top) + summary(2))


# ---- Hostile lists -------------------------------------------------------------------

SECRET = b"secret"


@pytest.fixture
def hostile_tree(tree):
    return tree({"outside/x.txt": SECRET, "outside.txt": SECRET, "inner/DATA/x.txt": SECRET,
                 "inner/x": b""})


def test_hostile_list_enters_and_opens_nothing_outside(hostile_tree):
    top = hostile_tree
    outside = where(top / "outside")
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
    if WIN32:
        records[-1:-1] = [(b"C:\\", False), (b"Z:outside", False), (b"...", False), (b".. ", False)]
    lines, out = [], b""
    for rec, safe in records:
        lines += [directory(rec), entry(b"x.txt", SECRET)]
        shown = rec if WIN32 else rec.replace(b"\\", b"/")
        out += (b'\nDirectory : "' if safe else b"\ncan't enter Directory : \"") + shown + b'"'
        out += prefix(b"x.txt") + (b"ok" if safe else b"directory lost\a")
    names = [b"..\\outside.txt", b"../outside.txt", b"DATA\\..\\..\\outside.txt",
             where(top) + SEP + b"outside.txt", b"../inner/DATA/x.txt"]
    if WIN32:
        names.append(b"C:outside.txt")
    # On POSIX a backslash is a byte of a name: such a name is looked up beside the list
    # as it stands, finds nothing and is deleted; only "/" makes a path there.
    literal = [n for n in names if not WIN32 and b"/" not in n]
    for n in names:
        lines.append(b'"%s"\t%10d %s' % (n, len(SECRET), crc(SECRET)))
        out += prefix(n) + (b"deleted\a" if n in literal else b"can't open\a")
    (top / "inner" / "files.zzz").write_bytes(listing(*lines))
    n_lost = sum(1 for _, safe in records if not safe)
    assert_result(compare(top, ["/s"], cwd=top / "inner"), out,
                  head(top / "inner") + summary(len(records) + len(names), n_lost + len(literal),
                                                len(names) - len(literal)))


def test_base_directory_the_user_asks_for_with_b_is_obeyed(hostile_tree):
    # Its base directory lies wherever the user says.
    top = hostile_tree
    outside = where(top / "outside")
    (top / "inner" / "files.zzz").write_bytes(
        listing(b'BaseDirectory "' + outside + b'"', entry(b"x.txt", SECRET)))
    assert_result(compare(top, ["/b"], cwd=top / "inner"),
                  b'\nBasedirectory : "' + outside + b'"' + prefix(b"x.txt") + b"ok",
                  head(top / "inner") + summary(1))
