// The sets of texts --new keeps (record keys, a directory's names) and the one spelling of
// a record's path as a key. Plain text work: reads no list and no directory.
#include <cstdlib>
#include <cstring>

#include "verify/verify_impl.h"

namespace {

const char *sorting_bytes;  // qsort has no context argument
int compare_starts(const void *a, const void *b) {
    return std::strcmp(sorting_bytes + *static_cast<const size_t *>(a),
                       sorting_bytes + *static_cast<const size_t *>(b));
}

// A list joins its directories with "\\" on every host, so both bytes separate a
// record's path here, also on POSIX, where a host path holds "/" only.
bool is_record_separator(char c) { return c == '\\' || c == '/'; }

}  // namespace

bool add_text(TextSet *set, const char *text) {
    size_t n = std::strlen(text) + 1;
    if (set->used + n > set->capacity) {
        size_t want = set->capacity ? set->capacity * 2 : 4096;
        while (want < set->used + n) want *= 2;
        char *grown = static_cast<char *>(std::realloc(set->bytes, want));
        if (!grown) return false;
        set->bytes = grown;
        set->capacity = want;
    }
    if (set->count == set->slots) {
        size_t want = set->slots ? set->slots * 2 : 256;
        size_t *grown = static_cast<size_t *>(std::realloc(set->starts, want * sizeof(size_t)));
        if (!grown) return false;
        set->starts = grown;
        set->slots = want;
    }
    std::memcpy(set->bytes + set->used, text, n);
    set->starts[set->count++] = set->used;
    set->used += n;
    return true;
}

void clear_texts(TextSet *set) { set->used = set->count = 0; }

const char *text_at(const TextSet &set, size_t i) { return set.bytes + set.starts[i]; }

void sort_texts(TextSet *set) {
    sorting_bytes = set->bytes;
    if (set->count > 1) std::qsort(set->starts, set->count, sizeof(size_t), compare_starts);
}

// The first text not less than text, in a sorted set.
size_t lower_bound(const TextSet &set, const char *text) {
    size_t lo = 0, hi = set.count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (std::strcmp(text_at(set, mid), text) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

bool contains(const TextSet &set, const char *text) {
    size_t i = lower_bound(set, text);
    return i < set.count && std::strcmp(text_at(set, i), text) == 0;
}

// Appends path to key in the key's spelling.
void append_normalized(char *key, size_t size, const char *path) {
    size_t n = std::strlen(key);
    bool pending = false;  // a separator waits for the next name
    for (const char *p = path; *p && n + 2 < size; ++p) {
        if (is_record_separator(*p)) {
            pending = n > 0 && key[n - 1] != '\x01';
            continue;
        }
        if (pending) key[n++] = '\\';
        pending = false;
        key[n++] = host_traits.is_win32 ? ascii_upper(*p) : *p;
    }
    key[n] = '\0';
}

char *copy_text(const char *text) {
    const size_t n = std::strlen(text) + 1;
    char *c = static_cast<char *>(std::malloc(n));
    if (c) std::memcpy(c, text, n);
    return c;
}
