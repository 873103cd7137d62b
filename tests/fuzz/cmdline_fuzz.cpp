// Fuzzes the splitting of a Windows command line into arguments, with buffers of exactly
// the documented size, too few argument slots and too little text: every argument must
// lie in the text buffer, end there, and match what a roomy split gave.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"

namespace {

struct Split {
    int count;
    std::vector<std::string> args;
};

// Splits line into buffers of exactly text_size bytes and max_args slots, so the
// sanitizer sees any write or pointer past them.
Split split(const char *line, unsigned text_size, int max_args) {
    char *text = static_cast<char *>(std::malloc(text_size));
    char **args = static_cast<char **>(std::malloc(sizeof(char *) * (max_args ? max_args : 1)));
    if (!text || !args) std::abort();
    std::memset(text, 'z', text_size);
    Split s;
    s.count = split_command_line(line, text, text_size, args, max_args);
    if (s.count < 0) std::abort();
    int stored = s.count < max_args ? s.count : max_args;
    const char *last_end = text;
    for (int i = 0; i < stored; ++i) {
        const char *a = args[i];
        if (a < text || a >= text + text_size) std::abort();
        // Arguments follow one another; each ends inside the buffer.
        if (a < last_end && !(a == text + text_size - 1 && last_end == text + text_size))
            std::abort();
        const void *nul = std::memchr(a, '\0', static_cast<size_t>(text + text_size - a));
        if (!nul) std::abort();
        last_end = static_cast<const char *>(nul) + 1;
        s.args.emplace_back(a);
    }
    std::free(args);
    std::free(text);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A command line is a text: it ends at its first zero byte.
    std::string line(reinterpret_cast<const char *>(data), size);
    line.resize(std::strlen(line.c_str()));
    const unsigned len = static_cast<unsigned>(line.size());

    // Room for everything: the arguments with their terminators never need more than the
    // line and its terminator.
    Split roomy = split(line.c_str(), 2 * len + 16, static_cast<int>(len) + 2);
    if (roomy.count > static_cast<int>(len) / 2 + 1) std::abort();
    size_t used = 0;
    for (const std::string &a : roomy.args) used += a.size() + 1;
    if (used > len + 1) std::abort();

    // Exactly the documented size: the same arguments.
    Split exact = split(line.c_str(), len + 1, static_cast<int>(len) + 2);
    if (exact.count != roomy.count || exact.args != roomy.args) std::abort();

    // Too few slots: the count still tells how many there were, the first ones are kept.
    Split few = split(line.c_str(), len + 1, 2);
    if (few.count != roomy.count) std::abort();
    for (size_t i = 0; i < few.args.size(); ++i)
        if (few.args[i] != roomy.args[i]) std::abort();

    // Too little text: the arguments are cut, but each is a beginning of the roomy one.
    Split cut = split(line.c_str(), len / 3 + 1, static_cast<int>(len) + 2);
    if (cut.count != roomy.count) std::abort();
    for (size_t i = 0; i < cut.args.size(); ++i)
        if (roomy.args[i].compare(0, cut.args[i].size(), cut.args[i]) != 0) std::abort();
    return 0;
}
