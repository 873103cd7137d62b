// The fastest a tree can be read here, with nothing a checksum tool must do: no order, no
// checksum, no output per file. One thread walks while N threads open, read with pread and
// close; a large file is cut into ranges that any thread may take, so one big file does not
// leave the others idle. Linux and other POSIX systems only; not part of the program.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A file opened by the thread that took it first; the ranges after its first hold it
// open until the last of them is read.
struct OpenFile {
    int fd;
    ~OpenFile() { close(fd); }
};

struct Item {
    std::string path;                  // set for a file not opened yet
    std::shared_ptr<OpenFile> file;    // set for a range of an open file
    off_t offset = 0, length = 0;
};

struct Queue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Item> items;
    bool walked = false;
};

std::atomic<unsigned long long> files{0}, bytes{0}, failed{0};

// The bytes read of [offset, offset + length): fewer at the end of the file or a failure.
off_t read_range(int fd, off_t offset, off_t length, char *buf, size_t chunk) {
    off_t done = 0;
    while (done < length) {
        off_t want = length - done < static_cast<off_t>(chunk) ? length - done : chunk;
        ssize_t n = pread(fd, buf, static_cast<size_t>(want), offset + done);
        if (n <= 0) {
            if (n < 0) ++failed;
            break;
        }
        done += n;
    }
    bytes += done;
    return done;
}

void reader(Queue *q, size_t chunk, off_t range) {
    std::vector<char> buf(chunk);
    std::vector<Item> taken;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(q->lock);
            q->ready.wait(hold, [q] { return !q->items.empty() || q->walked; });
            if (q->items.empty()) return;
            // A few at a time: one lock for each small file would cost more than its read.
            for (int i = 0; i < 16 && !q->items.empty(); ++i) {
                taken.push_back(std::move(q->items.front()));
                q->items.pop_front();
            }
        }
        for (Item &it : taken) {
            if (it.file) {
                read_range(it.file->fd, it.offset, it.length, buf.data(), chunk);
                continue;
            }
            int fd = open(it.path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                ++failed;
                continue;
            }
            ++files;
            // The first range on this thread; only a file that fills it is asked its size,
            // so a small file costs an open, its reads and a close.
            if (read_range(fd, 0, range, buf.data(), chunk) < range) {
                close(fd);
                continue;
            }
            struct stat st;
            if (fstat(fd, &st) != 0 || st.st_size <= 2 * range) {
                // Not worth cutting, or of no known size: read to its end here.
                read_range(fd, range, static_cast<off_t>(1) << 62, buf.data(), chunk);
                close(fd);
                continue;
            }
            std::shared_ptr<OpenFile> shared(new OpenFile{fd});
            {
                std::lock_guard<std::mutex> hold(q->lock);
                for (off_t at = range; at < st.st_size; at += range)
                    q->items.push_back(Item{std::string(), shared, at, range});
            }
            q->ready.notify_all();
        }
        taken.clear();
    }
}

}  // namespace

int main(int argc, char **argv) {
    unsigned threads = 8;
    size_t chunk = 128 << 10;
    off_t range = 4 << 20;
    const char *root = ".";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
            threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else if (!std::strcmp(argv[i], "--chunk") && i + 1 < argc)
            chunk = std::strtoul(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--range") && i + 1 < argc)
            range = static_cast<off_t>(std::strtoull(argv[++i], nullptr, 10));
        else
            root = argv[i];
    }
    if (threads == 0 || chunk == 0 || range < static_cast<off_t>(chunk)) {
        std::fprintf(stderr, "usage: limit_reader [--threads N] [--chunk BYTES] [--range BYTES] [DIR]\n");
        return 2;
    }
    Queue q;
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(reader, &q, chunk, range);

    // Links to directories are followed, as the program follows them; the walk takes each
    // entry's type from the directory itself, with no status call per file.
    std::error_code ec;
    auto options = fs::directory_options::follow_directory_symlink |
                   fs::directory_options::skip_permission_denied;
    std::vector<Item> batch;
    auto hand_over = [&] {
        {
            std::lock_guard<std::mutex> hold(q.lock);
            for (Item &it : batch) q.items.push_back(std::move(it));
        }
        q.ready.notify_all();
        batch.clear();
    };
    for (fs::recursive_directory_iterator it(root, options, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        batch.push_back(Item{it->path().string(), nullptr, 0, 0});
        if (batch.size() == 64) hand_over();
    }
    hand_over();
    {
        std::lock_guard<std::mutex> hold(q.lock);
        q.walked = true;
    }
    q.ready.notify_all();
    for (std::thread &t : pool) t.join();
    std::printf("%llu files, %llu bytes, %llu failed\n", files.load(), bytes.load(),
                failed.load());
    return ec ? 1 : 0;
}
