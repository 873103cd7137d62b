"""What a user is handed: the man page, `cmake --install`, the .deb of a POSIX build (amd64
natively, arm64 from the aarch64 build), its static binary and tarball, the zip of the
Windows build, and the exe's resources. Each check works on a scratch copy; the only one
that touches the machine (dpkg -i and -r) leaves it as it found it."""
import fcntl
import fnmatch
import gzip
import os
import pathlib
import re
import shutil
import stat
import struct
import subprocess
import sys
import tarfile
import xml.etree.ElementTree as ET
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
VERSION = re.search(r"project\(sumlark VERSION ([0-9.]+)",
                    (ROOT / "CMakeLists.txt").read_text()).group(1)
WINE_RUN = ROOT / "cmake" / "wine-run.sh"
USER_README = (ROOT / "dist" / "README.md").read_bytes()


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

def test_install_holds_exactly_the_listed_files(build_dir, win32, emulator, tmp_path):
    prefix = tmp_path / "prefix"
    r = run(["cmake", "--install", build_dir, "--prefix", prefix, "--strip"])
    assert r.returncode == 0, r.stdout + r.stderr
    if win32:
        assert files_under(prefix) == ZIP_FILES
        assert pe_is_stripped(prefix / "sumlark.exe")
        assert (prefix / "chkc.bat").read_bytes() == (ROOT / "dist" / "chkc.bat").read_bytes()
        return
    assert files_under(prefix) == ["bin/sumlark", "lib/systemd/system/sumlark-check@.service",
                                   "lib/systemd/system/sumlark-check@.timer", "share/doc/sumlark/README.md",
                                   "share/doc/sumlark/copyright", "share/man/man1/sumlark.1"]
    assert elf_is_stripped(prefix / "bin" / "sumlark")
    assert (prefix / "share/doc/sumlark/README.md").read_bytes() == USER_README
    r = run(emulator + [prefix / "bin" / "sumlark", "--version"])
    assert (r.returncode, r.stdout) == (0, f"sumlark {VERSION}\n".encode())


def test_install_without_strip_keeps_the_binary_as_built(native, build_dir, tmp_path):
    prefix = tmp_path / "prefix"
    r = run(["cmake", "--install", build_dir, "--prefix", prefix])
    assert r.returncode == 0, r.stdout + r.stderr
    assert (prefix / "bin" / "sumlark").read_bytes() == (build_dir / "sumlark").read_bytes()


# ---- the .deb ------------------------------------------------------------------------

