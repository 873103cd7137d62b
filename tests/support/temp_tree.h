// A temporary directory tree for a test: made fresh, entered, and removed again with
// everything in it when the test ends, also after a failed assertion.
#pragma once

#include "host/host.h"

#include <initializer_list>
#include <string>
#include <utility>

struct TempTree {
    explicit TempTree(std::initializer_list<std::pair<std::string, std::string>> files = {});
    ~TempTree();
    TempTree(const TempTree &) = delete;
    TempTree &operator=(const TempTree &) = delete;

    // Writes bytes to a file relative to the tree, making its directories.
    void write(const std::string &rel, const std::string &bytes);
    void mkdir(const std::string &rel);

    std::string path;      // the tree's directory, as the standard library spells it
    std::string previous;  // the working directory before the tree was entered
};

// The whole content of a file, or an empty string when it can't be read.
std::string read_file(const std::string &name);

// Opens name in the working directory as the program opens a file it knows nothing of.
// 0: h is open. 1: it can't be opened.
inline int open_by_name(const char *name, ReadHandle *h) {
    return open_in_directory(nullptr, name, FileKnown{known_name, false, {}, 0}, h) == open_done ? 0 : 1;
}
