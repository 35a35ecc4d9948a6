#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "identity_files.h"
#include "ssdp_uuid.h"
#include "temp_dir.h"
#include "wait.h"

namespace {

// Each test runs in a fresh working directory, where the identifier file lives.
class DeviceIdentity : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        ASSERT_TRUE(cwd_.ok());
    }

    static void write_file(const std::string &content) {
        std::ofstream(KELVANE_UUID_FILE, std::ios::binary | std::ios::trunc) << content;
    }
    static std::string read_file() {
        std::ifstream in(KELVANE_UUID_FILE, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::vector<std::string> dir_entries() const {
        std::vector<std::string> names;
        DIR *d = opendir(dir_.path().c_str());
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
        return names;
    }

    testsupport::TempDir dir_{"kelvane-uuid"};
    testsupport::WorkingDir cwd_{dir_.path()};
};

void expect_uuid_form(const std::string &id) {
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t i = 0; i < id.size(); i++) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(id[i], '-') << id;
        } else {
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) &&
                        !std::islower(static_cast<unsigned char>(id[i])))
                << id;
        }
    }
}

TEST_F(DeviceIdentity, FirstStartCreatesTheFileAndTheNextLoadsIt) {
    char id[KELVANE_UUID_BUFFER_SIZE];
    int len = -1;
    EXPECT_EQ(kelvane_load_uuid(id, &len), 1);

    kelvane_generate_uuid(id, &len);
    EXPECT_EQ(len, 36);
    expect_uuid_form(id);
    ASSERT_EQ(kelvane_save_uuid(id), 0);
    EXPECT_EQ(read_file(), std::string(id) + "\n");
    EXPECT_EQ(dir_entries(), std::vector<std::string>{KELVANE_UUID_FILE});  // no scratch left

    char again[KELVANE_UUID_BUFFER_SIZE] = {};
    int again_len = 0;
    EXPECT_EQ(kelvane_load_uuid(again, &again_len), 0);
    EXPECT_STREQ(again, id);
    EXPECT_EQ(again_len, 36);
}