DEB_FILES = ["usr/bin/sumlark", "usr/lib/systemd/system/sumlark-check@.service",
             "usr/lib/systemd/system/sumlark-check@.timer", "usr/share/doc/sumlark/README.md",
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


# The ELF machine of a binary (readelf's words) and the Debian architecture of its package.
DEB_ARCH = {"Advanced Micro Devices X86-64": "amd64", "AArch64": "arm64"}


def elf_machine(path):
    r = run(["readelf", "-h", path])
    assert r.returncode == 0, r.stderr
    return re.search(r"Machine:\s+(.+)", r.stdout.decode()).group(1).strip()


def needed(path):
    r = run(["readelf", "-d", "-W", path])
    assert r.returncode == 0, r.stderr
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", r.stdout.decode())


def test_deb_control_fields(deb, build_dir):
    arch = DEB_ARCH[elf_machine(build_dir / "sumlark")]
    assert field(deb, "Architecture") == arch
    assert deb.name == f"sumlark_{VERSION}-1_{arch}.deb"
    assert field(deb, "Package") == "sumlark"
    assert field(deb, "Version") == f"{VERSION}-1"
    assert re.fullmatch(r".+ <[^@ ]+@[^@ ]+>", field(deb, "Maintainer"))
    description = field(deb, "Description").splitlines()
    assert len(description) > 2 and description[0] != description[1].strip()
    # What dpkg-shlibdeps found in the libraries of the package's own architecture: the C
    # runtime, and the C++ one where the binary needs it (the aarch64 build does not).
    depends = field(deb, "Depends")
    assert re.search(r"\blibc6 \(>= [0-9.]+\)", depends), depends
    assert ("libstdc++6" in depends) == ("libstdc++.so.6" in needed(build_dir / "sumlark")), depends


def test_deb_unpacks_to_the_listed_files_and_runs(deb, build_dir, emulator, tmp_path):
    root = tmp_path / "root"
    r = run(["dpkg", "-x", deb, root])
    assert r.returncode == 0, r.stderr
    assert files_under(root) == DEB_FILES
    binary = root / "usr" / "bin" / "sumlark"
    assert os.access(binary, os.X_OK) and elf_is_stripped(binary)
    r = run(emulator + [binary, "--version"])
    assert (r.returncode, r.stdout) == (0, f"sumlark {VERSION}\n".encode())
    man = root / "usr" / "share" / "man" / "man1" / "sumlark.1.gz"
    assert gzip.decompress(man.read_bytes()) == (build_dir / "sumlark.1").read_bytes()
    changelog = gzip.decompress((root / "usr/share/doc/sumlark/changelog.Debian.gz").read_bytes())
    assert changelog.startswith(f"sumlark ({VERSION}-1) ".encode())
    assert (root / "usr/share/doc/sumlark/copyright").read_bytes() == \
        (ROOT / "dist" / "copyright").read_bytes()
    assert (root / "usr/share/doc/sumlark/README.md").read_bytes() == USER_README


def test_deb_systemd_units_verify_and_stay_disabled(deb, tmp_path):
    """The template service and timer as the .deb holds them, for the instance of a list,
    pass systemd-analyze verify in a root of the package and this machine's own units; no
    maintainer script enables or starts them."""
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed (the systemd package, scripts/setup.sh)")
    root = tmp_path / "root"
    assert run(["dpkg", "-x", deb, root]).returncode == 0
    units = root / "usr/lib/systemd/system"
    # The targets and slices every unit is ordered against, from this machine.
    for unit in pathlib.Path("/usr/lib/systemd/system").iterdir():
        if unit.suffix in (".target", ".slice") and not (units / unit.name).exists():
            shutil.copy(unit, units / unit.name, follow_symlinks=True)
    service = (units / "sumlark-check@.service").read_text()
    for option in ("ProtectSystem=strict", "ProtectHome=read-only", "PrivateNetwork=yes",
                   "NoNewPrivileges=yes"):
        assert f"\n{option}\n" in service, option
    exec_start = re.search(r"^ExecStart=(.*)$", service, re.M).group(1)
    assert exec_start == "/usr/bin/sumlark --quiet /b /s %f"
    instance = run(["systemd-escape", "--path", "/home/ann/photos.zzz"]).stdout.decode().strip()
    assert instance == "home-ann-photos.zzz"
    r = run(["systemd-analyze", "verify", "--man=no", f"--root={root}",
             f"sumlark-check@{instance}.service", f"sumlark-check@{instance}.timer"])
    # A key it ignores is only a warning: nothing may be said at all.
    assert (r.returncode, r.stdout + r.stderr) == (0, b"")
    control = tmp_path / "control"
    assert run(["dpkg-deb", "-e", deb, control]).returncode == 0
    scripts = [p for p in control.iterdir() if p.name in ("preinst", "postinst", "prerm", "postrm")]
    assert not any(b"systemctl" in p.read_bytes() or b"deb-systemd" in p.read_bytes() for p in scripts)


def test_deb_has_no_lintian_errors_and_no_hardening_tags(deb):
    if not shutil.which("lintian"):
        pytest.skip("lintian is not installed")
    # -I: the hardening tags are info tags, hidden by default.
    r = run(["lintian", "-I", "--no-tag-display-limit", deb])
    lines = r.stdout.decode().splitlines()
    assert [line for line in lines if line.startswith("E:")] == []
    assert [line for line in lines if "hardening" in line] == []
    assert r.returncode in (0, 1), r.stdout + r.stderr  # 1 only for warnings


def test_binary_is_hardened(native, build_dir):
    """What Debian's hardening flags leave in the binary: position independence, a
    read-only relocation table bound at start, stack protector and fortified calls."""
    binary = build_dir / "sumlark"
    header = run(["readelf", "-h", "-l", "-d", "-W", binary]).stdout.decode()
    assert re.search(r"Type:\s+DYN", header)
    assert "GNU_RELRO" in header
    assert re.search(r"\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags:.*\bNOW\b", header), header
    symbols = run(["readelf", "--dyn-syms", "-W", binary]).stdout.decode()
    assert "__stack_chk_fail" in symbols
    assert re.search(r"\b__\w+_chk\b", symbols.replace("__stack_chk_fail", "")), "no fortified call"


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
    machine = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
    if field(deb, "Architecture") != machine:
        pytest.skip("a package of another architecture than this machine's")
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

ZIP_FILES = ["LICENSE.txt", "README.txt", "chkc.bat", "sumlark.exe", "sumlark.html"]


def crlf(data):
    return data.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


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
    # Notepad of every Windows version shows lines only with CR LF.
    assert (top / "LICENSE.txt").read_bytes() == crlf((ROOT / "LICENSE").read_bytes())
    assert (top / "README.txt").read_bytes() == crlf(USER_README)
    assert (top / "chkc.bat").read_bytes() == (ROOT / "dist" / "chkc.bat").read_bytes()
    # The manual: the man page rendered, every section of it.
    manual = (top / "sumlark.html").read_text()
    assert "<title>SUMLARK(1)</title>" in manual and f"sumlark {VERSION}" in manual
    for heading in ["SYNOPSIS", "OPTIONS", "EXIT STATUS", "GUARANTEES UNDER FAULTS", "EXAMPLES"]:
        assert f'<h1 class="Sh" id="{heading.replace(" ", "_")}">' in manual, heading
    r = run([WINE_RUN, top / "sumlark.exe", "--version"], cwd=tmp_path, stdin=subprocess.DEVNULL)
    assert (r.returncode, r.stdout) == (0, f"sumlark {VERSION}\r\n".encode())


def resource(exe, kind, name=None):
    """The raw bytes of one resource of the exe (wrestool of icoutils), or None."""
    args = ["wrestool", "-x", "--raw", f"--type={kind}"] + ([f"--name={name}"] if name else [])
    r = run(args + [exe])
    return r.stdout if r.returncode == 0 and r.stdout else None


ICON_SIZES = [16, 24, 32, 48, 256]


def test_exe_has_icon_group_1_a_version_and_a_manifest(windows, build_dir, tmp_path):
    exe = build_dir / "sumlark.exe"
    listing = run(["wrestool", "-l", exe]).stdout.decode()
    # The first icon group is what a registered DefaultIcon "<path>,0" shows.
    groups = re.findall(r"--type=14 --name=(\S+)", listing)
    assert groups == ["1"], listing
    r = run(["wrestool", "-x", "--type=14", "--name=1", "-o", tmp_path / "group.ico", exe])
    assert r.returncode == 0, r.stderr
    sizes = run(["icotool", "-l", tmp_path / "group.ico"]).stdout.decode()
    assert re.findall(r"--width=(\d+) --height=(\d+)", sizes) == [(str(s), str(s)) for s in ICON_SIZES]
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
    # The application manifest Windows reads at start (RT_MANIFEST 24, id 1).
    manifest = resource(exe, 24, 1)
    assert manifest is not None, listing
    asm = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
           "compat": "urn:schemas-microsoft-com:compatibility.v1",
           "ws": "http://schemas.microsoft.com/SMI/2016/WindowsSettings"}
    top = ET.fromstring(manifest)
    level = top.find("v3:trustInfo/v3:security/v3:requestedPrivileges/v3:requestedExecutionLevel", asm)
    assert (level.get("level"), level.get("uiAccess")) == ("asInvoker", "false")
    supported = {e.get("Id") for e in top.findall("compat:compatibility/compat:application/compat:supportedOS", asm)}
    assert supported == {"{e2011457-1546-43c5-a5fe-008deee3d3f0}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
                         "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
                         "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"}
    aware = top.find("v3:application/v3:windowsSettings/ws:longPathAware", asm)
    assert aware is not None and aware.text == "true"
    version_attr = top.find("v1:assemblyIdentity", asm).get("version")
    assert version_attr == VERSION + ".0"


