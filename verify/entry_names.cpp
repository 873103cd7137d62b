// What a check knows of the directory whose entries it checks from one reading of its
// entries: a dotless entry's twins, and the names it records as regular files.
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "verify/verify_impl.h"

namespace {

// What the directory whose entries are checked holds, learned from one reading of its
// entries at its first entry, once: its twins, so that each entry's look-up takes one
// status call, as a dotted name's does; and for a check without workers the names it
// records as regular files, each opened without a look-up before (its open's status tells
// what it is), as the walk of calculate mode opens them.
constexpr size_t regular_names_size = 256 * 1024;
constexpr unsigned regular_slots = 32 * 1024;  // a power of two; at most half of them used
struct DirectoryNames {
    bool learned;
    unsigned long learned_at;  // directory_changes then
    DirNames names;
    char twins[2048];
    // From the heap, at the first directory of a check without workers (without the
    // memory the files are looked up): the regular names, and their offsets + 1 in them
    // by their hash (0: a free slot).
    char *regular;
    uint32_t *slots;
    // The slots this directory's names use, a power of two at least twice their number:
    // only they are cleared, so a directory of a hundred names costs no clearing of all.
    uint32_t slot_mask;
};
DirectoryNames directory_names;

uint32_t name_hash(const char *name) {
    uint32_t h = 2166136261u;
    for (; *name; ++name) h = (h ^ static_cast<unsigned char>(*name)) * 16777619u;
    return h;
}

// The regular names into their slots; false when there are too many of them.
bool index_regular_names(DirectoryNames &t) {
    unsigned count = 0;
    for (size_t at = 0; at < t.names.regular_used; at += std::strlen(t.names.regular + at) + 1)
        if (++count > regular_slots / 2) return false;
    uint32_t used = 64;
    while (used < 2 * count) used *= 2;
    t.slot_mask = used - 1;
    std::memset(t.slots, 0, used * sizeof *t.slots);
    for (size_t at = 0; at < t.names.regular_used; at += std::strlen(t.names.regular + at) + 1) {
        uint32_t i = name_hash(t.names.regular + at) & t.slot_mask;
        while (t.slots[i]) i = (i + 1) & t.slot_mask;
        t.slots[i] = static_cast<uint32_t>(at + 1);
    }
    return true;
}

DirectoryNames &names_here() {
    DirectoryNames &t = directory_names;
    if (!t.learned || t.learned_at != directory_changes) {
        t.learned = true;
        t.learned_at = directory_changes;
        t.names.twins = t.twins;
        t.names.twins_size = sizeof t.twins;
        // Only a check without workers opens files by what the directory records.
        bool serial = !jobs_running() && !update_running();
        if (serial && !t.regular) {
            t.regular = static_cast<char *>(std::malloc(regular_names_size));
            t.slots = static_cast<uint32_t *>(std::malloc(regular_slots * sizeof *t.slots));
        }
        serial = serial && t.regular && t.slots;
        t.names.regular = serial ? t.regular : nullptr;
        t.names.regular_size = serial ? regular_names_size : 0;
        dir_names(reader_directory_handle(), &t.names);
        if (t.names.regular_known) t.names.regular_known = index_regular_names(t);
    }
    return t;
}

}  // namespace

// True when the directory recorded name as a regular file, no link, when it was read.
bool recorded_regular(const char *name) {
    const DirectoryNames &t = names_here();
    if (!t.names.regular_known) return false;
    for (uint32_t i = name_hash(name) & t.slot_mask; t.slots[i]; i = (i + 1) & t.slot_mask)
        if (std::strcmp(t.names.regular + t.slots[i] - 1, name) == 0) return true;
    return false;
}

Dotless dotless_look_up(const char *name, char *bare) {
    if (host_traits.is_win32 && !host_utf8_names()) return dotless_as_listed;
    size_t n = std::strlen(name);
    if (n < 2 || name[n - 1] != '.' || std::memchr(name, '.', n - 1)) return dotless_as_listed;
    std::memcpy(bare, name, n - 1);
    bare[n - 1] = '\0';
    const DirNames &t = names_here().names;
    if (!t.twins_known) return exists_as_spelled(name) && exists_as_spelled(bare) ? dotless_twins : dotless_as_listed;
    for (size_t at = 0; at < t.twins_used;) {
        const size_t m = std::strlen(t.twins + at);
        if (m == n && std::memcmp(t.twins + at, name, n) == 0)
            return t.twins[at + m + 1] ? dotless_twins : dotless_as_listed;
        at += m + 2;
    }
    return dotless_bare;
}

// True when the directory of the entries holds something of exactly this name, as
// name_exists_as_spelled tells it of the working directory.
bool exists_as_spelled(const char *name) {
    const DirHandle *dir = reader_directory_handle();
    if (!dir) return name_exists_as_spelled(name);
    DirEntry e;
    DirIdentity id;
    bool id_known;
    // A name ending in a dot that is not there finds the name without it: not this one.
    return look_up_in_directory(dir, name, files_and_dirs_mask, &e, &id, &id_known) == 0 &&
           std::strcmp(e.name, name) == 0;
}
