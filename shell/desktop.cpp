// Tells a freedesktop.org desktop about ".zzz" lists: the MIME type, and the desktop
// entry that checks a list in a terminal and recalculates it through /@. Which files,
// which texts; writing them and updating the desktop's databases is the host's business.
// Nothing here prints or ends the run.
#include <cstdio>
#include <cstring>

#include "shell/shell.h"
#include "shell/shell_impl.h"

namespace {

const char mime_type[] = "text/x-sumlark-checksums";

// The glob is lower case, so the desktop matches it without regard to case (FILES.ZZZ
// too), as the directory search does here. A list is text, so a viewer may show one.
const char package_text[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
    "  <mime-type type=\"text/x-sumlark-checksums\">\n"
    "    <sub-class-of type=\"text/plain\"/>\n"
    "    <comment>Sumlark checksum list</comment>\n"
    "    <glob pattern=\"*.zzz\"/>\n"
    "  </mime-type>\n"
    "</mime-info>\n";

// The launcher gives the list as an absolute path ($1; the program is $0). The check runs
// in the list's directory, where its files are, and names the list, so the one the user
// opened is checked even beside other lists. A name with "*" or "?" would be taken for
// a pattern: then no name is given and the directory's lists are found as without one.
// "./" keeps a name beginning with "-" from being read as an option.
const char open_script_format[] =
    "cd -- \"$(dirname -- \"$1\")\" || exit; n=\"./${1##*/}\"; "
    "case \"$n\" in *[*?]*) n= ;; esac; exec \"$0\" /s /e /p%s ${n:+\"$n\"}";

// A desktop entry holds UTF-8 text without control characters; a path that is not can't
// be put into one.
bool entry_can_carry(const char *text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p) {
        unsigned c = *p;
        if (c < 0x20 || c == 0x7F) return false;
        if (c < 0x80) {
            ++p;
            continue;
        }
        // The length of the sequence and the least code point it may stand for, so an
        // overlong form is refused; surrogates and code points past U+10FFFF are too.
        int extra = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
        if (extra < 0) return false;
        unsigned long point = c & (0x3Fu >> extra);
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            point = point << 6 | (p[i] & 0x3Fu);
        }
        const unsigned long least[] = {0, 0x80, 0x800, 0x10000};
        if (point < least[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        p += extra + 1;
    }
    return true;
}

}  // namespace

int desktop_exec_argument(const char *arg, char *out, unsigned size) {
    if (size == 0) return 1;
    out[0] = '\0';
    if (!entry_can_carry(arg)) return 1;
    unsigned n = 0;
    auto put = [&](const char *s) {
        for (; *s; ++s) {
            if (n + 1 >= size) return false;
            out[n++] = *s;
        }
        return true;
    };
    bool fits = put("\"");
    for (const char *p = arg; fits && *p; ++p) {
        char one[2] = {*p, '\0'};
        // Inside the quotes these four take a backslash, and the entry's string escape then
        // doubles every backslash: a literal "\" is written as four of them.
        if (*p == '"' || *p == '`' || *p == '$') {
            fits = put("\\\\") && put(one);
        } else if (*p == '\\') {
            fits = put("\\\\\\\\");
        } else if (*p == '%') {
            fits = put("%%");  // a lone "%" would start a field code
        } else {
            fits = put(one);
        }
    }
    fits = fits && put("\"");
    out[fits ? n : 0] = '\0';
    return fits ? 0 : 1;
}

namespace {

// The program path (at most 255 bytes) takes at most four bytes a byte quoted, the
// script about twice its length: both fit with room to spare.
constexpr unsigned argument_size = 1200;
constexpr unsigned entry_size = 4096;

char entry_text[entry_size];

DesktopFiles desktop_files(const char *entry) {
    return DesktopFiles{mime_type, "sumlark.xml", package_text, "sumlark.desktop", entry};
}

}  // namespace

int register_desktop(const char *program, bool always_pause, char *failed, unsigned size) {
    if (size > 0) failed[0] = '\0';
    char program_arg[argument_size];
    char script[argument_size];
    char script_arg[argument_size];
    if (desktop_exec_argument(program, program_arg, sizeof program_arg) != 0) return 2;
    int n = std::snprintf(script, sizeof script, open_script_format, always_pause ? "" : "o");
    if (n < 0 || static_cast<unsigned>(n) >= sizeof script) return 2;
    if (desktop_exec_argument(script, script_arg, sizeof script_arg) != 0) return 2;
    // Terminal=true for both: a check and a recalculation talk to the user and may wait
    // for a key. No Icon: the program file carries none. NoDisplay: it opens lists, it is
    // no application to start from a menu.
    n = std::snprintf(entry_text, sizeof entry_text,
                      "[Desktop Entry]\n"
                      "Type=Application\n"
                      "Name=Check CRC\n"
                      "Comment=Check the files of a Sumlark checksum list\n"
                      "Exec=/bin/sh -c %s %s %%f\n"
                      "Terminal=true\n"
                      "NoDisplay=true\n"
                      "MimeType=%s;\n"
                      "Actions=recalculate;\n"
                      "\n"
                      "[Desktop Action recalculate]\n"
                      "Name=Re-Calculate\n"
                      "Exec=%s /@ %%f\n",
                      script_arg, program_arg, mime_type, program_arg);
    if (n < 0 || static_cast<unsigned>(n) >= sizeof entry_text) return 2;
    const DesktopFiles files = desktop_files(entry_text);
    return desktop_install(&files, failed, size) != 0 ? 1 : 0;
}

int unregister_desktop(char *failed, unsigned size) {
    if (size > 0) failed[0] = '\0';
    const DesktopFiles files = desktop_files(nullptr);
    return desktop_remove(&files, failed, size) != 0 ? 1 : 0;
}
