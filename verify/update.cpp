// --update: the list replaced by one of the tree as the check found it. The new list is
// written beside the old one while the check goes on and takes its place only when it is
// whole and on the disk; until then, and on every way a run can fail, the old list stays
// as it was. Holds one entry's text at a time, never the list.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "listing/listing.h"
#include "verify/verify_impl.h"

namespace {

bool running = false;
FILE *out = nullptr;
// The old list's full path, and the new one's beside it, as long as a path of UTF-8 mode.
// From the heap, and only for an update: as static buffers they would be in every run's
// image, which must fit the smallest address space the program starts in.
constexpr size_t list_full_size = long_path_size, new_path_size = long_path_size + 16;
char *list_full = nullptr;
char *new_path = nullptr;
// The old list's line ends: a list made on Windows has CR LF, one made on POSIX LF.
bool crlf = false;
// What the new list's summary counts.
uint32_t files = 0, dirs = 0, errors = 0;
DirIdentity new_identity;
bool new_identity_known = false;

// The name the new list has until it takes the old one's place: no list pattern finds it.
constexpr const char new_suffix[] = ".sumlark-new";

[[noreturn]] void update_failed(const char *format, const char *what, int error) {
    progress_stop();
    fprintfANSI2OEM(stderr, format, what, std::strerror(error ? error : EIO));
    // The finish removes the new list: the old one stays as it was.
    finish_run(-1);
}

// True when text is printable ASCII, tabs and line ends alone: every code page and UTF-8
// spell it as it is, so it needs no conversion. *length: its length.
bool plain_ascii(const char *text, size_t *length) {
    bool plain = true;
    size_t n = 0;
    for (; text[n]; ++n) {
        const unsigned char c = static_cast<unsigned char>(text[n]);
        plain = plain && ((c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t');
    }
    *length = n;
    return plain;
}

// Writes ANSI text into the new list as the old one holds its text: converted as the list
// stream converts it, and with the old list's line ends. Behind files still being read it
// waits its turn.
void put(const char *ansi) {
    size_t n = 0;
    const bool plain = plain_ascii(ansi, &n);
    char short_text[1024];
    const size_t room = 3 * n + 1;
    char *converted = plain || room <= sizeof short_text ? short_text : static_cast<char *>(std::malloc(room));
    char *ends = nullptr;
    if (!converted) update_failed("\n\acan't write the updated list : <%s> : %s", new_path, ENOMEM);
    const char *text = ansi;
    size_t length = n;
    // Most of an update's texts are entries of plain names: those are written as they are.
    if (!plain) {
        if (!utf8_lists() || ansi_to_utf8(ansi, converted, static_cast<unsigned>(room)) == text_too_long)
            ansi_to_oem(ansi, converted);
        text = converted;
        length = std::strlen(converted);
    }
    if (crlf) {
        char short_ends[2 * sizeof short_text];
        ends = 2 * length + 1 <= sizeof short_ends ? short_ends : static_cast<char *>(std::malloc(2 * length + 1));
        if (!ends) update_failed("\n\acan't write the updated list : <%s> : %s", new_path, ENOMEM);
        size_t k = 0;
        for (size_t i = 0; i < length; ++i) {
            if (text[i] == '\n') ends[k++] = '\r';
            ends[k++] = text[i];
        }
        text = ends;
        length = k;
        if (ends == short_ends) ends = nullptr;
        if (jobs_hold_text())
            jobs_queue_text(out, text, length);
        else
            (void)host_write_text(out, text, length);
        std::free(ends);
    } else if (jobs_hold_text()) {
        jobs_queue_text(out, text, length);
    } else {
        // A write that fails shows in the stream's error flag, asked before the rename.
        (void)host_write_text(out, text, length);
    }
    if (converted != short_text) std::free(converted);
}

// The finish of a run that did not complete the update (a break, a failure): the new
// list is no list of the tree.
void remove_new_list() {
    if (!running) return;
    running = false;
    (void)remove_file(new_path);
}

// Whether the old list's first line ends in CR LF.
bool has_crlf(const char *path) {
    FILE *f = open_file(path, "rt");
    if (!f) return host_traits.is_win32;
    char head[4096];
    const size_t n = std::fread(head, 1, sizeof head, f);
    (void)close_file(f);  // only read
    for (size_t i = 0; i < n; ++i)
        if (head[i] == '\n') return i > 0 && head[i - 1] == '\r';
    return host_traits.is_win32;
}

bool same_path_char(char a, char b) {
    if ((a == '/' || a == '\\') && (b == '/' || b == '\\')) return true;
    return host_traits.is_win32 ? ascii_upper(a) == ascii_upper(b) : a == b;
}

}  // namespace

bool update_running() { return running; }

bool quick_update() { return running && run_options.quick; }

void update_begin() {
    const RunOptions &o = run_options;
    if (!o.update || !compare_run(o)) return;
    if (o.list_from_input) {
        progress_stop();
        fprintfANSI2OEM(stderr, "\n\acan't update a list read from standard input: name the list's file");
        finish_run(-1);
    }
    if (list_is_sfv) {
        // Written back it would be a list of another form, or lose the form's own lines.
        progress_stop();
        fprintfANSI2OEM(stderr, "\n\acan't update an SFV list: make it anew with /c --sfv");
        finish_run(-1);
    }
    if (o.codepage && !utf8_lists()) {
        // Written back it would be in the OEM code page: every name of another one lost.
        progress_stop();
        fprintfANSI2OEM(stderr, "\n\acan't update a list in code page %u", o.codepage);
        finish_run(-1);
    }
    list_full = static_cast<char *>(std::malloc(list_full_size));
    new_path = static_cast<char *>(std::malloc(new_path_size));
    if (!list_full || !new_path) {
        progress_stop();
        fprintfANSI2OEM(stderr, "\n\acan't update <%s> : %s", list_path, std::strerror(ENOMEM));
        finish_run(-1);
    }
    if (resolve_full_path(list_path, list_full, list_full_size) != 0)
        update_failed("\n\acan't update <%s> : %s", list_path, ENAMETOOLONG);
    std::snprintf(new_path, new_path_size, "%s%s", list_full, new_suffix);
    crlf = has_crlf(list_full);
    out = create_file(new_path);
    if (!out) update_failed("\n\acan't update the list : <%s> can't be made : %s", new_path, errno);
    running = true;
    run_cleanup = remove_new_list;
    new_identity_known = path_identity(new_path, &new_identity) == 0;
    char text[64];
    std::snprintf(text, sizeof text, "CRC32_IDENTIFIER 1032%s%s%s", utf8_lists() ? " UTF-8" : "",
                  list_has_times ? " " : "", list_has_times ? times_mark : "");
    put(text);
}

void update_base_record(const char *path) {
    if (!running) return;
    ++dirs;
    char *text = static_cast<char *>(std::malloc(std::strlen(path) + 32));
    if (!text) update_failed("\n\acan't write the updated list : <%s> : %s", new_path, ENOMEM);
    std::sprintf(text, "\nBaseDirectory \"%s\"", path);
    put(text);
    std::free(text);
}

void update_directory_record(const char *path) {
    if (!running) return;
    ++dirs;
    char *text = static_cast<char *>(std::malloc(std::strlen(path) + 32));
    if (!text) update_failed("\n\acan't write the updated list : <%s> : %s", new_path, ENOMEM);
    int n = std::sprintf(text, "\nDirectory \"%s\"", path);
    // Lists join their directories with "\" on every host.
    for (char *p = text + 12; p < text + n; ++p)
        if (*p == '/') *p = '\\';
    put(text);
    std::free(text);
}

void update_copy_line(const char *line, bool entry) {
    if (!running) return;
    if (entry)
        ++files;
    else
        ++dirs;
    const size_t n = std::strlen(line);
    char *text = static_cast<char *>(std::malloc(n + 2));
    if (!text) update_failed("\n\acan't write the updated list : <%s> : %s", new_path, ENOMEM);
    text[0] = '\n';
    std::memcpy(text + 1, line, n + 1);
    if (n && text[n] == '\n') text[n] = '\0';
    put(text);
    std::free(text);
}

void update_entry(const char *name, uint32_t size, uint32_t crc, const FileTime &time, uint32_t length) {
    if (!running) return;
    ++files;
    char text[entry_head_size + 64 + file_time_length];
    size_t n = format_entry_head(text, name, size);
    // As "%08lX" writes it, without the formatter: this is every entry of an update.
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 8; ++i) text[n++] = digits[(crc >> (28 - 4 * i)) & 15];
    text[n] = '\0';
    if (length != size)
        n += static_cast<size_t>(std::snprintf(text + n, sizeof text - n, "\tWARNING! real file len is <%lu> !\a",
                                               static_cast<unsigned long>(length)));
    if (list_has_times && time.known) {
        text[n] = ' ';
        if (format_file_time(time, text + n + 1) != 0) text[n] = '\0';
    }
    put(text);
}

void update_failed_entry(const char *name, uint32_t size, const char *word) {
    if (!running) return;
    ++files;
    ++errors;
    char text[entry_head_size + 16];
    const size_t n = format_entry_head(text, name, size);
    std::snprintf(text + n, sizeof text - n, "%s", word);
    put(text);
}

bool update_accepts(const char *directory, const char *name) {
    const RunOptions &o = run_options;
    if (!running) return false;
    if (o.accept_all) return true;
    for (unsigned i = 0; i < o.accept_count; ++i) {
        const char *a = o.accept[i];
        const size_t dn = std::strlen(directory);
        // The path from the base: the directory, one separator, the name.
        bool match = true;
        size_t k = 0;
        for (size_t j = 0; j < dn && match; ++j, ++k) match = a[k] && same_path_char(a[k], directory[j]);
        if (!match) continue;
        if (dn) {
            if (a[k] != '/' && a[k] != '\\') continue;
            ++k;
        }
        const char *rest = a + k;
        if (std::strlen(rest) != std::strlen(name)) continue;
        for (size_t j = 0; name[j] && match; ++j) match = same_path_char(rest[j], name[j]);
        if (match) return true;
    }
    return false;
}

bool update_is_own_file(const char *name) {
    DirIdentity id;
    return running && new_identity_known && path_identity(name, &id) == 0 && id.volume == new_identity.volume &&
           id.index == new_identity.index;
}

void update_end(bool complete) {
    if (!running) return;
    if (!complete) {
        progress_stop();
        fprintfANSI2OEM(stderr, "\n\acan't update a list that is cut short: <%s> stays as it was", list_full);
        finish_run(-1);
    }
    char text[128];
    std::snprintf(text, sizeof text, "\n_______________________\n|Files\t\t%lu\n|Dirs\t\t%lu\n|Errors\t\t%lu",
                  static_cast<unsigned long>(files), static_cast<unsigned long>(dirs),
                  static_cast<unsigned long>(errors));
    put(text);
    jobs_drain();
    errno = 0;
    if (std::ferror(out) || flush_to_disk(out) != 0)
        update_failed("\n\acan't write the updated list : <%s> : %s", new_path, errno);
    const int closed = close_file(out);
    out = nullptr;
    if (closed != 0) update_failed("\n\acan't write the updated list : <%s> : %s", new_path, errno);
    // Windows replaces no file that is open: the old list is read to its end by now.
    if (list_file) {
        (void)close_file(list_file);  // only read
        list_file = nullptr;
    }
    if (replace_file(new_path, list_full) != 0)
        update_failed("\n\acan't replace the list : <%s> : %s", list_full, errno);
    running = false;
    write_note(stderr, "\nList updated : %s", list_full);
}
