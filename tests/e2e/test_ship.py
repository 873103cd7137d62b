"""--help and --version end to end, beside the one-letter options they must leave alone:
which stream, which status, and that they run before every other action."""
import os
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BANNER = b"Sumlark v. 1.032/win\n"
# The release version has one home, the project() line; --version must show it.
VERSION = re.search(r"project\(sumlark VERSION ([0-9.]+)",
                    (ROOT / "CMakeLists.txt").read_text()).group(1)

USAGE_LINES = [
    b"Usage : \n",
    b" to calculate:\n\t %s /c [/s] [dir] \n",
    b" to compare current dir:\n\t %s [filename]   [/s] [/e][/z][/d]\n",
    b" to compare all:\n\t %s [filename]   /b   [/e][/z][/d]\n",
    b"   /s - Subdirs\n",
    b"   /e /z /d - Suppress EQU, siZe, Del outputs\n",
    b"   /l - Don't treat deLeted files as changed\n",
    b"   /b - Use BASEDIRECTORY to switch drive/dir\n",
    b"   /p[o] - Pause after run [Only if errors or changes]\n",
    b"   /r[p] - Register in Windows [always Pause after compare]\n",
    b"   /u - UnRegister in Windows\n",
]
LONG_OPTIONS = (b" long options:\n"
                b"   --help - Write this text to standard output\n"
                b"   --version - Write the version to standard output\n"
                b"   --status - Compare: exit 0 all ok, 1 changes, 2 errors or nothing tested\n"
                b"   --quiet - Compare: nothing if all is ok, else path<TAB>result lines, summary; as --status\n"
                b"   --new - Compare: report files and (/s) directories the list doesn't name\n"
                b"   --progress - Show how far the run is on the terminal: share done, time left, files, bytes, rate\n"
                b"   --jobs N - Read files with N workers (1: one at a time; default: processors, at most 8 and all for large files, up to 16 on a cold cache)\n"
                b"   --no-io-uring - Workers open and read files one by one, not through io_uring\n"
                b"   --utf8 - UTF-8 names: calculate writes them, the first line marked UTF-8; a check finds its list by them\n"
                b"   --codepage N - Compare: an unmarked list's names are in code page N (437, 850, 1252...)\n"
                b"   --times - Calculate: note each file's modification time (UTC) after its checksum\n"
                b"   --update - Compare: then replace the list by one of the tree as it is now (damaged files keep their entry)\n"
                b"   --quick - With --update: don't read files whose size and time are as listed: no damage is seen in them\n"
                b"   --accept NAME - With --update: list damaged file NAME (its path from the base, or all) anew\n"
                b"   --exclude PATTERN - Leave names matching PATTERN (dir/ for directories) out of calculate, --new and --update\n"
                b"   --sfv - Calculate: write an SFV list (path and CRC a line) for cksfv, rhash and others\n"
                b"   --json - Write one JSON object a line: one per file, then a summary with counts and status\n")


def usage(h):
    program = h.host_path(h.binary).encode()
    return b"".join(line.replace(b"%s", program) for line in USAGE_LINES)


def isolated(h, tmp_path):
    """A registry of the run's own on POSIX, so a wrong dispatch to /r or /u shows as a
    key tree there. (The dispatch is shared code; Wine keeps its own files in
    XDG_DATA_HOME, so the Windows build is not asked.)"""
    return None if h.win32 else {"XDG_DATA_HOME": str(tmp_path / "xdg"), "XDG_CONFIG_HOME": str(tmp_path / "xdg-config")}


@pytest.mark.parametrize("args", [
    ["--help"], ["--HELP"], ["/s", "--help"], ["--help", "--version"],
    ["--version", "--help"], ["/r", "--help"], ["/c", "/s", "--help", "/@", "x"],
])
def test_help_writes_usage_then_long_options_to_stdout(h, tmp_path, args):
    r = h.run(args, cwd=tmp_path, env_extra=isolated(h, tmp_path))
    assert r.status == 0
    assert r.stdout == h.nl(usage(h) + LONG_OPTIONS)
    # No banner: a script takes the answer from standard output and standard error alone
    # tells of trouble.
    assert r.stderr == b""
    assert not (tmp_path / "xdg").exists()


@pytest.mark.parametrize("args", [
    ["--version"], ["--Version"], ["/r", "--version"], ["/u", "--version"], ["/c", "--version"],
    ["--version", "missing.zzz", "/b"],
])
def test_version_is_one_line_on_stdout(h, tmp_path, args):
    r = h.run(args, cwd=tmp_path, env_extra=isolated(h, tmp_path))
    assert r.status == 0
    assert r.stdout == h.nl(b"sumlark " + VERSION.encode() + b"\n")
    assert r.stderr == b""
    assert not (tmp_path / "xdg").exists()