def test_committed_icon_is_what_its_script_draws(windows, tmp_path):
    r = run([sys.executable, ROOT / "dist" / "make_icon.py", tmp_path / "fresh.ico"])
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "fresh.ico").read_bytes() == (ROOT / "dist" / "sumlark.ico").read_bytes()


# ---- the static binary and its tarball -------------------------------------------------

@pytest.fixture
def static_binary(native, build_dir):
    return build_dir / "static" / "sumlark"


def test_static_binary_needs_no_loader_and_no_library(static_binary):
    r = run(["readelf", "-l", "-d", "-n", "-W", static_binary])
    assert r.returncode == 0, r.stderr
    text = r.stdout.decode()
    assert "INTERP" not in text and "(NEEDED)" not in text, text
    assert elf_is_stripped(static_binary)
    # The oldest kernel its C library starts on: any of the last ten years (4.4 is 2016's).
    abi = re.search(r"OS: Linux, ABI: (\d+)\.(\d+)\.(\d+)", text)
    assert abi and tuple(int(x) for x in abi.groups()) <= (4, 4, 0), text


def empty_root(tmp_path, static_binary, emulator, null_device):
    """A root holding the static binary, a tree, the null device when asked for (the
    program opens it at start) and, for another processor, qemu's static build; and the
    command that runs the binary inside it."""
    root = tmp_path / "root"
    write_files(root / "tree", {"a.txt": b"123456789", "sub/b.bin": bytes(range(256)) * 64,
                                "sub/empty": b""})
    shutil.copy2(static_binary, root / "sumlark")
    if null_device:
        (root / "dev").mkdir()
        os.mknod(root / "dev" / "null", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    inside = ["/sumlark"]
    if emulator:
        qemu = shutil.which(pathlib.Path(emulator[0]).name + "-static")
        if not qemu:
            pytest.skip(f"no static {emulator[0]} to run the binary in an empty root")
        shutil.copy2(qemu, root / "qemu")
        inside = ["/qemu", "-cpu", "max", "/sumlark"]
    return root, ["chroot", root] + inside


def write_files(top, files):
    for name, data in files.items():
        (top / name).parent.mkdir(parents=True, exist_ok=True)
        (top / name).write_bytes(data)


def test_static_binary_lists_and_checks_in_an_empty_root(static_binary, build_dir, emulator,
                                                         tmp_path):
    if os.geteuid() != 0:
        pytest.skip("chroot needs root")
    root, cmd = empty_root(tmp_path, static_binary, emulator, null_device=True)
    r = run(cmd + ["--version"])
    assert (r.returncode, r.stdout) == (0, f"sumlark {VERSION}\n".encode()), r.stderr
    r = run(cmd + ["/c", "/s", "/tree"])
    assert r.returncode == 0, r.stderr
    listed = r.stdout
    # The same list as the program of the build gives outside, but for the base directory.
    outside = run(emulator + [build_dir / "sumlark", "/c", "/s", root / "tree"])
    assert outside.returncode == 0, outside.stderr
    base = f'\nBaseDirectory "{root / "tree"}"\n'.encode()
    assert outside.stdout.replace(base, b'\nBaseDirectory "/tree"\n') == listed
    (root / "tree.zzz").write_bytes(listed)
    r = run(cmd + ["/tree.zzz", "/b", "/s", "--status", "--quiet"])
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    (root / "tree" / "sub" / "b.bin").write_bytes(bytes(range(256)) * 63 + bytes(256))
    r = run(cmd + ["/tree.zzz", "/b", "/s", "--status", "--quiet"])
    assert (r.returncode, r.stdout) == (1, b"sub/b.bin\tCRC\n"), r.stderr


# Lists of other machines: names in code page 1258, whose 0xEC is a combining acute that
# the file system holds after its letter, in 850 (0x82: e acute) and in 1251 (0xF4: ef).
CODE_PAGE_LISTS = [
    (1258, "ca\u0301fe.txt", b"ca\xecfe  .txt"),
    (850, "caf\u00e9.txt", b"caf\x82   .txt"),
    (1251, "\u0444.txt", b"\xf4       .txt"),
]


@pytest.mark.parametrize("page, name, entry", CODE_PAGE_LISTS, ids=[str(c[0]) for c in CODE_PAGE_LISTS])
def test_static_binary_reads_single_byte_code_pages_with_no_modules(static_binary, emulator, tmp_path,
                                                                    page, name, entry):
    """The root holds no code-page modules: the single-byte pages are the program's own,
    each byte its own character, so a letter and its accent are found as they are on disk."""
    if os.geteuid() != 0:
        pytest.skip("chroot needs root")
    root, cmd = empty_root(tmp_path, static_binary, emulator, null_device=True)
    assert not list(root.rglob("*gconv*"))
    write_files(root / "cp", {name: b"abc"})
    (root / "cp" / "l.zzz").write_bytes(b'CRC32_IDENTIFIER 1032\nBaseDirectory "/cp"\n' + entry +
                                        b"          3 352441C2\n_______________________\n"
                                        b"|Files\t\t1\n|Dirs\t\t1\n|Errors\t\t0")
    r = run(cmd + ["/cp/l.zzz", "/b", "--quiet", "--codepage", str(page)])
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b""), r


