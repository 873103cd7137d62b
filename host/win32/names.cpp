// UTF-8 names on Windows: in this mode the program's names are UTF-8 and reach the system
// through the wide API, always by a full path behind "\\?\" that the host folds itself,
// and the working directory is a full path the host keeps, so no name is lost to the ANSI
// code page and no path to MAX_PATH. A run in the ANSI code page uses none of this.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "host/host.h"
#include "host/host_impl.h"
#include "host/win32/win32_impl.h"

namespace {

// The working directory of UTF-8 mode, folded, without the "\\?\": C:\WORK, a root as
// C:\, a share as \\srv\share\ or \\srv\share\dir. Only the main work changes it.
wchar_t *kept = nullptr;
size_t kept_length = 0;
// The directory the process started in, read before anything could move it.
wchar_t *start_wide = nullptr;

bool is_sep(wchar_t c) { return c == L'\\' || c == L'/'; }

// A copy of units wide characters in memory of its own, terminated; nullptr: no memory.
wchar_t *wide_copy(const wchar_t *w, size_t units) {
    wchar_t *p = static_cast<wchar_t *>(std::malloc((units + 1) * sizeof(wchar_t)));
    if (!p) return nullptr;
    std::memcpy(p, w, units * sizeof(wchar_t));
    p[units] = L'\0';
    return p;
}

// The working directory as Windows holds it, in memory of its own, "\\?\" taken off.
wchar_t *read_system_directory() {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return nullptr;
    wchar_t *w = static_cast<wchar_t *>(std::malloc((n + 1) * sizeof(wchar_t)));
    if (!w) return nullptr;
    DWORD got = GetCurrentDirectoryW(n + 1, w);
    if (got == 0 || got > n) {
        std::free(w);
        return nullptr;
    }
    if (std::wcsncmp(w, L"\\\\?\\UNC\\", 8) == 0) {
        std::memmove(w + 1, w + 7, (got - 7 + 1) * sizeof(wchar_t));
    } else if (std::wcsncmp(w, L"\\\\?\\", 4) == 0) {
        std::memmove(w, w + 4, (got - 4 + 1) * sizeof(wchar_t));
    }
    return w;
}

bool keep(wchar_t *w) {
    if (!w) return false;
    std::free(kept);
    kept = w;
    kept_length = std::wcslen(w);
    return true;
}

// The root of a full path without "\\?\": "C:" (2) or "\\srv\share" (the units up to the
// separator after the share). 0 when it has none of the two forms.
size_t root_length(const wchar_t *p) {
    if (p[0] && p[1] == L':') return 2;
    if (!(is_sep(p[0]) && is_sep(p[1]))) return 0;
    size_t i = 2;
    while (p[i] && !is_sep(p[i])) ++i;  // server
    if (!p[i]) return 0;
    ++i;
    while (p[i] && !is_sep(p[i])) ++i;  // share
    return i;
}

// The final component's trailing dots and blanks go, as Windows drops them from every
// name it resolves (MAKEFILE. is MAKEFILE); the literal path would keep them.
size_t without_final_dots(const wchar_t *c, size_t n) {
    while (n > 0 && (c[n - 1] == L'.' || c[n - 1] == L' ')) --n;
    return n;
}

// Folds the absolute path j (root then components, either separator) behind "\\?\" into
// out: "." dropped, ".." taking the component before it (never the root); the final
// component as it is (literal), or without its trailing dots and blanks. out has room
// for the prefix and j; returns the units written.
size_t fold_into(const wchar_t *j, wchar_t *out, bool literal) {
    size_t root = root_length(j);
    size_t n = 0;
    if (root == 2) {
        std::memcpy(out, L"\\\\?\\", 4 * sizeof(wchar_t));
        n = 4;
        out[n++] = j[0];
        out[n++] = L':';
    } else {
        std::memcpy(out, L"\\\\?\\UNC", 7 * sizeof(wchar_t));
        n = 7;
        for (size_t i = 1; i < root; ++i) out[n++] = is_sep(j[i]) ? L'\\' : j[i];
    }
    const size_t top = n;
    const wchar_t *p = j + root;
    while (*p) {
        while (is_sep(*p)) ++p;
        const wchar_t *c = p;
        while (*p && !is_sep(*p)) ++p;
        size_t len = static_cast<size_t>(p - c);
        if (len == 0 || (len == 1 && c[0] == L'.')) continue;
        if (len == 2 && c[0] == L'.' && c[1] == L'.') {
            while (n > top && out[n - 1] != L'\\') --n;
            if (n > top) --n;
            continue;
        }
        const bool last = *p == L'\0' || (is_sep(*p) && [&] {
            const wchar_t *q = p;
            while (is_sep(*q)) ++q;
            return *q == L'\0';
        }());
        if (last && !literal) len = without_final_dots(c, len);
        if (len == 0) continue;
        out[n++] = L'\\';
        std::memcpy(out + n, c, len * sizeof(wchar_t));
        n += len;
    }
    if (n == top) out[n++] = L'\\';
    out[n] = L'\0';
    return n;
}

// Whether a literal path names something. Only a name that is surely not there is
// resolved otherwise: one that can't be looked at (no right to) may still be the file.
bool literal_is_there(const wchar_t *full) {
    if (GetFileAttributesW(full) != INVALID_FILE_ATTRIBUTES) return true;
    const DWORD err = GetLastError();
    return err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND;
}

}  // namespace

