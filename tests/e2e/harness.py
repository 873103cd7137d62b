"""Runs the built program, native, under Wine or under an emulator of another processor,
and hands back its bytes and status.

The runner of a test run is made once by conftest.py from pytest's options; the suites
reach it through the `h` fixture. It decides nothing about what a run should give.
"""
import os
import pathlib
import shlex
import shutil
import subprocess
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
WINE_RUN = ROOT / "cmake" / "wine-run.sh"


# The runner of this test run, set up once by conftest.py from pytest's options.
h = None


def configure(build, binary, launcher=None, emulator=None):
    global h
    h = Harness(build=build, binary=binary, launcher=launcher, emulator=emulator)
    return h


def runner():
    """The configured runner, for suites that name it at module level."""
    if h is None:
        raise RuntimeError("run the suites with pytest and --build/--binary (see conftest.py)")
    return h


class Result:
    def __init__(self, stdout, stderr, status):
        self.stdout = stdout
        self.stderr = stderr
        self.status = status

    def __repr__(self):
        return f"Result(status={self.status}, stdout={self.stdout!r}, stderr={self.stderr!r})"


class Harness:
    def __init__(self, build, binary, launcher=None, emulator=None):
        self.build = build
        self.win32 = build == "win32"
        # A POSIX build of another processor runs under this command (qemu-user): the
        # program's own path stays its argv[0] and /proc/self/exe.
        self.emulator = shlex.split(emulator) if emulator else []
        self.binary = str(pathlib.Path(binary).resolve())
        self.launcher = str(pathlib.Path(launcher).resolve() if launcher else
                            pathlib.Path(self.binary).parent / "tests" / "launcher.exe")
        self._nobody_home = None

    # ---- environment ----------------------------------------------------------------

    def wine_env(self):
        prefix = os.environ.get("SUMLARK_WINEPREFIX", str(ROOT / "build" / "win32" / "wineprefix"))
        env = dict(os.environ)
        env.update({"WINEPREFIX": prefix, "WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="})
        return env

    def wine_prefix(self):
        return pathlib.Path(self.wine_env()["WINEPREFIX"])

    def nl(self, data):
        return data.replace(b"\n", b"\r\n") if self.win32 else data

    def host_path(self, p):
        p = str(pathlib.Path(p))
        return "Z:" + p.replace("/", "\\") if self.win32 else p

    @staticmethod
    def status(n):
        return n & 0xFF

    # ---- running --------------------------------------------------------------------

    def command(self, args, program=None):
        """The command line that runs the program (or a copy of it at program) with args."""
        program = str(program) if program is not None else self.binary
        if self.win32:
            return [str(WINE_RUN), program] + list(args)
        return self.emulator + [program] + list(args)

    def install_command(self, path):
        """Makes path a command that runs the POSIX program, for a directory put on PATH:
        a link to it, or under an emulator a script that starts it there (the program's
        own path stays the binary's)."""
        path = pathlib.Path(path)
        if not self.emulator:
            path.symlink_to(self.binary)
            return
        path.write_text("#!/bin/sh\nexec " + shlex.join(self.emulator + [self.binary]) + ' "$@"\n')
        path.chmod(0o755)

    def run(self, args, cwd, env_extra=None, input_bytes=None, timeout=60):
        env = self.wine_env() if self.win32 else dict(os.environ)
        if env_extra:
            env.update(env_extra)
        # A new session has no controlling terminal, so the key wait returns at once.
        proc = subprocess.run(self.command(args), cwd=str(cwd), env=env,
                              input=input_bytes if input_bytes is not None else b"",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout, start_new_session=True)
        return Result(proc.stdout, proc.stderr, proc.returncode & 0xFF)

    def run_cmdline(self, cmdline, cwd, env_extra=None, timeout=60):
        """Win32 only: CreateProcessA with exactly this command line; full exit code."""
        assert self.win32
        with tempfile.TemporaryDirectory(prefix="sumlark-launch-") as tmp:
            request = pathlib.Path(tmp) / "cmd.txt"
            request.write_bytes(self.host_path(self.binary).encode() + b"\n" + cmdline.encode("latin-1"))
            env = self.wine_env()
            if env_extra:
                env.update(env_extra)
            proc = subprocess.run([str(WINE_RUN), self.launcher, self.host_path(request)], cwd=str(cwd),
                                  env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=timeout, start_new_session=True)
            status_file = pathlib.Path(str(request) + ".status")
            if not status_file.exists():
                raise RuntimeError(f"launcher failed: {proc.returncode} {proc.stderr!r}")
            return Result(proc.stdout, proc.stderr, int(status_file.read_text().strip()))

    # ---- runs as a user whom permission bits stop -------------------------------------

    NOBODY = 65534

    def _as_nobody(self):
        return ["setpriv", f"--reuid={self.NOBODY}", f"--regid={self.NOBODY}", "--clear-groups"]

    def _nobody_env(self):
        """Wine runs only in a prefix of the user's own: one for the unprivileged runs,
        made at first use and removed by close()."""
        if self._nobody_home is None:
            home = tempfile.mkdtemp(prefix="sumlark-e2e-nobody-")
            os.chmod(home, 0o755)
            os.chown(home, self.NOBODY, self.NOBODY)
            self._nobody_home = home
        home = self._nobody_home
        return {"HOME": home, "WINEPREFIX": os.path.join(home, "prefix"), "WINEDEBUG": "-all",
                "WINEDLLOVERRIDES": "mscoree,mshtml=",
                "PATH": os.environ.get("PATH", "/usr/bin:/bin")}

    def close(self):
        """Stops the unprivileged user's wineserver and removes its prefix, if one was made."""
        if self._nobody_home is None:
            return
        env = self._nobody_env()
        subprocess.run(self._as_nobody() + ["env", "-i"] + [f"{k}={v}" for k, v in env.items()] +
                       ["wineserver", "-k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self._nobody_home, ignore_errors=True)
        self._nobody_home = None

    def run_unprivileged(self, args, cwd, timeout=180, env_extra=None):
        """The run as a user without root's right to read everything, or None when the
        machine has no way to run as one."""
        if os.geteuid() != 0:
            return self.run(args, cwd, env_extra=env_extra, timeout=timeout)
        if not shutil.which("setpriv"):
            return None
        extra = dict(env_extra or {})
        if self.win32:
            env = dict(self._nobody_env(), **extra)
            cmd = (self._as_nobody() + ["env", "-i"] + [f"{k}={v}" for k, v in env.items()] +
                   ["wine", self.binary] + list(args))
        else:
            cmd = self._as_nobody() + ["env"] + [f"{k}={v}" for k, v in extra.items()] + self.command(args)
        p = subprocess.run(cmd, cwd=str(cwd), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout, start_new_session=True)
        err = p.stderr
        # Wine says so on its first run in a fresh prefix; the program's own bytes follow.
        for noise in (b"wine: created the configuration directory", b"wine: configuration in"):
            while err.startswith(noise):
                err = err[err.index(b"\n") + 1:]
        return Result(p.stdout, err, p.returncode & 0xFF)