def test_static_binary_names_the_double_byte_pages_it_cant_read(static_binary, emulator, tmp_path):
    """932, 936, 949 and 950 are the system's to convert: with no modules the option is
    refused by a line that lists what this binary reads."""
    if os.geteuid() != 0:
        pytest.skip("chroot needs root")
    _, cmd = empty_root(tmp_path, static_binary, emulator, null_device=True)
    r = run(cmd + ["--codepage", "932", "/s"])
    assert r.returncode == 254, r
    line = r.stderr.split(b"\n")[1]
    assert line == (b"code page not supported : 932 (supported: 437, 850, 852, 855, 857, 860, 861, 862, "
                    b"863, 864, 865, 866, 869, 874, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257, 1258)")


def test_static_binary_without_the_null_device_says_so(static_binary, emulator, tmp_path):
    """The one thing of the system it needs: without it the run is a set-up failure that
    names it, never a crash."""
    if os.geteuid() != 0:
        pytest.skip("chroot needs root")
    _, cmd = empty_root(tmp_path, static_binary, emulator, null_device=False)
    r = run(cmd + ["/c", "/tree"])
    assert r.returncode == 255 and b"nul device" in r.stderr, r


def test_tarball_holds_one_folder_stamped_and_sorted(static_binary, build_dir, tmp_path):
    r = run(["cmake", "--build", build_dir, "--target", "tarball"])
    assert r.returncode == 0, r.stdout + r.stderr
    arch = {"amd64": "x86_64", "arm64": "aarch64"}[DEB_ARCH[elf_machine(static_binary)]]
    folder = f"sumlark-{VERSION}-linux-{arch}"
    path = build_dir / "packages" / f"{folder}.tar.gz"
    data = path.read_bytes()
    assert data[4:8] == b"\0\0\0\0", "a time stamp in the gzip header"
    with tarfile.open(path) as t:
        members = t.getmembers()
        assert [m.name for m in members] == [folder] + [f"{folder}/{n}" for n in
                                                          ["LICENSE", "README.md", "sumlark", "sumlark.1"]]
        assert {(m.uid, m.gid, m.uname, m.gname) for m in members} == {(0, 0, "", "")}
        assert [oct(m.mode) for m in members] == ["0o755", "0o644", "0o644", "0o755", "0o644"]
        assert len({m.mtime for m in members}) == 1
        git = run(["git", "-C", ROOT, "log", "-1", "--format=%ct"])
        if git.returncode == 0 and "SOURCE_DATE_EPOCH" not in os.environ:
            assert members[0].mtime == int(git.stdout)
        content = {m.name.split("/", 1)[1]: t.extractfile(m).read() for m in members if m.isfile()}
    assert content["sumlark"] == static_binary.read_bytes()
    assert content["sumlark.1"] == (build_dir / "sumlark.1").read_bytes()
    assert content["README.md"] == USER_README
    assert content["LICENSE"] == (ROOT / "LICENSE").read_bytes()


