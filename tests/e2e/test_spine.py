"""The program's spine end to end: banner, usage, exit statuses, the directory switcher,
the pause rule, breaks, and (Windows) the program's own command-line splitting."""
import os
import pathlib
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

h = harness.Harness()
BANNER = b"Sumlark v. 1.032/win\n"


def usage(program):
    p = program.encode()
    return (b"Usage : \n"
            b" to calculate:\n\t " + p + b" /c [/s] [dir] \n"
            b" to compare current dir:\n\t " + p + b" [filename]   [/s] [/e][/z][/d]\n"
            b" to compare all:\n\t " + p + b" [filename]   /b   [/e][/z][/d]\n"
            b"   /s - Subdirs\n"
            b"   /e /z /d - Suppress EQU, siZe, Del outputs\n"
            b"   /l - Don't treat deLeted files as changed\n"
            b"   /b - Use BASEDIRECTORY to switch drive/dir\n"
            b"   /p[o] - Pause after run [Only if errors or changes]\n"
            b"   /r[p] - Register in Windows [always Pause after compare]\n"
            b"   /u - UnRegister in Windows\n")


PROGRAM = h.host_path(h.binary)
SEP = "\\" if h.win32 else "/"


class Terminal:
    """The native program with a pseudo-terminal as its controlling terminal."""

    def __init__(self, args, cwd, stdout=subprocess.PIPE):
        import fcntl
        import pty
        import termios
        self.master, slave = pty.openpty()

        def attach():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)

        self.proc = subprocess.Popen([h.binary] + args, cwd=str(cwd), stdin=slave, stdout=stdout,
                                     stderr=subprocess.PIPE, preexec_fn=attach)
        os.close(slave)
        os.set_blocking(self.proc.stderr.fileno(), False)
        self.err = b""

    def wait_for(self, text, timeout=20):
        deadline = time.time() + timeout
        while text not in self.err and time.time() < deadline and self.proc.poll() is None:
            time.sleep(0.05)
            self.err += self.proc.stderr.read() or b""
        return text in self.err

    def alive_after(self, seconds=0.5):
        time.sleep(seconds)
        return self.proc.poll() is None

    def finish(self, key=None):
        if key is not None:
            os.write(self.master, key)
        try:
            self.proc.wait(timeout=20)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            os.close(self.master)
        self.err += self.proc.stderr.read() or b""
        return self.proc.returncode & 0xFF


def sparse_tree(t):
    """A file that takes seconds to read and nothing on disk."""
    with open(t / "big.bin", "wb") as f:
        f.truncate((32 << 30) + 7)


@h.case("rejected arguments give the banner, the usage text and -2")
def _():
    with h.tree() as t:
        for args in (["/?"], ["/x"], ["-"], ["/9"], ["/s", "/?", "/c"], ["a" * 260]):
            r = h.run(args, t)
            h.eq(f"{args[:2]} stderr", r.stderr, h.nl(BANNER + usage(PROGRAM)))
            h.eq(f"{args[:2]} stdout", r.stdout, b"")
            h.eq(f"{args[:2]} status", r.status, h.status(-2))


@h.case("an argument of 259 characters is taken as the name")
def _():
    with h.tree() as t:
        r = h.run(["/c", "d" * 259], t)
        h.check("not refused", b"Usage" not in r.stderr, repr(r.stderr))
        h.eq("status: the directory can't be entered", r.status, h.status(-1))


@h.case("switching to a directory that does not exist")
def _():
    with h.tree({"file.txt": b"x"}) as t:
        for name in ("missing", "file.txt"):
            full = h.host_path(t / name) + SEP
            r = h.run(["/c", name], t)
            want = BANNER + b"\n" + b"\ncan't change dir \asetpath error \"" + full.encode() + b"\""
            h.eq(f"{name} stderr", r.stderr, h.nl(want))
            h.eq(f"{name} stdout", r.stdout, b"CRC32_IDENTIFIER 1032")
            h.eq(f"{name} status", r.status, h.status(-1))


@h.case("switching by relative, dotted and absolute paths")
def _():
    with h.tree({"a/b/x.txt": b"abc"}) as t:
        for arg, base in (("a/b", t / "a" / "b"), ("a/b/..", t / "a"), (".", t), ("", t),
                          (h.host_path(t / "a"), t / "a")):
            if h.win32:
                arg = arg.replace("/", "\\")
            r = h.run(["/c", arg], t)
            line = b"\nBaseDirectory \"" + h.host_path(base).encode() + b"\""
            h.check(f"{arg!r} base", h.nl(line) in r.stdout, repr(r.stdout[:200]))
            h.eq(f"{arg!r} status", r.status, 0)


@h.case("drive letters: a change to a mapped drive, and a drive that does not exist")
def _():
    if not h.win32:
        return
    dosdevices = h.wine_prefix() / "dosdevices"
    with h.tree({"sub/x.txt": b"abc"}) as t:
        link = dosdevices / "q:"
        with_link = not link.exists()
        if with_link:
            os.symlink(t, link)
        try:
            for arg, want_base in (("q:\\sub", "Q:\\sub"), ("Q:\\", "Q:\\"), ("q:", "Q:\\")):
                r = h.run(["/c", arg], t)
                h.check(f"{arg} base", h.nl(b"\nBaseDirectory \"" + want_base.encode() + b"\"") in r.stdout,
                        repr(r.stdout[:200]) + repr(r.stderr))
                h.eq(f"{arg} status", r.status, 0)
            r = h.run(["/c", "q:\\missing"], t)
            h.check("missing dir on the other drive",
                    h.nl(b"\ncan't change dir \asetpath error \"q:\\missing\\\"") in r.stderr, repr(r.stderr))
        finally:
            if with_link:
                os.unlink(link)
        # No drive is mapped at this letter: it can't be resolved at all.
        if not (dosdevices / "k:").exists():
            r = h.run(["/c", "k:\\x"], t)
            h.eq("unmapped drive stderr", r.stderr, h.nl(BANNER + b"\n" + b"\asetpath error \"k:\\x\""))
            h.eq("unmapped drive status", r.status, h.status(-1))


