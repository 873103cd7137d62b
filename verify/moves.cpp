// Moves: a check with --new or --update that finds an entry gone and a new file of the
// same size and CRC, each the only one of its kind, tells one move in place of a deletion
// and a new file. Which entries pair is known only once the whole list is read, and the
// two may lie anywhere in the report, so from the first deletion or new file on the
// report is held back (app/writer.cpp) and written whole at the end, each held result
// as it came or as its move. A run with no deletion or no new file is written as it
// always was. What is held is bounded: past most_held bytes the report goes out as
// it is, with no move told, rather than grow with the tree.
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "listing/listing.h"
#include "verify/verify_impl.h"

namespace {

constexpr size_t most_held = size_t{32} << 20;

struct Held {
    ResultKind kind;  // result_deleted or result_new
    char *dir, *prefix, *name;
    char *where;      // a new file's directory, as a full path, to read it from
    ResultFacts facts;
    uint32_t size, crc;
    bool crc_known;
    long partner;     // the other file of its move, or -1
    bool first;       // the one of the two the report met first: the move's line stands here
};

Held *items = nullptr;
size_t count = 0, slots = 0;
size_t kept_bytes = 0;
bool enabled = false;
bool given_up = false;
long last_new = -1;  // the new file held last, whose CRC an update may give

char *copy(const char *text) {
    kept_bytes += std::strlen(text) + 1;
    return copy_text(text);
}

// What is held goes out as it came, and nothing more is held.
void give_up() {
    given_up = true;
    hold_text_end();
}

void write_held(unsigned index) {
    if (index >= count) return;
    const Held &h = items[index];
    if (h.partner < 0) {
        write_result_in(h.dir, h.prefix, h.name, h.kind, 0, h.kind == result_deleted ? &h.facts : nullptr);
        return;
    }
    if (!h.first) return;
    const Held &other = items[h.partner];
    const Held &gone = h.kind == result_deleted ? h : other;
    const Held &found = h.kind == result_deleted ? other : h;
    ResultFacts f = gone.facts;
    f.found = f.read = true;
    f.size = found.size;
    f.crc = found.crc;
    write_move(gone.dir, gone.name, found.dir, found.name, &f);
}

bool hold(ResultKind kind, const char *dir, const char *prefix, const char *name, const ResultFacts *facts,
          uint32_t size) {
    if (!enabled || given_up) return false;
    if (kept_bytes + held_text_size() > most_held) {
        give_up();
        return false;
    }
    if (count == slots) {
        const size_t want = slots ? 2 * slots : 64;
        Held *grown = static_cast<Held *>(std::realloc(items, want * sizeof(Held)));
        if (!grown) {
            give_up();
            return false;
        }
        items = grown;
        slots = want;
        kept_bytes += (want - count) * sizeof(Held);
    }
    Held h{};
    h.kind = kind;
    h.dir = copy(dir);
    h.prefix = copy(prefix);
    h.name = copy(name);
    if (facts) h.facts = *facts;
    h.size = size;
    h.partner = -1;
    if (kind == result_deleted) {
        h.crc = facts->listed_crc;
        h.crc_known = true;
    } else if (!update_running()) {
        // Read only if a deletion of its size turns up: where it is, to read it then.
        const unsigned room = host_utf8_names() ? long_path_size : path_buffer_size;
        h.where = static_cast<char *>(std::malloc(room));
        kept_bytes += room;
        if (h.where) current_directory(h.where, room);
    }
    if (!h.dir || !h.prefix || !h.name || (kind == result_new && !update_running() && !h.where)) {
        std::free(h.dir);
        std::free(h.prefix);
        std::free(h.name);
        std::free(h.where);
        give_up();
        return false;
    }
    items[count++] = h;
    if (!text_is_held()) hold_text_begin(write_held);
    // In the report's order: behind any text of files still being read.
    fprintfANSI2OEM(stdout, "%s", held_marker);
    return true;
}

// The CRC of a new file held under --new, read now from where it was found.
bool read_new(Held &h) {
    if (h.crc_known) return true;
    if (!h.where || !h.where[0]) return false;
    char *here = working_directory_copy();
    if (!here) return false;
    if (switch_to_path(h.where) == 0) {
        FileRequest r;
        r.how = request_described;
        r.dir = nullptr;
        r.id_known = false;
        r.size_hint = h.size;
        r.search = nullptr;
        r.look_up_mask = 0;
        std::snprintf(r.name, sizeof r.name, "%s", h.name);
        r.read_content = h.size != 0;
        FileRead read;
        FileRead *into = &read;
        jobs_queue_now(r, jobs_read_into, nullptr, &into, sizeof into);
        // A file that changed its length meanwhile is no longer the one found.
        if (read.opened && !(r.read_content && (read.failed || read.length != h.size))) {
            h.crc = r.read_content ? read.crc : 0;
            h.crc_known = true;
        }
        (void)switch_to_path(here);
    }
    std::free(here);
    return h.crc_known;
}

// Whether a and b hold the same size and CRC.
bool same_content(const Held &a, const Held &b) { return a.size == b.size && a.crc == b.crc; }

int by_size(const void *a, const void *b) {
    const uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
    return x < y ? -1 : x > y;
}

int by_content(const void *a, const void *b) {
    const Held &x = items[*static_cast<const size_t *>(a)], &y = items[*static_cast<const size_t *>(b)];
    if (x.size != y.size) return x.size < y.size ? -1 : 1;
    if (x.crc != y.crc) return x.crc < y.crc ? -1 : 1;
    return 0;
}

}  // namespace