# ---- the README's Install steps on a machine without GoogleTest ------------------------

def install_steps():
    """The commands of the README's Install section that build and pack the native
    program, as written (the dpkg steps with sudo are the .deb checks' business)."""
    text = (ROOT / "README.md").read_text()
    section = text[text.index("\n## Install\n"):text.index("\n## Using it\n")]
    steps = []
    for line in section.splitlines():
        if line.startswith("    ") and not line.lstrip().startswith("sudo "):
            command = line.strip().split("  #")[0].strip()
            if "win32" not in command and "release.sh" not in command and "ctest" not in command:
                steps.append(command)
    return steps


def test_readme_install_steps_work_without_googletest(native, emulator, build_dir, tmp_path):
    """On a copy of the sources, with GoogleTest hidden from CMake as on a machine that
    has only the light set-up: configure, build, pack, install."""
    if emulator:
        pytest.skip("the Install steps are the native build's")
    steps = install_steps()
    assert steps[0] == "bash scripts/setup.sh native"
    assert any(s.startswith("cmake --preset native -DSUMLARK_TESTS=OFF") for s in steps), steps
    assert "(cd build/native && cpack)" in steps, steps
    src = tmp_path / "src"
    files = run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard"])
    assert files.returncode == 0, files.stderr
    for name in files.stdout.decode().split("\0"):
        if name and (ROOT / name).is_file():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(ROOT / name, src / name)
    env = dict(os.environ, DESTDIR=str(tmp_path / "dest"))
    for step in steps:
        step = step.replace("cmake --preset native ",
                            "cmake --preset native -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON ")
        r = subprocess.run(["/bin/sh", "-c", step], cwd=src, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=900)
        assert r.returncode == 0, (step, r.stdout.decode(errors="replace")[-3000:])
    cache = (src / "build/native/CMakeCache.txt").read_text()
    assert re.search(r"^CMAKE_DISABLE_FIND_PACKAGE_GTest:\w+=ON$", cache, re.M)
    assert not (src / "build/native/tests").exists()
    # With the tests, the same machine is told what to do.
    r = run(["cmake", "--preset", "native", "-B", src / "build" / "with-tests",
             "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"], cwd=src)
    assert r.returncode != 0 and b"-DSUMLARK_TESTS=OFF" in r.stderr, r.stderr
    debs = list((src / "build/native/packages").glob("*.deb"))
    assert len(debs) == 1, debs
    assert re.search(r"\blibc6 \(>= [0-9.]+\)", field(debs[0], "Depends"))
    installed = tmp_path / "dest" / "usr" / "local"
    assert files_under(installed) == ["bin/sumlark", "lib/systemd/system/sumlark-check@.service",
                                      "lib/systemd/system/sumlark-check@.timer", "share/doc/sumlark/README.md",
                                      "share/doc/sumlark/copyright", "share/man/man1/sumlark.1"]
    r = run([installed / "bin" / "sumlark", "--version"])
    assert (r.returncode, r.stdout) == (0, f"sumlark {VERSION}\n".encode())


