"""Shell integration from the outside: /r, /rp and /u read back from the registry (wine reg
under Wine, the key tree under a temporary XDG_DATA_HOME natively), and /@ running chkc.bat.
Leaves no key behind in the test prefix and never touches the user's own data directory.
"""
import os
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

import harness
from common import BANNER, H, PROMPT, WIN32, assert_bytes, write_tree

TREE_TOP = pathlib.Path("sumlark") / "registry" / "HKEY_CLASSES_ROOT"
native_only = pytest.mark.skipif(WIN32, reason="native only")
win32_only = pytest.mark.skipif(not WIN32, reason="Windows only")
# Under Wine every test shares the prefix's one registry; natively each has its own tree.
shares_registry = pytest.mark.serial if WIN32 else (lambda test: test)


def program_text(binary):
    """The program path as the program itself reports it."""
    return H.host_path(binary) if WIN32 else str(pathlib.Path(binary).resolve())


def registered(program, open_suffix):
    q = '"' + program + '"'
    return {
        "Tarnwick": {"": "Ombra check sum 32 bit", "AlwaysShowExt": ""},
        "Tarnwick\\Shell": {},
        "Tarnwick\\Shell\\Open": {"": "Check CRC"},
        "Tarnwick\\Shell\\Open\\Command": {"": q + open_suffix},
        "Tarnwick\\Shell\\Re-Calculate": {},
        "Tarnwick\\Shell\\Re-Calculate\\Command": {"": q + ' /@ "%1"'},
        "Tarnwick\\DefaultIcon": {"": program + ",0"},
        ".zzz": {"": "Tarnwick"},
        ".zzz\\ShellNew": {"Command": q + ' /@ "%2"'},
    }


def summary(word, errors):
    return H.nl(BANNER + b"\n" + word + b" in Windows\nErrors: " + str(errors).encode() + b"\n")


# ---- The registry as each build keeps it -----------------------------------------------

