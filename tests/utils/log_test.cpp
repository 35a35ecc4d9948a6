/*
 * Tests the logging module. klog_init prepares two numbered log files from a UUID, a base name and
 * a directory taken from an environment variable, an argument or the working directory. Loggers
 * made per module then write a console line at every level and, for info and above, a JSON line to
 * the file. The Logging fixture points the variable at a fresh directory before each test and
 * calls klog_finish afterwards, because init succeeds only once until finished. The tests fix the
 * exact line formats, how message text is made safe for JSON, which file receives lines, file size
 * bounds, names and mode, the failure paths, whole lines under threads and the frame-timing report
 * printed through a logger.
 */
#include <gtest/gtest.h>
#include <jansson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "utils/benchmark.h"
#include "utils/log.h"
#include "utils_test_support.h"

namespace {

using kvtest::read_file;
using kvtest::split_lines;
using kvtest::StdoutCapture;
using kvtest::TempDir;

// The buffer is zeroed and one byte short of its size is passed, so the name stays terminated even
// if truncated; it builds the expected host field.
std::string hostname() {
    char h[256] = {0};
    gethostname(h, sizeof(h) - 1);
    return h;
}

// Each test logs into its own directory, named by KELVANE_LOG_PATH.
class Logging : public ::testing::Test {
  protected:
    // Every init in the test body reads this variable, so it must be set before them.
    void SetUp() override { setenv("KELVANE_LOG_PATH", dir.path().c_str(), 1); }
    void TearDown() override {
        // Finishing here lets the next test's klog_init succeed, since init answers 1 until
        // finish, as LoggerOutlivingFinishIsHarmless shows.
        klog_finish();
        unsetenv("KELVANE_LOG_PATH");
    }
    // Path of numbered file i under the default base name in this test's directory.
    std::string file(int i) const { return dir.file("kelvane.log." + std::to_string(i)); }
    TempDir dir;
    // Captured standard output goes into a second directory so it never sits among the log files.
    TempDir out;
};

TEST_F(Logging, StdoutLineOfEachLevelJsonLineFromInfoUp) {
    ASSERT_EQ(klog_init("UUID-1234"), 0);
    // No file 0 exists yet, so first_log is 1 and lines go to file 1; ContinuesInExistingFileZero
    // shows the other case.
    EXPECT_EQ(uploader_data->first_log, 1);
    Logger_t *log = klog_logger_create("kelvane-server");
    ASSERT_NE(log, nullptr);

    // Levels run from 20 to 120 in steps of 20, and the console shows each one as [name/module]:
    // text.
    const struct {
        int level;
        const char *name;
    } levels[] = {{20, "debug"}, {40, "info"},   {60, "notice"},
                  {80, "warn"},  {100, "error"}, {120, "fatal"}};
    const time_t before = time(nullptr);
    {
        StdoutCapture cap(out.file("stdout"));
        for (const auto &l : levels)
            klog_generic(log, l.level, "[STA] %s [port: %d]", l.name, l.level);
        cap.stop();
        std::string expected;
        for (const auto &l : levels)
            expected += std::string("[") + l.name + "/kelvane-server]: [STA] " + l.name +
                        " [port: " + std::to_string(l.level) + "]\n";
        EXPECT_EQ(cap.text(), expected);
    }
    const time_t after = time(nullptr);

    const auto lines = split_lines(read_file(file(1)));
    ASSERT_EQ(lines.size(), 5u);  // debug goes to standard output only
    EXPECT_FALSE(std::filesystem::exists(file(0)));
    for (size_t i = 0; i < lines.size(); ++i) {
        // Line i matches levels[i + 1] because debug, level 20, never reaches the file.
        const auto &l = levels[i + 1];
        json_error_t err;
        json_t *obj = json_loads(lines[i].c_str(), 0, &err);
        ASSERT_NE(obj, nullptr) << err.text << ": " << lines[i];
        const char *ts = json_string_value(json_object_get(obj, "timestamp"));
        ASSERT_NE(ts, nullptr);
        // The timestamp field holds whole seconds as text, so it must lie between the clock
        // readings taken around the logging.
        const long long t = atoll(ts);
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
        // The exact string fixes key order, spacing and quoting, which a JSON parse alone would
        // not.
        const std::string exact =
            std::string("{ \"version\":\"v1.0.7-u2\", \"host\":\"") + hostname() +
            "\", \"short_message\":\"[STA] " + l.name + " [port: " + std::to_string(l.level) +
            "]\", \"module\":\"kelvane-server\",\"timestamp\":\"" + ts + "\", \"klevel\":\"" +
            l.name + "\", \"uuid\":\"UUID-1234\",\"os\":\"windows\"}";
        EXPECT_EQ(lines[i], exact);
        json_decref(obj);
    }
    klog_logger_close(log);
}

TEST_F(Logging, HostileMessageGivesOneValidJsonLineWithoutBackslash) {
    // Quotes, a backslash and a newline in the UUID and the module name get the same substitutions
    // as the message.
    ASSERT_EQ(klog_init("id\"with\\odd\nuuid"), 0);
    Logger_t *log = klog_logger_create("mod\"ule");
    ASSERT_NE(log, nullptr);
    const std::string msg =
        "a\"b\\c\nd\te\xff\xc0\xaf\xed\xa0\x80 caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80";
    {
        StdoutCapture cap(out.file("stdout"));
        klog_generic(log, KLOG_LEVEL_ERROR, "%s", msg.c_str());
        cap.stop();
        EXPECT_EQ(cap.text(), "[error/mod\"ule]: " + msg + "\n");  // the console keeps the text
    }
    const std::string text = read_file(file(1));
    const auto lines = split_lines(text);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(text.back(), '\n');
    // No backslash anywhere means the file line uses no JSON escapes at all; special characters
    // are replaced instead.
    EXPECT_EQ(text.find('\\'), std::string::npos);
    json_error_t err;
    // Rejecting duplicate keys makes sure the message text neither added nor repeated a key.
    json_t *obj = json_loads(lines[0].c_str(), JSON_REJECT_DUPLICATES, &err);
    ASSERT_NE(obj, nullptr) << err.text << ": " << lines[0];
    EXPECT_EQ(json_object_size(obj), 8u);  // nothing injected
    // The double quote becomes an apostrophe, the backslash a hyphen, and newline and tab become
    // spaces. Each of the six bytes after 'e' becomes '?', and the later multi-byte characters
    // stay as they are.
    EXPECT_STREQ(json_string_value(json_object_get(obj, "short_message")),
                 "a'b-c d e?????? caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80");
    EXPECT_STREQ(json_string_value(json_object_get(obj, "module")), "mod'ule");
    EXPECT_STREQ(json_string_value(json_object_get(obj, "uuid")), "id'with-odd uuid");
    EXPECT_STREQ(json_string_value(json_object_get(obj, "os")), "windows");
    json_decref(obj);
    klog_logger_close(log);
}

TEST_F(Logging, ContinuesInExistingFileZero) {
    {
        std::ofstream f(file(0));
        f << "earlier line\n";
    }
    // An existing file 0 sets first_log to 0, and logging appends to it after the earlier line
    // without creating file 1.
    ASSERT_EQ(klog_init("U"), 0);
    EXPECT_EQ(uploader_data->first_log, 0);
    Logger_t *log = klog_logger_create("c");
    StdoutCapture cap(out.file("stdout"));
    klog_generic(log, KLOG_LEVEL_INFO, "[-] later");
    cap.stop();
    const auto lines = split_lines(read_file(file(0)));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");
    EXPECT_NE(lines[1].find("\"short_message\":\"[-] later\""), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(file(1)));
    klog_logger_close(log);
}

TEST_F(Logging, FilesStayBoundedWithoutALogServer) {
    ASSERT_EQ(klog_init("U"), 0);
    Logger_t *log = klog_logger_create("c");
    StdoutCapture cap(out.file("stdout"));
    // About 24 MiB of lines, three times what one file may hold, and nobody uploads.
    const std::string filler(1000, 'x');
    const int lines = 20000;
    for (int i = 0; i < lines; ++i)
        klog_generic(log, KLOG_LEVEL_INFO, "[-] line %d %s", i, filler.c_str());
    cap.stop();
    // 8 << 20 is 8 MiB, the most one file may hold; the two sizes together exceed it, so both
    // files took lines.
    const uintmax_t limit = 8u << 20;
    uintmax_t total = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(std::filesystem::exists(file(i)));
        const uintmax_t size = std::filesystem::file_size(file(i));
        EXPECT_LE(size, limit) << file(i);
        total += size;
    }
    EXPECT_GT(total, limit);
    // The newest line is kept, whole, and every line of both files is a whole JSON line.
    const std::string last = "[-] line " + std::to_string(lines - 1) + " ";
    bool found = false;
    for (int i = 0; i < 2; ++i)
        for (const std::string &line : split_lines(read_file(file(i)))) {
            // Each line starts with '{ ' and ends with '}', so no line was split when writing
            // moved between files.
            ASSERT_EQ(line.rfind("{ ", 0), 0u);
            ASSERT_EQ(line.back(), '}');
            found |= line.find(last) != std::string::npos;
        }
    EXPECT_TRUE(found);
    klog_logger_close(log);
}