TEST_F(DeviceIdentity, GeneratedIdentifiersDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
        char id[KELVANE_UUID_BUFFER_SIZE];
        int len = 0;
        kelvane_generate_uuid(id, &len);
        expect_uuid_form(id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

// Only a whole identifier is taken from the file, in either case and unchanged; anything else
// makes the caller create a new one, so a damaged file never becomes the device's identity.
TEST_F(DeviceIdentity, LoadTakesOnlyAWholeIdentifier) {
    const std::string good = "0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9";
    const std::string lower = "0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9";
    const std::string mixed = "0a1B2c3D-4E5f-4061-8273-8495A6b7c8D9";
    struct Case {
        const char *name;
        std::string content;
        int result;
        std::string loaded = {};
    } cases[] = {
        {"identifier and line feed", good + "\n", 0, good},
        {"lower case, as other tools write it", lower + "\n", 0, lower},
        {"mixed case", mixed + "\n", 0, mixed},
        {"carriage return line end", good + "\r\n", 0, good},
        {"no line end", good, 0, good},
        {"leading blank lines", "\n  \n" + good + "\n", 0, good},
        {"two words", good + " second\n", 0, good},
        {"empty", "", 1},
        {"only blanks and line ends", "  \n\n\t\n", 1},
        {"short word", "abc\n", 1},
        {"cut short", good.substr(0, 20) + "\n", 1},
        {"one character missing", good.substr(0, 35) + "\n", 1},
        {"one character extra", good + "0\n", 1},
        {"lower case one character extra", lower + "a\n", 1},
        {"braces", "{" + good + "}\n", 1},
        {"hyphen moved", "0A1B2C3-D4E5F-4061-8273-8495A6B7C8D9\n", 1},
        {"not hexadecimal", "0A1B2C3D-4E5F-4061-8273-8495A6B7C8DZ\n", 1},
        {"lower case past f", "0a1b2c3d-4e5f-4061-8273-8495a6b7c8dg\n", 1},
        {"very long word", std::string(5000, 'A') + "\n", 1},
        {"binary", std::string("\x00\x01\xFF", 3) + good, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(c.content);
        char id[KELVANE_UUID_BUFFER_SIZE];
        std::memset(id, 'q', sizeof id);
        int len = -7;
        ASSERT_EQ(kelvane_load_uuid(id, &len), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(id), c.loaded);
            EXPECT_EQ(len, 36);
        } else {
            EXPECT_EQ(len, -7);  // caller's values untouched
        }
    }
}

TEST_F(DeviceIdentity, SaveReplacesTheWholeContent) {
    write_file(std::string(300, 'X') + "\nmore\n");
    ASSERT_EQ(kelvane_save_uuid("0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9"), 0);
    EXPECT_EQ(read_file(), "0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9\n");
}

TEST_F(DeviceIdentity, SaveFailsWhenTheFileCannotBeWritten) {
    // A directory in the file's place refuses writing even for root.
    ASSERT_EQ(mkdir(KELVANE_UUID_FILE, 0755), 0);
    EXPECT_EQ(kelvane_save_uuid("0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9"), 1);
    char id[KELVANE_UUID_BUFFER_SIZE];
    int len = 0;
    EXPECT_EQ(kelvane_load_uuid(id, &len), 1);
    EXPECT_EQ(dir_entries(), std::vector<std::string>{KELVANE_UUID_FILE});  // no scratch left
}

// What a program does at start: the saved identifier when there is a whole one, else a new one
// that is saved for the next start.
TEST_F(DeviceIdentity, LoadOrCreateKeepsAWholeIdentifierAndReplacesAnyOther) {
    char id[KELVANE_UUID_BUFFER_SIZE] = {};
    int len = 0;
    ASSERT_EQ(kelvane_load_or_create_uuid(id, &len), 1);
    expect_uuid_form(id);
    EXPECT_EQ(len, 36);
    EXPECT_EQ(read_file(), std::string(id) + "\n");

    char again[KELVANE_UUID_BUFFER_SIZE] = {};
    int again_len = 0;
    ASSERT_EQ(kelvane_load_or_create_uuid(again, &again_len), 0);
    EXPECT_STREQ(again, id);
    EXPECT_EQ(again_len, 36);

    // A lower-case identifier written by another tool stays the identity, file untouched.
    write_file("0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9\n");
    char kept[KELVANE_UUID_BUFFER_SIZE] = {};
    int kept_len = 0;
    ASSERT_EQ(kelvane_load_or_create_uuid(kept, &kept_len), 0);
    EXPECT_STREQ(kept, "0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9");
    EXPECT_EQ(read_file(), "0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9\n");

    write_file("0a1b2c3d-4e5f-4061-8273\n");
    char fresh[KELVANE_UUID_BUFFER_SIZE] = {};
    int fresh_len = 0;
    ASSERT_EQ(kelvane_load_or_create_uuid(fresh, &fresh_len), 1);
    expect_uuid_form(fresh);
    EXPECT_STRNE(fresh, id);
    EXPECT_EQ(read_file(), std::string(fresh) + "\n");
}

// An identity made but not saved stays with the process for good, so each of these runs in a
// process of its own: a child that ends with 0 when every check of `check` held.
#define IN_A_FRESH_PROCESS(check)                             \
    EXPECT_EXIT(                                              \
        {                                                     \
            check();                                          \
            std::exit(::testing::Test::HasFailure() ? 1 : 0); \
        },                                                    \
        ::testing::ExitedWithCode(0), "")

void says_when_the_new_identifier_could_not_be_saved() {
    ASSERT_EQ(mkdir(KELVANE_UUID_FILE, 0755), 0);
    char id[KELVANE_UUID_BUFFER_SIZE] = {};
    int len = 0;
    EXPECT_EQ(kelvane_load_or_create_uuid(id, &len), 2);
    expect_uuid_form(id);
    EXPECT_EQ(len, 36);
}

TEST_F(DeviceIdentity, LoadOrCreateSaysWhenTheNewIdentifierCouldNotBeSaved) {
    IN_A_FRESH_PROCESS(says_when_the_new_identifier_could_not_be_saved);
    EXPECT_EQ(dir_entries(), std::vector<std::string>{KELVANE_UUID_FILE});  // no scratch left
}

void unsaved_identity_stays() {
    ASSERT_EQ(mkdir(KELVANE_UUID_FILE, 0755), 0);
    char first[KELVANE_UUID_BUFFER_SIZE] = {};
    int len = 0;
    ASSERT_EQ(kelvane_load_or_create_uuid(first, &len), 2);
    auto same_again = [&first](const char *when) {
        SCOPED_TRACE(when);
        char again[KELVANE_UUID_BUFFER_SIZE] = {};
        int again_len = 0;
        EXPECT_EQ(kelvane_load_or_create_uuid(again, &again_len), 0);
        EXPECT_STREQ(again, first);
        EXPECT_EQ(again_len, 36);
    };
    same_again("still unwritable");
    ASSERT_EQ(rmdir(KELVANE_UUID_FILE), 0);
    same_again("writable, no file");
    std::ofstream(KELVANE_UUID_FILE) << "0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9\n";
    same_again("another identity in the file");
}

// Every part of a process (its log lines, its announcements, its streaming library) asks for
// the identity itself: when the file cannot be written, they all get the one identity made
// first, also once the file could be written or holds another.
TEST_F(DeviceIdentity, AnIdentityThatCouldNotBeSavedStaysTheProcesssOwn) {
    IN_A_FRESH_PROCESS(unsaved_identity_stays);
}

// Reads a descriptor to its end.
std::string read_all(int fd) {
    std::string text;
    char chunk[512];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(chunk, static_cast<size_t>(n));
    }
}

// A process that starts with the others: its first call once every process is released, its
// later calls once every process has made its first. It writes each identity it got on a line.
[[noreturn]] void identity_process(int go, int again, int out) {
    auto call = [out] {
        char id[KELVANE_UUID_BUFFER_SIZE] = {};
        int len = 0;
        kelvane_load_or_create_uuid(id, &len);
        const std::string line = std::string(id) + "\n";
        if (write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(2);
    };
    char c;
    while (read(go, &c, 1) < 0 && errno == EINTR) {
    }
    call();
    while (read(again, &c, 1) < 0 && errno == EINTR) {
    }
    for (int i = 0; i < 3; i++)
        call();
    _exit(0);
}

// Processes that start at once in a folder without an identity (several receivers and streamers
// started together) settle on one between them: each uses one identity on every call, and it
// is the one the file holds.
TEST_F(DeviceIdentity, ProcessesStartingAtOnceUseTheOneIdentityTheFileHolds) {
    constexpr int kRounds = 20;
    constexpr int kProcesses = 4;
    for (int round = 0; round < kRounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        unlink(KELVANE_UUID_FILE);
        int go[2], again[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(again, O_CLOEXEC), 0);
        std::vector<pid_t> pids;
        std::vector<int> outs;
        for (int p = 0; p < kProcesses; p++) {
            int out[2];
            ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
            const pid_t pid = fork();
            if (pid == 0) {
                close(go[1]);
                close(again[1]);
                close(out[0]);
                identity_process(go[0], again[0], out[1]);
            }
            ASSERT_GT(pid, 0);
            close(out[1]);
            pids.push_back(pid);
            outs.push_back(out[0]);
        }
        close(go[0]);
        close(again[0]);
        close(go[1]);  // releases every process at once
        // Each process's first identity, read before any makes its later calls.
        std::vector<std::string> firsts;
        for (int out : outs) {
            std::string line;
            char c;
            while (read(out, &c, 1) == 1 && c != '\n')
                line += c;
            firsts.push_back(line);
        }
        close(again[1]);
        const std::string saved = read_file();
        for (int p = 0; p < kProcesses; p++) {
            SCOPED_TRACE("process " + std::to_string(p));
            const std::string later = read_all(outs[p]);
            close(outs[p]);
            int status = -1;
            ASSERT_EQ(waitpid(pids[p], &status, 0), pids[p]);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            expect_uuid_form(firsts[p]);
            const std::string line = firsts[p] + "\n";
            EXPECT_EQ(later, line + line + line) << "first " << firsts[p];
            EXPECT_EQ(saved, line);
        }
        if (HasFailure()) return;
    }
}

// A pipe or a device at the file's place is no identity: it is neither waited on nor read,
// and a new identity replaces it, as for a missing file.
TEST_F(DeviceIdentity, OnlyARegularFileIsRead) {
    struct Case {
        const char *name;
        std::function<int()> make;  // answers a descriptor the case holds open, or -1
    } cases[] = {
        {"a pipe without writer",
         [] {
             mkfifo(KELVANE_UUID_FILE, 0644);
             return -1;
         }},
        {"a pipe whose writer sends nothing",
         [] {
             mkfifo(KELVANE_UUID_FILE, 0644);
             return open(KELVANE_UUID_FILE, O_RDWR | O_CLOEXEC);
         }},
        {"a device",
         [] {
             (void)!symlink("/dev/zero", KELVANE_UUID_FILE);
             return -1;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(KELVANE_UUID_FILE);
        const int held = c.make();
        std::atomic<int> result{-1};
        char id[KELVANE_UUID_BUFFER_SIZE] = {};
        std::thread starter([&] {
            int len = 0;
            result = kelvane_load_or_create_uuid(id, &len);
        });
        const bool done = testsupport::wait_until([&] { return result.load() != -1; }, 5000);
        EXPECT_TRUE(done) << "the start waits on the file";
        if (!done) {  // lets a waiting start go on: a writer comes and goes
            const int w = open(KELVANE_UUID_FILE, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0) close(w);
        }
        if (held >= 0) close(held);
        starter.join();
        EXPECT_EQ(result.load(), 1);
        struct stat st {};
        ASSERT_EQ(lstat(KELVANE_UUID_FILE, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(read_file(), std::string(id) + "\n");
    }
}

// A writer killed between its write and its rename leaves its scratch file; the next save
// removes those of processes that no longer run, and nothing else.
TEST_F(DeviceIdentity, SaveRemovesScratchFilesOfEndedWriters) {
    auto ended_pid = [] { return std::to_string(testsupport::ended_process_id()); };
    const std::string live = std::to_string(getpid());
    const std::vector<std::string> stale = {
        ".saved_uuid." + ended_pid() + "." + ended_pid() + ".tmp",
        ".saved_uuid." + ended_pid() + ".1.tmp",
    };
    const std::vector<std::string> kept = {
        ".saved_uuid." + live + ".7.tmp",              // this process may be writing it
        ".saved_uuid." + ended_pid() + ".1.tmp.keep",  // not of that form
        ".saved_uuid.x.1.tmp",
        ".saved_uuid.bak",
    };
    for (const auto &n : stale)
        std::ofstream(n) << "0A1B2C3D-4E5F";
    for (const auto &n : kept)
        std::ofstream(n) << "kept";
    ASSERT_EQ(kelvane_save_uuid("0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9"), 0);
    std::vector<std::string> expected = kept;
    expected.push_back(KELVANE_UUID_FILE);
    std::vector<std::string> entries = dir_entries();
    std::sort(expected.begin(), expected.end());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, expected);
}

// Components of one process may create the identifier at the same time: the file ends up
// holding exactly one of the identifiers, whole.
TEST_F(DeviceIdentity, ConcurrentSavesLeaveOneWholeIdentifier) {
    constexpr int kThreads = 8;
    std::vector<std::string> ids(kThreads);
    std::vector<int> results(kThreads, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            char id[KELVANE_UUID_BUFFER_SIZE];
            int len = 0;
            kelvane_generate_uuid(id, &len);
            ids[t] = id;
            results[t] = kelvane_save_uuid(id);
        });
    }
    for (auto &th : threads)
        th.join();
    for (int r : results)
        EXPECT_EQ(r, 0);

    char loaded[KELVANE_UUID_BUFFER_SIZE];
    int len = 0;
    ASSERT_EQ(kelvane_load_uuid(loaded, &len), 0);
    EXPECT_NE(std::find(ids.begin(), ids.end(), std::string(loaded)), ids.end());
    EXPECT_EQ(read_file(), std::string(loaded) + "\n");
    EXPECT_EQ(dir_entries(), std::vector<std::string>{KELVANE_UUID_FILE});
}

}  // namespace
