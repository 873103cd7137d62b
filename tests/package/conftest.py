"""pytest set-up for the package checks: --build-dir names a configured and built tree
(build/native, build/aarch64 or build/win32); which build it is follows from what it
holds. --emulator runs a POSIX build of another processor (qemu-user); --launcher, which
ctest passes to the Windows build, is not needed here."""
import pathlib
import shlex

import pytest


def pytest_addoption(parser):
    group = parser.getgroup("sumlark")
    group.addoption("--build-dir", help="the build tree to install and pack")
    group.addoption("--emulator", default=None, help="the command that runs the POSIX binary")
    group.addoption("--launcher", default=None, help="unused: the Windows suites' launcher")


@pytest.fixture(scope="session")
def build_dir(request):
    d = request.config.getoption("--build-dir")
    if not d:
        pytest.exit("give --build-dir build/native or build/win32", returncode=2)
    return pathlib.Path(d).resolve()


@pytest.fixture(scope="session")
def emulator(request):
    """The command line before the program's own: empty for a binary of this machine."""
    e = request.config.getoption("--emulator")
    return shlex.split(e) if e else []


@pytest.fixture(scope="session")
def win32(build_dir):
    return (build_dir / "sumlark.exe").exists()
