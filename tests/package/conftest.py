"""pytest set-up for the package checks: --build-dir names a configured and built tree
(build/native or build/win32); which build it is follows from what it holds."""
import pathlib

import pytest


def pytest_addoption(parser):
    parser.getgroup("sumlark").addoption("--build-dir", help="the build tree to install and pack")


@pytest.fixture(scope="session")
def build_dir(request):
    d = request.config.getoption("--build-dir")
    if not d:
        pytest.exit("give --build-dir build/native or build/win32", returncode=2)
    return pathlib.Path(d).resolve()


@pytest.fixture(scope="session")
def win32(build_dir):
    return (build_dir / "sumlark.exe").exists()
