"""pytest set-up for the end-to-end suites: which build runs (--build, --binary and, for
win32, --launcher; for a POSIX build of another processor, --emulator), the runner that starts it as the `h` fixture, and the trees it runs on.

Tests marked `serial` share the Wine prefix's registry or drives, or depend on timing
(signals, a tree changed while the program reads it); ctest runs them in a pass of their
own, after the others ran with -n auto. The Wine prefix and its one wineserver are started
before pytest (ctest's wine_start fixture, or `cmake/wine-run.sh --start` by hand)."""
import itertools
import os
import pathlib
import shutil
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
pytest.register_assert_rewrite("common")
import harness  # noqa: E402


def pytest_addoption(parser):
    group = parser.getgroup("sumlark")
    group.addoption("--build", choices=["native", "win32"], help="which build the binary is")
    group.addoption("--binary", help="the program to run")
    group.addoption("--launcher", default=None,
                    help="win32 only: the CreateProcessA launcher (default: beside the binary)")
    group.addoption("--emulator", default=None,
                    help="native only: the command that runs the binary on this machine, "
                         "split like a shell line (e.g. 'qemu-aarch64 -cpu max')")


def pytest_configure(config):
    config.addinivalue_line("markers", "serial: shares the registry, Wine's drives or timing; "
                                       "never run beside other tests")
    config.addinivalue_line("markers", "one_job: times one serial read against a change, so it "
                                       "runs with --jobs 1")
    build, binary = config.getoption("--build"), config.getoption("--binary")
    if build and binary:
        harness.configure(build, binary, config.getoption("--launcher"),
                          config.getoption("--emulator"))


def pytest_unconfigure(config):
    if harness.h is not None:
        harness.h.close()


_deselected = 0


def pytest_deselected(items):
    global _deselected
    _deselected += len(items)


def pytest_sessionfinish(session, exitstatus):
    # Each suite runs twice, -m "not serial" and -m serial; a suite without a test of one
    # kind has nothing to do in that pass, which is no failure.
    # Under xdist the controller collects nothing itself, so it can't count what was
    # deselected; the serial pass, which runs without it, still fails a suite that holds
    # no test at all.
    parallel = bool(getattr(session.config.option, "numprocesses", None))
    if (exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED and session.config.option.markexpr
            and (_deselected > 0 or parallel)):
        session.exitstatus = pytest.ExitCode.OK


@pytest.fixture
def h():
    """The runner: h.run(args, cwd) gives a Result with stdout, stderr and the status."""
    return harness.runner()


@pytest.fixture
def tree(tmp_path):
    """tree(files) makes a new directory under the test's tmp_path holding files
    ({"sub/a.txt": b"abc", "empty": None}) and gives its path."""
    import common
    count = itertools.count()

    def make(files=None):
        return common.write_tree(tmp_path / f"t{next(count)}", files)
    return make


@pytest.fixture
def open_tree():
    """Like tree, in a place every user may reach (pytest's own temporary directory is the
    owner's alone), for runs as an unprivileged user. Permissions are restored and the
    trees removed at the end."""
    import common
    root = pathlib.Path(os.path.realpath(tempfile.mkdtemp(prefix="sumlark-e2e-")))
    count = itertools.count()

    def make(files=None):
        top = common.write_tree(root / f"t{next(count)}", files)
        for p in (root, top):
            os.chmod(p, 0o755)
        return top
    yield make
    for dirpath, dirnames, _ in os.walk(root):
        for d in dirnames:
            os.chmod(os.path.join(dirpath, d), 0o755)
    shutil.rmtree(root, ignore_errors=True)
