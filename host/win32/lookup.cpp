// The Win32 backend's look-ups of single file names answered from one reading of their
// folder. A check asks for every file of a folder by name, and a search of its own costs
// each name a directory open, read and close; one reading of the folder serves them all.
// Answers only a name the folder spells exactly that is still there as it was read; any
// other name is left to the search. Opens no file and never changes directory.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"
#include "host/win32/win32_impl.h"

int listed_search_mark = 0;

namespace {

// One entry of a folder, as its reading gave it.
struct Known {
    uint32_t name;    // where its name starts in the listing's names
    uint16_t length;
    bool twin;        // another entry reads the same (a code page's stand-in): answers neither
    DWORD attributes;
    DWORD size_low, size_high;
    FILETIME written;
};

// A folder read so far. The reading is taken up again when a name is not among the
// entries yet, within a budget that grows with the names asked for: a list names a
// folder's files in the order its reading gives them, and a list that names a few files
// of a large folder must not pay for reading all of it.
struct Listing {
    char folder[2 * MAX_PATH];  // full path with its separator; empty: the slot is free
    size_t folder_length;
    HANDLE find;                // INVALID_HANDLE_VALUE once the reading is over
    Known *known;
    unsigned count, room;
    char *names;
    size_t names_used, names_room;
    uint32_t *index;            // an entry's number + 1, 0 where free; buckets a power of 2
    unsigned buckets;
    unsigned asked;             // names looked up since the reading began
    uint64_t used;              // when it was last asked, to choose the slot given up next
};

// Folders kept at once: the one the main work is in, and the ones the workers still
// check files of after it has moved on.
constexpr unsigned listing_slots = 4;
// Entries read ahead of the names asked for: this many, and so many more each name.
constexpr unsigned read_ahead_first = 256;
constexpr unsigned read_ahead_each = 8;
// A larger folder is read this far; its other names are left to the search.
constexpr unsigned most_entries = 1u << 16;
constexpr size_t most_name_bytes = 2u << 20;

Listing listings[listing_slots];
uint64_t clock_now = 0;
// Every listing is read and changed under it: the main work and the workers look up names.
SRWLOCK listing_lock = SRWLOCK_INIT;

uint32_t hash_of(const char *s, size_t n) {
    uint32_t h = 2166136261u;  // FNV-1a's offset basis and prime
    for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 16777619u;
    return h;
}

Known *known_as(Listing *l, const char *name, size_t n) {
    if (!l->buckets) return nullptr;
    for (uint32_t i = hash_of(name, n) & (l->buckets - 1);; i = (i + 1) & (l->buckets - 1)) {
        uint32_t at = l->index[i];
        if (!at) return nullptr;
        Known *k = &l->known[at - 1];
        if (k->length == n && std::memcmp(l->names + k->name, name, n) == 0) return k;
    }
}

void put_in_index(Listing *l, uint32_t number) {
    const Known &k = l->known[number];
    uint32_t i = hash_of(l->names + k.name, k.length) & (l->buckets - 1);
    while (l->index[i]) i = (i + 1) & (l->buckets - 1);
    l->index[i] = number + 1;
}

// Room for one more entry of n name bytes. false: none (no memory, or the folder is
// past what is read of one).
bool make_room(Listing *l, size_t n) {
    if (l->count >= most_entries || l->names_used + n > most_name_bytes) return false;
    if (l->count == l->room) {
        unsigned room = l->room ? 2 * l->room : 256;
        Known *k = static_cast<Known *>(std::realloc(l->known, room * sizeof(Known)));
        if (!k) return false;
        l->known = k;
        l->room = room;
    }
    if (l->names_used + n > l->names_room) {
        size_t room = l->names_room ? 2 * l->names_room : 8192;
        while (room < l->names_used + n) room *= 2;
        char *names = static_cast<char *>(std::realloc(l->names, room));
        if (!names) return false;
        l->names = names;
        l->names_room = room;
    }
    // At most half the buckets in use, so a name not there is told after a few.
    if (2 * (l->count + 1) > l->buckets) {
        unsigned buckets = l->buckets ? 2 * l->buckets : 1024;
        uint32_t *index = static_cast<uint32_t *>(std::calloc(buckets, sizeof(uint32_t)));
        if (!index) return false;
        std::free(l->index);
        l->index = index;
        l->buckets = buckets;
        for (uint32_t i = 0; i < l->count; ++i) put_in_index(l, i);
    }
    return true;
}

void end_reading(Listing *l) {
    if (l->find == INVALID_HANDLE_VALUE) return;
    FindClose(l->find);
    l->find = INVALID_HANDLE_VALUE;
}

// false: the entry could not be kept, and the reading is over.
bool keep(Listing *l, const WIN32_FIND_DATAA &fd) {
    const size_t n = std::strlen(fd.cFileName);
    if (Known *k = known_as(l, fd.cFileName, n)) {
        k->twin = true;
        return true;
    }
    if (!make_room(l, n)) {
        end_reading(l);
        return false;
    }
    Known &k = l->known[l->count];
    k.name = static_cast<uint32_t>(l->names_used);
    k.length = static_cast<uint16_t>(n);
    k.twin = false;
    k.attributes = fd.dwFileAttributes;
    k.size_low = fd.nFileSizeLow;
    k.size_high = fd.nFileSizeHigh;
    k.written = fd.ftLastWriteTime;
    std::memcpy(l->names + l->names_used, fd.cFileName, n);
    l->names_used += n;
    put_in_index(l, l->count++);
    return true;
}

void begin_reading(Listing *l, const char *folder, size_t length) {
    end_reading(l);
    std::memcpy(l->folder, folder, length + 1);
    l->folder_length = length;
    l->count = 0;
    l->names_used = 0;
    l->asked = 0;
    if (l->index) std::memset(l->index, 0, l->buckets * sizeof(uint32_t));
    char all[2 * MAX_PATH + 2];
    std::memcpy(all, folder, length);
    std::memcpy(all + length, "*", 2);
    WIN32_FIND_DATAA fd;
    l->find = FindFirstFileA(all, &fd);
    if (l->find != INVALID_HANDLE_VALUE) (void)keep(l, fd);  // false ends the reading
}

// Reads on until name is among the entries, the folder is read or the budget is spent.
Known *read_for(Listing *l, const char *name, size_t n) {
    Known *k = known_as(l, name, n);
    while (!k && l->find != INVALID_HANDLE_VALUE &&
           l->count < read_ahead_first + read_ahead_each * static_cast<uint64_t>(l->asked)) {
        WIN32_FIND_DATAA fd;
        if (!FindNextFileA(l->find, &fd)) {
            // The end, or a failure: either way a name not read is left to the search.
            end_reading(l);
            break;
        }
        if (!keep(l, fd)) break;
        if (std::strcmp(fd.cFileName, name) == 0) k = known_as(l, name, n);
    }
    return k;
}

Listing *listing_of(const char *folder, size_t length) {
    Listing *free_slot = nullptr, *oldest = &listings[0];
    for (Listing &l : listings) {
        if (l.folder_length == length && l.folder[0] && std::memcmp(l.folder, folder, length) == 0) return &l;
        if (!l.folder[0] && !free_slot) free_slot = &l;
        if (l.used < oldest->used) oldest = &l;
    }
    Listing *l = free_slot ? free_slot : oldest;
    if (!l->folder[0]) l->find = INVALID_HANDLE_VALUE;
    begin_reading(l, folder, length);
    return l;
}

// What a name handed to the system means: Windows drops its final dots and blanks.
size_t resolved_length(const char *name) {
    size_t n = std::strlen(name);
    while (n > 0 && (name[n - 1] == '.' || name[n - 1] == ' ')) --n;
    return n;
}

// A name the system takes as it stands: none of the characters Windows gives a meaning
// of its own (the search's wildcards "<", ">" and the quote, a stream's colon, the pipe,
// control characters) and no device.
bool plain_name(const char *name, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || std::strchr("<>\":|*?\\/", c)) return false;
    }
    return !is_device_name(name);
}

