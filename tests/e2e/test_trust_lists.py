"""Runs whose outcome must be worth trusting: a list cut short is never taken for a
complete one (both builds), a file named like a Windows device is read as the file and
never as the device (win32), and the POSIX key tree is never left through a link (native).
"""
import os
import pathlib
import signal
import subprocess
import time

import pytest

import common

RULE = b"_" * 23
BANNER = b"Sumlark v. 1.032/win\n"
INCOMPLETE = b"\n\aincomplete list : <files.zzz> has no summary block"


@pytest.fixture
def L(h):
    return common


def where(h, p):
    return h.host_path(os.path.realpath(p)).encode()


def compare_summary(tested, changed=0, errors=0):
    return b"\n%s\n|Tested files\t%d\n|Changes files\t%d\n|Errors\t\t%d" % (RULE, tested, changed, errors)


def compare_messages(h, top, tested, changed=0, errors=0, between=b""):
    """Standard error of a check run in top that found files.zzz there."""
    return h.nl(BANNER + b'Current path : "' + where(h, top) + b'"' + b"\nFound file : files.zzz - ok" +
                between + compare_summary(tested, changed, errors))


def write_tree(top, files):
    for rel, data in files.items():
        p = top / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)


# ---- A cut list is not a complete one (both builds) -----------------------------------

TREE = {"a.txt": b"a", "b.txt": b"bb", "MAKEFILE": b"abc", "DATA/c.txt": b"ccc", "DATA/d.txt": b"dddd"}


def calculate(h, top):
    r = h.run(["/c", "/s"], top)
    assert r.status == 0, r
    assert r.stdout.endswith(h.nl(b"\n" + RULE + b"\n|Files\t\t5\n|Dirs\t\t2\n|Errors\t\t0")), r.stdout
    return r.stdout


def cut_before_summary(h, made):
    return made[:made.index(h.nl(b"\n" + RULE))]


def cut_mid_entry(h, made):
    return made[:made.index(h.nl(b'\nDirectory "DATA"')) + len(h.nl(b'\nDirectory "DATA"')) + 5]


def cut_in_summary(h, made):
    return made[:made.index(h.nl(b"\n|Dirs"))]


@pytest.mark.parametrize("cut, tested", [
    (cut_before_summary, 5),   # every entry there, the summary gone
    (cut_mid_entry, 3),        # the first entry of DATA cut to its name part
    (cut_in_summary, 5),       # the rule and Files there, Dirs and Errors gone
])
def test_a_cut_list_is_reported_incomplete_and_counts_an_error(h, tmp_path, cut, tested):
    write_tree(tmp_path, TREE)
    (tmp_path / "files.zzz").write_bytes(cut(h, calculate(h, tmp_path)))
    r = h.run(["/s"], tmp_path)
    assert r.status == 0
    # A cut entry names no whole file: it is passed over like any line that is no entry.
    assert r.stderr == compare_messages(h, tmp_path, tested, 0, 1, between=INCOMPLETE)
    assert r.stdout.count(b"| ok") == tested


def readme_example(nl):
    return nl.join([b"CRC32_IDENTIFIER 1032", b'BaseDirectory "C:\\WORK"',
                    b'"Annual report.doc"\t         7 46CE8AAC',
                    b"MAKEFILE.             3 352441C2", b"README  .TXT          9 CBF43926",
                    b'Directory "DATA"', b"EMPTY   .DAT          0 00000000",
                    RULE, b"|Files\t\t4", b"|Dirs\t\t2", b"|Errors\t\t0"])


EXAMPLE_TREE = {"Annual report.doc": b"hello\r\n", "MAKEFILE": b"abc", "README.TXT": b"123456789",
                "DATA/EMPTY.DAT": b""}


@pytest.mark.parametrize("ending", [b"", b"\n", b"\r\n", b"\x1a", b"\r\n\x1a junk"])
@pytest.mark.parametrize("nl", [b"\r\n", b"\n"], ids=["win32 list", "posix list"])
def test_the_example_list_of_either_host_is_complete(h, tmp_path, nl, ending):
    write_tree(tmp_path, EXAMPLE_TREE)
    (tmp_path / "files.zzz").write_bytes(readme_example(nl) + ending)
    r = h.run(["/s"], tmp_path)
    assert r.status == 0
    assert r.stderr == compare_messages(h, tmp_path, 4)
    assert r.stdout.count(b"| ok") == 4


