"""The Linux desktop: /r and /rp tell the freedesktop.org databases about .zzz lists, read
back by the desktop's own tools (xdg-mime in its generic mode through File::MimeInfo and in
GNOME's through GLib, desktop-file-validate, gio launch); /u takes it all away again. Each
test has a home of its own; no run touches the user's."""
import os
import pathlib
import shutil
import stat
import subprocess

import pytest

from common import BANNER, H, WIN32, assert_bytes

TYPE = "text/x-sumlark-checksums"
ENTRY = "sumlark.desktop"
TOOLS = ["xdg-mime", "mimetype", "gio", "desktop-file-validate", "update-mime-database",
         "update-desktop-database"]
pytestmark = [
    pytest.mark.skipif(WIN32, reason="the freedesktop.org desktop is POSIX's; Windows has the registry"),
    pytest.mark.skipif(not all(shutil.which(t) for t in TOOLS),
                       reason="xdg-utils, libfile-mimeinfo-perl, libglib2.0-bin, shared-mime-info and "
                              "desktop-file-utils come with scripts/setup.sh"),
]
# Runs what the desktop entry says, so the program must run as it is.
runs_itself = pytest.mark.skipif(bool(H.emulator), reason="the entry starts the program itself")
DESKTOPS = [{}, {"XDG_CURRENT_DESKTOP": "GNOME"}]  # xdg-mime's generic mode and GNOME's


class Home:
    """A user's home with the usual data and config directories, and a PATH for tools."""

    def __init__(self, top):
        self.top = top
        self.data = top / ".local" / "share"
        self.config = top / ".config"
        self.bin = top / "bin"
        for d in (self.data, self.config, self.bin):
            d.mkdir(parents=True)
        self.env = {"HOME": str(top), "PATH": f"{self.bin}:/usr/bin:/bin", "LC_ALL": "C.UTF-8"}

    def run(self, args, cwd, program=None):
        cmd = H.command(args, program=program)
        p = subprocess.run(cmd, cwd=str(cwd), env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                           start_new_session=True)
        return p

    def tool(self, args, extra=None, cwd=None):
        env = dict(self.env, **(extra or {}))
        p = subprocess.run(args, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=120)
        return p

    def entry(self):
        return self.data / "applications" / ENTRY

    def snapshot(self):
        """Every path below the home with a file's bytes or a link's aim, but for the key
        tree's own directory, which has its own rules and tests."""
        found = {}
        for dirpath, dirnames, filenames in os.walk(self.top):
            rel = pathlib.Path(dirpath).relative_to(self.top)
            if rel == pathlib.Path(".local/share/sumlark"):
                dirnames[:] = []
                continue
            found[str(rel) + "/"] = None
            for f in filenames:
                p = pathlib.Path(dirpath) / f
                found[str(rel / f)] = os.readlink(p) if p.is_symlink() else p.read_bytes()
        return found


@pytest.fixture
def home(tmp_path):
    return Home(tmp_path / "home")


def registered_summary():
    return BANNER + b"\nRegistered in Windows\nErrors: 0\n"


def a_list(top, name="my list.zzz"):
    """A directory with a file and a list of it, made by the program."""
    top.mkdir(parents=True, exist_ok=True)
    (top / "f.txt").write_bytes(b"abc")
    out = subprocess.run(H.command(["/c"]), cwd=str(top), stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, timeout=60).stdout
    (top / name).write_bytes(out)
    return top / name


# ---- What the desktop reads back ------------------------------------------------------

@pytest.mark.parametrize("desktop", DESKTOPS, ids=["generic", "GNOME"])
@pytest.mark.parametrize("args", [["/r"], ["/rp"]])
def test_registered_list_has_its_type_and_our_entry_as_default(home, tmp_path, desktop, args):
    lst = a_list(tmp_path / "lists")
    upper = tmp_path / "lists" / "FILES.ZZZ"
    shutil.copy(lst, upper)
    r = home.run(args, tmp_path)
    assert_bytes(r.stderr, registered_summary())
    assert_bytes(r.stdout, b"")
    for f in (lst, upper):
        q = home.tool(["xdg-mime", "query", "filetype", str(f)], desktop)
        assert q.stdout.decode().strip() == TYPE, q.stderr
    q = home.tool(["xdg-mime", "query", "default", TYPE], desktop)
    assert q.stdout.decode().strip() == ENTRY, q.stderr
    v = home.tool(["desktop-file-validate", str(home.entry())])
    assert (v.returncode, v.stdout + v.stderr) == (0, b"")


