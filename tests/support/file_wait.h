// Reading a file a child process writes, and waiting for a text to show in it.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "wait.h"

namespace testsupport {

// The whole file, or "" when it cannot be read.
inline std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// True once the file holds text, false when it did not within timeout_ms.
inline bool wait_file_contains(const std::string &path, const std::string &text, int timeout_ms) {
    return wait_until([&] { return read_file(path).find(text) != std::string::npos; }, timeout_ms,
                      20);
}

}  // namespace testsupport
