// The bench's frame stamps: kept while the process runs, written when it ends, only with
// KELVANE_TRACE_FILE set. Each case runs in a child process, since the setting is read once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "utils/trace.h"

namespace {

// Runs body in a child with KELVANE_TRACE_FILE as given (unset when empty); true when it ended
// with status 0.
template <typename Body>
bool in_child(const std::string &file, Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (file.empty())
            unsetenv("KELVANE_TRACE_FILE");
        else
            setenv("KELVANE_TRACE_FILE", file.c_str(), 1);
        body();
        std::exit(0);  // static objects end here, and the stamps are written
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::vector<std::string> lines_of(const std::string &file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(Trace, StampsFromEveryThreadAreWrittenAtTheEndWithTheCpuTime) {
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.path() + "/trace";
    ASSERT_TRUE(in_child(file, [] {
        if (kv_trace_now_us() <= 0) std::exit(2);
        kv_trace_stamp_at(KV_TRACE_ENCODE_TAKEN, 7, 123456);
        std::thread other([] {
            for (uint32_t i = 0; i < 100; ++i)
                kv_trace_stamp(KV_TRACE_RELEASED, 1000 + i);
        });
        other.join();
        kv_trace_stamp(KV_TRACE_DISPLAYED, 8);
    }));
    const std::vector<std::string> lines = lines_of(file);
    ASSERT_EQ(lines.size(), 103u);
    EXPECT_EQ(lines.front(), "encode_taken 7 123456");
    for (size_t i = 1; i < 101; ++i) {
        std::istringstream in(lines[i]);
        std::string point;
        uint32_t tstamp = 0;
        long long when = 0;
        in >> point >> tstamp >> when;
        EXPECT_EQ(point, "released");
        EXPECT_EQ(tstamp, 1000 + i - 1);
        EXPECT_GT(when, 0);
    }
    EXPECT_EQ(lines[101].rfind("displayed 8 ", 0), 0u) << lines[101];
    EXPECT_EQ(lines.back().rfind("cpu ", 0), 0u) << lines.back();
}

// The setting is read at the first use: one that names a file only afterwards is not taken.
TEST(Trace, WithoutTheSettingAtFirstUseNothingIsKeptOrWritten) {
    testsupport::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string file = dir.path() + "/trace";
    ASSERT_TRUE(in_child("", [&file] {
        if (kv_trace_now_us() != 0) std::exit(2);
        kv_trace_stamp(KV_TRACE_QUEUED, 1);
        setenv("KELVANE_TRACE_FILE", file.c_str(), 1);
        if (kv_trace_now_us() != 0) std::exit(3);
        kv_trace_stamp(KV_TRACE_QUEUED, 2);
    }));
    EXPECT_TRUE(lines_of(file).empty());
}

}  // namespace
