// What not to guard: the patterns of --exclude and of the base directory's ignore file,
// which leave names out of calculate, --new and --update. A pattern ending in "/" is a
// directory's (a directory left out is not entered); one with a "/" elsewhere matches the
// path below the base directory, any other the name alone, in any directory. Entries a
// list already holds are checked whatever the patterns say: this only keeps names out.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "listing/listing.h"

namespace {

struct Pattern {
    char *text;     // "/" between its names, no "/" at either end
    bool dir_only;  // it ended in "/"
    bool path;      // it names a path below the base directory
};

// The ignore file's patterns (replaced with each base directory), then --exclude's.
Pattern *file_patterns = nullptr;
size_t file_count = 0, file_slots = 0;
Pattern *option_patterns = nullptr;
size_t option_count = 0;
bool options_taken = false;

bool is_sep(char c) { return c == '/' || (host_traits.is_win32 && c == '\\'); }

// A pattern as written into p; false for one that leaves nothing to match.
bool make_pattern(const char *written, Pattern *p) {
    size_t n = std::strlen(written);
    p->dir_only = n && is_sep(written[n - 1]);
    while (n && is_sep(written[n - 1])) --n;
    // A leading "/" ties the pattern to the base directory.
    size_t from = 0;
    const bool anchored = n && is_sep(written[0]);
    while (from < n && is_sep(written[from])) ++from;
    if (from == n) return false;
    p->text = static_cast<char *>(std::malloc(n - from + 1));
    if (!p->text) return false;
    p->path = anchored;
    for (size_t i = from; i < n; ++i) {
        const bool sep = is_sep(written[i]);
        p->text[i - from] = sep ? '/' : written[i];
        if (sep) p->path = true;
    }
    p->text[n - from] = '\0';
    return true;
}

void take_options() {
    if (options_taken) return;
    options_taken = true;
    const RunOptions &o = run_options;
    if (!o.exclude_count) return;
    option_patterns = static_cast<Pattern *>(std::calloc(o.exclude_count, sizeof(Pattern)));
    if (!option_patterns) return;
    for (unsigned i = 0; i < o.exclude_count; ++i)
        if (make_pattern(o.exclude[i], &option_patterns[option_count])) ++option_count;
}

void drop_file_patterns() {
    for (size_t i = 0; i < file_count; ++i) std::free(file_patterns[i].text);
    file_count = 0;
}

bool add_file_pattern(const char *line) {
    if (file_count == file_slots) {
        const size_t want = file_slots ? 2 * file_slots : 16;
        Pattern *grown = static_cast<Pattern *>(std::realloc(file_patterns, want * sizeof(Pattern)));
        if (!grown) return false;
        file_patterns = grown;
        file_slots = want;
    }
    if (make_pattern(line, &file_patterns[file_count])) ++file_count;
    return true;
}

bool matches(const Pattern &p, const char *path, const char *name, bool is_dir) {
    if (p.dir_only && !is_dir) return false;
    return p.path ? name_pattern_matches(p.text, path, true) : name_pattern_matches(p.text, name, false);
}

bool matches_any(const char *path, const char *name, bool is_dir) {
    for (size_t i = 0; i < file_count; ++i)
        if (matches(file_patterns[i], path, name, is_dir)) return true;
    for (size_t i = 0; i < option_count; ++i)
        if (matches(option_patterns[i], path, name, is_dir)) return true;
    return false;
}

}  // namespace

const char ignore_file_name[] = ".sumlarkignore";

void exclude_load_base() {
    take_options();
    drop_file_patterns();
    errno = 0;
    FILE *f = open_file(ignore_file_name, "rt");
    if (!f) {
        // None there is the usual case; one that is there and can't be read is told.
        if (errno != ENOENT && errno != ENOTDIR) {
            fprintfANSI2OEM(stderr, " \n\acan't read the ignore file : <%s> : %s", ignore_file_name,
                            std::strerror(errno ? errno : EIO));
            ++run_counters.errors;
        }
        return;
    }
    char line[4096];
    bool first = true, ok = true;
    size_t n = 0;
    for (int c;;) {
        c = std::fgetc(f);
        if (c != EOF && c != '\n') {
            // A line longer than any path is no pattern: it is skipped whole.
            if (n < sizeof line - 1) line[n] = static_cast<char>(c);
            ++n;
            continue;
        }
        if (n < sizeof line) {
            line[n] = '\0';
            char *text = line;
            // An editor's byte-order mark, a Windows line end, blanks at the end.
            if (first && std::strncmp(text, "\xEF\xBB\xBF", 3) == 0) text += 3;
            size_t len = std::strlen(text);
            while (len && (text[len - 1] == '\r' || text[len - 1] == ' ' || text[len - 1] == '\t')) text[--len] = '\0';
            if (len && text[0] != '#' && !add_file_pattern(text)) ok = false;
        }
        first = false;
        n = 0;
        if (c == EOF) break;
    }
    if (std::ferror(f) || !ok) {
        fprintfANSI2OEM(stderr, " \n\acan't read the ignore file : <%s> : %s", ignore_file_name,
                        std::strerror(ok ? EIO : ENOMEM));
        ++run_counters.errors;
    }
    (void)close_file(f);  // only read
}

bool excludes_any() {
    take_options();
    return file_count || option_count;
}

bool excluded(const char *dir, const char *name, bool is_dir, bool check_dirs) {
    if (!excludes_any()) return false;
    // The path below the base, "/" between its names.
    char short_path[2 * path_buffer_size + 2];
    const size_t dn = std::strlen(dir), nn = std::strlen(name);
    char *path = dn + nn + 2 <= sizeof short_path ? short_path : static_cast<char *>(std::malloc(dn + nn + 2));
    if (!path) return false;
    size_t k = 0;
    for (size_t i = 0; i < dn; ++i) {
        const bool sep = dir[i] == '/' || dir[i] == '\\';
        if (sep && (k == 0 || path[k - 1] == '/')) continue;
        path[k++] = sep ? '/' : dir[i];
    }
    if (k && path[k - 1] != '/') path[k++] = '/';
    const size_t name_at = k;
    std::memcpy(path + k, name, nn + 1);
    bool out = matches_any(path, path + name_at, is_dir);
    // A directory above that a pattern leaves out leaves out all below it.
    for (size_t end = 0; check_dirs && !out && end < name_at; ++end) {
        if (path[end] != '/') continue;
        path[end] = '\0';
        const char *last = std::strrchr(path, '/');
        out = matches_any(path, last ? last + 1 : path, true);
        path[end] = '/';
    }
    if (path != short_path) std::free(path);
    return out;
}