def test_a_list_this_build_wrote_is_complete(h, tmp_path):
    write_tree(tmp_path, TREE)
    (tmp_path / "files.zzz").write_bytes(calculate(h, tmp_path))
    r = h.run(["/s"], tmp_path)
    assert (r.status, r.stderr) == (0, compare_messages(h, tmp_path, 5))


def test_a_list_cut_by_a_break_is_reported_incomplete(h, tmp_path):
    if h.win32:
        pytest.skip("SIGINT is POSIX's Ctrl-C; the cut itself is shown on both builds above")
    top = tmp_path / "tree"
    write_tree(top, TREE)
    # A large sparse file holds the walk long enough for the break to land mid-list. In a
    # subdirectory and read one file at a time, it is opened only once the files of the
    # top have their entries, in whatever order the directory gives its names.
    (top / "BIG").mkdir()
    big = top / "BIG" / "big.bin"
    with open(big, "wb") as f:
        f.truncate(64 << 30)
    with open(tmp_path / "cut.out", "wb") as out:
        p = subprocess.Popen(h.command(["/c", "/s", "--jobs", "1"]), cwd=top, stdin=subprocess.DEVNULL,
                             stdout=out, stderr=subprocess.PIPE, start_new_session=True)
        try:
            deadline = time.monotonic() + 30
            # The walk opens and closes directories meanwhile: one gone as it is looked at
            # is no error.
            while os.path.realpath(big) not in common.open_descriptors(p.pid):
                assert time.monotonic() < deadline, "big.bin never opened"
                time.sleep(0.01)
            p.send_signal(signal.SIGINT)
            p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
    assert p.returncode == 249
    made = (tmp_path / "cut.out").read_bytes()
    assert b"Break signal detected." in made and RULE not in made, made
    (top / "files.zzz").write_bytes(made)
    big.unlink()
    r = h.run(["/s"], top)
    assert r.status == 0
    # The entries written before the break are checked; the big file's cut entry and the
    # break text are no entries.
    ok = r.stdout.count(b"| ok")
    assert ok >= 1 and b"\a" not in r.stdout, r.stdout
    assert r.stderr == compare_messages(h, top, ok, 0, 1, between=INCOMPLETE)


# ---- Files named like devices (win32) -------------------------------------------------

DEVICE_FILES = {"aux": b"abc", "com1.txt": b"123456789", "nul.txt": b"hello\r\n", "con.txt": b"con",
                "prn.dat": b"printer", "lpt1": b"port", "CONOUT$.log": b"out", "PRN.": b"",
                "plain.txt": b"plain"}


def device_tree(top):
    for name, data in DEVICE_FILES.items():
        (top / name.rstrip(".")).write_bytes(data)