void backend_use_utf8_names(char *start, unsigned size) {
    if (!keep(read_system_directory())) return;
    if (!start || size == 0) return;
    // The start as current_directory gives it in this mode: the path, no "\\?\".
    // The mode is not on yet: its limit, not today's, is the one the start is held to.
    if (!start_wide || wide_to_utf8(start_wide, start, size) != 0 ||
        std::strlen(start) > long_path_size - 2)
        start[0] = '\0';
}

void backend_note_start() { start_wide = read_system_directory(); }

bool wide_names() { return host_utf8_names(); }

unsigned host_oem_codepage() { return GetOEMCP(); }

namespace {

// Whether standard output and standard error are consoles: -1 until asked.
int is_console[2] = {-1, -1};

bool console_stream(FILE *stream, HANDLE *h) {
    const int i = stream == stdout ? 0 : stream == stderr ? 1 : -1;
    if (i < 0) return false;
    *h = GetStdHandle(i == 0 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    if (is_console[i] < 0) {
        DWORD mode;
        is_console[i] = GetConsoleMode(*h, &mode) ? 1 : 0;
    }
    return is_console[i] == 1;
}

}  // namespace

size_t host_write_text(FILE *stream, const char *text, size_t len) {
    HANDLE h;
    if (!wide_names() || len == 0 || !console_stream(stream, &h)) return std::fwrite(text, 1, len, stream);
    // What the stream holds goes first; standard error and a console's output hold nothing.
    if (std::fflush(stream) != 0) return 0;
    // Bytes that are no UTF-8 (a text cut inside a character) show as U+FFFD.
    int n = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(len), nullptr, 0);
    if (n <= 0) return 0;
    wchar_t small[1024];
    wchar_t *w = n <= 1024 ? small : static_cast<wchar_t *>(std::malloc(static_cast<size_t>(n) * sizeof(wchar_t)));
    if (!w) return 0;
    (void)MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(len), w, n);
    bool ok = true;
    for (int at = 0; ok && at < n;) {
        DWORD written = 0;
        ok = WriteConsoleW(h, w + at, static_cast<DWORD>(n - at), &written, nullptr) && written > 0;
        at += static_cast<int>(written);
    }
    if (w != small) std::free(w);
    return ok ? len : 0;
}

void wide_free(WidePath *w) {
    if (w->text != w->small) std::free(w->text);
    w->text = w->small;
}

