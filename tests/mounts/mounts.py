"""Real file systems for the mount suite: each kind is made here (an image on a loop
device, a kernel mount, a FUSE server, sshfs over the loopback address) with the test tree
on it, and torn down again. A kind this machine can't make raises Unavailable with the
reason, which the suite prints; nothing is passed over in silence.

Needs root (mount, loop devices, /dev/fuse), as CI has. Nothing here runs the program."""
import contextlib
import os
import pathlib
import random
import shutil
import socket
import subprocess
import time
import zlib

# The tree every mount holds: sizes around the program's 32 KiB chunk and its 8 MiB split
# point, a file large enough to be read in many ranges, names with blanks and UTF-8, three
# levels of directories.
MiB = 1 << 20
TREE = [
    ("empty file.bin", 0),
    ("one byte é.bin", 1),
    ("32 KiB.bin", 32768),
    ("level one/32 KiB + 1 ü.bin", 32769),
    ("level one/8 MiB - 1.bin", 8 * MiB - 1),
    ("level one/level two ñ/8 MiB.bin", 8 * MiB),
    ("level one/level two ñ/level three/64 MiB 日本.bin", 64 * MiB),
    ("level one/level two ñ/level three/short name.txt", 11),
]
# The file a byte is flipped in, and where.
FLIPPED = "level one/8 MiB - 1.bin"
FLIP_AT = 5_000_000


def content(size):
    return random.Random(size).randbytes(size)


def write_tree(top):
    for rel, size in TREE:
        p = pathlib.Path(top, rel)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(content(size))


def reference():
    """path -> (size, CRC-32) of every file of the tree, by zlib."""
    return {rel: (size, zlib.crc32(content(size)) & 0xFFFFFFFF) for rel, size in TREE}


def flip_byte(path):
    with open(path, "r+b") as f:
        f.seek(FLIP_AT)
        b = f.read(1)
        f.seek(FLIP_AT)
        f.write(bytes([b[0] ^ 0xFF]))
        f.flush()
        os.fsync(f.fileno())


class Unavailable(Exception):
    """This machine can't make the mount; the text says why."""


def sh(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=kw.pop("timeout", 120), **kw)


def must(*args, **kw):
    r = sh(*args, **kw)
    if r.returncode != 0:
        raise Unavailable(f"{' '.join(map(str, args[:2]))} failed: {(r.stderr or r.stdout).strip()[-300:]}")
    return r


def kernel_has(fs):
    with open("/proc/filesystems") as f:
        return any(line.split()[-1] == fs for line in f if line.strip())


def need_kernel(fs, name=None):
    if not kernel_has(fs) and shutil.which("modprobe"):
        sh("modprobe", fs)
    if not kernel_has(fs):
        raise Unavailable(f"kernel has no {name or fs} (/proc/filesystems)")


def need_tool(*tools):
    for t in tools:
        if not shutil.which(t):
            raise Unavailable(f"no {t} on PATH (scripts/setup.sh installs it)")


def need_fuse():
    if not os.path.exists("/dev/fuse"):
        raise Unavailable("no /dev/fuse")
    need_kernel("fuse")