@h.case("no arguments: a compare run; pause options without issues do not wait")
def _():
    with h.tree() as t:
        r = h.run([], t)
        h.check("compare run", b"Current path" in r.stderr, repr(r.stderr))
        r = h.run(["/po", "/?"], t)
        h.check("no prompt for /po without issues", b"Press any key" not in r.stderr, repr(r.stderr))
        r = h.run(["/?", "/p"], t)
        h.check("options after a rejected one are not looked at", b"Press any key" not in r.stderr)
        r = h.run(["/p", "/?"], t)
        h.check("/p before the rejected argument pauses",
                r.stderr.endswith(h.nl(b"\n*** Press any key ***")), repr(r.stderr[-60:]))
        h.eq("status after the pause", r.status, h.status(-2))


@h.case("the pause waits for a key on the terminal; Ctrl-C there is the key")
def _():
    if h.win32:
        return
    with h.tree() as t:
        for key in (b"x", b"\x03"):
            term = Terminal(["/p", "/?"], t)
            h.check(f"{key!r}: prompt", term.wait_for(b"*** Press any key ***"))
            h.check(f"{key!r}: waited for the key", term.alive_after(0.3))
            h.eq(f"{key!r}: status is the run's own", term.finish(key), h.status(-2))
            h.check(f"{key!r}: prompt last", term.err.endswith(b"\n*** Press any key ***"),
                    repr(term.err[-40:]))


@h.case("a break during a run ends it with -7 and the break text on standard output")
def _():
    if h.win32:
        return
    with h.tree() as t:
        sparse_tree(t)
        list_path = t / "out.zzz"
        with open(list_path, "wb") as out:
            proc = subprocess.Popen([h.binary, "/c"], cwd=str(t), stdout=out, stderr=subprocess.PIPE,
                                    start_new_session=True)
            time.sleep(0.5)
            proc.send_signal(signal.SIGINT)
            try:
                _, err = proc.communicate(timeout=30)
            finally:
                if proc.poll() is None:
                    proc.kill()
        data = list_path.read_bytes()
        h.eq("status", proc.returncode & 0xFF, h.status(-7))
        h.check("break text last on stdout", data.endswith(b"\nBreak signal detected.\n\n"), repr(data[-80:]))
        h.check("no summary", b"|Files" not in data, repr(data))


@h.case("Windows command lines are split by the program's rules")
def _():
    if not h.win32:
        return
    with h.tree() as t:
        cases = [
            ('sumlark.exe /@ "\\a b\\c\\"d"', '\\a b\\c"d'),
            ('"C:\\some where\\sumlark.exe" /@ x\\"y', 'x"y'),
            ('sumlark.exe /@ "" ', ''),
            ('sumlark.exe /@ a\\\\b', 'a\\\\b'),
            ('sumlark.exe /@ *.zzz', '*.zzz'),
        ]
        for cmdline, name in cases:
            r = h.run_cmdline(cmdline, t)
            h.check(f"{cmdline}: trace", r.stdout.startswith(b"-" + name.encode("latin-1") + b"-"),
                    repr(r.stdout))
            h.eq(f"{cmdline}: full status", r.status, (-3) & 0xFFFFFFFF)
        r = h.run_cmdline('sumlark.exe /?', t)
        h.eq("usage shows the module path, not the invoked word", r.stderr,
             h.nl(BANNER + usage(PROGRAM)))
        h.eq("-2 as a 32-bit status", r.status, (-2) & 0xFFFFFFFF)


@h.case("breaks while a finish is under way")
def _():
    if h.win32:
        return
    with h.tree() as t:
        sparse_tree(t)
        # A Ctrl-C's finish pauses; further Ctrl-Cs are dropped and the key ends it with -7.
        term = Terminal(["/c", "/p"], t)
        time.sleep(0.3)
        term.proc.send_signal(signal.SIGINT)
        h.check("prompt after the break", term.wait_for(b"*** Press any key ***"), repr(term.err))
        term.proc.send_signal(signal.SIGINT)
        h.check("a second Ctrl-C is dropped", term.alive_after())
        h.eq("the key ends the break's finish", term.finish(b"k"), h.status(-7))

        # A Ctrl-Break's finish: its route is back at its default, so a second one ends the
        # process at once with 3.
        term = Terminal(["/c", "/p"], t, stdout=subprocess.DEVNULL)
        time.sleep(0.3)
        term.proc.send_signal(signal.SIGTERM)
        h.check("prompt after the Ctrl-Break", term.wait_for(b"*** Press any key ***"), repr(term.err))
        term.proc.send_signal(signal.SIGTERM)
        h.eq("a second Ctrl-Break ends it with 3", term.finish(), 3)

    with h.tree() as t:
        # At the final pause of a run that ended by itself, a break changes nothing.
        term = Terminal(["/p", "/?"], t)
        h.check("prompt", term.wait_for(b"*** Press any key ***"))
        term.proc.send_signal(signal.SIGINT)
        h.check("the break at the pause is dropped", term.alive_after())
        h.eq("the run's own status", term.finish(b"k"), h.status(-2))


h.main()
