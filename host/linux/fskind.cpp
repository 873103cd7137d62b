// What serves the file system a descriptor is on, from its statfs type: FUSE, a network
// file system, or anything else (local). Asks the system once a call and keeps nothing.
#include <sys/statfs.h>

#include <cerrno>
#include <cstdint>

#include "host/host.h"
#include "host/posix/posix_impl.h"

namespace {

// The f_type magic numbers of the kernel's file systems that are served by a program or
// over the network (linux/magic.h, and fs/smb/client for CIFS and SMB2).
struct Served {
    uint32_t magic;
    FileSystemKind kind;
};
constexpr Served served[] = {
    {0x65735546, fs_fuse},     // FUSE_SUPER_MAGIC: fuse, fuseblk and virtiofs alike
    {0x6969, fs_network},      // NFS_SUPER_MAGIC
    {0x517B, fs_network},      // SMB_SUPER_MAGIC, the old smbfs
    {0xFF534D42, fs_network},  // CIFS_SUPER_MAGIC
    {0xFE534D42, fs_network},  // SMB2_SUPER_MAGIC
    {0x01021997, fs_network},  // V9FS_MAGIC: 9p, as WSL and virtual machines share folders
    {0x73757245, fs_network},  // CODA_SUPER_MAGIC
    {0x5346414F, fs_network},  // AFS_SUPER_MAGIC
    {0x6B414653, fs_network},  // AFS_FS_MAGIC
    {0x00C36400, fs_network},  // CEPH_SUPER_MAGIC
    {0x786F4256, fs_network},  // VBOXSF_SUPER_MAGIC: VirtualBox's shared folders
};

FileSystemKind served_kind(uint64_t type) {
    // f_type is signed on some architectures: only its low 32 bits name the type.
    const uint32_t magic = static_cast<uint32_t>(type);
    for (const Served &s : served)
        if (s.magic == magic) return s.kind;
    return fs_local;
}

}  // namespace

FileSystemKind file_system_of_fd(int fd) {
    struct statfs st;
    int r;
    do {
        r = fd >= 0 ? fstatfs(fd, &st) : statfs(".", &st);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? served_kind(static_cast<uint64_t>(st.f_type)) : fs_local;
}

