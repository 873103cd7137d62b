"""pytest set-up for the end-to-end suites: which build runs (--build, --binary and, for
win32, --launcher) and the runner that starts it, natively or under Wine."""
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402


def pytest_addoption(parser):
    group = parser.getgroup("sumlark")
    group.addoption("--build", choices=["native", "win32"], help="which build the binary is")
    group.addoption("--binary", help="the program to run")
    group.addoption("--launcher", default=None,
                    help="win32 only: the CreateProcessA launcher (default: beside the binary)")


def pytest_configure(config):
    config.addinivalue_line("markers", "serial: shares the registry, Wine's drives or timing; "
                                       "never run beside other tests")
    build, binary = config.getoption("--build"), config.getoption("--binary")
    if build and binary:
        harness.configure(build, binary, config.getoption("--launcher"))


@pytest.fixture
def h():
    """The runner: h.run(args, cwd) gives a Result with stdout, stderr and the status."""
    return harness.runner()