void moves_begin() {
    const RunOptions &o = run_options;
    // An SFV list has no sizes: a CRC alone is too weak to call two files one.
    enabled = (o.report_new || update_running()) && !list_is_sfv;
}

bool moves_hold_deleted(const char *dir, const char *prefix, const char *name, const ResultFacts &facts) {
    if (!facts.size_listed) return false;
    return hold(result_deleted, dir, prefix, name, &facts, facts.listed_size);
}

bool moves_hold_new(const char *prefix, const char *name, uint32_t size) {
    last_new = -1;
    if (!hold(result_new, reader_directory(), prefix, name, nullptr, size)) return false;
    last_new = static_cast<long>(count - 1);
    return true;
}

void moves_new_crc(uint32_t crc) {
    if (last_new < 0) return;
    items[last_new].crc = crc;
    items[last_new].crc_known = true;
    last_new = -1;
}

void moves_end() {
    if (!enabled) return;
    // Every held result has come through the queue.
    jobs_drain();
    size_t *order = count && !given_up ? static_cast<size_t *>(std::malloc(count * sizeof(size_t))) : nullptr;
    uint32_t *gone_sizes = order ? static_cast<uint32_t *>(std::malloc(count * sizeof(uint32_t))) : nullptr;
    if (order && gone_sizes) {
        // A new file is read only when some entry gone has its size.
        size_t gone = 0;
        for (size_t i = 0; i < count; ++i)
            if (items[i].kind == result_deleted) gone_sizes[gone++] = items[i].size;
        std::qsort(gone_sizes, gone, sizeof(uint32_t), by_size);
        for (size_t i = 0; i < count; ++i) {
            Held &n = items[i];
            if (n.kind == result_new && !n.crc_known && std::bsearch(&n.size, gone_sizes, gone, sizeof(uint32_t), by_size))
                (void)read_new(n);
        }
        // Alike files side by side: a group of one entry gone and one new file is a move;
        // several candidates, none.
        size_t known = 0;
        for (size_t i = 0; i < count; ++i)
            if (items[i].crc_known) order[known++] = i;
        std::qsort(order, known, sizeof(size_t), by_content);
        RunCounters &c = run_counters;
        for (size_t at = 0; at < known;) {
            size_t end = at + 1;
            while (end < known && same_content(items[order[at]], items[order[end]])) ++end;
            long gone_one = -1, new_one = -1;
            unsigned gone_alike = 0, new_alike = 0;
            for (size_t k = at; k < end; ++k) {
                if (items[order[k]].kind == result_deleted) {
                    ++gone_alike;
                    gone_one = static_cast<long>(order[k]);
                } else {
                    ++new_alike;
                    new_one = static_cast<long>(order[k]);
                }
            }
            at = end;
            if (gone_alike != 1 || new_alike != 1) continue;
            Held &d = items[gone_one];
            Held &n = items[new_one];
            d.partner = new_one;
            n.partner = gone_one;
            d.first = gone_one < new_one;
            n.first = !d.first;
            --c.new_files;
            if (run_options.deleted_not_changed) ++c.changed;
            ++c.moved;
        }
    }
    std::free(order);
    std::free(gone_sizes);
    hold_text_end();
}
