"""Runs the built program, native or under Wine, on temporary trees and compares bytes.

Each suite (test_*.py beside this file) registers its cases with Harness.case and ends
with Harness.main(), which prints every failure and a closing "N passed, N failed" line.
"""
import argparse
import contextlib
import difflib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import traceback

ROOT = pathlib.Path(__file__).resolve().parents[2]
WINE_RUN = ROOT / "cmake" / "wine-run.sh"


class Result:
    def __init__(self, stdout, stderr, status):
        self.stdout = stdout
        self.stderr = stderr
        self.status = status

    def __repr__(self):
        return f"Result(status={self.status}, stdout={self.stdout!r}, stderr={self.stderr!r})"


class Harness:
    def __init__(self, argv=None):
        parser = argparse.ArgumentParser()
        parser.add_argument("--build", choices=["native", "win32"], required=True)
        parser.add_argument("--binary", required=True)
        parser.add_argument("--launcher", default=None,
                            help="win32 only: the CreateProcessA launcher (default: beside the binary)")
        parser.add_argument("-k", dest="only", default=None, help="run only cases whose name holds this")
        args = parser.parse_args(argv)
        self.build = args.build
        self.win32 = args.build == "win32"
        self.binary = str(pathlib.Path(args.binary).resolve())
        launcher = args.launcher or str(pathlib.Path(self.binary).parent / "tests" / "launcher.exe")
        self.launcher = launcher
        self.only = args.only
        self.cases = []
        self.passed = 0
        self.failed = 0
        self.failures = []
        self.current = None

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

    @contextlib.contextmanager
    def tree(self, files=None):
        top = pathlib.Path(tempfile.mkdtemp(prefix="sumlark-e2e-"))
        try:
            for rel, data in (files or {}).items():
                p = top / rel
                if data is None:
                    p.mkdir(parents=True, exist_ok=True)
                else:
                    p.parent.mkdir(parents=True, exist_ok=True)
                    p.write_bytes(data)
            yield top
        finally:
            for dirpath, dirnames, filenames in os.walk(top):
                for d in dirnames:
                    with contextlib.suppress(OSError):
                        os.chmod(os.path.join(dirpath, d), 0o755)
            shutil.rmtree(top, ignore_errors=True)

    # ---- running --------------------------------------------------------------------

    def command(self, args):
        if self.win32:
            return [str(WINE_RUN), self.binary] + list(args)
        return [self.binary] + list(args)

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
            spec = pathlib.Path(tmp) / "cmd.txt"
            spec.write_bytes(self.host_path(self.binary).encode() + b"\n" + cmdline.encode("latin-1"))
            env = self.wine_env()
            if env_extra:
                env.update(env_extra)
            proc = subprocess.run([str(WINE_RUN), self.launcher, self.host_path(spec)], cwd=str(cwd),
                                  env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, timeout=timeout, start_new_session=True)
            status_file = pathlib.Path(str(spec) + ".status")
            if not status_file.exists():
                raise RuntimeError(f"launcher failed: {proc.returncode} {proc.stderr!r}")
            return Result(proc.stdout, proc.stderr, int(status_file.read_text().strip()))

    # ---- checking -------------------------------------------------------------------

    def check(self, name, cond, detail=""):
        if cond:
            self.passed += 1
        else:
            self.failed += 1
            self.failures.append(f"[{self.current}] {name}: {detail}")
        return cond

    def eq(self, name, got, want):
        if got == want:
            self.passed += 1
            return True
        detail = f"\n  got:  {got!r}\n  want: {want!r}"
        if isinstance(got, bytes) and isinstance(want, bytes):
            g = got.decode("latin-1").splitlines(keepends=True)
            w = want.decode("latin-1").splitlines(keepends=True)
            diff = "".join(difflib.unified_diff(w, g, "want", "got", lineterm="\n"))
            detail += "\n" + "\n".join("    " + repr(line) for line in diff.splitlines())
        self.failed += 1
        self.failures.append(f"[{self.current}] {name}:{detail}")
        return False

    def case(self, name):
        def register(fn):
            self.cases.append((name, fn))
            return fn
        return register

    def main(self):
        for name, fn in self.cases:
            if self.only and self.only not in name:
                continue
            self.current = name
            try:
                fn()
            except Exception:  # a crashing case is a failure, the others still run
                self.failed += 1
                self.failures.append(f"[{name}] raised:\n{traceback.format_exc()}")
        for f in self.failures:
            print("FAIL " + f)
        print(f"{self.build}: {self.passed} passed, {self.failed} failed")
        sys.exit(1 if self.failed else 0)