TEST_F(Logging, EnvironmentPathWinsOverArgumentAndNamesAreMadeFromIt) {
    TempDir arg_dir;
    ASSERT_EQ(klog_init_with_name_and_path("U", "daemon.log", arg_dir.path().c_str()), 0);
    // The directory from the environment variable replaces the argument, and each name is that
    // directory, the given base name and .0 or .1.
    EXPECT_EQ(std::string(log_file_names[0]), dir.path() + "/daemon.log.0");
    EXPECT_EQ(std::string(log_file_names[1]), dir.path() + "/daemon.log.1");
    // Init already creates file 1, while the argument's directory stays empty.
    EXPECT_TRUE(std::filesystem::exists(dir.file("daemon.log.1")));
    EXPECT_TRUE(std::filesystem::is_empty(arg_dir.path()));
    // The configuration text names the version, the UUID and its file.
    const std::string conf = conf_strings[1];
    // The configuration text for file 1 begins with the global section shown and names file 1 by
    // its full path, followed by json.
    EXPECT_EQ(conf.rfind("[global] \n     strict init = true \n", 0), 0u);
    EXPECT_NE(conf.find("\"version\":\"v1.0.7-u2\", \"host\":\"%H\""), std::string::npos);
    EXPECT_NE(conf.find("\"uuid\":\"U\",\"os\":\"windows\"}%n' \n"), std::string::npos);
    EXPECT_NE(conf.find("*.info \"" + dir.path() + "/daemon.log.1\"; json"), std::string::npos);
    klog_finish();

    // Without the variable the argument holds.
    unsetenv("KELVANE_LOG_PATH");
    ASSERT_EQ(klog_init_with_name_and_path("U", nullptr, arg_dir.path().c_str()), 0);
    // Without the variable the argument's directory is used, and a null name falls back to the
    // default base name.
    EXPECT_EQ(std::string(log_file_names[1]), arg_dir.path() + "/kelvane.log.1");
    klog_finish();

    // With neither, the working directory and the default name.
    const auto cwd = std::filesystem::current_path();
    // The working directory moves to arg_dir so the relative ./ names land there, and it is
    // restored afterwards.
    std::filesystem::current_path(arg_dir.path());
    ASSERT_EQ(klog_init("U"), 0);
    EXPECT_STREQ(log_file_names[0], "./kelvane.log.0");
    EXPECT_TRUE(std::filesystem::exists(arg_dir.file("kelvane.log.1")));
    klog_finish();
    std::filesystem::current_path(cwd);
}