def test_registration_becomes_the_default_and_keeps_the_users_others(home, tmp_path):
    # Another handler the user had chosen for lists, and other choices beside it.
    other = home.data / "applications" / "other.desktop"
    other.parent.mkdir(parents=True)
    other.write_text("[Desktop Entry]\nType=Application\nName=Other\nExec=true %f\nMimeType=" + TYPE + ";\n")
    mimeapps = home.config / "mimeapps.list"
    before = ("[Added Associations]\ntext/plain=other.desktop;\n\n"
              "[Default Applications]\ntext/html=other.desktop\n%s=other.desktop;\n" % TYPE)
    mimeapps.write_text(before)
    assert home.tool(["xdg-mime", "query", "default", TYPE]).stdout.strip() == b"other.desktop"

    home.run(["/r"], tmp_path)
    for desktop in DESKTOPS:
        assert home.tool(["xdg-mime", "query", "default", TYPE], desktop).stdout.strip() == ENTRY.encode()
    assert mimeapps.read_text() == before.replace(TYPE + "=", TYPE + "=" + ENTRY + ";")
    home.run(["/u"], tmp_path)
    assert mimeapps.read_text() == before
    assert other.exists()
    for desktop in DESKTOPS:
        assert home.tool(["xdg-mime", "query", "default", TYPE], desktop).stdout.strip() == b"other.desktop"


# ---- Removal and registering again ----------------------------------------------------

def users_own(home):
    """What a desktop user already has: another MIME package, another entry, choices."""
    pkg = home.data / "mime" / "packages" / "other.xml"
    pkg.parent.mkdir(parents=True)
    pkg.write_text('<?xml version="1.0" encoding="UTF-8"?>\n'
                   '<mime-info xmlns="http://www.freedesktop.org/standards/shared-mime-info">\n'
                   '  <mime-type type="application/x-other"><glob pattern="*.oth"/></mime-type>\n'
                   '</mime-info>\n')
    apps = home.data / "applications"
    apps.mkdir()
    (apps / "other.desktop").write_text("[Desktop Entry]\nType=Application\nName=Other\n"
                                        "Exec=true %f\nMimeType=application/x-other;\n")
    (home.config / "mimeapps.list").write_text("[Default Applications]\napplication/x-other=other.desktop\n")
    home.tool(["update-mime-database", str(home.data / "mime")])
    home.tool(["update-desktop-database", str(apps)])


@pytest.mark.parametrize("before", [lambda home: None, users_own], ids=["fresh home", "user's own"])
def test_removal_leaves_the_home_as_it_was_and_registering_twice_changes_nothing(home, tmp_path, before):
    before(home)
    empty = home.snapshot()
    home.run(["/r"], tmp_path)
    once = home.snapshot()
    assert once != empty
    assert_bytes(home.run(["/rp"], tmp_path).stderr, registered_summary())
    assert_bytes(home.run(["/r"], tmp_path).stderr, registered_summary())
    assert home.snapshot() == once
    r = home.run(["/u"], tmp_path)
    assert_bytes(r.stderr, BANNER + b"\nUn-Registered in Windows\nErrors: 0\n")
    assert home.snapshot() == empty
    # Nothing left to remove is no failure of the desktop's.
    assert_bytes(home.run(["/u"], tmp_path).stderr, BANNER + b"\nUn-Registered in Windows\nErrors: 19\n")
    assert home.snapshot() == empty


@pytest.mark.skipif(bool(H.emulator), reason="with only the program's tools on PATH the emulator is not found either")
def test_without_the_database_tools_the_files_are_written_all_the_same(home, tmp_path):
    # Only the program's own tools on PATH: no update-mime-database, no
    # update-desktop-database (nor anything else).
    home.env["PATH"] = str(home.bin)
    assert_bytes(home.run(["/r"], tmp_path).stderr, registered_summary())
    assert (home.data / "mime" / "packages" / "sumlark.xml").is_file()
    assert home.entry().is_file()
    assert not (home.data / "mime" / "mime.cache").exists()
    home.run(["/u"], tmp_path)
    assert sorted(p.name for p in home.data.iterdir()) == ["sumlark"]


def test_a_program_path_an_entry_cant_carry_writes_nothing(home, tmp_path):
    # A control character can't stand in a desktop entry; the key tree is written as ever.
    place = tmp_path / "bad\x01dir"
    place.mkdir()
    copy = place / pathlib.Path(H.binary).name
    shutil.copy2(H.binary, copy)
    r = home.run(["/r"], tmp_path, program=copy)
    assert_bytes(r.stderr, BANNER + b"\n\aDesktop registration failed: the program's path can't be "
                 b"written into a desktop entry\nRegistered in Windows\nErrors: 0\n")
    assert not (home.data / "mime").exists() and not (home.data / "applications").exists()
    assert not (home.config / "mimeapps.list").exists()


