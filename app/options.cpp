// The run settings and counters, and how the command-line arguments change the
// settings: the one-letter options and the table of long options. Nothing here starts
// an action or writes anything but the usage text and the list of long options.
#include <cstring>

#include "app/app.h"

RunOptions run_options;
RunCounters run_counters;
namespace {
char short_start_directory[path_buffer_size];
}  // namespace
char *start_directory = short_start_directory;

namespace {

// One worker per processor is plenty; more only wait for the disk.
constexpr unsigned max_jobs = 64;

int set_jobs(RunOptions &o, const char *value) { return parse_count(value, 1, max_jobs, &o.jobs); }

// The code pages lists are made in: the OEM code pages of DOS and the Windows console,
// the ANSI ones of Windows. Each must also be one the host can convert.
const unsigned list_code_pages[] = {437, 850, 852, 855, 857, 860, 861, 862, 863, 864, 865, 866, 869,
                                    874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255,
                                    1256, 1257, 1258};

bool code_page_supported(unsigned cp) {
    for (unsigned known : list_code_pages)
        if (known == cp) return codepage_available(cp);
    return false;
}

int set_codepage(RunOptions &o, const char *value) {
    unsigned cp = 0;
    if (parse_count(value, 1, 65535, &cp) != 0 || !code_page_supported(cp)) return 1;
    o.codepage = cp;
    return 0;
}

// "all", or one path from the base directory; a path too long, or more paths than the
// table holds, is refused rather than dropped.
int set_accept(RunOptions &o, const char *value) {
    if (same_word(value, "all")) {
        o.accept_all = true;
        return 0;
    }
    const size_t length = std::strlen(value);
    if (length == 0 || length >= path_buffer_size || o.accept_count == RunOptions::accept_most) return 1;
    std::memcpy(o.accept[o.accept_count++], value, length + 1);
    return 0;
}

// A pattern too long, or more than the table holds, is refused rather than dropped.
int set_exclude(RunOptions &o, const char *value) {
    const size_t length = std::strlen(value);
    if (length == 0 || length >= path_buffer_size || o.exclude_count == RunOptions::exclude_most) return 1;
    std::memcpy(o.exclude[o.exclude_count++], value, length + 1);
    return 0;
}

// Every long option the program knows, in the order --help lists them. A later option
// is one more row and, for its setting, one more field of RunOptions.

const LongOption program_long_options[] = {
    {"help", nullptr, "Write this text to standard output", set_flag<&RunOptions::show_help>},
    {"version", nullptr, "Write the version to standard output",
     set_flag<&RunOptions::show_version>},
    // For scripts and cron jobs, e.g. out=$(sumlark --quiet --new /b /s LIST 2>&1) || mail ...
    {"status", nullptr,
     "Compare: exit 0 all ok, 1 changes, 2 errors or nothing tested",
     set_flag<&RunOptions::status_outcome>},
    {"quiet", nullptr,
     "Compare: nothing if all is ok, else path<TAB>result lines, summary; as --status",
     set_flag<&RunOptions::quiet>},
    {"new", nullptr, "Compare: report files and (/s) directories the list doesn't name",
     set_flag<&RunOptions::report_new>},
    {"progress", nullptr, "Show how far the run is on the terminal: share done, time left, files, bytes, rate",
     set_flag<&RunOptions::progress>},
    {"jobs", "N", "Read files with N workers (1: one at a time; default: processors, at most 8 and all for large files, up to 16 on a cold cache)",
     set_jobs},
    // Where the system's io_uring misbehaves, and for comparing the two readers.
    {"no-io-uring", nullptr, "Workers open and read files one by one, not through io_uring",
     set_flag<&RunOptions::no_io_uring>},
    // Lists that travel between hosts and code pages.
    {"utf8", nullptr, "UTF-8 names: calculate writes them, the first line marked UTF-8; a check finds its list by them",
     set_flag<&RunOptions::utf8>},
    {"codepage", "N", "Compare: an unmarked list's names are in code page N (437, 850, 1252...)",
     set_codepage},
    // Bit rot told from edits, and a list that keeps itself current.
    {"times", nullptr, "Calculate: note each file's modification time (UTC) after its checksum",
     set_flag<&RunOptions::times>},
    {"update", nullptr, "Compare: then replace the list by one of the tree as it is now (damaged files keep their entry)",
     set_flag<&RunOptions::update>},
    {"quick", nullptr, "With --update: don't read files whose size and time are as listed: no damage is seen in them",
     set_flag<&RunOptions::quick>},
    {"accept", "NAME", "With --update: list damaged file NAME (its path from the base, or all) anew", set_accept},
    {"exclude", "PATTERN", "Leave names matching PATTERN (dir/ for directories) out of calculate, --new and --update",
     set_exclude},
    // Other tools' formats, and results for programs rather than people.
    {"sfv", nullptr, "Calculate: write an SFV list (path and CRC a line) for cksfv, rhash and others",
     set_flag<&RunOptions::sfv>},
    {"json", nullptr, "Write one JSON object a line: one per file, then a summary with counts and status",
     set_flag<&RunOptions::json>},
};

// The row named by arg ("--name", or "--name=value" for an option that takes a value;
// *value then points at the value), or nullptr when arg is no long option or names none.
const LongOption *find_long_option(const char *arg, const char **value = nullptr) {
    if (arg[0] != '-' || arg[1] != '-') return nullptr;
    const LongOptionTable &t = long_option_table;
    const char *name = arg + 2;
    const char *equals = std::strchr(name, '=');
    for (unsigned i = 0; i < t.count; ++i) {
        const LongOption &lo = t.rows[i];
        if (same_word(name, lo.name)) return &lo;
        if (!equals || !lo.value_name || !value) continue;
        const size_t n = static_cast<size_t>(equals - name);
        if (std::strlen(lo.name) != n) continue;
        size_t k = 0;
        while (k < n && ascii_upper(name[k]) == ascii_upper(lo.name[k])) ++k;
        if (k < n) continue;
        *value = equals + 1;
        return &lo;
    }
    return nullptr;
}

// An argument after "--", or one that is no option: the list or directory to work on.
int take_name(const char *arg) {
    size_t len = std::strlen(arg);
    // Whatever does not fit the name buffer is refused like any other bad argument,
    // never cut: a cut name would check or list the wrong thing.
    if (len > path_buffer_size - 1) return 1;
    std::memcpy(run_options.list_name, arg, len + 1);
    run_options.list_from_input = false;
    return 0;
}

// The value of the long option at args[i], glued on or the next argument; nullptr when
// it has none.
const char *value_of(const LongOption &lo, const char *glued, int i, int count, char *const *args) {
    if (!lo.value_name) return nullptr;
    if (glued) return glued;
    return i + 1 < count ? args[i + 1] : nullptr;
}

}  // namespace

