// Helpers shared by the utilities tests: a private temporary directory and a capture of
// standard output at the file-descriptor level (the logger writes with write(2)).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace kvtest {

using testsupport::TempDir;

inline std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::string::size_type pos = 0;
    while (pos < text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(pos));
            break;
        }
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// Sends fd 1 into a file until stop() or destruction; on failure the text is shown after.
class StdoutCapture {
  public:
    explicit StdoutCapture(const std::string &path) : path_(path) {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    ~StdoutCapture() { stop(); }
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    void stop() {
        if (saved_ < 0) return;
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
        // Test failures reported meanwhile went into the file too: show them.
        if (::testing::Test::HasFailure()) {
            const std::string captured = read_file(path_);
            fwrite(captured.data(), 1, captured.size() > 20000 ? 20000 : captured.size(), stdout);
        }
    }
    std::string text() const {
        fflush(stdout);
        return read_file(path_);
    }

  private:
    std::string path_;
    int saved_ = -1;
};

}  // namespace kvtest
