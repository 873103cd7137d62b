"""The program's spine end to end: banner, usage, exit statuses, the directory switcher,
the pause rule, breaks, and (Windows) the program's own command-line splitting."""
import os
import signal
import subprocess
import time

import pytest

from common import BANNER, H, PROMPT, WIN32, assert_bytes, sparse

native_only = pytest.mark.skipif(WIN32, reason="a native terminal and POSIX signals")
win32_only = pytest.mark.skipif(not WIN32, reason="Windows only")
SEP = "\\" if WIN32 else "/"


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


USAGE = H.nl(BANNER + usage(H.host_path(H.binary)))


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

        self.proc = subprocess.Popen(H.command(args), cwd=str(cwd), stdin=slave, stdout=stdout,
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


@pytest.fixture
def slow_tree(tmp_path):
    """A file that takes seconds to read and nothing on disk."""
    sparse(tmp_path / "big.bin", (32 << 30) + 7)
    return tmp_path


# ---- Arguments and the directory switcher ------------------------------------------------

# ("-" alone names standard input as the list.)
@pytest.mark.parametrize("args, named", [
    (["/?"], b""), (["/x"], b"bad argument : /x\n"), (["-!"], b"bad argument : -!\n"),
    (["/9"], b"bad argument : /9\n"), (["/s", "/?", "/c"], b""),
    (["a" * 260], b"argument too long (more than 259 characters) : " + b"a" * 260 + b"\n"),
], ids=["/?", "/x", "-!", "/9", "/s /? /c", "260 characters"])
def test_rejected_argument_gives_banner_usage_and_minus_2(h, tmp_path, args, named):
    """The usage, after one line that names the argument ("/?" asks for the usage)."""
    r = h.run(args, tmp_path)
    assert_bytes(r.stderr, h.nl(BANNER + named + usage(H.host_path(H.binary))))
    assert_bytes(r.stdout, b"")
    assert r.status == h.status(-2)


def test_argument_of_259_characters_is_a_name(h, tmp_path):
    r = h.run(["/c", "d" * 259], tmp_path)
    assert b"Usage" not in r.stderr
    assert r.status == h.status(-1)  # the directory can't be entered


@pytest.mark.parametrize("name", ["missing", "file.txt"])
def test_switch_to_what_is_no_directory(h, tree, name):
    t = tree({"file.txt": b"x"})
    full = h.host_path(t / name) + SEP
    r = h.run(["/c", name], t)
    assert_bytes(r.stderr, h.nl(BANNER + b"\n\ncan't change dir \asetpath error \"" +
                                full.encode() + b"\""))
    assert_bytes(r.stdout, b"CRC32_IDENTIFIER 1032")
    assert r.status == h.status(-1)


@pytest.mark.parametrize("arg, base", [("a/b", "a/b"), ("a/b/..", "a"), (".", ""), ("", ""),
                                       (None, "a")],
                         ids=["relative", "dotted", "dot", "empty", "absolute"])
def test_switch_by_path(h, tree, arg, base):
    t = tree({"a/b/x.txt": b"abc"})
    if arg is None:
        arg = h.host_path(t / "a")
    if h.win32:
        arg = arg.replace("/", "\\")
    r = h.run(["/c", arg], t)
    assert h.nl(b"\nBaseDirectory \"" + h.host_path(t / base).encode() + b"\"") in r.stdout, \
        repr(r.stdout[:200])
    assert r.status == 0


@pytest.fixture
def q_drive(h, tree):
    """Wine's drive Q: mapped to a tree of its own for the test."""
    t = tree({"sub/x.txt": b"abc"})
    link = h.wine_prefix() / "dosdevices" / "q:"
    if os.path.lexists(link):
        pytest.skip("Q: is mapped already in the test prefix")
    os.symlink(t, link)
    yield t
    os.unlink(link)


@pytest.mark.serial
@win32_only
@pytest.mark.parametrize("arg, base", [("q:\\sub", "Q:\\sub"), ("Q:\\", "Q:\\"), ("q:", "Q:\\")])
def test_switch_to_mapped_drive(h, q_drive, arg, base):
    r = h.run(["/c", arg], q_drive)
    assert h.nl(b"\nBaseDirectory \"" + base.encode() + b"\"") in r.stdout, \
        repr(r.stdout[:200]) + repr(r.stderr)
    assert r.status == 0


@pytest.mark.serial
@win32_only
def test_switch_to_missing_dir_on_mapped_drive(h, q_drive):
    r = h.run(["/c", "q:\\missing"], q_drive)
    assert h.nl(b"\ncan't change dir \asetpath error \"q:\\missing\\\"") in r.stderr, repr(r.stderr)


@pytest.mark.serial
@win32_only
def test_switch_to_unmapped_drive(h, tmp_path):
    if (h.wine_prefix() / "dosdevices" / "k:").exists():
        pytest.skip("K: is mapped in the test prefix")
    r = h.run(["/c", "k:\\x"], tmp_path)
    assert_bytes(r.stderr, h.nl(BANNER + b"\n" + b"\asetpath error \"k:\\x\""))
    assert r.status == h.status(-1)


# ---- The pause rule ----------------------------------------------------------------

def test_no_arguments_is_a_compare_run(h, tmp_path):
    r = h.run([], tmp_path)
    assert b"Current path" in r.stderr, repr(r.stderr)


@pytest.mark.parametrize("args", [["/po", "/?"], ["/?", "/p"]],
                         ids=["/po without issues", "after a rejected argument"])
def test_no_pause(h, tmp_path, args):
    r = h.run(args, tmp_path)
    assert b"Press any key" not in r.stderr, repr(r.stderr)


def test_pause_before_rejected_argument(h, tmp_path):
    r = h.run(["/p", "/?"], tmp_path)
    assert r.stderr.endswith(h.nl(PROMPT)), repr(r.stderr[-60:])
    assert r.status == h.status(-2)


@pytest.mark.serial
@native_only
@pytest.mark.parametrize("key", [b"x", b"\x03"], ids=["x", "ctrl-c"])
def test_pause_waits_for_key_on_terminal(h, tmp_path, key):
    term = Terminal(["/p", "/?"], tmp_path)
    assert term.wait_for(PROMPT[1:])
    assert term.alive_after(0.3), "did not wait for the key"
    assert term.finish(key) == h.status(-2)  # the run's own status
    assert term.err.endswith(PROMPT), repr(term.err[-40:])


# ---- Breaks ---------------------------------------------------------------------

@pytest.mark.serial
@native_only
def test_break_during_run(h, slow_tree):
    list_path = slow_tree / "out.zzz"
    with open(list_path, "wb") as out:
        proc = subprocess.Popen(h.command(["/c"]), cwd=str(slow_tree), stdout=out,
                                stderr=subprocess.PIPE, start_new_session=True)
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        try:
            proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
    data = list_path.read_bytes()
    assert proc.returncode & 0xFF == h.status(-7)
    assert data.endswith(b"\nBreak signal detected.\n\n"), repr(data[-80:])
    assert b"|Files" not in data, "a summary after the break"


@pytest.mark.serial
@native_only
def test_ctrl_c_during_finish_is_dropped(h, slow_tree):
    # A Ctrl-C's finish pauses; further Ctrl-Cs are dropped and the key ends it with -7.
    term = Terminal(["/c", "/p"], slow_tree)
    time.sleep(0.3)
    term.proc.send_signal(signal.SIGINT)
    assert term.wait_for(PROMPT[1:]), repr(term.err)
    term.proc.send_signal(signal.SIGINT)
    assert term.alive_after(), "a second Ctrl-C ended it"
    assert term.finish(b"k") == h.status(-7)


@pytest.mark.serial
@native_only
def test_second_ctrl_break_ends_at_once(h, slow_tree):
    # A Ctrl-Break's finish: its route is back at its default, so a second one ends the
    # process at once with 3.
    term = Terminal(["/c", "/p"], slow_tree, stdout=subprocess.DEVNULL)
    time.sleep(0.3)
    term.proc.send_signal(signal.SIGTERM)
    assert term.wait_for(PROMPT[1:]), repr(term.err)
    term.proc.send_signal(signal.SIGTERM)
    assert term.finish() == 3


@pytest.mark.serial
@native_only
def test_break_at_final_pause_changes_nothing(h, tmp_path):
    term = Terminal(["/p", "/?"], tmp_path)
    assert term.wait_for(PROMPT[1:])
    term.proc.send_signal(signal.SIGINT)
    assert term.alive_after(), "the break at the pause ended it"
    assert term.finish(b"k") == h.status(-2)  # the run's own status


# ---- Windows command lines -----------------------------------------------------------

@win32_only
@pytest.mark.parametrize("cmdline, name", [
    ('sumlark.exe /@ "\\a b\\c\\"d"', '\\a b\\c"d'),
    ('"C:\\some where\\sumlark.exe" /@ x\\"y', 'x"y'),
    ('sumlark.exe /@ "" ', ''),
    ('sumlark.exe /@ a\\\\b', 'a\\\\b'),
    ('sumlark.exe /@ *.zzz', '*.zzz'),
])
def test_windows_command_line_splitting(h, tmp_path, cmdline, name):
    r = h.run_cmdline(cmdline, tmp_path)
    assert r.stdout.startswith(b"-" + name.encode("latin-1") + b"-"), repr(r.stdout)
    assert r.status == (-3) & 0xFFFFFFFF  # the full 32-bit status


@win32_only
def test_windows_usage_shows_module_path(h, tmp_path):
    r = h.run_cmdline('sumlark.exe /?', tmp_path)
    assert_bytes(r.stderr, USAGE)  # the module path, not the invoked word
    assert r.status == (-2) & 0xFFFFFFFF


def on_a_terminal(args, cwd, stdout_too):
    """Runs the program with standard error (and standard output, if asked) on a
    pseudo-terminal; what the terminal got, and what the pipe got."""
    import pty
    master, slave = pty.openpty()
    p = subprocess.Popen(H.command(args), cwd=str(cwd), stdin=subprocess.DEVNULL,
                         stdout=slave if stdout_too else subprocess.PIPE, stderr=slave, env=dict(os.environ))
    os.close(slave)
    screen = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the other end closed: the run is over
            break
        if not chunk:
            break
        screen += chunk
    out = p.stdout.read() if p.stdout else b""
    p.wait(timeout=60)
    os.close(master)
    return p.returncode, screen, out


@native_only
@pytest.mark.parametrize("stdout_too", [False, True], ids=["report to a pipe", "report on the terminal"])
@pytest.mark.parametrize("args", [["/c"], [], ["/x"], ["--quiet", "missing.zzz"]], ids=" ".join)
def test_last_line_on_a_terminal_ends_with_a_line_break(tmp_path, args, stdout_too):
    """The shell's prompt starts a line of its own; the pipe keeps its bytes."""
    (tmp_path / "a.txt").write_bytes(b"abc")
    if not args:
        made = subprocess.run(H.command(["/c"]), cwd=str(tmp_path), stdout=subprocess.PIPE, env=dict(os.environ))
        (tmp_path / "files.zzz").write_bytes(made.stdout)
    status, screen, out = on_a_terminal(args, tmp_path, stdout_too)
    assert screen.endswith(b"\n"), screen
    # One, added only where the last text had none (the usage ends with its own).
    assert not screen.endswith(b"\r\n\r\n"), screen
    piped = subprocess.run(H.command(args), cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=dict(os.environ))
    if not stdout_too:
        assert out == piped.stdout
    # Into a pipe the last text ends as it always did.
    assert piped.stderr.endswith(b"|Errors\t\t0") or piped.stderr.endswith(b"\n"), piped.stderr
    if args[:1] == ["/c"] and stdout_too:
        # The list's last record, then the line break that leaves it for the prompt.
        assert screen.endswith(b"|Errors\t\t0\r\n")