bool same_time(const FILETIME &a, const FILETIME &b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

}  // namespace

int listed_look_up(DirSearch *s, const char *pattern) {
    PathParts parts;
    split_path(pattern, &parts);
    const char *name = pattern + std::strlen(parts.drive) + std::strlen(parts.dir);
    // A part split_path had to cut, or a final "." or "..": the search's business.
    if (std::strlen(name) >= path_part_limit || !name[0]) return 1;
    const size_t n = resolved_length(name);
    if (n == 0) return 1;
    char wanted[path_buffer_size];
    std::memcpy(wanted, name, n);
    wanted[n] = '\0';
    if (!plain_name(wanted, n)) return 1;

    // The folder as the search would take it: a full path, with its separator.
    char folder[path_buffer_size];
    int m = std::snprintf(folder, sizeof folder, "%s%s", parts.drive, parts.dir);
    if (m < 0 || static_cast<size_t>(m) >= sizeof folder) return 1;
    if (!folder[0]) std::strcpy(folder, ".");
    char full[2 * MAX_PATH];
    DWORD len = GetFullPathNameA(folder, MAX_PATH, full, nullptr);
    if (len == 0 || len >= MAX_PATH) return 1;
    if (full[len - 1] != '\\') {
        full[len++] = '\\';
        full[len] = '\0';
    }
    // The name's full path must fit as the search's anchored pattern does.
    if (len + std::strlen(name) >= sizeof s->pattern) return 1;

    Known found;
    bool answered = false;
    AcquireSRWLockExclusive(&listing_lock);
    Listing *l = listing_of(full, len);
    l->used = ++clock_now;
    ++l->asked;
    if (Known *k = read_for(l, wanted, n)) {
        answered = !k->twin;
        found = *k;
    }
    ReleaseSRWLockExclusive(&listing_lock);
    if (!answered) return 1;

    // The entry as it is now, by the same name: a file deleted, replaced or changed since
    // the folder was read is left to the search, which tells what it is now. Only a file
    // renamed in the meantime to another case of the same name, with nothing else changed,
    // still shows its old spelling.
    char path[2 * MAX_PATH];
    std::memcpy(path, full, len);
    std::memcpy(path + len, wanted, n + 1);
    WIN32_FILE_ATTRIBUTE_DATA now;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &now) || now.dwFileAttributes != found.attributes ||
        now.nFileSizeLow != found.size_low || now.nFileSizeHigh != found.size_high ||
        !same_time(now.ftLastWriteTime, found.written))
        return 1;
    const unsigned attrib = found.attributes & 0xFF;
    if (!admitted(attrib, s->mask)) return 1;

    std::memcpy(s->entry.name, wanted, n + 1);
    s->entry.size = found.size_low;
    s->entry.large = found.size_high != 0;
    s->entry.time = file_time_of(found.written);
    s->entry.attrib = attrib;
    // As the search keeps it: the folder's full path and the name as given.
    std::snprintf(s->pattern, sizeof s->pattern, "%s%s", full, name);
    s->handle = &listed_search_mark;
    return 0;
}

// A check's twins and regular names are asked of one by one here, in the working
// directory: the folder's reading above serves their look-ups instead.
void dir_names(const DirHandle *, DirNames *names) {
    names->twins_known = names->regular_known = false;
    names->twins_used = names->regular_used = 0;
}
