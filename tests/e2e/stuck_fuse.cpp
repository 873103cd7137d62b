// Test file system for the Linux build: a FUSE server whose files read as usual, except
// stuck.bin, whose reads are never answered, as a network file system's that has lost its
// server. The first such read creates MARKER, so a test knows a reader is held. Reads
// are given up when the kernel interrupts them. With STUCK_FUSE_FAILS set in its
// environment, a read of stuck.bin fails at once with EIO instead, as a failing disk's.
// Usage: stuck_fuse MOUNTPOINT MARKER  (runs in the foreground until killed)
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define FILES 40
#define STUCK_SIZE 100000

static const char *marker;
static bool fails;

static int file_index(const char *path) {
    int i;
    if (sscanf(path, "/f%02d.txt", &i) == 1 && i >= 0 && i < FILES) return i;
    return -1;
}

static void content(int i, char *buf, size_t *size) {
    *size = (size_t)snprintf(buf, 64, "file %d of the stuck file system\n", i);
}

static int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    if (strcmp(path, "/stuck.bin") == 0) {
        st->st_size = STUCK_SIZE;
        return 0;
    }
    int i = file_index(path);
    if (i < 0) return -ENOENT;
    char buf[64];
    size_t n;
    content(i, buf, &n);
    st->st_size = (off_t)n;
    return 0;
}

static int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t off, struct fuse_file_info *fi,
                      enum fuse_readdir_flags flags) {
    (void)off;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    char name[32];
    for (int i = 0; i < FILES; ++i) {
        snprintf(name, sizeof name, "f%02d.txt", i);
        fill(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    fill(buf, "stuck.bin", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

static int fs_open(const char *path, struct fuse_file_info *fi) {
    if (strcmp(path, "/stuck.bin") != 0 && file_index(path) < 0) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
    // Every read reaches the server: none is answered from the page cache.
    fi->direct_io = 1;
    return 0;
}

static int fs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *fi) {
    (void)fi;
    if (strcmp(path, "/stuck.bin") == 0) {
        int fd = open(marker, O_WRONLY | O_CREAT, 0644);
        if (fd >= 0) close(fd);
        if (fails) return -EIO;
        // Never answered, until the kernel asks the server to give the read up: as a
        // network file system does, which is how the kernel frees a reader it ends. (A
        // server that ignored that too would hold its reader past even SIGKILL.)
        while (!fuse_interrupted()) usleep(10000);
        return -EINTR;
    }
    char data[64];
    size_t n;
    int i = file_index(path);
    if (i < 0) return -ENOENT;
    content(i, data, &n);
    if ((size_t)off >= n) return 0;
    if (size > n - (size_t)off) size = n - (size_t)off;
    memcpy(buf, data + off, size);
    return (int)size;
}


// The kernel's interrupt of a read reaches its thread as SIGUSR1, which ends its sleep.
void *fs_init(struct fuse_conn_info *conn, struct fuse_config *cfg) {
    (void)conn;
    cfg->intr = 1;
    cfg->intr_signal = SIGUSR1;
    return nullptr;
}

void woken(int) {}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: stuck_fuse MOUNTPOINT MARKER\n");
        return 2;
    }
    marker = argv[2];
    fails = getenv("STUCK_FUSE_FAILS") != nullptr;
    struct fuse_operations ops;
    memset(&ops, 0, sizeof ops);
    ops.getattr = fs_getattr;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.readdir = fs_readdir;
    ops.init = fs_init;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = woken;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    char foreground[] = "-f", option[] = "-o", options[] = "auto_unmount";
    char *args[] = {argv[0], foreground, option, options, argv[1], nullptr};
    return fuse_main(5, args, &ops, nullptr);
}
