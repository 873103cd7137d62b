"""What a user is handed: the man page, `cmake --install`, the .deb of the native build
and the zip of the Windows one, and the exe's resources. Each check works on a scratch
copy; the only one that touches the machine (dpkg -i and -r) leaves it as it found it."""
import fcntl
import fnmatch
import gzip
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
VERSION = re.search(r"project\(sumlark VERSION ([0-9.]+)",
                    (ROOT / "CMakeLists.txt").read_text()).group(1)
WINE_RUN = ROOT / "cmake" / "wine-run.sh"


def run(cmd, **kw):
    return subprocess.run([str(c) for c in cmd], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=300, **kw)


def files_under(top):
    return sorted(str(p.relative_to(top)) for p in top.rglob("*") if not p.is_dir())


@pytest.fixture
def native(win32):
    if win32:
        pytest.skip("a check of the native build")


@pytest.fixture
def windows(win32):
    if not win32:
        pytest.skip("a check of the Windows build")


def pack(build_dir, out):
    """Runs CPack on the build into out; the one package it made."""
    r = run(["cpack", "--config", build_dir / "CPackConfig.cmake", "-B", out])
    assert r.returncode == 0, r.stdout + r.stderr
    made = [p for p in out.iterdir() if p.suffix in (".deb", ".zip")]
    assert len(made) == 1, made
    return made[0]


def elf_is_stripped(path):
    r = run(["readelf", "-S", "-W", path])
    assert r.returncode == 0, r.stderr
    return b".symtab" not in r.stdout and b".debug" not in r.stdout


def pe_is_stripped(path):
    """A stripped PE has no COFF symbols and no .debug sections (strip may leave the
    pointer to an empty symbol table)."""
    data = path.read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0"
    symbols = struct.unpack_from("<I", data, pe + 16)[0]
    r = run(["i686-w64-mingw32-objdump", "-h", path])
    assert r.returncode == 0, r.stderr
    return symbols == 0 and b".debug" not in r.stdout


# ---- the man page --------------------------------------------------------------------

def test_man_page_lints_clean_and_renders(native, build_dir):
    page = build_dir / "sumlark.1"
    r = run(["mandoc", "-T", "lint", "-W", "warning", page])
    assert (r.returncode, r.stdout + r.stderr) == (0, b"")
    assert f'.TH SUMLARK 1 '.encode() in page.read_bytes()
    assert f'"sumlark {VERSION}"'.encode() in page.read_bytes()
    env = dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat", LC_ALL="C.UTF-8")
    r = run(["man", "-l", page], env=env)
    assert r.returncode == 0, r.stderr
    text = r.stdout.decode()
    for heading in ["SYNOPSIS", "OPTIONS", "LIST FORMAT", "EXIT STATUS", "FILES",
                    "GUARANTEES UNDER FAULTS", "VERSIONS", "EXAMPLES"]:
        assert "\n" + heading + "\n" in text, heading
    for option in ["/c", "/s", "/e", "/z", "/d", "/l", "/b", "/p", "/po", "/r", "/rp", "/u",
                   "/@", "--help", "--version"]:
        assert re.search(r"^       " + re.escape(option) + r"(\s|$)", text, re.M), option
    assert f"sumlark {VERSION}" in text and "1.032" in text


# ---- cmake --install -----------------------------------------------------------------

def test_install_holds_exactly_the_listed_files(build_dir, win32, tmp_path):
    prefix = tmp_path / "prefix"
    r = run(["cmake", "--install", build_dir, "--prefix", prefix, "--strip"])
    assert r.returncode == 0, r.stdout + r.stderr
    if win32:
        assert files_under(prefix) == ["LICENSE", "README.md", "chkc.bat", "sumlark.exe"]
        assert pe_is_stripped(prefix / "sumlark.exe")
        assert (prefix / "chkc.bat").read_bytes() == (ROOT / "dist" / "chkc.bat").read_bytes()
        return
    assert files_under(prefix) == ["bin/sumlark", "share/doc/sumlark/README.md",
                                   "share/doc/sumlark/copyright", "share/man/man1/sumlark.1"]
    assert elf_is_stripped(prefix / "bin" / "sumlark")
    r = run([prefix / "bin" / "sumlark", "--version"])
    assert (r.returncode, r.stdout) == (0, f"sumlark {VERSION}\n".encode())


def test_install_without_strip_keeps_the_binary_as_built(native, build_dir, tmp_path):
    prefix = tmp_path / "prefix"
    r = run(["cmake", "--install", build_dir, "--prefix", prefix])
    assert r.returncode == 0, r.stdout + r.stderr
    assert (prefix / "bin" / "sumlark").read_bytes() == (build_dir / "sumlark").read_bytes()


