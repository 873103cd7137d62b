"""Shell integration from the outside: /r, /rp and /u read back from the registry (wine reg
under Wine, the key tree under a temporary XDG_DATA_HOME natively), and /@ running chkc.bat.
Leaves no key behind in the test prefix and never touches the user's own data directory.
"""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import harness  # noqa: E402

h = harness.Harness()

BANNER = b"Sumlark v. 1.032/win\n"
PROMPT = b"\n*** Press any key ***"
TREE_TOP = pathlib.Path("sumlark") / "registry" / "HKEY_CLASSES_ROOT"


def program_text(binary):
    """The program path as the program itself reports it."""
    return h.host_path(binary) if h.win32 else str(pathlib.Path(binary).resolve())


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
    return h.nl(BANNER + b"\n" + word + b" in Windows\nErrors: " + str(errors).encode() + b"\n")


# ---- The registry as each build keeps it -----------------------------------------------

class WineRegistry:
    """HKEY_CLASSES_ROOT of the test prefix, read and changed with wine reg."""

    env = {}

    def reg(self, *args):
        return subprocess.run(["wine", "reg"] + list(args), env=h.wine_env(), stdin=subprocess.DEVNULL,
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
                    h.check("value type " + current + ":" + name, kind == "REG_SZ", kind)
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
        self.env = {"XDG_DATA_HOME": str(data_home)}

    def clean(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def read(self):
        keys = {}
        if not self.top.is_dir():
            return keys
        for dirpath, dirnames, filenames in os.walk(self.top):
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


def with_registry(fn):
    """Runs fn(registry, scratch dir) on a clean registry and cleans up after it."""
    with h.tree({}) as tmp:
        reg = WineRegistry() if h.win32 else TreeRegistry(tmp / "data")
        reg.clean()
        try:
            fn(reg, tmp)
        finally:
            reg.clean()


def run_program(binary, args, cwd, env_extra):
    """Like h.run, for a copy of the program elsewhere."""
    env = h.wine_env() if h.win32 else dict(os.environ)
    env.update(env_extra)
    cmd = ([str(harness.WINE_RUN)] if h.win32 else []) + [str(binary)] + list(args)
    p = subprocess.run(cmd, cwd=str(cwd), env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=120, start_new_session=True)
    return harness.Result(p.stdout, p.stderr, p.returncode & 0xFF)


# ---- Registration and removal ----------------------------------------------------------

@h.case("registration writes every key and value; /rp pauses always; /u with /r registers")
def _():
    program = program_text(h.binary)
    for args, suffix in ((["/r"], " /s /e /po"), (["/rp"], " /s /e /p"), (["/u", "/r"], " /s /e /po")):
        def body(reg, tmp, args=args, suffix=suffix):
            r = h.run(args, tmp, env_extra=reg.env)
            h.eq(" ".join(args) + " stderr", r.stderr, summary(b"Registered", 0))
            h.eq(" ".join(args) + " stdout", r.stdout, b"")
            h.eq(" ".join(args) + " status", r.status, 0)
            h.eq(" ".join(args) + " keys", reg.read(), registered(program, suffix))
        with_registry(body)


@h.case("registering again rewrites every value")
def _():
    def body(reg, tmp):
        h.eq("first", h.run(["/rp"], tmp, env_extra=reg.env).stderr, summary(b"Registered", 0))
        reg.set_default("Tarnwick", "stale")
        reg.set_default("Tarnwick\\Shell\\Open\\Command", "stale")
        r = h.run(["/r"], tmp, env_extra=reg.env)
        h.eq("second", r.stderr, summary(b"Registered", 0))
        h.eq("keys", reg.read(), registered(program_text(h.binary), " /s /e /po"))
    with_registry(body)


@h.case("removal leaves neither key; removing again counts all 19 steps")
def _():
    def body(reg, tmp):
        h.run(["/r"], tmp, env_extra=reg.env)
        r = h.run(["/u"], tmp, env_extra=reg.env)
        h.eq("first stderr", r.stderr, summary(b"Un-Registered", 0))
        h.eq("first status", r.status, 0)
        h.eq("keys after", reg.read(), {})
        r = h.run(["/u"], tmp, env_extra=reg.env)
        h.eq("again stderr", r.stderr, summary(b"Un-Registered", 19))
        h.eq("again status", r.status, 0)
    with_registry(body)


@h.case("removal keeps a verb someone else added, and the keys above it")
def _():
    def body(reg, tmp):
        h.run(["/r"], tmp, env_extra=reg.env)
        reg.add_key("Tarnwick\\Shell\\Print")
        r = h.run(["/u"], tmp, env_extra=reg.env)
        h.eq("stderr", r.stderr, summary(b"Un-Registered", 2))
        h.eq("keys", sorted(reg.read()), ["Tarnwick", "Tarnwick\\Shell", "Tarnwick\\Shell\\Print"])
    with_registry(body)


@h.case("a program path with a blank is quoted in every command")
def _():
    with h.tree({"Program Files": None}) as tmp:
        copy = tmp / "Program Files" / pathlib.Path(h.binary).name
        shutil.copy2(h.binary, copy)

        def body(reg, scratch):
            r = run_program(copy, ["/r"], scratch, reg.env)
            h.eq("stderr", r.stderr, summary(b"Registered", 0))
            h.eq("keys", reg.read(), registered(program_text(copy), " /s /e /po"))
        with_registry(body)


if not h.win32:
    # Wine grants every key to everyone, so refused writes can only be shown here.
    @h.case("native: a tree that can't be written gives 26, removal 19")
    def _():
        with h.tree({"data": b"a file where the data directory should be"}) as tmp:
            env = {"XDG_DATA_HOME": str(tmp / "data")}
            h.eq("register", h.run(["/r"], tmp, env_extra=env).stderr, summary(b"Registered", 26))
            h.eq("unregister", h.run(["/u"], tmp, env_extra=env).stderr, summary(b"Un-Registered", 19))
        if os.geteuid() == 0:
            return  # permission bits don't stop root; the file above stands in
        with h.tree({}) as tmp:
            reg = TreeRegistry(tmp / "data")
            h.run(["/r"], tmp, env_extra=reg.env)
            for dirpath, _dirs, _files in os.walk(reg.top.parent):
                os.chmod(dirpath, 0o555)
            h.eq("read-only tree", h.run(["/r"], tmp, env_extra=reg.env).stderr,
                 summary(b"Registered", 26))

    @h.case("native: without XDG_DATA_HOME the tree lies under HOME/.local/share")
    def _():
        with h.tree({}) as tmp:
            r = h.run(["/r"], tmp, env_extra={"XDG_DATA_HOME": "", "HOME": str(tmp)})
            h.eq("stderr", r.stderr, summary(b"Registered", 0))
            h.eq("keys", TreeRegistry(tmp / ".local" / "share").read(),
                 registered(program_text(h.binary), " /s /e /po"))


# ---- The batch launcher ----------------------------------------------------------------

def batch(*lines):
    """A chkc.bat for this build's interpreter: cmd.exe (quiet, CR LF) or /bin/sh."""
    if h.win32:
        return ("@echo off\r\n" + "".join(line + "\r\n" for line in lines)).encode()
    return "".join(line + "\n" for line in lines).encode()


MARK_HERE = "cd > marker.txt" if h.win32 else "pwd > marker.txt"


def path_env(directory):
    """Puts directory in front of the batch search path of the program."""
    if h.win32:
        return {"WINEPATH": h.host_path(directory)}
    return {"PATH": str(directory) + ":" + os.environ.get("PATH", "")}


def invalid_argument(name):
    return BANNER + b"\n\aInvalid argument \"" + name.encode() + b"\". Must be full file name"


@h.case("/@ rejects what is not a full file name")
def _():
    if h.win32:
        cases = [  # argument, trace line
            (None, "-----"),
            ("C:LIST.ZZZ", "-C:LIST.ZZZ-C:--LIST-.ZZZ"),
            ("\\WORK\\LIST.ZZZ", "-\\WORK\\LIST.ZZZ--\\WORK\\-LIST-.ZZZ"),
            ("\\\\srv\\share\\x.zzz", "-\\\\srv\\share\\x.zzz--\\\\srv\\share\\-x-.zzz"),
            ("lists\\new.zzz", "-lists\\new.zzz--lists\\-new-.zzz"),
        ]
    else:
        cases = [
            (None, "-----"),
            ("new.zzz", "-new.zzz---new-.zzz"),
            ("lists/new.zzz", "-lists/new.zzz--lists/-new-.zzz"),
            ("./new.zzz", "-./new.zzz--./-new-.zzz"),
        ]
    with h.tree({"chkc.bat": batch(MARK_HERE), "lists": None}) as tmp:
        for arg, trace in cases:
            name = arg or ""
            for extra, tail in (([], PROMPT), (["/po"], b"")):
                args = ["/@"] + ([arg] if arg is not None else []) + extra
                r = h.run(args, tmp)
                label = " ".join(args)
                h.eq(label + " stdout", r.stdout, trace.encode())
                h.eq(label + " stderr", r.stderr, h.nl(invalid_argument(name) + tail))
                h.eq(label + " status", r.status, h.status(-3))
        h.check("no batch ran", not (tmp / "marker.txt").exists())


@h.case("/@ with a directory that can't be entered")
def _():
    with h.tree({}) as tmp:
        missing = h.host_path(tmp / "missing") + ("\\" if h.win32 else "/")
        name = missing + "new.zzz"
        for extra, tail in (([], PROMPT), (["/po"], b"")):
            r = h.run(["/@", name] + extra, tmp)
            label = "/@ missing " + " ".join(extra)
            h.eq(label + " stderr", r.stderr, h.nl(
                BANNER + b"\ncan't change dir \asetpath error \"" + missing.encode() + b"\""
                + b"\n\aInvalid path:\"" + missing.encode() + b"\"" + tail))
            h.eq(label + " status", r.status, h.status(-3))


def trace_of(list_dir, name="new.zzz"):
    """The trace line of /@ for a list in list_dir."""
    full = h.host_path(list_dir / name)
    if h.win32:
        drive, rest = full[:2], full[2:]
    else:
        drive, rest = "", full
    directory = rest[:rest.rindex("\\" if h.win32 else "/") + 1]
    stem, ext = name.rsplit(".", 1)
    return ("-" + full + "-" + drive + "-" + directory + "-" + stem + "-." + ext).encode()


def host_dir_line(directory):
    """What the marker batch writes: the working directory and a line end."""
    return h.nl((h.host_path(directory) + "\n").encode())


@h.case("/@ runs chkc.bat of the list's directory there, before one on PATH")
def _():
    with h.tree({"list/chkc.bat": batch(MARK_HERE, "echo here"),
                 "bin/chkc.bat": batch("echo path > path_marker.txt", "echo path")}) as tmp:
        r = h.run(["/@", h.host_path(tmp / "list" / "new.zzz")], tmp, env_extra=path_env(tmp / "bin"))
        # The trace is out before the batch writes a byte.
        h.eq("stdout", r.stdout, trace_of(tmp / "list") + h.nl(b"here\n"))
        h.eq("stderr", r.stderr, h.nl(BANNER))
        h.eq("status", r.status, 0)
        h.eq("marker", (tmp / "list" / "marker.txt").read_bytes(), host_dir_line(tmp / "list"))
        h.check("PATH batch did not run", not list(tmp.rglob("path_marker.txt")))


@h.case("/@ runs chkc.bat from PATH in the list's directory")
def _():
    with h.tree({"list": None, "bin/chkc.bat": batch(MARK_HERE)}) as tmp:
        r = h.run(["/@", h.host_path(tmp / "list" / "new.zzz")], tmp, env_extra=path_env(tmp / "bin"))
        h.eq("status", r.status, 0)
        h.eq("stderr", r.stderr, h.nl(BANNER))
        h.eq("marker", (tmp / "list" / "marker.txt").read_bytes(), host_dir_line(tmp / "list"))


@h.case("/@ without chkc.bat anywhere")
def _():
    with h.tree({"list": None, "bin": None}) as tmp:
        name = h.host_path(tmp / "list" / "new.zzz")
        for extra, tail in (([], PROMPT), (["/po"], b"")):
            r = h.run(["/@", name] + extra, tmp, env_extra=path_env(tmp / "bin"))
            label = "/@ " + " ".join(extra)
            h.eq(label + " stdout", r.stdout, trace_of(tmp / "list"))
            h.eq(label + " stderr", r.stderr, h.nl(BANNER + b"\n\aCHKC.BAT not found !" + tail))
            h.eq(label + " status", r.status, 0)


@h.case("/@ gives 0 whatever the batch's own status; /p still waits")
def _():
    with h.tree({"list/chkc.bat": batch("exit 3")}) as tmp:
        name = h.host_path(tmp / "list" / "new.zzz")
        for extra, tail in (([], b""), (["/po"], b""), (["/p"], PROMPT)):
            r = h.run(["/@", name] + extra, tmp)
            label = "/@ exit 3 " + " ".join(extra)
            h.eq(label + " stderr", r.stderr, h.nl(BANNER + tail))
            h.eq(label + " status", r.status, 0)


if h.win32:
    @h.case("win32: /@ C:\\LIST.ZZZ enters the root of the drive")
    def _():
        # C: is the prefix's own drive_c, so its root may be written for a moment.
        root = h.wine_prefix() / "drive_c"
        bat, marker = root / "chkc.bat", root / "marker.txt"
        bat.write_bytes(batch(MARK_HERE))
        try:
            with h.tree({}) as tmp:
                r = h.run(["/@", "C:\\LIST.ZZZ"], tmp)
            h.eq("stdout", r.stdout, b"-C:\\LIST.ZZZ-C:-\\-LIST-.ZZZ")
            h.eq("status", r.status, 0)
            h.eq("marker", marker.read_bytes() if marker.exists() else b"", b"C:\\\r\n")
        finally:
            for p in (bat, marker):
                if p.exists():
                    p.unlink()

if not h.win32:
    @h.case("native: the batch gets the break signals back")
    def _():
        # Blocked in the program, they must not stay blocked in the batch.
        with h.tree({"list/chkc.bat": batch("kill -TERM $$", "echo survived > survived.txt")}) as tmp:
            r = h.run(["/@", str(tmp / "list" / "new.zzz")], tmp)
            h.eq("status", r.status, 0)
            h.check("batch ended by SIGTERM", not (tmp / "list" / "survived.txt").exists())

    @h.case("native: a break while the batch runs ends the run")
    def _():
        with h.tree({"list/chkc.bat": batch("echo started > started.txt", "sleep 60")}) as tmp:
            p = subprocess.Popen(h.command(["/@", str(tmp / "list" / "new.zzz")]), cwd=str(tmp),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, start_new_session=True)
            try:
                started = tmp / "list" / "started.txt"
                deadline = time.monotonic() + 30  # a bound on waiting, not a measured time
                while not started.exists() and time.monotonic() < deadline:
                    time.sleep(0.05)
                h.check("batch started", started.exists())
                p.send_signal(signal.SIGINT)
                p.wait(timeout=30)
                h.eq("status", p.returncode & 0xFF, h.status(-7))
            finally:
                # The sleeping batch holds the pipes open; end it before reading them.
                try:
                    os.killpg(p.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            out, _err = p.communicate(timeout=30)
            h.eq("stdout", out, trace_of(tmp / "list") + b"\nBreak signal detected.\n\n")


h.main()
