// The limit a calculate run is measured against: walks a tree and opens, reads in chunks
// of 32768 bytes and closes every regular file, with no checksum, no output per file and
// nothing it could leave out. Standard library only.
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

int main(int argc, char **argv) {
    const char *root = argc > 1 ? argv[1] : ".";
    static char chunk[32768];  // the size of the program's one chunk buffer
    unsigned long long files = 0, bytes = 0, failed = 0;
    std::error_code ec;
    // Links to directories are followed, as the program follows them. The walk takes
    // each entry's type from the directory itself: no status call per file.
    auto options = fs::directory_options::follow_directory_symlink |
                   fs::directory_options::skip_permission_denied;
    for (fs::recursive_directory_iterator it(root, options, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        FILE *f = std::fopen(it->path().string().c_str(), "rb");
        if (!f) {
            ++failed;
            continue;
        }
        // Unbuffered: each fread is one read into the chunk, with no stdio buffer to
        // allocate or fill. A short read is the end of the file.
        std::setvbuf(f, nullptr, _IONBF, 0);
        size_t n;
        do {
            n = std::fread(chunk, 1, sizeof chunk, f);
            bytes += n;
        } while (n == sizeof chunk);
        std::fclose(f);
        ++files;
    }
    std::printf("%llu files, %llu bytes, %llu failed\n", files, bytes, failed);
    return ec ? 1 : 0;
}
