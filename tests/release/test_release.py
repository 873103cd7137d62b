"""A whole release (scripts/release.sh, from the configured native, aarch64 and win32
builds): made twice on the same commit it is the same bytes, it holds every package, and
the two checksum files beside the packages check them and catch a changed byte.

    python3 -m pytest tests/release        (scripts/test.sh runs it after the builds)
"""
import pathlib
import re
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
VERSION = re.search(r"project\(sumlark VERSION ([0-9.]+)",
                    (ROOT / "CMakeLists.txt").read_text()).group(1)
SUMLARK = ROOT / "build" / "native" / "sumlark"
LIST = f"sumlark-{VERSION}.zzz"
PACKAGES = sorted([f"sumlark_{VERSION}-1_amd64.deb", f"sumlark_{VERSION}-1_arm64.deb",
                   f"sumlark-{VERSION}-linux-x86_64.tar.gz",
                   f"sumlark-{VERSION}-linux-aarch64.tar.gz", f"sumlark-{VERSION}-win32.zip"])


def run(cmd, **kw):
    return subprocess.run([str(c) for c in cmd], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, timeout=900, **kw)


@pytest.fixture(scope="module")
def releases(tmp_path_factory):
    """Two runs into the same folder (the Sumlark list names the folder it was made in);
    the first one moved aside before the second."""
    top = tmp_path_factory.mktemp("release")
    out, first = top / "release", top / "first"
    for _ in range(2):
        if out.exists():
            out.rename(first)
        r = run(["bash", ROOT / "scripts" / "release.sh", out])
        assert r.returncode == 0, r.stdout + r.stderr
    return first, out


def names(folder):
    return sorted(p.name for p in folder.iterdir())


def test_release_holds_every_package_and_the_two_checksum_files(releases):
    _, out = releases
    assert names(out) == sorted(PACKAGES + ["SHA256SUMS", LIST])


def test_two_runs_give_the_same_bytes(releases):
    first, out = releases
    assert names(first) == names(out)
    differ = [n for n in names(out) if (first / n).read_bytes() != (out / n).read_bytes()]
    assert differ == []


def test_sha256sums_name_every_package_and_check(releases, tmp_path):
    _, out = releases
    lines = (out / "SHA256SUMS").read_text().splitlines()
    assert [line.split("  ", 1)[1] for line in lines] == PACKAGES
    r = run(["sha256sum", "--strict", "-c", "SHA256SUMS"], cwd=out)
    assert r.returncode == 0, r.stdout + r.stderr
    copy = changed_copy(out, tmp_path)
    r = run(["sha256sum", "-c", "SHA256SUMS"], cwd=copy)
    assert r.returncode == 1 and f"{PACKAGES[0]}: FAILED".encode() in r.stdout, r.stdout


def changed_copy(out, tmp_path):
    """A copy of the release with one byte of the first package changed."""
    copy = tmp_path / "copy"
    shutil.copytree(out, copy)
    data = bytearray((copy / PACKAGES[0]).read_bytes())
    data[len(data) // 2] ^= 0x01
    (copy / PACKAGES[0]).write_bytes(bytes(data))
    return copy


def test_sumlark_list_names_every_file_and_checks(releases, tmp_path):
    _, out = releases
    listed = (out / LIST).read_bytes()
    assert listed.startswith(b"CRC32_IDENTIFIER 1032\n")
    entries = sorted(m.decode() for m in re.findall(rb'\n"([^"]+)"\t', listed))
    # The list has no entry of its own; a name without an extension ends in ".".
    assert entries == sorted(PACKAGES + ["SHA256SUMS."])
    r = run([SUMLARK, LIST, "--status", "--quiet"], cwd=out)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    # As the user's README shows it: `sumlark sumlark-<version>.zzz` in the folder.
    r = run([SUMLARK, LIST], cwd=out)
    assert r.returncode == 0 and r.stdout.count(b"| ok") == len(PACKAGES) + 1, r.stdout
    assert b"|Changes files\t0" in r.stderr and b"|Errors\t\t0" in r.stderr, r.stderr
    copy = changed_copy(out, tmp_path)
    r = run([SUMLARK, LIST, "--status", "--quiet"], cwd=copy)
    assert (r.returncode, r.stdout) == (1, f"{PACKAGES[0]}\tCRC\n".encode()), r.stderr