int utf8_to_wide(const char *src, WidePath *w) {
    w->text = w->small;
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, src, -1, nullptr, 0);
    if (n <= 0) return 1;
    if (static_cast<size_t>(n) > sizeof w->small / sizeof w->small[0]) {
        w->text = static_cast<wchar_t *>(std::malloc(static_cast<size_t>(n) * sizeof(wchar_t)));
        if (!w->text) {
            w->text = w->small;
            return 1;
        }
    }
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, src, -1, w->text, n) != n) {
        wide_free(w);
        return 1;
    }
    w->length = static_cast<size_t>(n - 1);
    return 0;
}

int wide_to_utf8(const wchar_t *src, char *dst, unsigned size) {
    if (size == 0) return 1;
    // A lone surrogate has no UTF-8 form: it gets U+FFFD, a name no file has.
    int n = WideCharToMultiByte(CP_UTF8, 0, src, -1, dst, static_cast<int>(size), nullptr, nullptr);
    if (n == 0) {
        dst[0] = '\0';
        return 1;
    }
    return 0;
}

// A copy of a literal path, as it is.
static int copy_literal(const wchar_t *u, size_t ulen, WidePath *out) {
    out->text = out->small;
    out->length = ulen;
    if (ulen + 1 <= sizeof out->small / sizeof out->small[0]) {
        std::memcpy(out->small, u, (ulen + 1) * sizeof(wchar_t));
        return 0;
    }
    out->text = wide_copy(u, ulen);
    if (out->text) return 0;
    out->text = out->small;
    return 1;
}

int wide_full_path(const char *path, WidePath *out, WideName form) {
    WidePath given;
    if (utf8_to_wide(path, &given) != 0) return 1;
    const wchar_t *u = given.text;
    const size_t ulen = given.length;
    if (u[0] == L'\\' && u[1] == L'\\' && (u[2] == L'?' || u[2] == L'.') && u[3] == L'\\') {
        // Literal already, or a device: the system's own business.
        int r = copy_literal(u, ulen, out);
        wide_free(&given);
        return r;
    }
    // A full path (a drive and a separator, or a share) needs nothing of the working
    // directory: the workers resolve such paths while the main work changes directory.
    const bool full = (u[0] && u[1] == L':' && is_sep(u[2])) || (is_sep(u[0]) && is_sep(u[1]));
    wchar_t *joined = full || kept ? static_cast<wchar_t *>(std::malloc(
                                         ((full ? 0 : kept_length) + ulen + MAX_PATH) * sizeof(wchar_t)))
                                   : nullptr;
    if (!joined) {
        wide_free(&given);
        return 1;
    }
    size_t n = 0;
    auto put = [&](const wchar_t *w, size_t len) {
        std::memcpy(joined + n, w, len * sizeof(wchar_t));
        n += len;
    };
    if (full) {
        put(u, ulen);
    } else if (is_sep(u[0])) {
        put(kept, root_length(kept));
        put(u, ulen);
    } else if (u[0] && u[1] == L':') {
        if (root_length(kept) == 2 && (kept[0] | 0x20) == (u[0] | 0x20)) {
            put(kept, kept_length);
        } else {
            // Another drive's own directory, which Windows keeps in "=X:", else its root.
            wchar_t name[4] = {L'=', static_cast<wchar_t>(u[0] & ~0x20), L':', L'\0'};
            wchar_t dir[MAX_PATH + 1];
            DWORD got = GetEnvironmentVariableW(name, dir, MAX_PATH + 1);
            if (got > 0 && got <= MAX_PATH) {
                put(dir, got);
            } else {
                put(u, 2);
                put(L"\\", 1);
            }
        }
        put(L"\\", 1);
        put(u + 2, ulen - 2);
    } else {
        put(kept, kept_length);
        put(L"\\", 1);
        put(u, ulen);
    }
    joined[n] = L'\0';
    wide_free(&given);
    if (root_length(joined) == 0) {
        std::free(joined);
        return 1;
    }
    // The prefix and "UNC" add at most 8 units; folding only takes away.
    const size_t room = n + 9;
    out->text = out->small;
    if (room > sizeof out->small / sizeof out->small[0]) {
        out->text = static_cast<wchar_t *>(std::malloc(room * sizeof(wchar_t)));
        if (!out->text) {
            out->text = out->small;
            std::free(joined);
            return 1;
        }
    }
    out->length = fold_into(joined, out->text, true);
    // NTFS holds names that end in dots or blanks (tw.txt. beside tw.txt), and the
    // literal path reaches them; a name that is not there resolves as Windows resolves
    // it. A list writes a name without a dot with the lone dot of its empty extension
    // (a file "abc " as "abc ."): that one is tried before all dots and blanks go.
    const wchar_t final_unit = out->text[out->length - 1];
    if (form == wide_resolved && (final_unit == L'.' || final_unit == L' ') && !literal_is_there(out->text)) {
        bool found = false;
        if (final_unit == L'.' && out->text[out->length - 2] != L'\\') {
            out->text[out->length - 1] = L'\0';
            found = literal_is_there(out->text);
            if (found) --out->length;
            else out->text[out->length - 1] = L'.';
        }
        if (!found) out->length = fold_into(joined, out->text, false);
    }
    std::free(joined);
    // Windows' own limit for any path, literal ones included.
    if (out->length >= 32767) {
        wide_free(out);
        return 1;
    }
    return 0;
}