# ---- What the entry starts ------------------------------------------------------------

def fake_terminal(home):
    """An xterm that records what it was asked to run and runs it in place."""
    log = home.top / "terminal.log"
    term = home.bin / "xterm"
    term.write_text('#!/bin/sh\n[ "$1" = -e ] && shift\nfor a in "$@"; do printf "%%s\\0" "$a"; done > "%s"\n'
                    'exec "$@"\n' % log)
    term.chmod(0o755)
    return log


HOSTILE_PLACE = "Program Files/it's $HOME `id` \"q\" 100% a\\b ;&|<>*?#()~"


@runs_itself
@pytest.mark.parametrize("args, pause", [(["/r"], "/po"), (["/rp"], "/p")])
@pytest.mark.parametrize("name, found", [
    ("my list.zzz", b"./my list.zzz"),
    ("-dash.zzz", b"./-dash.zzz"),
    # A name that would be a pattern is not given: the directory's list is found as without.
    ("star*.zzz", b"star*.zzz"),
])
def test_open_checks_the_list_in_its_directory_in_a_terminal(home, tmp_path, args, pause, name, found):
    log = fake_terminal(home)
    copy = tmp_path / HOSTILE_PLACE / pathlib.Path(H.binary).name
    copy.parent.mkdir(parents=True)
    shutil.copy2(H.binary, copy)
    lst = a_list(tmp_path / "lists here", name)
    home.run(args, tmp_path, program=copy)
    v = home.tool(["desktop-file-validate", str(home.entry())])
    assert (v.returncode, v.stdout + v.stderr) == (0, b"")

    r = home.tool(["gio", "launch", str(home.entry()), str(lst)], cwd=str(tmp_path))
    assert r.returncode == 0, r.stderr
    argv = log.read_bytes().split(b"\0")[:-1]
    assert argv[:2] == [b"/bin/sh", b"-c"]
    assert argv[3:] == [str(copy).encode(), str(lst).encode()]
    assert argv[2].endswith(b" /s /e " + pause.encode() + b' ${n:+"$n"}')
    assert b"\nFound file : " + found + b" - ok" in r.stderr
    assert b"|Tested files\t1\n|Changes files\t0\n|Errors\t\t0" in r.stderr


def unquote_exec(value):
    """An Exec value as a launcher takes it apart (the desktop entry format: the string
    escapes first, then the quoting rules)."""
    s, i = "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            s += {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}.get(value[i + 1], "\\" + value[i + 1])
            i += 2
        else:
            s += value[i]
            i += 1
    args, cur, quoted, i, started = [], "", False, 0, False
    while i < len(s):
        c = s[i]
        if quoted:
            if c == "\\" and i + 1 < len(s) and s[i + 1] in '"`$\\':
                cur += s[i + 1]
                i += 1
            elif c == '"':
                quoted = False
            else:
                cur += c
        elif c == '"':
            quoted, started = True, True
        elif c == " ":
            if started:
                args.append(cur)
            cur, started = "", False
        else:
            cur += c
            started = True
        i += 1
    if started:
        args.append(cur)
    return [a.replace("%%", "%") for a in args]


@runs_itself
def test_recalculate_action_runs_chkc_bat_through_the_launcher(home, tmp_path):
    copy = tmp_path / HOSTILE_PLACE / pathlib.Path(H.binary).name
    copy.parent.mkdir(parents=True)
    shutil.copy2(H.binary, copy)
    lst = a_list(tmp_path / "lists here")
    (lst.parent / "chkc.bat").write_text("pwd > marker.txt\n")
    home.run(["/r"], tmp_path, program=copy)
    text = home.entry().read_text()
    action = text.split("[Desktop Action recalculate]\n", 1)[1]
    assert "\nName=Re-Calculate\n" in "\n" + action
    exec_value = [l for l in action.splitlines() if l.startswith("Exec=")][0][len("Exec="):]
    argv = unquote_exec(exec_value)
    assert argv == [str(copy), "/@", "%f"]
    # As a launcher starts it: %f is the list's path.
    r = subprocess.run(argv[:-1] + [str(lst)], cwd=str(tmp_path), env=home.env,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert (lst.parent / "marker.txt").read_text().strip() == str(lst.parent)
