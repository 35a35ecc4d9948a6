// The settings-file manager on real files in a temporary folder: lookups, the watcher, and the
// bad files it may meet (missing, empty, not JSON, wrong types, replaced, not a file).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../common/test_log.h"
#include "config-mgr.h"
#include "temp_dir.h"
#include "timed_file.h"
#include "wait.h"

namespace {

// What the change callback was given, across threads.
struct Reports {
    std::mutex lock;  // guards seen
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::string>> seen;

    void add(const char *key, const char *value) {
        std::lock_guard<std::mutex> g(lock);
        seen.emplace_back(key, value);
        changed.notify_all();
    }
    // Waits until a report of value for key arrives (true) or timeout_ms passes.
    bool wait_for(const std::string &key, const std::string &value, int timeout_ms) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
            for (const auto &s : seen)
                if (s.first == key && s.second == value) return true;
            return false;
        });
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return seen.size();
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock);
        seen.clear();
    }
};
Reports reports;

void on_change(const char *key, const char *value) {
    reports.add(key, value);
}
void other_callback(const char *, const char *) {}

class ConfigMgr : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(TestLog::get().started());
        ASSERT_FALSE(dir_.path().empty());
        path_ = dir_.path() + "/settings.json";
        reports.clear();
        mgr_ = ConfigMgr_t{};
    }
    void TearDown() override {
        if (started_) cfgmgr_cleanup(&mgr_);
    }

    // Writes text at the path with the modification time `second` (+ nsec), replacing the file
    // in place, or by rename when asked.
    void write(const std::string &text, time_t second, long nsec = 0, bool by_rename = false) {
        const std::string target = by_rename ? path_ + ".new" : path_;
        testsupport::write_file_at(target, text, second, nsec);
        if (by_rename) std::rename(target.c_str(), path_.c_str());
    }
    int start() {
        started_ = true;
        return cfgmgr_init(&mgr_, path_.c_str());
    }
    // The value of key, or "<none>".
    std::string get(const char *key) {
        char *value = nullptr;
        if (cfgmgr_get_setting(&mgr_, key, &value) != 0) return value ? "<leak>" : "<none>";
        std::string v = value;
        free(value);
        return v;
    }
    static bool logged(const std::string &text) { return times_logged(text) > 0; }
    static int times_logged(const std::string &text) { return TestLog::get().count(text); }

    testsupport::TempDir dir_{"kelvane-cfgmgr"};
    std::string path_;
    ConfigMgr_t mgr_{};
    bool started_ = false;
};

TEST_F(ConfigMgr, AnswersStringValuesOfTopLevelKeys) {
    write("{\"hostname\":\"Box-1\",\"port\":5,\"list\":[1],\"nested\":{\"hostname\":\"x\"}}",
          1000000);
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(get("hostname"), "Box-1");
    EXPECT_EQ(get("absent"), "<none>");
    EXPECT_TRUE(logged("[-] Key not found. [Key: absent]"));
    // A member that is not a text is not taken.
    EXPECT_EQ(get("port"), "<none>");
    EXPECT_EQ(get("list"), "<none>");
    EXPECT_TRUE(logged("[-] Setting is not a text, ignored. [Key: port]"));
}

TEST_F(ConfigMgr, WatchedKeysAreReportedAfterEachChange) {
    write("{\"hostname\":\"One\"}", 1000000);
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(cfgmgr_register_callback(&mgr_, on_change), 0);
    int id = -1, other = -1;
    ASSERT_EQ(cfgmgr_watch_setting(&mgr_, "hostname", &id), 0);
    ASSERT_EQ(cfgmgr_watch_setting(&mgr_, "missing", &other), 0);
    // (The watcher's first poll may come before the watch; a new time stamp makes sure.)
    write("{\"hostname\":\"One\"}", 1000001);
    EXPECT_TRUE(reports.wait_for("hostname", "One", 1000));
    reports.clear();
    write("{\"hostname\":\"Two\"}", 1000010);
    EXPECT_TRUE(reports.wait_for("hostname", "Two", 1000));
    // The same value again is reported again; a second write within the same second is seen.
    write("{\"hostname\":\"Two\"}", 1000020);
    write("{\"hostname\":\"Tri\"}", 1000020, 500000000);
    EXPECT_TRUE(reports.wait_for("hostname", "Tri", 1000));
    // A file replaced by rename, with the very same time stamp, is seen too.
    write("{\"hostname\":\"Ren\"}", 1000020, 500000000, true);
    EXPECT_TRUE(reports.wait_for("hostname", "Ren", 1000));
    for (const auto &r : reports.seen)
        EXPECT_EQ(r.first, "hostname");
    EXPECT_EQ(get("hostname"), "Ren");
}