int wide_shown_utf8(const wchar_t *full, char *dst, unsigned size) {
    // \\?\UNC\srv\share is \\srv\share: the "\" before srv is the second one.
    if (std::wcsncmp(full, L"\\\\?\\UNC\\", 8) == 0) {
        if (size < 2) return 1;
        dst[0] = '\\';
        return wide_to_utf8(full + 7, dst + 1, size - 1);
    }
    if (std::wcsncmp(full, L"\\\\?\\", 4) == 0) return wide_to_utf8(full + 4, dst, size);
    return wide_to_utf8(full, dst, size);
}

int wide_change_directory(const char *path) {
    WidePath full;
    if (wide_full_path(path, &full, wide_resolved) != 0) return 1;
    DWORD attributes = GetFileAttributesW(full.text);
    int result = 1;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        const wchar_t *p = full.text;
        wchar_t *w;
        if (std::wcsncmp(p, L"\\\\?\\UNC\\", 8) == 0) {
            w = wide_copy(p + 6, full.length - 6);
            if (w) w[0] = L'\\';
        } else {
            w = wide_copy(p + 4, full.length - 4);
        }
        if (keep(w)) {
            result = 0;
            // Each drive's directory, as Windows keeps it for a change of drive.
            if (kept[1] == L':') {
                wchar_t name[4] = {L'=', static_cast<wchar_t>(kept[0] & ~0x20), L':', L'\0'};
                (void)SetEnvironmentVariableW(name, kept);
            }
        }
    }
    wide_free(&full);
    return result;
}

int wide_current_directory(char *buf, unsigned size) {
    if (!kept) return 1;
    return wide_to_utf8(kept, buf, size);
}

int wide_current_drive() {
    if (!kept || kept[1] != L':') return -1;
    wchar_t c = kept[0] & ~0x20;
    return c >= L'A' && c <= L'Z' ? static_cast<int>(c - L'A') : -1;
}

void wide_set_current_drive(int n) {
    wchar_t name[4] = {L'=', static_cast<wchar_t>(L'A' + n), L':', L'\0'};
    wchar_t dir[MAX_PATH + 1];
    char utf8[3 * MAX_PATH + 8];
    DWORD got = GetEnvironmentVariableW(name, dir, MAX_PATH + 1);
    if (got > 0 && got <= MAX_PATH && wide_to_utf8(dir, utf8, sizeof utf8) == 0 &&
        wide_change_directory(utf8) == 0)
        return;
    char root[4] = {static_cast<char>('A' + n), ':', '\\', '\0'};
    // Callers read the drive back to see whether it took.
    (void)wide_change_directory(root);
}

bool name_pattern_matches(const char *pattern, const char *text, bool path) {
    return wildcard_matches(pattern, text, path);
}