# ---- the .deb ------------------------------------------------------------------------

DEB_FILES = ["usr/bin/sumlark", "usr/share/doc/sumlark/README.md",
             "usr/share/doc/sumlark/changelog.Debian.gz", "usr/share/doc/sumlark/copyright",
             "usr/share/man/man1/sumlark.1.gz"]


@pytest.fixture(scope="module")
def deb(tmp_path_factory, build_dir, win32):
    if win32:
        pytest.skip("the .deb is made of the native build")
    return pack(build_dir, tmp_path_factory.mktemp("deb"))


def field(deb, name):
    r = run(["dpkg-deb", "-f", deb, name])
    assert r.returncode == 0, r.stderr
    return r.stdout.decode().strip()


def test_deb_control_fields(deb):
    assert deb.name == f"sumlark_{VERSION}-1_{field(deb, 'Architecture')}.deb"
    assert field(deb, "Package") == "sumlark"
    assert field(deb, "Version") == f"{VERSION}-1"
    assert re.fullmatch(r".+ <[^@ ]+@[^@ ]+>", field(deb, "Maintainer"))
    description = field(deb, "Description").splitlines()
    assert len(description) > 2 and description[0] != description[1].strip()
    # What dpkg-shlibdeps found for a C++ program: the C and C++ runtimes.
    depends = field(deb, "Depends")
    assert re.search(r"\blibc6 \(>= [0-9.]+\)", depends) and "libstdc++6" in depends


def test_deb_unpacks_to_the_listed_files_and_runs(deb, build_dir, tmp_path):
    root = tmp_path / "root"
    r = run(["dpkg", "-x", deb, root])
    assert r.returncode == 0, r.stderr
    assert files_under(root) == DEB_FILES
    binary = root / "usr" / "bin" / "sumlark"
    assert os.access(binary, os.X_OK) and elf_is_stripped(binary)
    r = run([binary, "--version"])
    assert (r.returncode, r.stdout) == (0, f"sumlark {VERSION}\n".encode())
    man = root / "usr" / "share" / "man" / "man1" / "sumlark.1.gz"
    assert gzip.decompress(man.read_bytes()) == (build_dir / "sumlark.1").read_bytes()
    changelog = gzip.decompress((root / "usr/share/doc/sumlark/changelog.Debian.gz").read_bytes())
    assert changelog.startswith(f"sumlark ({VERSION}-1) ".encode())
    assert (root / "usr/share/doc/sumlark/copyright").read_bytes() == \
        (ROOT / "dist" / "copyright").read_bytes()


def test_deb_has_no_lintian_errors(deb):
    if not shutil.which("lintian"):
        pytest.skip("lintian is not installed")
    r = run(["lintian", "--no-tag-display-limit", deb])
    errors = [line for line in r.stdout.decode().splitlines() if line.startswith("E:")]
    assert errors == []
    assert r.returncode in (0, 1), r.stdout + r.stderr  # 1 only for warnings


def dpkg_excluded():
    """The path-exclude patterns of dpkg's configuration (slim images drop man pages and
    docs this way): such files are rightly missing after dpkg -i."""
    patterns, included = [], []
    conf = [pathlib.Path("/etc/dpkg/dpkg.cfg")] + sorted(pathlib.Path("/etc/dpkg/dpkg.cfg.d").glob("*"))
    for f in conf:
        if f.is_file():
            for line in f.read_text(errors="replace").splitlines():
                key, _, value = line.strip().partition(" ")
                if key in ("path-exclude", "path-exclude="):
                    patterns.append(value.strip())
                elif key in ("path-include", "path-include="):
                    included.append(value.strip())
    return lambda path: (any(fnmatch.fnmatch(path, p) for p in patterns)
                         and not any(fnmatch.fnmatch(path, p) for p in included))


def dpkg_state(name):
    r = run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev}", name])
    return r.stdout.decode().strip() if r.returncode == 0 else ""


