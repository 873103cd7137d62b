// The other limit of a tree: the whole job of a calculate run done the plainest fast way
// on Linux, to measure the program against. One thread walks the tree by directory
// handles (getdents64) and writes one line per file, CRC and name, in the order of the
// walk; N threads, each with its own io_uring and its own table of direct descriptors,
// open every file relative to its directory straight into a slot, read it into the slot's
// chunk and checksum every byte (the program's own CRC engine), then close the slot. A
// file larger than twice a range is cut into ranges any ring may take, and their CRCs
// are joined in order by the writer. Nothing here is shipped or part of the program.
//
//   ring_reader [--rings N] [--depth SLOTS] [--chunk BYTES] [--range BYTES]
//               [--iowq WORKERS] [DIR]
//
// The range must be a multiple of the chunk. --iowq bounds the kernel's io-wq worker threads of each ring (bounded and unbounded),
// 0 leaves the kernel's default. Exit status 0, 1 when a file or directory failed, 2 for
// bad arguments, 3 when the kernel refuses io_uring (the caller then has no ring limit).
#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crc/crc.h"

namespace {

struct Dir {
    std::string path;   // from the root, ending in '/' (empty for the root)
    int fd = -1;
    // Items still to open a file relative to fd, and one for the walk while it lists
    // the directory: whoever takes it to zero closes fd.
    std::atomic<int> pending{1};
};

void release(Dir *d) {
    if (d->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) close(d->fd);
}

struct Part {
    uint32_t crc = 0;
    uint64_t length = 0;
};

struct File {
    Dir *dir = nullptr;
    std::string name;
    // Ranges still being read; the one that takes it to zero marks the file done.
    std::atomic<uint32_t> left{1};
    std::atomic<int> done{0};
    std::atomic<bool> failed{false};
    std::vector<Part> parts;    // one, or one per range when the file is cut
};

// The first range of a file (part 0) reads on to the end unless the file turns out larger
// than twice a range; every other range ends at end, the last one at the end of the file.
struct Item {
    File *file;
    uint32_t part;
    uint64_t offset, end;
};
constexpr uint64_t to_the_end = ~uint64_t{0};

struct Queue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Item> items;
    bool walked = false;
    // Items queued or in flight: a ring stops only when the walk is over and none is
    // left, since a file cut late hands out ranges for every ring.
    std::atomic<size_t> open{0};

    bool over() const { return walked && open.load(std::memory_order_acquire) == 0; }

    void item_done() {
        if (open.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> hold(lock);
            ready.notify_all();
        }
    }
};

struct Options {
    unsigned rings = 8, depth = 32, iowq = 0;
    size_t chunk = 128 << 10;
    uint64_t range = 4 << 20;
};

std::atomic<unsigned long long> failures{0};

void finish_part(File *f) {
    if (f->left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        f->done.store(1, std::memory_order_release);
        f->done.notify_one();
    }
}

enum Step : uint64_t { step_open = 1, step_read, step_close };

struct Slot {
    Item item{};
    uint64_t pos = 0;
    uint32_t crc = 0;
    unsigned asked = 0;
    bool busy = false, bad = false, checked = false;
    std::unique_ptr<char[]> buf;
};

class Ring {
public:
    Ring(Queue *q, const Options &o) : q_(q), o_(o), slots_(o.depth) {}

    bool set_up() {
        io_uring_params p;
        std::memset(&p, 0, sizeof p);
        p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL;
        if (io_uring_queue_init_params(4 * o_.depth, &ring_, &p) != 0) return false;
        if (io_uring_register_files_sparse(&ring_, o_.depth) != 0) return false;
        if (o_.iowq) {
            unsigned limits[2] = {o_.iowq, o_.iowq};
            io_uring_register_iowq_max_workers(&ring_, limits);
        }
        for (Slot &s : slots_) s.buf.reset(new char[o_.chunk]);
        return true;
    }

