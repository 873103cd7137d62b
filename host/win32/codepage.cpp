// Lists that travel, on Win32: text between the ANSI code page the program works in and
// UTF-8 or another code page, always through UTF-16 with the system's own conversions,
// so what can't be converted exactly is refused, never replaced by a look-alike.
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "host/host.h"

namespace {

// Lines of a list and the program's texts are short: the stack holds most of them.
constexpr int small_wide = 1024;

// src in code page cp as UTF-16: into small when it fits, else into memory that *wide
// then points at and the caller frees. flags: MB_ERR_INVALID_CHARS, or 0 to have
// what is invalid replaced. Returns the units with the terminator, 0 on failure.
int to_wide(UINT cp, DWORD flags, const char *src, wchar_t *small, wchar_t **wide) {
    *wide = small;
    int n = MultiByteToWideChar(cp, flags, src, -1, nullptr, 0);
    if (n <= 0) return 0;
    if (n > small_wide) {
        *wide = static_cast<wchar_t *>(std::malloc(static_cast<size_t>(n) * sizeof(wchar_t)));
        if (!*wide) {
            *wide = small;
            return 0;
        }
    }
    return MultiByteToWideChar(cp, flags, src, -1, *wide, n);
}

void copy_cut(const char *src, char *dst, unsigned size) {
    if (size == 0) return;
    size_t n = std::strlen(src);
    if (n > size - 1) n = size - 1;
    std::memmove(dst, src, n);
    dst[n] = '\0';
}

// UTF-16 to the code page to (CP_ACP or CP_UTF8) into dst. The UTF-8 code page takes
// neither the best-fit flag nor the question whether the default character was used,
// also where it is the ANSI code page itself.
int from_wide(UINT to, const wchar_t *wide, char *dst, unsigned size) {
    const bool utf8 = to == CP_UTF8 || (to == CP_ACP && GetACP() == CP_UTF8);
    BOOL used_default = FALSE;
    int n = WideCharToMultiByte(to, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide, -1, dst, static_cast<int>(size),
                                nullptr, utf8 ? nullptr : &used_default);
    if (n == 0) return text_too_long;
    return used_default ? text_unmapped : text_converted;
}

// src in code page from as ANSI, or as UTF-8 (to CP_UTF8).
int convert(UINT from, UINT to, const char *src, char *dst, unsigned size) {
    if (size == 0) return text_too_long;
    wchar_t small[small_wide];
    wchar_t *wide;
    int result = text_converted;
    if (to_wide(from, MB_ERR_INVALID_CHARS, src, small, &wide) == 0) {
        if (wide != small) std::free(wide);
        result = text_invalid;
        // Again with what is invalid replaced, for a text to show.
        if (to_wide(from, 0, src, small, &wide) == 0) {
            if (wide != small) std::free(wide);
            copy_cut(src, dst, size);
            return result;
        }
    }
    int to_result = from_wide(to, wide, dst, size);
    if (wide != small) std::free(wide);
    if (to_result == text_too_long) {
        copy_cut(src, dst, size);
        return text_too_long;
    }
    return result != text_converted ? result : to_result;
}

// In UTF-8 mode the program's own text is UTF-8: what it calls ANSI is UTF-8 then.
UINT program_page() { return host_utf8_names() ? CP_UTF8 : CP_ACP; }

}  // namespace

int ansi_to_utf8(const char *src, char *dst, unsigned size) {
    return convert(program_page(), CP_UTF8, src, dst, size);
}

int utf8_to_ansi(const char *src, char *dst, unsigned size) {
    return convert(CP_UTF8, program_page(), src, dst, size);
}

int codepage_to_ansi(unsigned cp, const char *src, char *dst, unsigned size) {
    return convert(cp, program_page(), src, dst, size);
}

bool codepage_available(unsigned cp) { return IsValidCodePage(cp) != 0; }
