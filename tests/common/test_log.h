// Starts the process's logging in a fresh directory and reads back what was written.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "utils/log.h"
#include "temp_dir.h"

class TestLog {
  public:
    static TestLog &get() {
        static TestLog log;
        return log;
    }
    // Everything written to the two log files so far (info level and above).
    std::string contents() const {
        std::string all;
        for (char *name : log_file_names) {
            if (name == nullptr) continue;
            std::ifstream in(name);
            std::stringstream ss;
            ss << in.rdbuf();
            all += ss.str();
        }
        return all;
    }
    // How many times text was written to the log files so far.
    int count(const std::string &text) const {
        const std::string all = contents();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
    bool started() const { return started_; }

  private:
    TestLog() {
        unsetenv("KELVANE_LOG_PATH");
        started_ = dir_.ok() &&
                   klog_init_with_name_and_path("TEST-UUID", nullptr, dir_.path().c_str()) == 0;
    }
    ~TestLog() { klog_finish(); }  // the folder goes after the log is closed
    testsupport::TempDir dir_{"kelvane-common-test"};
    bool started_ = false;
};