TEST_F(Logging, FileModeFollowsUmask) {
    const mode_t old = umask(027);
    ASSERT_EQ(klog_init("U"), 0);
    // The umask is restored right after init because init creates file 1; under a mask of 027 the
    // file gets mode 0640.
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(file(1).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Logging, NoLoggerBeforeInitOrAfterFailedInit) {
    testing::internal::CaptureStderr();
    // Before any init, create returns null and writes this message to standard error with no
    // trailing newline.
    EXPECT_EQ(klog_logger_create("early"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot initialize the KELVANE logger");
    klog_generic(nullptr, KLOG_LEVEL_FATAL, "[-] dropped %d", 1);  // no effect, no crash

    setenv("KELVANE_LOG_PATH", (dir.path() + "/missing/dir").c_str(), 1);
    // A log directory that does not exist makes init answer 1, and loggers still cannot be
    // created.
    EXPECT_EQ(klog_init("U"), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(klog_logger_create("late"), nullptr);
    testing::internal::GetCapturedStderr();
}

TEST_F(Logging, LoggerOutlivingFinishIsHarmless) {
    ASSERT_EQ(klog_init("U"), 0);
    EXPECT_EQ(klog_init("U"), 1);  // once per process until finished
    Logger_t *log = klog_logger_create("c");
    ASSERT_NE(log, nullptr);
    // After finish, a logger made earlier prints nothing, and closing it or a null logger is
    // accepted.
    EXPECT_EQ(klog_finish(), 0);
    StdoutCapture cap(out.file("stdout"));
    klog_generic(log, KLOG_LEVEL_INFO, "[-] after finish");
    cap.stop();
    EXPECT_EQ(cap.text(), "");
    klog_logger_close(log);
    klog_logger_close(nullptr);
}

TEST_F(Logging, ThreadsLogWholeLines) {
    ASSERT_EQ(klog_init("U"), 0);
    // Four threads write 300 lines of over 3000 characters each. Both outputs must hold exactly
    // 1200 lines and every file line must parse on its own, so no two writes interleaved.
    constexpr int kThreads = 4, kLines = 300;
    const std::string long_text(3000, 'x');
    {
        StdoutCapture cap(out.file("stdout"));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t, &long_text] {
                Logger_t *log = klog_logger_create(("t" + std::to_string(t)).c_str());
                for (int i = 0; i < kLines; ++i)
                    klog_generic(log, KLOG_LEVEL_INFO, "[-] [thread: %d][line: %d] %s", t, i,
                                 long_text.c_str());
                klog_logger_close(log);
            });
        for (auto &th : threads)
            th.join();
        cap.stop();
        EXPECT_EQ(split_lines(cap.text()).size(), static_cast<size_t>(kThreads * kLines));
    }
    const auto lines = split_lines(read_file(file(1)));
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto &line : lines) {
        json_t *obj = json_loads(line.c_str(), 0, nullptr);
        ASSERT_NE(obj, nullptr) << line.substr(0, 200);
        json_decref(obj);
    }
}

TEST(ReplaceBackslashes, TurnsEachIntoHyphen) {
    char text[] = "a\\b\\\\c\\";
    // Backslashes are replaced in place, one hyphen each, so a run of two gives two hyphens; a
    // null pointer is accepted.
    replace_backslashes(text);
    EXPECT_STREQ(text, "a-b--c-");
    replace_backslashes(nullptr);
}

// Frame-timing statistics report through the logger, so they are tested here.
TEST_F(Logging, BenchmarkReportsWindowAndStartsAnew) {
    ASSERT_EQ(klog_init("U"), 0);
    Logger_t *log = klog_logger_create("bench");
    StdoutCapture cap(out.file("stdout"));

    FPSMetrics_t m{};
    // Two durations within the first seconds of the window are only collected.
    benchmark_update(&m, 10, log);
    benchmark_update(&m, 20, log);
    EXPECT_EQ(m.numms, 2u);  // within the first seconds: no report
    m.last_report -= 6;      // the window is now old enough
    // The durations 10, 20 and 30 give an average of 20 and a rate of 1000 / 20 = 50 fps. The
    // deviation divides by n − 1: √((100 + 0 + 100) / 2) = 10. The rates at the slowest and
    // fastest durations are 1000 / 30 = 33.33 and 1000 / 10 = 100.
    benchmark_update(&m, 30, log);
    EXPECT_FLOAT_EQ(m.avgms, 20.0f);
    EXPECT_FLOAT_EQ(m.stddevms, 10.0f);
    // After a report the window restarts: min goes back to 9999, max to 0 and the count to 0,
    // while the average stays.
    EXPECT_EQ(m.minms, 9999u);
    EXPECT_EQ(m.maxms, 0u);
    EXPECT_EQ(m.numms, 0u);

    FPSMetrics_t named{};
    // A name adds 'enc: ' to the line, and durations of 10 and 30 give a deviation of √200 =
    // 14.14; a null name adds nothing, and two durations of 20 give 0.
    benchmark_update_complex(&named, 10, log, "enc");
    named.last_report -= 6;
    benchmark_update_complex(&named, 30, log, "enc");
    FPSMetrics_t unnamed{};
    benchmark_update_complex(&unnamed, 20, log, nullptr);
    unnamed.last_report -= 6;
    benchmark_update_complex(&unnamed, 20, log, nullptr);

    // A window of one duration, or of zeros only, is not reported and keeps collecting.
    FPSMetrics_t single{}, zeros{};
    benchmark_update(&single, 40, log);
    single.last_report -= 6;
    benchmark_update(&zeros, 0, log);
    benchmark_update(&zeros, 0, log);
    zeros.last_report -= 6;
    benchmark_update(&zeros, 0, log);
    // Neither window reported, so the console holds only the three lines checked below.
    EXPECT_EQ(single.numms, 1u);
    EXPECT_EQ(zeros.numms, 3u);

    // Without a logger the window still closes.
    FPSMetrics_t quiet{};
    benchmark_update(&quiet, 10, nullptr);
    quiet.last_report -= 6;
    benchmark_update(&quiet, 30, nullptr);
    // With a null logger the statistics are still computed and reset, but nothing is printed.
    EXPECT_FLOAT_EQ(quiet.avgms, 20.0f);
    EXPECT_EQ(quiet.numms, 0u);

    cap.stop();
    // Reports go out at debug level, so they reach the console only.
    EXPECT_EQ(
        cap.text(),
        "[debug/bench]: [PRF] [rate: 50.00 fps][avg_time: 20.00 ms][std_dev: +- 10.00 ms]"
        "[min_rate: 33.33 fps][max_rate: 100.00 fps]\n"
        "[debug/bench]: [PRF] enc: [rate: 50.00 fps][avg_time: 20.00 ms][std_dev: +- 14.14 ms]"
        "[min_rate: 33.33 fps][max_rate: 100.00 fps]\n"
        "[debug/bench]: [PRF] [rate: 50.00 fps][avg_time: 20.00 ms][std_dev: +- 0.00 ms]"
        "[min_rate: 50.00 fps][max_rate: 50.00 fps]\n");
    klog_logger_close(log);
}

}  // namespace