    void run() {
        for (;;) {
            for (unsigned i = 0; i < slots_.size(); ++i)
                if (!slots_[i].busy && take(busy_ == 0)) start(i);
            if (busy_ == 0) break;
            io_uring_submit_and_wait(&ring_, 1);
            io_uring_cqe *cqe;
            unsigned head, seen = 0;
            io_uring_for_each_cqe(&ring_, head, cqe) {
                handle(static_cast<unsigned>(cqe->user_data >> 2), cqe->user_data & 3, cqe->res);
                ++seen;
            }
            io_uring_cq_advance(&ring_, seen);
        }
        io_uring_queue_exit(&ring_);
    }

private:
    // The next item into local_, from the shared queue a few at a time; waits only when
    // nothing of this ring is in flight.
    bool take(bool wait) {
        if (!local_.empty()) return true;
        std::unique_lock<std::mutex> hold(q_->lock);
        if (wait) q_->ready.wait(hold, [this] { return !q_->items.empty() || q_->over(); });
        for (unsigned i = 0; i < 16 && !q_->items.empty(); ++i) {
            local_.push_back(q_->items.front());
            q_->items.pop_front();
        }
        return !local_.empty();
    }

    io_uring_sqe *sqe() {
        io_uring_sqe *e = io_uring_get_sqe(&ring_);
        if (!e) {
            io_uring_submit(&ring_);
            e = io_uring_get_sqe(&ring_);
        }
        return e;
    }

    void start(unsigned i) {
        Slot &s = slots_[i];
        s.item = local_.front();
        local_.pop_front();
        s.busy = true;
        s.bad = s.checked = false;
        s.pos = s.item.offset;
        s.crc = 0;
        ++busy_;
        io_uring_sqe *e = sqe();
        Dir *d = s.item.file->dir;
        io_uring_prep_openat_direct(e, d->fd, s.item.file->name.c_str(), O_RDONLY, 0, i);
        e->flags |= IOSQE_IO_LINK;
        e->user_data = (uint64_t{i} << 2) | step_open;
        read_next(i);
    }

    void read_next(unsigned i) {
        Slot &s = slots_[i];
        uint64_t left = s.item.end - s.pos;
        s.asked = static_cast<unsigned>(left < o_.chunk ? left : o_.chunk);
        io_uring_sqe *e = sqe();
        io_uring_prep_read(e, static_cast<int>(i), s.buf.get(), s.asked, s.pos);
        e->flags |= IOSQE_FIXED_FILE;
        e->user_data = (uint64_t{i} << 2) | step_read;
    }

    void handle(unsigned i, uint64_t step, int res) {
        Slot &s = slots_[i];
        if (step == step_open) {
            if (res < 0) s.bad = true;
            return;
        }
        if (step == step_close) {
            free_slot(i);
            return;
        }
        if (res < 0) {
            // A read cancelled after its open failed leaves nothing open in the slot.
            bool open_failed = s.bad && res == -ECANCELED;
            s.bad = true;
            if (open_failed) {
                end_item(i);
                free_slot(i);
            } else {
                close_slot(i);
            }
            return;
        }
        auto n = static_cast<unsigned>(res);
        s.crc = crc32_update(s.crc, s.buf.get(), n);
        s.pos += n;
        if (s.item.part == 0 && !s.checked && s.pos == o_.range && n == s.asked) {
            s.checked = true;
            cut(s);
        }
        if (n == s.asked && s.pos < s.item.end) {
            read_next(i);
            return;
        }
        close_slot(i);
    }

    // Part 0 has read one whole range: a file larger than twice that is cut, the ranges
    // after the first queued for any ring.
    void cut(Slot &s) {
        File *f = s.item.file;
        struct stat st;
        if (fstatat(f->dir->fd, f->name.c_str(), &st, 0) != 0) return;
        auto size = static_cast<uint64_t>(st.st_size);
        if (size <= 2 * o_.range) return;
        uint64_t count = (size + o_.range - 1) / o_.range;
        f->parts.resize(count);
        f->left.fetch_add(static_cast<uint32_t>(count - 1));
        f->dir->pending.fetch_add(static_cast<int>(count - 1));
        q_->open.fetch_add(count - 1);
        s.item.end = o_.range;
        {
            std::lock_guard<std::mutex> hold(q_->lock);
            for (uint64_t k = 1; k < count; ++k)
                q_->items.push_back(Item{f, static_cast<uint32_t>(k), k * o_.range,
                                         k + 1 == count ? to_the_end : (k + 1) * o_.range});
        }
        q_->ready.notify_all();
    }