LongOptionTable long_option_table = {
    program_long_options, sizeof program_long_options / sizeof program_long_options[0]};

int parse_count(const char *text, unsigned min, unsigned max, unsigned *out) {
    if (!text[0]) return 1;
    unsigned long long v = 0;
    for (const char *c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return 1;
        v = v * 10 + static_cast<unsigned>(*c - '0');
        // Stops before the value can wrap: anything this long is out of range anyway.
        if (v > max) return 1;
    }
    if (v < min) return 1;
    *out = static_cast<unsigned>(v);
    return 0;
}

int parse_arguments(int count, char *const *args) {
    for (int i = 0; i < count; ++i) {
        // No argument holds more than a path: a longer option is no option the program
        // knows, whatever its first letters say.
        if (std::strlen(args[i]) > longest_argument) return i;
        if (std::strcmp(args[i], "--") == 0) {
            // The end of the options: a name that begins with "/" or "-" can follow.
            for (++i; i < count; ++i)
                if (take_name(args[i]) != 0) return i;
            return count;
        }
        const char *glued = nullptr;
        const LongOption *lo = find_long_option(args[i], &glued);
        if (lo && lo->value_name) {
            // "--name=value" is "--name value". Otherwise the value is the next argument
            // whatever it looks like; without one, or with one the option refuses, the
            // option itself is the rejected argument.
            if (glued) {
                if (lo->apply(run_options, glued) != 0) return i;
                continue;
            }
            if (i + 1 >= count || lo->apply(run_options, args[i + 1]) != 0) return i;
            ++i;
            continue;
        }
        if (parse_argument(args[i]) != 0) return i;
    }
    return count;
}