TEST_F(ConfigMgr, MissingFileIsReadOnceItExists) {
    ASSERT_EQ(start(), 1);
    EXPECT_TRUE(logged("[-] Failed to load config file."));
    EXPECT_EQ(get("hostname"), "<none>");
    EXPECT_TRUE(logged("[-] Config not loaded."));
    int id;
    cfgmgr_register_callback(&mgr_, on_change);
    cfgmgr_watch_setting(&mgr_, "hostname", &id);
    write("{\"hostname\":\"Late\"}", 1000000);
    EXPECT_TRUE(reports.wait_for("hostname", "Late", 1000));
    EXPECT_EQ(get("hostname"), "Late");
}

// Each bad file in turn while watched: the manager logs, reports nothing, and takes the next
// good file.
TEST_F(ConfigMgr, BadFilesAreLoggedAndSurvived) {
    write("{\"hostname\":\"Good\"}", 1000000);
    ASSERT_EQ(start(), 0);
    int id;
    cfgmgr_register_callback(&mgr_, on_change);
    cfgmgr_watch_setting(&mgr_, "hostname", &id);
    write("{\"hostname\":\"Good\"}", 1000001);
    ASSERT_TRUE(reports.wait_for("hostname", "Good", 1000));

    struct Case {
        const char *what;
        std::function<void()> make;
        const char *log;
        const char *value;  // what a lookup answers afterwards
    };
    time_t t = 1000100;
    const std::vector<Case> cases = {
        {"empty", [&] { write("", ++t); }, "[-] File has 0 size.", "<none>"},
        {"not JSON", [&] { write("hostname = Kitchen\n", ++t); }, "[-] Error parsing the JSON.",
         "<none>"},
        {"JSON but no object", [&] { write("[\"hostname\"]", ++t); },
         "[-] Key not found. [Key: hostname]", "<none>"},
        {"a number", [&] { write("{\"hostname\":42}", ++t); },
         "[-] Setting is not a text, ignored. [Key: hostname]", "<none>"},
        {"a directory in its place",
         [&] {
             write("{\"hostname\":\"Kept\"}", ++t);
             reports.wait_for("hostname", "Kept", 1000);
             unlink(path_.c_str());
             mkdir(path_.c_str(), 0700);
         },
         "[-] Failed to open file [File: ", "Kept"},
        {"a pipe in its place (no writer)",
         [&] {
             rmdir(path_.c_str());
             mkfifo(path_.c_str(), 0600);
         },
         "[-] Failed to open file [File: ", "Kept"},
        {"binary",
         [&] {
             unlink(path_.c_str());
             write(std::string("\0\xff\x01{", 4), ++t);
         },
         "[-] Error parsing the JSON.", "<none>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int before = times_logged(c.log);
        c.make();
        // The watcher takes the change within a few polls; then the lookup sees what it holds.
        testsupport::wait_until([&] { return times_logged(c.log) > before; }, 2000, 20);
        EXPECT_GT(times_logged(c.log), before);
        EXPECT_EQ(get("hostname"), c.value);
    }
    reports.clear();
    write("{\"hostname\":\"Back\"}", ++t);
    EXPECT_TRUE(reports.wait_for("hostname", "Back", 1000));
    EXPECT_EQ(reports.count(), 1u);
}

// A settings object naming host, padded with blanks to exactly size bytes.
std::string padded_settings(const std::string &host, size_t size) {
    std::string text = "{\"hostname\":\"" + host + "\"}";
    return text + std::string(size - text.size(), ' ');
}

constexpr const char *kTooLarge = "[-] Settings file too large, the last settings stay [File: ";

// No real settings file comes near the bound: a larger one is refused whole with a line of its
// own, and the last good settings stay, whatever the file holds.
TEST_F(ConfigMgr, FilesBeyondTheBoundAreRefusedAndTheLastSettingsStay) {
    write(padded_settings("Good", 100), 1000000);
    ASSERT_EQ(start(), 0);
    int id;
    cfgmgr_register_callback(&mgr_, on_change);
    cfgmgr_watch_setting(&mgr_, "hostname", &id);
    time_t t = 1000100;
    // Each file replaces the one before whole (by rename), so the watcher sees no state between.
    write(padded_settings("AtBound", CFGMGR_MAX_FILE_BYTES), ++t, 0, true);
    ASSERT_TRUE(reports.wait_for("hostname", "AtBound", 2000));

    struct Case {
        const char *what;
        const char *host;  // the name the refused file holds
        std::function<bool()> make;
    };
    const std::vector<Case> cases = {
        {"one byte beyond", "Beyond",
         [&] {
             write(padded_settings("Beyond", CFGMGR_MAX_FILE_BYTES + 1), ++t, 0, true);
             return true;
         }},
        {"200 MB, sparse", "Huge",
         [&] {
             const std::string made = path_ + ".new";
             return testsupport::write_sized_file_at(made, "{\"hostname\":\"Huge\"}", 200 << 20,
                                                     ++t) &&
                    std::rename(made.c_str(), path_.c_str()) == 0;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int before = times_logged(kTooLarge);
        const int failed_before = times_logged("[-] Failed to load config file.");
        ASSERT_TRUE(c.make());
        EXPECT_TRUE(
            testsupport::wait_until([&] { return times_logged(kTooLarge) > before; }, 2000, 20));
        // The refusal is its own line: no failed-read line follows it.
        EXPECT_EQ(times_logged("[-] Failed to load config file."), failed_before);
        EXPECT_EQ(get("hostname"), "AtBound");
        EXPECT_FALSE(reports.wait_for("hostname", c.host, 0));
    }
    write(padded_settings("Back", 200), ++t, 0, true);
    EXPECT_TRUE(reports.wait_for("hostname", "Back", 2000));
}

TEST_F(ConfigMgr, AFileBeyondTheBoundAtTheStartIsNotRead) {
    write(padded_settings("Beyond", CFGMGR_MAX_FILE_BYTES + 1), 1000000);
    const int before = times_logged(kTooLarge);
    EXPECT_EQ(start(), 1);
    EXPECT_GT(times_logged(kTooLarge), before);
    EXPECT_EQ(get("hostname"), "<none>");
}

TEST_F(ConfigMgr, CallbackAndWatcherBookkeeping) {
    write("{\"a\":\"1\"}", 1000000);
    start();
    EXPECT_EQ(cfgmgr_register_callback(&mgr_, on_change), 0);
    EXPECT_EQ(cfgmgr_register_callback(&mgr_, other_callback), 1);
    EXPECT_EQ(mgr_.callback, on_change);
    int first = -1, second = -1;
    cfgmgr_watch_setting(&mgr_, "a", &first);
    EXPECT_EQ(cfgmgr_unwatch_setting(&mgr_, first), 1);
    cfgmgr_watch_setting(&mgr_, "a", &second);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(cfgmgr_unwatch_setting(&mgr_, 99), 1);
    EXPECT_TRUE(logged("[-] Failed to find watcher [Id: 99]"));
    EXPECT_EQ(cfgmgr_unregister_callback(&mgr_), 0);
    EXPECT_EQ(cfgmgr_unregister_callback(&mgr_), 1);
}

TEST_F(ConfigMgr, CleanupStopsTheWatcher) {
    write("{\"a\":\"1\"}", 1000000);
    start();
    int id;
    cfgmgr_register_callback(&mgr_, on_change);
    cfgmgr_watch_setting(&mgr_, "a", &id);
    write("{\"a\":\"1\"}", 1000001);
    ASSERT_TRUE(reports.wait_for("a", "1", 1000));
    const auto before = std::chrono::steady_clock::now();
    cfgmgr_cleanup(&mgr_);
    started_ = false;
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    reports.clear();
    write("{\"a\":\"2\"}", 1000010);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(reports.count(), 0u);
}

// Lookups from the owner while the watcher replaces the text over and over.
TEST_F(ConfigMgr, LookupsWhileTheFileChanges) {
    write("{\"hostname\":\"v0\"}", 1000000);
    start();
    int id;
    cfgmgr_register_callback(&mgr_, on_change);
    cfgmgr_watch_setting(&mgr_, "hostname", &id);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (int i = 1; i < 40; ++i) {
            write("{\"hostname\":\"v" + std::to_string(i) + "\"}", 1000000 + i);
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        writing = false;
    });
    int answers = 0;
    while (writing) {
        const std::string v = get("hostname");
        if (v[0] == 'v') ++answers;
        int extra;
        cfgmgr_watch_setting(&mgr_, "other", &extra);
        cfgmgr_unwatch_setting(&mgr_, extra);
    }
    writer.join();
    EXPECT_GT(answers, 0);
    EXPECT_TRUE(reports.wait_for("hostname", "v39", 1000));
}

}  // namespace
