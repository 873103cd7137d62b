// Test helper: temporary trees built with the standard library only, so the same code
// runs natively and in the Windows build.
#include "support/temp_tree.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/host.h"

namespace fs = std::filesystem;

TempTree::TempTree(std::initializer_list<std::pair<std::string, std::string>> files) {
    static std::atomic<unsigned> serial{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path dir = fs::temp_directory_path() /
                   ("sumlark-unit-" + std::to_string(stamp) + "-" + std::to_string(serial++));
    fs::create_directories(dir);
    path = dir.string();
    previous = fs::current_path().string();
    // Through the host, the program's one way to change it: the host keeps track.
    change_directory(path.c_str());
    for (const auto &f : files) write(f.first, f.second);
}

TempTree::~TempTree() {
    std::error_code ec;
    change_directory(previous.c_str());
    // Read-only bits set by a test would keep the removal from finishing.
    for (auto it = fs::recursive_directory_iterator(path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path, ec);
}

void TempTree::write(const std::string &rel, const std::string &bytes) {
    fs::path p = fs::path(path) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

void TempTree::mkdir(const std::string &rel) { fs::create_directories(fs::path(path) / rel); }

std::string read_file(const std::string &name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