def test_deb_installs_and_removes_cleanly(deb):
    """On a machine where we may (root) and where no sumlark package is installed, so
    nothing of a user's is replaced; runs of other trees wait for one another."""
    if os.geteuid() != 0:
        pytest.skip("dpkg -i needs root")
    with open("/tmp/sumlark-dpkg-test.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if dpkg_state("sumlark") not in ("", "un"):
            pytest.skip("a sumlark package is installed here already; left alone")
        try:
            r = run(["dpkg", "-i", deb])
            assert r.returncode == 0, r.stdout + r.stderr
            assert dpkg_state("sumlark") == "ii"
            excluded = dpkg_excluded()
            for f in DEB_FILES:
                assert pathlib.Path("/" + f).is_file() != excluded("/" + f), f
            r = run(["/usr/bin/sumlark", "--version"])
            assert (r.returncode, r.stdout) == (0, f"sumlark {VERSION}\n".encode())
            if not excluded("/usr/share/man/man1/sumlark.1.gz"):
                r = run(["man", "-w", "sumlark"])
                assert r.stdout.strip() == b"/usr/share/man/man1/sumlark.1.gz"
            r = run(["dpkg", "-r", "sumlark"])
            assert r.returncode == 0, r.stdout + r.stderr
            assert dpkg_state("sumlark") in ("", "un")
            for f in DEB_FILES:
                assert not pathlib.Path("/" + f).exists(), f
            assert not pathlib.Path("/usr/share/doc/sumlark").exists()
        finally:
            if dpkg_state("sumlark") not in ("", "un"):
                run(["dpkg", "-P", "sumlark"])


# ---- the Windows zip and the exe's resources -----------------------------------------

ZIP_FILES = ["LICENSE", "README.md", "chkc.bat", "sumlark.exe"]


def test_zip_holds_one_folder_and_its_exe_runs(windows, build_dir, tmp_path):
    package = pack(build_dir, tmp_path / "out")
    folder = f"sumlark-{VERSION}-win32"
    assert package.name == folder + ".zip"
    with zipfile.ZipFile(package) as z:
        names = sorted(n for n in z.namelist() if not n.endswith("/"))
        assert names == [f"{folder}/{n}" for n in ZIP_FILES]
        z.extractall(tmp_path / "unzipped")
    top = tmp_path / "unzipped" / folder
    assert pe_is_stripped(top / "sumlark.exe")
    assert not pe_is_stripped(build_dir / "sumlark.exe")
    assert (top / "LICENSE").read_bytes() == (ROOT / "LICENSE").read_bytes()
    assert (top / "chkc.bat").read_bytes() == (ROOT / "dist" / "chkc.bat").read_bytes()
    r = run([WINE_RUN, top / "sumlark.exe", "--version"], cwd=tmp_path, stdin=subprocess.DEVNULL)
    assert (r.returncode, r.stdout) == (0, f"sumlark {VERSION}\r\n".encode())


def resource(exe, kind, name=None):
    """The raw bytes of one resource of the exe (wrestool of icoutils), or None."""
    args = ["wrestool", "-x", "--raw", f"--type={kind}"] + ([f"--name={name}"] if name else [])
    r = run(args + [exe])
    return r.stdout if r.returncode == 0 and r.stdout else None


def test_exe_has_icon_group_1_and_a_version(windows, build_dir, tmp_path):
    exe = build_dir / "sumlark.exe"
    listing = run(["wrestool", "-l", exe]).stdout.decode()
    # The first icon group is what a registered DefaultIcon "<path>,0" shows.
    groups = re.findall(r"--type=14 --name=(\S+)", listing)
    assert groups == ["1"], listing
    assert "--type=24" not in listing, "no manifest"
    r = run(["wrestool", "-x", "--type=14", "--name=1", "-o", tmp_path / "group.ico", exe])
    assert r.returncode == 0, r.stderr
    sizes = run(["icotool", "-l", tmp_path / "group.ico"]).stdout.decode()
    assert re.findall(r"--width=(\d+) --height=(\d+)", sizes) == [("16", "16"), ("32", "32")]
    version = resource(exe, 16, 1)
    assert version is not None
    text = version.decode("utf-16-le", errors="replace")
    for key, value in [("ProductName", "Sumlark"), ("ProductVersion", VERSION),
                       ("FileVersion", VERSION)]:
        assert re.search(key + r"\x00+" + re.escape(value) + r"\x00", text), key
    assert re.search(r"FileDescription\x00+Sumlark", text)
    # VS_FIXEDFILEINFO: the signature, then file version major.minor, patch.0.
    fixed = version.find(struct.pack("<I", 0xFEEF04BD))
    major, minor, patch = (int(x) for x in VERSION.split("."))
    assert struct.unpack_from("<II", version, fixed + 8) == ((major << 16) | minor, patch << 16)
    pe = run(["i686-w64-mingw32-objdump", "-p", exe]).stdout
    assert b"Resource Directory [.rsrc]" in pe


def test_committed_icon_is_what_its_script_draws(windows, tmp_path):
    r = run([sys.executable, ROOT / "dist" / "make_icon.py", tmp_path / "fresh.ico"])
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "fresh.ico").read_bytes() == (ROOT / "dist" / "sumlark.ico").read_bytes()
