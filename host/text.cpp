// The program's open files: every stream the program opens is recorded here so the end
// of a run can close them all, and checksum lists are read as text the same way on
// every host (carriage returns dropped, Ctrl-Z ends the file).
#include <cstring>

#include "host/host.h"
#include "host/host_impl.h"

namespace {

// More than the program ever holds at once: the list, one candidate or checked file,
// and the null device.
constexpr int max_open = 16;

struct OpenFile {
    FILE *stream;
    bool text;
    bool ended;  // a Ctrl-Z was met: the rest of the file is never read
    bool standard;  // standard input: never closed
};
OpenFile open_files[max_open];

OpenFile *find(FILE *f) {
    for (OpenFile &o : open_files)
        if (o.stream == f) return &o;
    return nullptr;
}

}  // namespace

int (*text_byte_reader)(FILE *f) = nullptr;

FILE *open_file(const char *name, const char *mode) {
    OpenFile *slot = find(nullptr);
    if (!slot || !name || !name[0]) return nullptr;
    FILE *f = nullptr;
    bool text = false;
    if (std::strcmp(mode, "rt") == 0) {
        f = backend_open_read(name, true);
        text = true;
    } else if (std::strcmp(mode, "wb") == 0) {
        f = backend_open_write(name);
    }
    if (!f) return nullptr;
    *slot = OpenFile{f, text, false, false};
    return f;
}

FILE *create_file(const char *name) {
    OpenFile *slot = find(nullptr);
    if (!slot || !name || !name[0]) return nullptr;
    FILE *f = backend_create(name);
    if (!f) return nullptr;
    *slot = OpenFile{f, false, false, false};
    return f;
}

FILE *open_standard_input() {
    OpenFile *slot = find(nullptr);
    if (!slot) return nullptr;
    *slot = OpenFile{stdin, true, false, true};
    return stdin;
}

int close_file(FILE *f) {
    OpenFile *o = f ? find(f) : nullptr;
    if (o && o->standard) {
        o->stream = nullptr;
        return 0;
    }
    if (o) o->stream = nullptr;
    return f && std::fclose(f) == 0 ? 0 : 1;
}

void close_all_files() {
    backend_close_reads();
    for (OpenFile &o : open_files) {
        if (o.stream && o.standard) {
            o.stream = nullptr;
        } else if (o.stream) {
            // Failures to close change nothing at the end of a run.
            (void)std::fclose(o.stream);
            o.stream = nullptr;
        }
    }
}

int read_text_line(FILE *f, char *buf, unsigned size) {
    OpenFile *o = find(f);
    unsigned n;
    buf[0] = '\0';
    if (!o || o->ended || size < 2) return 1;
    if (int (*get)(FILE *) = text_byte_reader)
        n = take_text_line([f, get] { return get(f); }, buf, size, &o->ended);
    else
        n = backend_text_line(f, buf, size, &o->ended);
    return n ? 0 : 1;
}

int text_tell(FILE *f, TextPosition *at) {
    OpenFile *o = find(f);
    if (!o || std::fgetpos(f, &at->position) != 0) return 1;
    at->ended = o->ended;
    return 0;
}

int text_seek(FILE *f, const TextPosition *at) {
    OpenFile *o = find(f);
    if (!o || std::fsetpos(f, &at->position) != 0) return 1;
    o->ended = at->ended;
    return 0;
}