void write_rejection(FILE *stream, int count, char *const *args, int rejected) {
    const char *arg = args[rejected];
    if (std::strlen(arg) > longest_argument) {
        fprintfANSI2OEM(stream, "argument too long (more than %u characters) : %s\n", longest_argument, arg);
        return;
    }
    if (arg[0] == '-' && arg[1] == '-' && arg[2]) {
        const char *glued = nullptr;
        const LongOption *lo = find_long_option(arg, &glued);
        if (!lo) {
            fprintfANSI2OEM(stream, "unknown option : %s\n", arg);
            return;
        }
        const char *value = value_of(*lo, glued, rejected, count, args);
        if (!value) {
            fprintfANSI2OEM(stream, "missing value for --%s\n", lo->name);
            return;
        }
        unsigned cp = 0;
        if (lo->apply == set_codepage && parse_count(value, 1, 65535, &cp) == 0) {
            // The pages this build reads, so the user can pick the one the list was made in.
            char pages[sizeof list_code_pages / sizeof list_code_pages[0] * 7] = "";
            size_t n = 0;
            for (unsigned known : list_code_pages)
                if (code_page_supported(known))
                    n += static_cast<size_t>(std::snprintf(pages + n, sizeof pages - n, "%s%u", n ? ", " : "", known));
            fprintfANSI2OEM(stream, "code page not supported : %s (supported: %s)\n", value, n ? pages : "none");
            return;
        }
        fprintfANSI2OEM(stream, "bad value for --%s : %s\n", lo->name, value);
        return;
    }
    // "/?" is how the program tells users to ask for the usage: the usage answers it.
    if ((arg[0] == '/' || arg[0] == '-') && arg[1] == '?' && !arg[2]) return;
    fprintfANSI2OEM(stream, "bad argument : %s\n", arg);
}

bool is_unknown_long_option(const char *arg) {
    if (arg[0] != '-' || arg[1] != '-' || !arg[2]) return false;
    const char *glued = nullptr;
    return find_long_option(arg, &glued) == nullptr;
}

int parse_argument(const char *arg) {
    if (std::strlen(arg) > longest_argument) return 1;
    bool option = arg[0] == '/' || arg[0] == '-';
    if (arg[0] == '/' && host_slash_is_path(arg)) option = false;
    if (!option) return take_name(arg);
    RunOptions &o = run_options;
    if (arg[0] == '-' && arg[1] == '\0') {
        // "-" alone names standard input as the list, as it does for other programs.
        if (take_name(arg) != 0) return 1;
        o.list_from_input = true;
        return 0;
    }
    if (arg[0] == '-' && arg[1] == '-') {
        // A second "-" never made a one-letter option, so long options change nothing
        // that worked before; an unknown one is refused like any bad argument.
        const LongOption *lo = find_long_option(arg);
        if (!lo || lo->value_name) return 1;
        return lo->apply(o, nullptr);
    }
    switch (ascii_upper(arg[1])) {
    case '@': o.batch_launch = true; break;
    case 'B': o.use_base_directory = true; break;
    case 'C': o.compare_mode = false; break;
    case 'D': o.suppress_deleted = true; break;
    case 'E': o.suppress_equal = true; break;
    case 'L': o.deleted_not_changed = true; break;
    case 'P':
        o.pause = true;
        if (ascii_upper(arg[2]) == 'O') o.pause_only_on_issues = true;
        break;
    case 'R':
        o.register_ = true;
        if (ascii_upper(arg[2]) == 'P') o.register_always_pause = true;
        break;
    case 'S': o.subdirs = true; break;
    case 'U': o.unregister = true; break;
    case 'Z': o.suppress_size = true; break;
    default: return 1;
    }
    return 0;
}

void write_usage(FILE *stream, const char *program) {
    fprintfANSI2OEM(stream, "Usage : \n");
    fprintfANSI2OEM(stream, " to calculate:\n\t %s /c [/s] [dir] \n", program);
    fprintfANSI2OEM(stream, " to compare current dir:\n\t %s [filename]   [/s] [/e][/z][/d]\n",
                    program);
    fprintfANSI2OEM(stream, " to compare all:\n\t %s [filename]   /b   [/e][/z][/d]\n", program);
    fprintfANSI2OEM(stream, "   /s - Subdirs\n");
    fprintfANSI2OEM(stream, "   /e /z /d - Suppress EQU, siZe, Del outputs\n");
    fprintfANSI2OEM(stream, "   /l - Don't treat deLeted files as changed\n");
    fprintfANSI2OEM(stream, "   /b - Use BASEDIRECTORY to switch drive/dir\n");
    fprintfANSI2OEM(stream, "   /p[o] - Pause after run [Only if errors or changes]\n");
    fprintfANSI2OEM(stream, "   /r[p] - Register in Windows [always Pause after compare]\n");
    fprintfANSI2OEM(stream, "   /u - UnRegister in Windows\n");
}

void write_long_options(FILE *stream) {
    fprintfANSI2OEM(stream, " long options:\n");
    const LongOptionTable &t = long_option_table;
    for (unsigned i = 0; i < t.count; ++i) {
        const LongOption &lo = t.rows[i];
        fprintfANSI2OEM(stream, "   --%s%s%s - %s\n", lo.name, lo.value_name ? " " : "",
                        lo.value_name ? lo.value_name : "", lo.help);
    }
}