def wait_mounted(mp, proc=None, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if os.path.ismount(mp):
            return
        if proc is not None and proc.poll() is not None:
            break
        time.sleep(0.05)
    raise Unavailable(f"{mp} was not mounted")


class Mount:
    """One mount of a kind with the tree at root. flipped() gives a root where FLIPPED has
    one byte flipped: the same one changed in place where it can be written, else a
    second mount made from a changed tree."""

    def __init__(self, kind, work):
        self.kind = kind
        self.work = pathlib.Path(work)
        self.work.mkdir(parents=True, exist_ok=True)
        self.root = None
        self.writable = True
        self._flipped_root = None
        self._undo = []  # callables, run last first

    def later(self, fn):
        self._undo.append(fn)

    def mountpoint(self, name="mnt"):
        mp = self.work / name
        mp.mkdir(exist_ok=True)
        self.later(lambda: unmount(mp))
        return mp

    def close(self):
        errors = []
        while self._undo:
            try:
                self._undo.pop()()
            except Exception as e:  # every step runs, whatever one of them did
                errors.append(repr(e))
        return errors

    @contextlib.contextmanager
    def flipped(self):
        if self.writable:
            path = self.root / FLIPPED
            flip_byte(path)
            try:
                yield self.root
            finally:
                flip_byte(path)
        else:
            yield self._flipped_root


def unmount(mp):
    mp = str(mp)
    for _ in range(50):
        if not os.path.ismount(mp):
            return
        if sh("umount", mp).returncode == 0:
            continue
        time.sleep(0.1)
    sh("umount", "-l", mp)


def staged(m, name, flip=False):
    d = m.work / name
    write_tree(d)
    if flip:
        flip_byte(d / FLIPPED)
    return d


def image(m, name, size_mib):
    img = m.work / name
    with open(img, "wb") as f:
        f.truncate(size_mib * MiB)
    return img


def loop_mount(m, img, fstype, opts="", name="mnt"):
    mp = m.mountpoint(name)
    o = "loop" + ("," + opts if opts else "")
    must("mount", "-t", fstype, "-o", o, str(img), str(mp))
    return mp


def copy_tree_into(root):
    write_tree(root)
    os.sync()


# ---- The kinds ------------------------------------------------------------------------

def make_tmpfs(m):
    need_kernel("tmpfs")
    mp = m.mountpoint()
    must("mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs", str(mp))
    copy_tree_into(mp)
    m.root = mp


def make_image_fs(fstype, mkfs, size_mib, opts=""):
    def make(m):
        need_kernel(fstype)
        need_tool(mkfs[0])
        img = image(m, "fs.img", size_mib)
        must(*mkfs, str(img))
        mp = loop_mount(m, img, fstype, opts)
        copy_tree_into(mp)
        m.root = mp
    return make


def make_overlay(m):
    need_kernel("overlay")
    need_kernel("tmpfs")
    # The layers on a tmpfs of their own: the container's root is often an overlay
    # itself, which can't be an upper layer.
    base = m.mountpoint("layers")
    must("mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs", str(base))
    lower, upper, workdir = base / "lower", base / "upper", base / "work"
    for d in (upper, workdir):
        d.mkdir()
    write_tree(lower)
    mp = m.mountpoint()
    must("mount", "-t", "overlay", "overlay", "-o",
         f"lowerdir={lower},upperdir={upper},workdir={workdir}", str(mp))
    m.root = mp


def make_read_only_image(fstype, tool, build):
    """An image built from a staged tree, and a second from the tree with a byte flipped."""
    def make(m):
        need_kernel(fstype)
        need_tool(tool)
        for name, flip in (("mnt", False), ("flipped", True)):
            src = staged(m, "stage-" + name, flip)
            img = m.work / (name + ".img")
            must(*build(str(src), str(img)))
            shutil.rmtree(src)
            mp = loop_mount(m, img, fstype, "ro", name)
            if flip:
                m._flipped_root = mp
            else:
                m.root = mp
        m.writable = False
    return make


def make_nfs(m):
    need_kernel("nfs", "nfs")
    need_kernel("nfsd", "nfsd, the NFS server")
    raise Unavailable("the kernel has NFS, but this suite sets up no NFS server")


def make_cifs(m):
    if not kernel_has("cifs") and not kernel_has("smb3"):
        need_kernel("cifs", "cifs or smb3")
    raise Unavailable("the kernel has CIFS, but this suite sets up no SMB server")


def fuse_server(m, args, name="mnt"):
    """Starts a FUSE server that puts itself in the background, and waits for its mount."""
    need_fuse()
    need_tool(args[0])
    mp = m.mountpoint(name)
    must(*args, str(mp))
    wait_mounted(mp)
    return mp


def make_bindfs(m):
    src = staged(m, "src")
    m.root = fuse_server(m, ["bindfs", str(src)])


def loop_device(m, img):
    """A loop device of img, for a FUSE server that mounts only block devices as root."""
    need_tool("losetup")
    dev = must("losetup", "--find", "--show", str(img)).stdout.strip()
    m.later(lambda: sh("losetup", "-d", dev))
    return dev


def make_fuse_image(tool, mkfs, size_mib, block=False):
    def make(m):
        need_fuse()
        need_tool(mkfs[0], tool)
        img = image(m, "fs.img", size_mib)
        must(*mkfs, str(img))
        mp = fuse_server(m, [tool, loop_device(m, img) if block else str(img)])
        copy_tree_into(mp)
        m.root = mp
    return make


def make_fuse_overlayfs(m):
    need_fuse()
    need_tool("fuse-overlayfs")
    lower, upper, workdir = m.work / "lower", m.work / "upper", m.work / "workdir"
    for d in (upper, workdir):
        d.mkdir()
    write_tree(lower)
    m.root = fuse_server(m, ["fuse-overlayfs", "-o", f"lowerdir={lower},upperdir={upper},workdir={workdir}"])


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_sshfs(m):
    need_fuse()
    need_tool("sshfs", "ssh-keygen")
    sshd = shutil.which("sshd") or "/usr/sbin/sshd"
    if not os.path.exists(sshd):
        raise Unavailable("no sshd (openssh-server; scripts/setup.sh installs it)")
    keys = m.work / "keys"
    keys.mkdir()
    for k in ("host", "client"):
        must("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(keys / k))
    (keys / "authorized_keys").write_text((keys / "client.pub").read_text())
    port = free_port()
    cfg = keys / "sshd_config"
    cfg.write_text("\n".join([
        f"Port {port}", "ListenAddress 127.0.0.1", f"HostKey {keys / 'host'}",
        f"AuthorizedKeysFile {keys / 'authorized_keys'}", "PermitRootLogin prohibit-password",
        "PasswordAuthentication no", "KbdInteractiveAuthentication no", "UsePAM no",
        "StrictModes no", f"PidFile {keys / 'sshd.pid'}", "Subsystem sftp internal-sftp", ""]))
    os.makedirs("/run/sshd", exist_ok=True)
    log = open(m.work / "sshd.log", "wb")
    proc = subprocess.Popen([sshd, "-D", "-e", "-f", str(cfg)], stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)

    def stop():
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        log.close()
    m.later(stop)
    end = time.monotonic() + 20
    while True:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                break
        if proc.poll() is not None or time.monotonic() > end:
            raise Unavailable("sshd did not start: " + (m.work / "sshd.log").read_text()[-300:])
        time.sleep(0.05)
    src = staged(m, "src")
    m.root = fuse_server(m, [
        "sshfs", "-o", f"port={port},IdentityFile={keys / 'client'},StrictHostKeyChecking=no,"
        "UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR", f"root@127.0.0.1:{src}"])


def make_fuseiso(m):
    need_fuse()
    need_tool("fuseiso", "genisoimage")
    for name, flip in (("mnt", False), ("flipped", True)):
        src = staged(m, "stage-" + name, flip)
        img = m.work / (name + ".iso")
        must("genisoimage", "-quiet", "-input-charset", "utf-8", "-R", "-J", "-joliet-long",
             "-iso-level", "3", "-o", str(img), str(src))
        shutil.rmtree(src)
        mp = fuse_server(m, ["fuseiso", str(img)], name)
        if flip:
            m._flipped_root = mp
        else:
            m.root = mp
    m.writable = False


KINDS = {
    "tmpfs": make_tmpfs,
    "overlay": make_overlay,
    "ext4": make_image_fs("ext4", ["mkfs.ext4", "-q", "-F"], 200),
    "btrfs": make_image_fs("btrfs", ["mkfs.btrfs", "-q", "-f"], 256),
    "xfs": make_image_fs("xfs", ["mkfs.xfs", "-q", "-f"], 320),
    "squashfs": make_read_only_image("squashfs", "mksquashfs", lambda src, img: [
        "mksquashfs", src, img, "-noappend", "-quiet", "-no-progress", "-noI", "-noD", "-noF", "-noX"]),
    "erofs": make_read_only_image("erofs", "mkfs.erofs", lambda src, img: ["mkfs.erofs", img, src]),
    "vfat": make_image_fs("vfat", ["mkfs.vfat"], 200, "utf8"),
    "exfat": make_image_fs("exfat", ["mkfs.exfat"], 200),
    "ntfs3": make_image_fs("ntfs3", ["mkntfs", "-q", "-F", "-Q"], 200),
    "nfs": make_nfs,
    "cifs": make_cifs,
    "bindfs": make_bindfs,
    "ntfs-3g": make_fuse_image("ntfs-3g", ["mkntfs", "-q", "-F", "-Q"], 200),
    "exfat-fuse": make_fuse_image("mount.exfat-fuse", ["mkfs.exfat"], 200, block=True),
    "fuse-overlayfs": make_fuse_overlayfs,
    "sshfs": make_sshfs,
    "fuseiso": make_fuseiso,
}


def make(kind, work):
    """The mount of kind, made in work; raises Unavailable (after undoing what was made)."""
    m = Mount(kind, work)
    try:
        if os.geteuid() != 0:
            raise Unavailable("not root: mounts need root")
        KINDS[kind](m)
    except BaseException:
        m.close()
        raise
    return m


def unmount_all_below(top):
    """Whatever is still mounted below top, deepest first: after a crash of a test."""
    top = os.path.realpath(top)
    with open("/proc/self/mounts") as f:
        points = [line.split()[1].encode().decode("unicode_escape") for line in f]
    for mp in sorted((p for p in points if p.startswith(top + "/")), key=len, reverse=True):
        unmount(mp)