    void end_item(unsigned i) {
        Slot &s = slots_[i];
        File *f = s.item.file;
        if (s.bad) {
            f->failed.store(true);
            ++failures;
        }
        f->parts[s.item.part] = Part{s.crc, s.pos - s.item.offset};
        Dir *d = f->dir;
        finish_part(f);
        release(d);
        q_->item_done();
    }

    void close_slot(unsigned i) {
        end_item(i);
        io_uring_sqe *e = sqe();
        io_uring_prep_close_direct(e, i);
        e->user_data = (uint64_t{i} << 2) | step_close;
    }

    void free_slot(unsigned i) {
        slots_[i].busy = false;
        --busy_;
    }

    Queue *q_;
    Options o_;
    io_uring ring_{};
    std::vector<Slot> slots_;
    std::deque<Item> local_;
    unsigned busy_ = 0;
};

// The writer's side: every file in the order of the walk, printed once it is done.
class Writer {
public:
    void add(std::unique_ptr<File[]> files, size_t n) {
        if (n) chunks_.push_back({std::move(files), n});
    }

    // Prints what is done from the front; with wait, everything.
    void drain(bool wait) {
        while (!chunks_.empty()) {
            Chunk &c = chunks_.front();
            while (c.next < c.n) {
                File &f = c.files[c.next];
                if (!f.done.load(std::memory_order_acquire)) {
                    if (!wait) return;
                    f.done.wait(0, std::memory_order_acquire);
                }
                line(f);
                ++c.next;
            }
            chunks_.pop_front();
        }
    }

    void flush() {
        std::fwrite(out_.data(), 1, out_.size(), stdout);
        out_.clear();
    }

private:
    struct Chunk {
        std::unique_ptr<File[]> files;
        size_t n, next = 0;
    };

    void line(const File &f) {
        uint32_t crc = f.parts[0].crc;
        for (size_t k = 1; k < f.parts.size(); ++k) crc = crc32_join(crc, f.parts[k].crc, f.parts[k].length);
        char hex[16];
        if (f.failed.load()) std::memcpy(hex, "FAILED   ", 9);
        else std::snprintf(hex, sizeof hex, "%08X ", crc);
        out_.append(hex, 9).append(f.dir->path).append(f.name).push_back('\n');
        if (out_.size() > (1 << 20)) flush();
    }

    std::deque<Chunk> chunks_;
    std::string out_;
};

struct Walker {
    Queue *q;
    Writer *w;
    std::vector<std::unique_ptr<Dir>> dirs;
    std::vector<char> buf = std::vector<char>(1 << 16);