class WineRegistry:
    """HKEY_CLASSES_ROOT of the test prefix, read and changed with wine reg."""

    env = {}

    def reg(self, *args):
        return subprocess.run(["wine", "reg"] + list(args), env=H.wine_env(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)

    def clean(self):
        for key in ("Tarnwick", ".zzz"):
            self.reg("delete", "HKEY_CLASSES_ROOT\\" + key, "/f")

    def read(self):
        """{key path: {value name ("" = default): text}} for both keys that exist."""
        keys = {}
        for top in ("Tarnwick", ".zzz"):
            r = self.reg("query", "HKEY_CLASSES_ROOT\\" + top, "/s")
            if r.returncode != 0:
                continue
            current = None
            for line in r.stdout.decode("latin-1").split("\r\n"):
                if line.startswith("HKEY_CLASSES_ROOT\\"):
                    current = line[len("HKEY_CLASSES_ROOT\\"):]
                    keys[current] = {}
                elif line.startswith("    ") and current is not None:
                    name, kind, text = (line[4:].split("    ", 2) + ["", ""])[:3]
                    assert kind == "REG_SZ", f"value type of {current}:{name}"
                    keys[current]["" if name == "(Default)" else name] = text
        return keys

    def add_key(self, path):
        self.reg("add", "HKEY_CLASSES_ROOT\\" + path, "/f")

    def set_default(self, path, text):
        self.reg("add", "HKEY_CLASSES_ROOT\\" + path, "/ve", "/d", text, "/f")


class TreeRegistry:
    """The key tree under a data directory of its own."""

    def __init__(self, data_home):
        self.top = data_home / TREE_TOP
        # The desktop's default applications too, so no run touches the user's own.
        self.env = {"XDG_DATA_HOME": str(data_home), "XDG_CONFIG_HOME": str(data_home.parent / "config")}

    def clean(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def read(self):
        keys = {}
        if not self.top.is_dir():
            return keys
        for dirpath, _, filenames in os.walk(self.top):
            rel = pathlib.Path(dirpath).relative_to(self.top)
            if rel == pathlib.Path("."):
                continue
            keys["\\".join(rel.parts)] = {
                ("" if f == "@" else f): (pathlib.Path(dirpath) / f).read_bytes().decode("latin-1")
                for f in filenames}
        return keys

    def add_key(self, path):
        (self.top / path.replace("\\", "/")).mkdir(parents=True, exist_ok=True)

    def set_default(self, path, text):
        (self.top / path.replace("\\", "/") / "@").write_bytes(text.encode("latin-1"))


@pytest.fixture
def reg(tmp_path):
    """A clean registry, cleaned again after the test."""
    registry = WineRegistry() if WIN32 else TreeRegistry(tmp_path / "data")
    registry.clean()
    yield registry
    registry.clean()


def run_program(binary, args, cwd, env_extra):
    """Like h.run, for a copy of the program elsewhere."""
    env = H.wine_env() if WIN32 else dict(os.environ)
    env.update(env_extra)
    cmd = H.command(args, program=binary)
    p = subprocess.run(cmd, cwd=str(cwd), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120, start_new_session=True)
    return harness.Result(p.stdout, p.stderr, p.returncode & 0xFF)


# ---- Registration and removal ----------------------------------------------------------

@shares_registry
@pytest.mark.parametrize("args, suffix", [(["/r"], " /s /e /po"), (["/rp"], " /s /e /p"),
                                          (["/u", "/r"], " /s /e /po")],
                         ids=["/r", "/rp pauses always", "/u with /r registers"])
def test_registration_writes_every_key_and_value(h, reg, tmp_path, args, suffix):
    r = h.run(args, tmp_path, env_extra=reg.env)
    assert_bytes(r.stderr, summary(b"Registered", 0))
    assert_bytes(r.stdout, b"")
    assert r.status == 0
    assert reg.read() == registered(program_text(h.binary), suffix)


@shares_registry
def test_registering_again_rewrites_every_value(h, reg, tmp_path):
    assert_bytes(h.run(["/rp"], tmp_path, env_extra=reg.env).stderr, summary(b"Registered", 0))
    reg.set_default("Tarnwick", "stale")
    reg.set_default("Tarnwick\\Shell\\Open\\Command", "stale")
    assert_bytes(h.run(["/r"], tmp_path, env_extra=reg.env).stderr, summary(b"Registered", 0))
    assert reg.read() == registered(program_text(h.binary), " /s /e /po")


@shares_registry
def test_removal_leaves_neither_key_and_again_counts_19_steps(h, reg, tmp_path):
    h.run(["/r"], tmp_path, env_extra=reg.env)
    r = h.run(["/u"], tmp_path, env_extra=reg.env)
    assert_bytes(r.stderr, summary(b"Un-Registered", 0))
    assert r.status == 0
    assert reg.read() == {}
    r = h.run(["/u"], tmp_path, env_extra=reg.env)
    assert_bytes(r.stderr, summary(b"Un-Registered", 19))
    assert r.status == 0


@shares_registry
def test_removal_keeps_a_verb_someone_else_added(h, reg, tmp_path):
    # And the keys above it.
    h.run(["/r"], tmp_path, env_extra=reg.env)
    reg.add_key("Tarnwick\\Shell\\Print")
    assert_bytes(h.run(["/u"], tmp_path, env_extra=reg.env).stderr, summary(b"Un-Registered", 2))
    assert sorted(reg.read()) == ["Tarnwick", "Tarnwick\\Shell", "Tarnwick\\Shell\\Print"]


@shares_registry
def test_program_path_with_a_blank_is_quoted_in_every_command(h, reg, tree):
    top = tree({"Program Files": None, "scratch": None})
    copy = top / "Program Files" / pathlib.Path(h.binary).name
    shutil.copy2(h.binary, copy)
    r = run_program(copy, ["/r"], top / "scratch", reg.env)
    assert_bytes(r.stderr, summary(b"Registered", 0))
    assert reg.read() == registered(program_text(copy), " /s /e /po")


# Wine grants every key to everyone, so refused writes can only be shown natively.
@native_only
def test_tree_that_cant_be_written_gives_26_and_removal_19(h, tree):
    top = tree({"data": b"a file where the data directory should be"})
    env = {"XDG_DATA_HOME": str(top / "data"), "XDG_CONFIG_HOME": str(top / "config")}
    # The desktop's files can't be written there either: told apart, the key tree's
    # summary and count unchanged. Removal finds nothing of the desktop's to remove.
    desktop = H.nl(b"\n\aDesktop registration failed: " + str(top / "data" / "mime" / "packages" / "sumlark.xml").encode())
    assert_bytes(h.run(["/r"], top, env_extra=env).stderr,
                 summary(b"Registered", 26).replace(BANNER, BANNER + desktop, 1))
    assert_bytes(h.run(["/u"], top, env_extra=env).stderr, summary(b"Un-Registered", 19))


@native_only
@pytest.mark.skipif(os.geteuid() == 0, reason="permission bits don't stop root; the file "
                                              "where the data directory should be stands in")
def test_read_only_tree_gives_26(h, tmp_path):
    registry = TreeRegistry(tmp_path / "data")
    h.run(["/r"], tmp_path, env_extra=registry.env)
    for dirpath, _, _ in os.walk(registry.top.parent):
        os.chmod(dirpath, 0o555)
    assert_bytes(h.run(["/r"], tmp_path, env_extra=registry.env).stderr, summary(b"Registered", 26))


@native_only
def test_without_xdg_data_home_the_tree_lies_under_home(h, tmp_path):
    r = h.run(["/r"], tmp_path, env_extra={"XDG_DATA_HOME": "", "XDG_CONFIG_HOME": "", "HOME": str(tmp_path)})
    assert_bytes(r.stderr, summary(b"Registered", 0))
    assert TreeRegistry(tmp_path / ".local" / "share").read() == registered(program_text(h.binary),
                                                                            " /s /e /po")


# ---- The batch launcher ----------------------------------------------------------------

def batch(*lines):
    """A chkc.bat for this build's interpreter: cmd.exe (quiet, CR LF) or /bin/sh."""
    if WIN32:
        return ("@echo off\r\n" + "".join(line + "\r\n" for line in lines)).encode()
    return "".join(line + "\n" for line in lines).encode()


MARK_HERE = "cd > marker.txt" if WIN32 else "pwd > marker.txt"


def path_env(directory):
    """Puts directory in front of the batch search path of the program."""
    if WIN32:
        return {"WINEPATH": H.host_path(directory)}
    return {"PATH": str(directory) + ":" + os.environ.get("PATH", "")}


def invalid_argument(name):
    return BANNER + b"\n\aInvalid argument \"" + name.encode() + b"\". Must be full file name"


NOT_FULL_NAMES = [  # argument, trace line
    (None, "-----"),
    ("C:LIST.ZZZ", "-C:LIST.ZZZ-C:--LIST-.ZZZ"),
    ("\\WORK\\LIST.ZZZ", "-\\WORK\\LIST.ZZZ--\\WORK\\-LIST-.ZZZ"),
    ("\\\\srv\\share\\x.zzz", "-\\\\srv\\share\\x.zzz--\\\\srv\\share\\-x-.zzz"),
    ("lists\\new.zzz", "-lists\\new.zzz--lists\\-new-.zzz"),
] if WIN32 else [
    (None, "-----"),
    ("new.zzz", "-new.zzz---new-.zzz"),
    ("lists/new.zzz", "-lists/new.zzz--lists/-new-.zzz"),
    ("./new.zzz", "-./new.zzz--./-new-.zzz"),
]
PAUSES = [([], PROMPT), (["/po"], b"")]  # extra options, what follows the messages


@pytest.mark.parametrize("extra, tail", PAUSES, ids=["pause", "/po"])
@pytest.mark.parametrize("arg, trace", NOT_FULL_NAMES, ids=[str(a) for a, _ in NOT_FULL_NAMES])
def test_at_rejects_what_is_not_a_full_file_name(h, tree, arg, trace, extra, tail):
    top = tree({"chkc.bat": batch(MARK_HERE), "lists": None})
    r = h.run(["/@"] + ([arg] if arg is not None else []) + extra, top)
    assert_bytes(r.stdout, trace.encode())
    assert_bytes(r.stderr, h.nl(invalid_argument(arg or "") + tail))
    assert r.status == h.status(-3)
    assert not (top / "marker.txt").exists(), "a batch ran"


@pytest.mark.parametrize("extra, tail", PAUSES, ids=["pause", "/po"])
def test_at_with_a_directory_that_cant_be_entered(h, tmp_path, extra, tail):
    missing = h.host_path(tmp_path / "missing") + ("\\" if h.win32 else "/")
    r = h.run(["/@", missing + "new.zzz"] + extra, tmp_path)
    assert_bytes(r.stderr, h.nl(BANNER + b"\ncan't change dir \asetpath error \"" + missing.encode() +
                                b"\"" + b"\n\aInvalid path:\"" + missing.encode() + b"\"" + tail))
    assert r.status == h.status(-3)


def trace_of(list_dir, name="new.zzz"):
    """The trace line of /@ for a list in list_dir."""
    full = H.host_path(list_dir / name)
    drive, rest = (full[:2], full[2:]) if WIN32 else ("", full)
    directory = rest[:rest.rindex("\\" if WIN32 else "/") + 1]
    stem, ext = name.rsplit(".", 1)
    return ("-" + full + "-" + drive + "-" + directory + "-" + stem + "-." + ext).encode()


def host_dir_line(directory):
    """What the marker batch writes: the working directory and a line end."""
    return H.nl((H.host_path(directory) + "\n").encode())


def test_at_runs_chkc_bat_of_the_lists_directory_before_one_on_path(h, tree):
    top = tree({"list/chkc.bat": batch(MARK_HERE, "echo here"),
                "bin/chkc.bat": batch("echo path > path_marker.txt", "echo path")})
    r = h.run(["/@", h.host_path(top / "list" / "new.zzz")], top, env_extra=path_env(top / "bin"))
    # The trace is out before the batch writes a byte.
    assert_bytes(r.stdout, trace_of(top / "list") + h.nl(b"here\n"))
    assert_bytes(r.stderr, h.nl(BANNER))
    assert r.status == 0
    assert_bytes((top / "list" / "marker.txt").read_bytes(), host_dir_line(top / "list"), "marker")
    assert not list(top.rglob("path_marker.txt")), "the batch on PATH ran"


def test_at_runs_chkc_bat_from_path_in_the_lists_directory(h, tree):
    top = tree({"list": None, "bin/chkc.bat": batch(MARK_HERE)})
    r = h.run(["/@", h.host_path(top / "list" / "new.zzz")], top, env_extra=path_env(top / "bin"))
    assert r.status == 0
    assert_bytes(r.stderr, h.nl(BANNER))
    assert_bytes((top / "list" / "marker.txt").read_bytes(), host_dir_line(top / "list"), "marker")


@pytest.mark.parametrize("extra, tail", PAUSES, ids=["pause", "/po"])
def test_at_without_chkc_bat_anywhere(h, tree, extra, tail):
    top = tree({"list": None, "bin": None})
    r = h.run(["/@", h.host_path(top / "list" / "new.zzz")] + extra, top, env_extra=path_env(top / "bin"))
    assert_bytes(r.stdout, trace_of(top / "list"))
    assert_bytes(r.stderr, h.nl(BANNER + b"\n\aCHKC.BAT not found !" + tail))
    assert r.status == 0


@pytest.mark.parametrize("extra, tail", [([], b""), (["/po"], b""), (["/p"], PROMPT)],
                         ids=["no pause", "/po", "/p waits"])
def test_at_gives_0_whatever_the_batchs_status(h, tree, extra, tail):
    top = tree({"list/chkc.bat": batch("exit 3")})
    r = h.run(["/@", h.host_path(top / "list" / "new.zzz")] + extra, top)
    assert_bytes(r.stderr, h.nl(BANNER + tail))
    assert r.status == 0


@pytest.mark.serial  # C: is the prefix's own drive_c, whose root is written for a moment
@win32_only
def test_at_c_list_zzz_enters_the_root_of_the_drive(h, tmp_path):
    root = h.wine_prefix() / "drive_c"
    bat, marker = root / "chkc.bat", root / "marker.txt"
    bat.write_bytes(batch(MARK_HERE))
    try:
        r = h.run(["/@", "C:\\LIST.ZZZ"], tmp_path)
        assert_bytes(r.stdout, b"-C:\\LIST.ZZZ-C:-\\-LIST-.ZZZ")
        assert r.status == 0
        assert_bytes(marker.read_bytes() if marker.exists() else b"", b"C:\\\r\n", "marker")
    finally:
        for p in (bat, marker):
            if p.exists():
                p.unlink()


@native_only
def test_batch_gets_the_break_signals_back(h, tree):
    # Blocked in the program, they must not stay blocked in the batch.
    top = tree({"list/chkc.bat": batch("kill -TERM $$", "echo survived > survived.txt")})
    r = h.run(["/@", str(top / "list" / "new.zzz")], top)
    assert r.status == 0
    assert not (top / "list" / "survived.txt").exists(), "the batch was not ended by SIGTERM"


@pytest.mark.serial
@native_only
def test_break_while_the_batch_runs_ends_the_run(h, tree):
    top = tree({"list/chkc.bat": batch("echo started > started.txt", "sleep 60")})
    p = subprocess.Popen(h.command(["/@", str(top / "list" / "new.zzz")]), cwd=str(top),
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, start_new_session=True)
    try:
        started = top / "list" / "started.txt"
        deadline = time.monotonic() + 30  # a bound on waiting, not a measured time
        while not started.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert started.exists(), "the batch did not start"
        p.send_signal(signal.SIGINT)
        p.wait(timeout=30)
        assert p.returncode & 0xFF == h.status(-7)
    finally:
        # The sleeping batch holds the pipes open; end it before reading them.
        try:
            os.killpg(p.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    out, _ = p.communicate(timeout=30)
    assert_bytes(out, trace_of(top / "list") + b"\nBreak signal detected.\n\n")


@shares_registry
def test_batch_beside_the_unpacked_program_runs_with_its_folder_off_path(h, reg, tmp_path):
    """As the Windows zip unpacks: the program and the sample chkc.bat in one folder that
    is not on PATH. /@ finds the batch beside the program, after the list's folder, and so
    does the Re-Calculate verb /r registers, run through the command interpreter as the
    shell runs it."""
    if h.emulator:
        pytest.skip("the sample batch starts the copied program itself, which needs its processor")
    prog = tmp_path / "sumlark-unpacked"
    prog.mkdir()
    exe = prog / ("sumlark.exe" if WIN32 else "sumlark")
    shutil.copy2(h.binary, exe)
    (prog / "chkc.bat").write_bytes((harness.ROOT / "dist" / ("chkc.bat" if WIN32 else "chkc.sh")).read_bytes())
    tree = tmp_path / "tree"
    write_tree(tree, {"a.txt": b"abc", "sub/b.txt": b"123456789"})
    (tmp_path / "tmp").mkdir()
    env = dict(reg.env)
    if not WIN32:
        # (Under Wine TMPDIR would lead to a wineserver of its own, with its own registry.)
        env.update({"TMPDIR": str(tmp_path / "tmp"), "PATH": "/usr/bin:/bin"})
    # The shell's New menu names a list to come: the sample writes files.zzz.
    r = run_program(exe, ["/@", h.host_path(tree / "new.zzz")], tmp_path, env)
    assert r.status == 0, r
    assert b"files.zzz recalculated." in r.stdout, r
    assert b"CBF43926" in (tree / "files.zzz").read_bytes()
    (tree / "files.zzz").unlink()

    registered_run = run_program(exe, ["/r"], tmp_path, env)
    assert registered_run.status == 0, registered_run
    keys = reg.read()
    assert "Tarnwick\\Shell\\Re-Calculate\\Command" in keys, (registered_run, keys)
    verb = keys["Tarnwick\\Shell\\Re-Calculate\\Command"][""]
    command = verb.replace("%1", h.host_path(tree / "files.zzz"))
    if WIN32:
        # The command line exactly as cmd.exe takes it, quoted whole so that /c keeps the
        # verb's own quotes.
        request = tmp_path / "verb.txt"
        request.write_bytes(b"C:\\windows\\system32\\cmd.exe\ncmd /c \"" + command.encode("latin-1") + b"\"")
        shell = [str(harness.WINE_RUN), H.launcher, h.host_path(request)]
        run_env = H.wine_env()
    else:
        shell = ["/bin/sh", "-c", command]
        run_env = dict(os.environ)
    run_env.update(env)
    p = subprocess.run(shell, cwd=str(tmp_path), env=run_env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, start_new_session=True)
    assert p.returncode == 0, p
    if WIN32:
        assert (tmp_path / "verb.txt.status").read_text() == "0\n"
    assert b"files.zzz recalculated." in p.stdout, p
    assert b"CBF43926" in (tree / "files.zzz").read_bytes()
