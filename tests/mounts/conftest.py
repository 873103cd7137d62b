"""pytest set-up for the mount suite: the program to run (SUMLARK_BINARY, default the
native build), one work folder for the session, each kind of mount made once for the tests
that use it and torn down after them, and at the end the list of the kinds that ran and
those skipped, each with its reason. Whatever a crash left mounted below the work folder is
unmounted when the session ends."""
import atexit
import os
import pathlib
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mounts  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
BINARY = os.environ.get("SUMLARK_BINARY", str(ROOT / "build" / "native" / "sumlark"))

_work = None
# kind -> None (made) or the reason it could not be
_outcomes = {}


def work_dir():
    global _work
    if _work is None:
        base = os.environ.get("SUMLARK_MOUNTS_DIR") or None
        _work = pathlib.Path(tempfile.mkdtemp(prefix="sumlark-mounts-", dir=base))
        atexit.register(_clean_up)
    return _work


def _clean_up():
    if _work is not None and _work.exists():
        mounts.unmount_all_below(_work)
        import shutil
        shutil.rmtree(_work, ignore_errors=True)


@pytest.fixture(scope="session")
def binary():
    if not os.access(BINARY, os.X_OK):
        pytest.fail(f"no program at {BINARY}: build it first (cmake --build --preset native)")
    return BINARY


@pytest.fixture(scope="module", params=list(mounts.KINDS))
def mount(request):
    kind = request.param
    try:
        m = mounts.make(kind, work_dir() / kind)
    except mounts.Unavailable as e:
        _outcomes[kind] = str(e)
        pytest.skip(f"{kind}: {e}")
    _outcomes[kind] = None
    yield m
    errors = m.close()
    assert not errors, f"{kind}: tearing down failed: {errors}"


def pytest_sessionfinish(session, exitstatus):
    _clean_up()


def pytest_terminal_summary(terminalreporter):
    if not _outcomes:
        return
    tr = terminalreporter
    tr.section("mounts")
    ran = [k for k, why in _outcomes.items() if why is None]
    tr.write_line("ran: " + (", ".join(ran) or "none"))
    for k, why in _outcomes.items():
        if why is not None:
            tr.write_line(f"skipped {k}: {why}")