# ---- the user's README ------------------------------------------------------------------

def readme_recipes():
    """The command lines of the user's README that a user types as they stand (the
    synopsis lines, with their [optional] parts and what they do beside them, are no
    such lines)."""
    text = USER_README.decode()
    # The month-later story's lines run in their own order, by test_recipes.py.
    story = text.index("### Damage told from edits")
    text = text[:story] + text[text.index("\n## ", story):]
    return [line.strip() for line in text.splitlines()
            if line.startswith("    sumlark ") and "[" not in line and "   " not in line.strip()]


def photos_home(build_dir, tmp_path):
    """A home of the test's own with ~/photos and the built program on PATH as sumlark,
    and a runner of one shell line there."""
    home = tmp_path / "home"
    write_files(home / "photos", {"2024/img_0042.jpg": b"jpeg bytes", "notes.txt": b"n"})
    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "sumlark").symlink_to(build_dir / "sumlark")
    env = dict(os.environ, HOME=str(home), PATH=f"{tmp_path / 'bin'}:{os.environ['PATH']}")

    def sh(line):
        return subprocess.run(["/bin/sh", "-c", line], cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    return home, sh


def test_user_readme_recipes_run_as_written(native, emulator, build_dir, tmp_path):
    if emulator:
        pytest.skip("the recipes run the program of this machine")
    recipes = readme_recipes()
    assert len(recipes) == 4, recipes
    listing, check, script = recipes[:3]
    home, sh = photos_home(build_dir, tmp_path)
    r = sh(listing)
    assert r.returncode == 0, r.stderr
    assert b'\nDirectory "2024"' in (home / "photos.zzz").read_bytes()
    r = sh(check)
    assert r.returncode == 0 and b"|Tested files\t2" in r.stderr, r
    assert r.stdout.count(b"ok") == 0, r.stdout  # /e: no line for a file that is ok
    r = sh(script)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    (home / "photos" / "2024" / "img_0042.jpg").write_bytes(b"jpeg bytez")
    r = sh(script)
    # The file's line, then the line that tells the case; the summary's last line ended.
    assert r.returncode == 0 and r.stdout == b"2024/img_0042.jpg\tCRC\nphotos changed\n", r
    assert r.stderr.endswith(b"|Changes files\t1\n|Errors\t\t0\n|New files\t0\n"), r.stderr


def test_user_readme_sfv_json_and_timer_recipes_run_as_written(native, emulator, build_dir, tmp_path):
    """The lines of the README's SFV, JSON and systemd section, in a home of the test's own;
    systemctl is not run here (it would enable a timer on this machine): its instance is
    the one the package's units answer to."""
    if emulator:
        pytest.skip("the recipes run the program of this machine")
    text = USER_README.decode()
    section = text[text.index("## SFV lists, JSON, systemd timers"):]
    lines = [line[4:] for line in section.splitlines() if line.startswith("    ")]
    assert len(lines) == 4, lines
    home, sh = photos_home(build_dir, tmp_path)
    make_sfv, check_sfv, jq_line, enable = lines
    assert sh(make_sfv).returncode == 0
    assert b"2024/img_0042.jpg " in (home / "photos.sfv").read_bytes()
    r = sh(check_sfv)
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    assert sh("sumlark /c /s ~/photos > ~/photos.zzz").returncode == 0
    (home / "photos" / "notes.txt").write_bytes(b"N")
    r = sh(check_sfv)
    assert (r.returncode, r.stdout) == (1, b"notes.txt\tCRC\n"), r
    if shutil.which("jq"):
        r = sh(jq_line)
        assert (r.returncode, r.stdout) == (0, b"notes.txt\n"), r
    assert enable.startswith("systemctl enable --now sumlark-check@$(systemd-escape --path ")
    if shutil.which("systemd-escape"):
        r = sh("echo " + enable.split(" ", 3)[3])
        assert r.stdout == b"sumlark-check@home-ann-photos.zzz.timer\n"