def run_limited(h, args, cwd):
    """A device opened by mistake may wait for ever: a hang fails the test."""
    try:
        return h.run(args, cwd, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the run hung: a device was opened")


@pytest.fixture
def win32_only(h):
    if not h.win32:
        pytest.skip("device names are Windows'")


def test_calculate_lists_device_named_files_with_their_content(h, tmp_path, L, win32_only):
    device_tree(tmp_path)
    r = run_limited(h, ["/c"], tmp_path)
    assert r.status == 0
    lines = r.stdout.split(b"\r\n")
    entries = sorted(lines[2:-4])
    assert entries == sorted(L.entry(n.rstrip(".").encode(), d) for n, d in DEVICE_FILES.items())
    assert lines[-4:] == [RULE, b"|Files\t\t%d" % len(DEVICE_FILES), b"|Dirs\t\t1", b"|Errors\t\t0"]


def test_compare_reads_device_named_files_and_never_finds_a_device(h, tmp_path, L, win32_only):
    device_tree(tmp_path)
    present = [L.entry(n.rstrip(".").encode(), d) for n, d in DEVICE_FILES.items()]
    changed = L.entry(b"com1.txt", b"987654321")          # same size, other content
    missing = [L.entry(b"aux.txt", b"gone"), L.entry(b"con.zzz", b"gone"), L.entry(b"nul", b"x"),
               L.entry(b"COM9.txt", b"x"), L.entry(b"conin$", b"x")]
    body = present + [changed] + missing
    (tmp_path / "files.zzz").write_bytes(b"\r\n".join(
        [b"CRC32_IDENTIFIER 1032"] + body + [RULE, b"|Files\t\t1", b"|Dirs\t\t1", b"|Errors\t\t0"]))
    r = run_limited(h, [], tmp_path)
    assert r.status == 0
    want = b"".join(L.prefix(n.rstrip(".").encode() + (b"" if b"." in n.rstrip(".").encode() else b".")) +
                    b"ok" for n in DEVICE_FILES)
    want += L.prefix(b"com1.txt") + b"CRC:CBF43926\a "
    want += b"".join(L.prefix(n) + b"deleted\a" for n in (b"aux.txt", b"con.zzz", b"nul.", b"COM9.txt",
                                                          b"conin$."))
    assert r.stdout == h.nl(want)
    assert r.stderr == compare_messages(h, tmp_path, len(body), 1 + len(missing))


@pytest.mark.parametrize("name", ["con.zzz", "aux.crc", "nul.zzz"])
def test_a_list_named_like_a_device_is_read_as_the_file(h, tmp_path, L, win32_only, name):
    (tmp_path / "a.txt").write_bytes(b"a")
    (tmp_path / name).write_bytes(b"\r\n".join(
        [b"CRC32_IDENTIFIER 1032", L.entry(b"a.txt", b"a"), RULE, b"|Files\t\t1", b"|Dirs\t\t1",
         b"|Errors\t\t0"]))
    for args in ([], [name]):
        r = run_limited(h, args, tmp_path)
        assert r.status == 0
        assert r.stdout == h.nl(L.prefix(b"a.txt") + b"ok")
        assert r.stderr.endswith(h.nl(b"\nFound file : " + name.encode() + b" - ok" + compare_summary(1)))


@pytest.mark.parametrize("name", ["aux.crc", "con.zzz", "CONIN$"])
def test_a_named_list_that_is_a_device_name_and_no_file_is_not_found(h, tmp_path, win32_only, name):
    r = run_limited(h, [name], tmp_path)
    assert r.status == 246
    assert b"Found file" not in r.stderr


# ---- The POSIX key tree is never left through a link (native) -------------------------

TREE_TOP = pathlib.Path("sumlark/registry/HKEY_CLASSES_ROOT")


def snapshot(top):
    return {str(p.relative_to(top)): (p.read_bytes() if p.is_file() and not p.is_symlink() else None)
            for p in sorted(top.rglob("*"))}


def linked(link, target):
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(target, target_is_directory=target.is_dir())


@pytest.mark.parametrize("where, target, r_errors, u_errors", [
    # The type key itself: every step on it and below it fails, .zzz is registered.
    ("Tarnwick", "dir", 20, 15),
    # An intermediate key: its steps fail, and the type key that holds the link stays.
    ("Tarnwick/Shell", "dir", 13, 12),
    ("Tarnwick/Shell/Open/Command", "dir", 3, 4),
    # A value: not written; its key holds the link, so neither it nor its parent goes.
    ("Tarnwick/DefaultIcon/@", "file", 1, 2),
    ("Tarnwick/DefaultIcon/@", "dangling", 1, 2),
])
def test_a_link_in_the_key_tree_leaves_what_it_points_to_untouched(h, tmp_path, where, target,
                                                                    r_errors, u_errors):
    if h.win32:
        pytest.skip("the key tree on disk is POSIX's")
    outside = tmp_path / "outside"
    write_tree(outside, {"@": b"outside", "Open/Command/@": b"keep me", "Command/@": b"keep me too"})
    aim = {"dir": outside, "file": outside / "@", "dangling": outside / "new"}[target]
    linked(tmp_path / "data" / TREE_TOP / where, aim)
    before = snapshot(outside)
    env = {"XDG_DATA_HOME": str(tmp_path / "data"), "XDG_CONFIG_HOME": str(tmp_path / "config")}

    r = h.run(["/r"], tmp_path, env_extra=env)
    assert (r.status, r.stderr.split(b"\n")[-3:]) == (0, [b"Registered in Windows", b"Errors: %d" % r_errors, b""])
    assert snapshot(outside) == before
    assert (tmp_path / "data" / TREE_TOP / ".zzz" / "@").read_bytes() == b"Tarnwick"

    r = h.run(["/u"], tmp_path, env_extra=env)
    assert (r.status, r.stderr.split(b"\n")[-3:]) == (0, [b"Un-Registered in Windows", b"Errors: %d" % u_errors, b""])
    assert snapshot(outside) == before
    assert (tmp_path / "data" / TREE_TOP / where).is_symlink()
    assert not (tmp_path / "data" / TREE_TOP / ".zzz").exists()