@pytest.mark.parametrize("args, named", [
    (["/?"], None), (["-?"], None), (["-h"], b"bad argument : -h"), (["/h"], b"bad argument : /h"),
    (["-help"], b"bad argument : -help"), (["/x"], b"bad argument : /x"),
    (["--x"], b"unknown option : --x"), (["--hel"], b"unknown option : --hel"),
    (["--help=1"], b"unknown option : --help=1"), (["--version=2"], b"unknown option : --version=2"),
    (["--help", "/?"], None), (["/?", "--help"], None), (["--version", "--nope"], b"unknown option : --nope"),
    (["--check", "--x"], b"unknown option : --check"), (["--jobs"], b"missing value for --jobs"),
    (["--jobs=0"], b"bad value for --jobs : 0"), (["--jobs", "0"], b"bad value for --jobs : 0"),
    (["--JOBS", "x"], b"bad value for --jobs : x"), (["/s", "--CHECK"], b"unknown option : --CHECK"),
    (["/s" + "x" * 258], b"argument too long (more than 259 characters) : /s" + b"x" * 258),
    (["--", "n" * 260], b"argument too long (more than 259 characters) : " + b"n" * 260),
])
def test_rejected_arguments_keep_usage_on_stderr(h, tmp_path, args, named):
    """The usage as before, after one line that names what was wrong; "/?" asks for the
    usage and gets it alone."""
    r = h.run(args, cwd=tmp_path, env_extra=isolated(h, tmp_path))
    assert r.status == 254
    assert r.stdout == b""
    assert r.stderr == h.nl(BANNER + (named + b"\n" if named else b"") + usage(h))


def read_list(data):
    """The entry names and the summary counts of a list the Windows build wrote."""
    text = data.decode("latin-1")
    names = re.findall(r'^(?:"([^"]+)"\t|(\S+\s*\.\S*))\s', text, re.M)
    counts = [int(n) for n in re.findall(r"^\|(?:Files|Dirs|Errors)\t\t(\d+)", text, re.M)]
    return sorted(a or b.replace(" ", "") for a, b in names), counts


def sample_batch_beside_the_exe(h, tmp_path):
    """The sample chkc.bat beside a copy of the program, in the folder that goes on PATH:
    the Windows one of the zip for the Windows build, its POSIX form (dist/chkc.sh, which
    /bin/sh runs under the name chkc.bat) for the native one. Its environment for a run."""
    prog = tmp_path / "prog"
    prog.mkdir()
    if h.win32:
        (prog / "sumlark.exe").write_bytes(pathlib.Path(h.binary).read_bytes())
        (prog / "chkc.bat").write_bytes((ROOT / "dist" / "chkc.bat").read_bytes())
        return {"WINEPATH": h.host_path(prog)}
    h.install_command(prog / "sumlark")
    (prog / "chkc.bat").write_bytes((ROOT / "dist" / "chkc.sh").read_bytes())
    return {"PATH": str(prog) + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "TMPDIR": str(tmp_path / "tmp")}


def test_sample_chkc_bat_recalculates_the_folder_in_place(h, tmp_path):
    """As Re-Calculate runs it: the list of the folder is made anew, replaces the old, and
    a check right after it finds every file ok: the old list is no entry of the new."""
    env = sample_batch_beside_the_exe(h, tmp_path)
    (tmp_path / "tmp").mkdir()
    tree = tmp_path / "tree"
    (tree / "sub").mkdir(parents=True)
    (tree / "a.txt").write_bytes(b"abc")
    (tree / "sub" / "b.txt").write_bytes(b"123456789")
    (tree / "photos.zzz").write_bytes(b"an old list")
    before = set(p.name for p in (tmp_path).iterdir())
    r = h.run(["/@", h.host_path(tree / "photos.zzz")], cwd=tmp_path, env_extra=env)
    assert r.status == 0, r
    assert b"photos.zzz recalculated." in r.stdout
    names, counts = read_list((tree / "photos.zzz").read_bytes())
    assert names == ["a.txt", "b.txt"]
    assert counts == [2, 2, 0]
    assert sorted(p.name for p in tree.iterdir()) == ["a.txt", "photos.zzz", "sub"]
    assert set(p.name for p in tmp_path.iterdir()) == before
    assert not list((tmp_path / "tmp").iterdir())
    assert b"CBF43926" in (tree / "photos.zzz").read_bytes()
    check = h.run(["/s", "--status"], cwd=tree)
    assert check.status == 0, check
    assert b"|Changes files\t0" in check.stderr and b"|Errors\t\t0" in check.stderr
    # Again, now that the folder's list is one: still clean at once.
    assert h.run(["/@", h.host_path(tree / "photos.zzz")], cwd=tmp_path, env_extra=env).status == 0
    assert h.run(["/s", "--quiet"], cwd=tree).status == 0


def test_sample_chkc_bat_keeps_the_old_list_when_listing_fails(h, tmp_path):
    """A directory too deep to enter is an error of the listing: the old list stays."""
    env = sample_batch_beside_the_exe(h, tmp_path)
    (tmp_path / "tmp").mkdir()
    tree = tmp_path / "tree"
    deep = tree / "/".join(["d" * 60] * 5)
    deep.mkdir(parents=True)
    (deep / "x.txt").write_bytes(b"x")
    (tree / "files.zzz").write_bytes(b"the old list")
    r = h.run(["/@", h.host_path(tree / "files.zzz")], cwd=tmp_path, env_extra=env)
    assert r.status == 0, r
    assert b"files.zzz was NOT recalculated" in r.stdout
    assert (tree / "files.zzz").read_bytes() == b"the old list"
    assert sorted(p.name for p in tree.iterdir()) == ["d" * 60, "files.zzz"]
    assert not list((tmp_path / "tmp").iterdir())
