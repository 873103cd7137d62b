"""What a script and a cron job can rely on: the exit status of a quiet or --status run
tells whether the tree is as listed, and a check that could not test what its list holds
never passes for one that did; "-" reads the list from standard input, "--" ends the
options, "--jobs=N" is "--jobs N". Links back to a directory of the walk are not entered
and are no errors, in calculate mode and with --new alike."""
import os
import shutil
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import common  # noqa: E402
from common import (BANNER, entry, head, listing, plain, prefix, run_unprivileged, summary,  # noqa: E402
                    where)

A, B = b"alpha", b"beta"


def listed(top, records):
    """files.zzz in top: a list of the base directory top and the records."""
    (top / "files.zzz").write_bytes(listing(b'BaseDirectory "' + where(top) + b'"', *records))


def tree_with_list(tree):
    """a.txt and sub/b.txt, and files.zzz that lists them."""
    top = tree({"a.txt": A, "sub/b.txt": B})
    listed(top, [entry(b"a.txt", A), b'Directory "sub"', entry(b"b.txt", B)])
    return top


def change_a(top):
    (top / "a.txt").write_bytes(b"alphA")


# ---- The exit status of a script's run ---------------------------------------------------

# (arguments, change to the tree, status, what standard error holds among other things)
STATUS_CASES = [
    ("quiet unchanged", ["/s", "--quiet"], None, 0, None),
    ("quiet changed", ["/s", "--quiet"], change_a, 1, None),
    ("quiet new file", ["/s", "--quiet", "--new"], lambda t: (t / "c.txt").write_bytes(b"c"), 1, None),
    ("quiet deleted", ["/s", "--quiet"], lambda t: os.remove(t / "sub" / "b.txt"), 1, None),
    ("status without /s", ["--status"], None, 2,
     b"\n1 entries in subdirectories not checked: /s checks them"),
    ("quiet without /s", ["--quiet"], None, 2,
     b"\n1 entries in subdirectories not checked: /s checks them"),
    ("status subdirectory gone", ["/s", "--status"], lambda t: shutil.rmtree(t / "sub"), 1, None),
]


@pytest.mark.parametrize("case", STATUS_CASES, ids=lambda c: c[0])
def test_status_of_script_runs(h, tree, case):
    _, args, change, status, said = case
    top = tree_with_list(tree)
    if change:
        change(top)
    r = plain(h.run(args, top))
    assert r.status == status, r
    if said:
        assert said in r.stderr, r
    if status == 0 and "--quiet" in args:
        assert (r.stdout, r.stderr) == (b"", b"")


def test_without_the_options_the_check_ends_with_0_as_before(h, tree):
    """The same trees and lists without --status or --quiet: 0 and the old bytes."""
    top = tree_with_list(tree)
    r = plain(h.run([], top))
    assert r.status == 0
    assert r.stdout == b'\nBasedirectory : "' + where(top) + b'"' + prefix(b"a.txt") + b"ok"
    assert r.stderr == head(top) + summary(1)


def test_named_list_that_is_no_list_ends_the_run_under_status(h, tree):
    """A valid list beside it is never checked in its place: the script named this one."""
    top = tree_with_list(tree)
    (top / "bad.zzz").write_bytes(b"no list here")
    r = plain(h.run(["bad.zzz", "/s", "--status"], top))
    assert r.status == 2
    assert r.stdout == b" - not a CRC-file\a"
    assert r.stderr == BANNER + b'Current path : "' + where(top) + b'"\nFound file : bad.zzz'
    quiet = plain(h.run(["bad.zzz", "/s", "--quiet"], top))
    # Without the bell and with its line ended: a quiet run writes for a mail.
    assert (quiet.stdout, quiet.stderr, quiet.status) == (b"", b"\nFound file : bad.zzz - not a CRC-file\n", 2)
    # Without --status the search goes on as it always did: the other list is checked.
    plain_run = plain(h.run(["bad.zzz", "/s"], top))
    assert plain_run.status == 0
    assert b"\nFound file : files.zzz - ok" in plain_run.stderr


def test_list_of_another_machine_checked_without_its_tree(h, tree):
    """/b on a list whose base directory is nowhere here: nothing was tested, 2."""
    top = tree({"a.txt": A})
    nowhere = b"C:\\NOWHERE\\AT\\ALL" if h.win32 else b"/nowhere/at/all"
    (top / "files.zzz").write_bytes(listing(b'BaseDirectory "' + nowhere + b'"', entry(b"a.txt", A)))
    r = plain(h.run(["/b", "--status"], top))
    assert r.status == 2
    assert b"can't enter BaseDirectory" in r.stdout
    assert plain(h.run(["/b"], top)).status == 0


def test_subdirectory_that_cant_be_entered_is_an_error(h, open_tree):
    """A subdirectory that is there but can't be entered: 2; one that is gone stays 1."""
    top = open_tree({"a.txt": A, "sub/b.txt": B, "gone/c.txt": b"c"})
    listed(top, [entry(b"a.txt", A), b'Directory "sub"', entry(b"b.txt", B),
                 b'Directory "gone"', entry(b"c.txt", b"c")])
    shutil.rmtree(top / "gone")
    os.chmod(top / "sub", 0)
    r = run_unprivileged(["/s", "--status"], top)
    if r is None:
        pytest.skip("no unprivileged user to run as")
    assert r.status == 2, r
    assert b"\ncan't enter Directory : \"sub\"" in r.stdout
    os.chmod(top / "sub", 0o755)
    r = run_unprivileged(["/s", "--status"], top)
    assert r.status == 1, r