    // Lists d: its files go to the rings and the writer now, its subdirectories are
    // walked after them.
    void walk(Dir *d) {
        std::vector<std::string> names, subdirs;
        for (;;) {
            long n = syscall(SYS_getdents64, d->fd, buf.data(), buf.size());
            if (n < 0) ++failures;
            if (n <= 0) break;
            for (long at = 0; at < n;) {
                auto *e = reinterpret_cast<dirent64 *>(buf.data() + at);
                at += e->d_reclen;
                const char *name = e->d_name;
                if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))) continue;
                unsigned char type = e->d_type;
                if (type == DT_UNKNOWN || type == DT_LNK) {
                    struct stat st;
                    if (fstatat(d->fd, name, &st, 0) != 0) continue;
                    type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
                }
                if (type == DT_REG) names.emplace_back(name);
                else if (type == DT_DIR) subdirs.emplace_back(name);
            }
        }
        size_t count = names.size();
        std::unique_ptr<File[]> files(new File[count]);
        for (size_t k = 0; k < count; ++k) {
            files[k].dir = d;
            files[k].name = std::move(names[k]);
            files[k].parts.resize(1);
        }
        d->pending.fetch_add(static_cast<int>(count));
        q->open.fetch_add(count);
        for (size_t k = 0; k < count; k += 64) {
            {
                std::lock_guard<std::mutex> hold(q->lock);
                for (size_t j = k; j < count && j < k + 64; ++j)
                    q->items.push_back(Item{&files[j], 0, 0, to_the_end});
            }
            q->ready.notify_all();
        }
        w->add(std::move(files), count);
        w->drain(false);
        for (const std::string &s : subdirs) {
            int fd = openat(d->fd, s.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) {
                ++failures;
                continue;
            }
            auto sub = std::make_unique<Dir>();
            sub->path = d->path + s + '/';
            sub->fd = fd;
            Dir *p = sub.get();
            dirs.push_back(std::move(sub));
            walk(p);
        }
        release(d);
    }
};

bool number(const char *text, unsigned long long *out) {
    char *end;
    *out = std::strtoull(text, &end, 10);
    return *text && !*end;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    const char *root = ".";
    for (int i = 1; i < argc; ++i) {
        unsigned long long v = 0;
        std::string a = argv[i];
        bool valued = a == "--rings" || a == "--depth" || a == "--chunk" || a == "--range" || a == "--iowq";
        if (valued && (i + 1 >= argc || !number(argv[++i], &v))) {
            std::fprintf(stderr, "ring_reader: %s needs a number\n", a.c_str());
            return 2;
        }
        if (a == "--rings") o.rings = static_cast<unsigned>(v);
        else if (a == "--depth") o.depth = static_cast<unsigned>(v);
        else if (a == "--chunk") o.chunk = v;
        else if (a == "--range") o.range = v;
        else if (a == "--iowq") o.iowq = static_cast<unsigned>(v);
        else root = argv[i];
    }
    if (!o.rings || !o.depth || !o.chunk || o.chunk > (1u << 30) || o.range < o.chunk || o.range % o.chunk) {
        std::fprintf(stderr, "usage: ring_reader [--rings N] [--depth SLOTS] [--chunk BYTES]"
                             " [--range BYTES] [--iowq WORKERS] [DIR]\n");
        return 2;
    }
    // The walk may run far ahead of the rings, each directory held open until its last
    // file is opened: as many descriptors as the hard limit allows.
    rlimit nofile;
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
        nofile.rlim_cur = nofile.rlim_max;
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    auto top = std::make_unique<Dir>();
    top->fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top->fd < 0) {
        std::perror(root);
        return 1;
    }
    Queue q;
    // A ring of one issuer takes requests from the thread that set it up alone, so each
    // thread sets up its own; the walk starts once all of them are known to work.
    std::vector<std::unique_ptr<Ring>> rings;
    std::atomic<unsigned> refused{0};
    std::latch up(o.rings);
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < o.rings; ++k) {
        rings.push_back(std::make_unique<Ring>(&q, o));
        threads.emplace_back([p = rings.back().get(), &refused, &up] {
            bool works = p->set_up();
            if (!works) ++refused;
            up.count_down();
            if (works) p->run();
        });
    }
    up.wait();
    if (refused.load()) {
        std::fprintf(stderr, "ring_reader: the kernel refuses io_uring here\n");
        std::_Exit(3);
    }

    Writer w;
    Walker walker{&q, &w, {}};
    walker.walk(top.get());
    {
        std::lock_guard<std::mutex> hold(q.lock);
        q.walked = true;
    }
    q.ready.notify_all();
    w.drain(true);
    w.flush();
    for (std::thread &t : threads) t.join();
    unsigned long long failed = failures.load();
    if (failed) std::fprintf(stderr, "ring_reader: %llu failures\n", failed);
    return failed ? 1 : 0;
}