# ---- Standard input, "--" and "--jobs=N" -------------------------------------------------

def test_list_from_standard_input(h, tree):
    """"-" reads the list from a pipe; its entries are looked up from the working
    directory, or with /b from the list's own base directory."""
    top = tree_with_list(tree)
    data = (top / "files.zzz").read_bytes()
    elsewhere = tree({"x": b""})
    named = plain(h.run([h.host_path(top / "files.zzz"), "/s", "/b"], elsewhere))
    piped = plain(h.run(["-", "/s", "/b"], elsewhere, input_bytes=data))
    assert piped.status == 0
    assert piped.stdout == named.stdout
    assert piped.stderr == named.stderr.replace(
        b"Found file : " + h.host_path(top / "files.zzz").encode(), b"Found file : -")
    # Without /b, from the working directory; with --quiet --status the outcome.
    assert plain(h.run(["-", "/s", "--quiet"], top, input_bytes=data)).status == 0
    change_a(top)
    r = plain(h.run(["-", "/s", "--quiet"], top, input_bytes=data))
    assert (r.stdout, r.status) == (b"a.txt\tCRC\n", 1)
    # No list on standard input: nothing else is looked for.
    r = plain(h.run(["-", "/s", "--status"], top, input_bytes=b"nothing"))
    assert (r.stdout, r.status) == (b" - not a CRC-file\a", 2)
    assert plain(h.run(["-", "/s"], top, input_bytes=b"nothing")).status == h.status(-10)


def test_double_dash_ends_the_options(h, tree):
    """After "--" a name may begin with "-" or "/"; before it they are options."""
    top = tree({"-odd/a.txt": A})
    r = plain(h.run(["/c", "/s", "--", "-odd"], top))
    assert r.status == 0
    assert r.stdout.startswith(b'CRC32_IDENTIFIER 1032\nBaseDirectory "' + where(top / "-odd") + b'"')
    (top / "-odd" / "-l.zzz").write_bytes(r.stdout)
    c = plain(h.run(["--", "-l.zzz"], top / "-odd"))
    assert c.status == 0
    assert c.stdout.endswith(prefix(b"a.txt") + b"ok")


def test_jobs_glued_to_its_value(h, tree):
    top = tree_with_list(tree)
    glued = h.run(["/c", "/s", "--jobs=3"], top)
    apart = h.run(["/c", "/s", "--jobs", "3"], top)
    assert glued.status == 0
    assert (glued.stdout, glued.stderr) == (apart.stdout, apart.stderr)
    assert h.run(["/c", "--jobs=0"], top).status == 254


# ---- Link loops -------------------------------------------------------------------------

@pytest.fixture
def linked(tree):
    """a/b/f.txt and s/g.txt; a/up leads back to the top, a/b/top too, a/b/sib to the
    sibling s."""
    top = tree({"a/b/f.txt": b"f", "s/g.txt": b"g"})
    try:
        os.symlink("..", top / "a" / "up")
        os.symlink(os.path.join("..", ".."), top / "a" / "b" / "top")
        os.symlink(os.path.join("..", "..", "s"), top / "a" / "b" / "sib")
    except OSError:
        pytest.skip("no symbolic links here")
    return top


def test_link_loop_is_named_and_no_error(h, linked):
    top = linked
    r = plain(h.run(["/c", "/s"], top))
    assert r.status == 0, r
    loops = sorted(line.rstrip() for line in r.stderr.split(b"\n") if b"link loop" in line)
    base = where(top)
    assert loops == [b"link loop : <a\\b\\top> -> <" + base + b">", b"link loop : <a\\up> -> <" + base + b">"]
    assert b"can't change dir" not in r.stderr
    assert r.stdout.endswith(common.calc_summary(3, 5, 0))
    # The link to the sibling is followed as any directory is.
    assert b'\nDirectory "a\\b\\sib"\n' in r.stdout
    (top.parent / "linked.zzz").write_bytes(r.stdout)

    # The check of that list, with and without --new, finds the tree as listed.
    for args in (["/s", "--status"], ["/s", "--status", "--new"]):
        c = plain(h.run([h.host_path(top.parent / "linked.zzz")] + args, top))
        assert c.status == 0, (args, c)
        assert b"new directory" not in c.stdout
    c = plain(h.run([h.host_path(top.parent / "linked.zzz"), "/s", "--new"], top))
    assert sorted(line.rstrip() for line in c.stderr.split(b"\n") if b"link loop" in line) == loops
    q = plain(h.run([h.host_path(top.parent / "linked.zzz"), "/s", "--new", "--quiet"], top))
    assert (q.stdout, q.stderr, q.status) == (b"", b"", 0)


def test_list_that_followed_a_loop_is_checked_without_it(h, linked):
    """A list made by a walk that followed a link loop: the records through the link are
    passed over, named once, and are no error; the rest is checked."""
    top = linked
    listed(top, [b'Directory "a"', b'Directory "a\\up"', b'Directory "a\\up\\s"', entry(b"g.txt", b"g"),
                 b'Directory "a\\up\\a\\up\\s"', entry(b"g.txt", b"g"), b'Directory "s"', entry(b"g.txt", b"g")])
    r = plain(h.run(["/s", "--status"], top))
    assert r.status == 0, r
    loops = [line.rstrip() for line in r.stderr.split(b"\n") if b"link loop" in line]
    assert loops == [b"link loop : <a\\up> -> <" + where(top) + b">"]
    assert r.stdout.count(b"| ok") == 1
    assert r.stderr.endswith(summary(1))
