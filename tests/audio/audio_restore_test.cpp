// A capture process killed while it has the speakers muted and the tap in place: the next start
// on the same server, from any working directory, puts the user's routing and mute back before it
// taps again; a start that does not capture puts it back as well. What the marker of the killed
// run names is put back only when the marker is this user's own, names this server and its
// writer has ended.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "child_process.h"
#include "file_wait.h"
#include "kvpulse.h"
#include "kvpulse_marker.h"
#include "pulse_server.h"
#include "temp_dir.h"

using testsupport::ChildProcess;
using testsupport::PulseServer;
using testsupport::TempDir;
using testsupport::WorkingDir;

namespace {

constexpr const char *kTap = "kelvane_tap";

// A capture process in its own working directory, killed while it captures: what a crash
// leaves behind.
void kill_a_capture(PulseServer &pulse, const std::string &cwd) {
    mkdir(cwd.c_str(), 0700);
    WorkingDir in(cwd);
    ASSERT_TRUE(in.ok());
    ChildProcess first({CAPTURE_HOST});
    ASSERT_TRUE(first.saw("capturing", 10000)) << first.transcript();
    first.signal(SIGKILL);
    ASSERT_NE(-1, first.wait_exit(5000));
    EXPECT_EQ(1, pulse.muted("speakers"));
    EXPECT_EQ(kTap, pulse.default_sink());
    EXPECT_EQ(0, access(pulse.restore_marker().c_str(), F_OK));
}

TEST(Restore, KilledCaptureIsPutBackByTheNextStart) {
    PulseServer pulse;
    ASSERT_TRUE(pulse.running());
    ASSERT_GE(pulse.add_sink("speakers"), 0);
    ASSERT_GE(pulse.add_sink("headphones"), 0);
    ASSERT_TRUE(pulse.set_default("speakers"));
    kill_a_capture(pulse, pulse.dir() + "/first");
    ASSERT_FALSE(HasFatalFailure());

    // Meanwhile the user picks other speakers; the next start, from another folder, taps those,
    // after putting back what the killed run changed.
    ASSERT_TRUE(pulse.set_default("headphones"));
    mkdir((pulse.dir() + "/second").c_str(), 0700);
    WorkingDir in(pulse.dir() + "/second");
    ChildProcess second({CAPTURE_HOST});
    ASSERT_TRUE(second.saw("capturing", 10000)) << second.transcript();
    EXPECT_GE(second.count("[info/audcap_wasapi]: [MOD] Restored the sound routing of an earlier "
                           "run [sink: speakers] [unmuted: speakers]"),
              1)
        << second.transcript();
    EXPECT_EQ(0, pulse.muted("speakers"));
    EXPECT_EQ(1, pulse.muted("headphones"));
    EXPECT_EQ(1, pulse.count_modules("module-loopback"));
    EXPECT_NE(std::string::npos, pulse.pactl("list short modules").find("sink=headphones "));

    second.signal(SIGTERM);
    ASSERT_TRUE(second.saw("done", 10000)) << second.transcript();
    EXPECT_EQ(0, second.wait_exit(5000));
    EXPECT_EQ(0, pulse.muted("speakers"));
    EXPECT_EQ(0, pulse.muted("headphones"));
    EXPECT_FALSE(pulse.has_sink(kTap));
    EXPECT_EQ(0, pulse.count_modules("module-loopback"));
    EXPECT_EQ("headphones", pulse.default_sink());
    EXPECT_NE(0, access(pulse.restore_marker().c_str(), F_OK));
}

// Rewrites the marker's line that starts with key.
void rewrite_line(const std::string &path, const std::string &key, const std::string &value) {
    std::ifstream in(path);
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line))
        out << (line.rfind(key + " ", 0) == 0 ? key + " " + value : line) << "\n";
    in.close();
    std::ofstream(path, std::ios::trunc) << out.str();
}

struct MarkerCase {
    const char *name;
    // Changes the killed run's marker (or the world around it) before the repair.
    std::function<void(const std::string &marker)> change;
    bool put_back;
    bool root_only = false;  // gives a file to another user
};

class RestoreMarker : public ::testing::TestWithParam<MarkerCase> {};

// The repair of a process that does not capture (the streamer daemon at its start) against the
// marker of a killed capture, as it stands or changed.
TEST_P(RestoreMarker, IsFollowedOnlyWhenItIsStillOurs) {
    if (GetParam().root_only && geteuid() != 0) GTEST_SKIP() << "needs root";
    PulseServer pulse;
    ASSERT_TRUE(pulse.running());
    ASSERT_GE(pulse.add_sink("speakers"), 0);
    ASSERT_TRUE(pulse.set_default("speakers"));
    kill_a_capture(pulse, pulse.dir() + "/killed");
    ASSERT_FALSE(HasFatalFailure());
    const std::string marker = pulse.restore_marker();
    GetParam().change(marker);

    EXPECT_EQ(kvp::kOk, kvp::RepairEarlierRun(nullptr));
    if (GetParam().put_back) {
        EXPECT_EQ("speakers", pulse.default_sink());
        EXPECT_FALSE(pulse.has_sink(kTap));
        EXPECT_EQ(0, pulse.count_modules("module-loopback"));
        EXPECT_EQ(0, pulse.muted("speakers"));
        EXPECT_NE(0, access(marker.c_str(), F_OK));
    } else {
        EXPECT_EQ(kTap, pulse.default_sink());
        EXPECT_TRUE(pulse.has_sink(kTap));
        EXPECT_EQ(1, pulse.muted("speakers"));
        struct stat st;
        EXPECT_EQ(0, lstat(marker.c_str(), &st)) << "kept for whom it belongs to";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Markers, RestoreMarker,
    ::testing::Values(
        MarkerCase{"AsLeft", [](const std::string &) {}, true},
        // The writer's process id now belongs to a live process that started later.
        MarkerCase{"IdGivenOutAgain",
                   [](const std::string &m) { rewrite_line(m, "pid", std::to_string(getpid())); },
                   true},
        // A live writer (this process, as a capture of its own would note it).
        MarkerCase{"WriterRuns",
                   [](const std::string &m) {
                       rewrite_line(m, "pid", std::to_string(getpid()));
                       rewrite_line(m, "started", std::to_string(kvp::ProcessStartTime(getpid())));
                   },
                   false},
        MarkerCase{"OtherServer",
                   [](const std::string &m) { rewrite_line(m, "server", "/elsewhere/native"); },
                   false},
        MarkerCase{"OtherUsersFile",
                   [](const std::string &m) { ASSERT_EQ(0, chown(m.c_str(), 4242, 4242)); }, false,
                   true},
        MarkerCase{"Link",
                   [](const std::string &m) {
                       ASSERT_EQ(0, rename(m.c_str(), (m + ".real").c_str()));
                       ASSERT_EQ(0, symlink((m + ".real").c_str(), m.c_str()));
                   },
                   false},
        MarkerCase{"Oversized",
                   [](const std::string &m) {
                       std::ofstream(m, std::ios::app) << std::string(8192, '#') << "\n";
                   },
                   false}),
    [](const auto &info) { return std::string(info.param.name); });

struct UnwritableCase {
    const char *name;
    // Makes the marker unwritable; answers the marker path the refusal names ("" no folder).
    std::function<std::string(const PulseServer &)> prepare;
    bool root_only = false;  // gives a folder to another user
};

std::string fallback_folder() {
    return "/tmp/kelvane-runtime-" + std::to_string(geteuid());
}

class UnwritableMarker : public ::testing::TestWithParam<UnwritableCase> {
  protected:
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(fallback_folder(), ec);
    }
};

// Without a marker that a later start could put back, a capture changes nothing on the server:
// it neither taps the speakers nor mutes them, says why, and fails.
TEST_P(UnwritableMarker, CaptureChangesNothingAndSaysWhy) {
    if (GetParam().root_only && geteuid() != 0) GTEST_SKIP() << "needs root";
    PulseServer pulse;  // gives XDG_RUNTIME_DIR back at the end
    ASSERT_TRUE(pulse.running());
    ASSERT_GE(pulse.add_sink("speakers"), 0);
    ASSERT_TRUE(pulse.set_default("speakers"));
    const std::string marker = GetParam().prepare(pulse);
    ASSERT_FALSE(HasFatalFailure());

    mkdir((pulse.dir() + "/capture").c_str(), 0700);
    WorkingDir in(pulse.dir() + "/capture");
    ChildProcess capture({CAPTURE_HOST});
    std::string outcome, line;
    while (outcome.empty() && capture.read_line(&line, 10000))
        if (line == "capturing" || line == "init failed") outcome = line;
    // Looked at while a capture would be running.
    const int muted = pulse.muted("speakers");
    const std::string default_sink = pulse.default_sink();
    const bool tapped = pulse.has_sink(kTap);
    const int loopbacks = pulse.count_modules("module-loopback");
    capture.signal(SIGTERM);
    ASSERT_TRUE(capture.saw("done", 10000)) << capture.transcript();

    EXPECT_EQ("init failed", outcome) << capture.transcript();
    EXPECT_EQ(0, muted);
    EXPECT_EQ("speakers", default_sink);
    EXPECT_FALSE(tapped);
    EXPECT_EQ(0, loopbacks);
    const std::string why =
        "[error/audcap_wasapi]: [MOD] The sound routing is left as it is, nothing is captured: " +
        (marker.empty() ? std::string("no runtime folder of this user's own can hold the marker")
                        : "the marker that puts it back after a crash cannot be written [marker: " +
                              marker + "]");
    EXPECT_EQ(1, capture.count(why)) << capture.transcript();
    EXPECT_EQ(1, WEXITSTATUS(capture.wait_exit(5000)));
}

INSTANTIATE_TEST_SUITE_P(
    Unwritable, UnwritableMarker,
    ::testing::Values(
        // Another user made the fallback folder first.
        UnwritableCase{"FallbackOfAnotherUser",
                       [](const PulseServer &) {
                           unsetenv("XDG_RUNTIME_DIR");
                           EXPECT_EQ(0, mkdir(fallback_folder().c_str(), 0700));
                           EXPECT_EQ(0, chown(fallback_folder().c_str(), 4242, 4242));
                           return std::string();
                       },
                       true},
        UnwritableCase{"FileAtTheFallback",
                       [](const PulseServer &) {
                           unsetenv("XDG_RUNTIME_DIR");
                           std::ofstream(fallback_folder()) << "not a folder\n";
                           return std::string();
                       }},
        // The runtime folder will do, but the marker cannot be written in it.
        UnwritableCase{"WriteFails",
                       [](const PulseServer &p) {
                           EXPECT_EQ(0, mkdir((p.restore_marker() + ".new").c_str(), 0700));
                           return p.restore_marker();
                       }}),
    [](const auto &info) { return std::string(info.param.name); });

class MuteWithoutMarker : public ::testing::Test {
  protected:
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(fallback_folder(), ec);
    }
};

// The speakers' mute, like the tap, is made only once the marker that puts it back is written.
TEST_F(MuteWithoutMarker, IsNotMadeUntilTheMarkerCanBeWritten) {
    PulseServer pulse;  // gives XDG_RUNTIME_DIR back at the end
    ASSERT_TRUE(pulse.running());
    ASSERT_GE(pulse.add_sink("speakers"), 0);
    ASSERT_TRUE(pulse.set_default("speakers"));
    unsetenv("XDG_RUNTIME_DIR");
    std::ofstream(fallback_folder()) << "not a folder\n";

    kvp::DeviceEnumerator devices(nullptr);
    std::shared_ptr<kvp::Device> speakers;
    ASSERT_EQ(kvp::kOk, devices.GetDefaultAudioEndpoint(&speakers));
    std::shared_ptr<kvp::EndpointVolume> volume;
    ASSERT_EQ(kvp::kOk, speakers->ActivateEndpointVolume(&volume));
    EXPECT_TRUE(kvp::failed(volume->SetMute(1)));
    EXPECT_EQ(0, pulse.muted("speakers"));

    ASSERT_EQ(0, unlink(fallback_folder().c_str()));
    const std::string marker = fallback_folder() + "/kelvane-audio-restore";
    EXPECT_EQ(kvp::kOk, volume->SetMute(1));
    EXPECT_EQ(1, pulse.muted("speakers"));
    EXPECT_EQ(0, access(marker.c_str(), F_OK));
    EXPECT_EQ(kvp::kOk, volume->SetMute(0));
    EXPECT_EQ(0, pulse.muted("speakers"));
    EXPECT_NE(0, access(marker.c_str(), F_OK));
}

struct FolderCase {
    const char *name;
    // Prepares XDG_RUNTIME_DIR and the fallback folder; answers the folder expected ("" none).
    std::function<std::string(const TempDir &)> prepare;
    bool root_only = false;  // gives a folder to another user
};

class RuntimeFolder : public ::testing::TestWithParam<FolderCase> {
  protected:
    void TearDown() override {
        if (had_xdg_)
            setenv("XDG_RUNTIME_DIR", xdg_.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        std::filesystem::remove_all(fallback(), ec);
    }
    static std::string fallback() { return "/tmp/kelvane-runtime-" + std::to_string(geteuid()); }

    bool had_xdg_ = getenv("XDG_RUNTIME_DIR") != nullptr;
    std::string xdg_ = had_xdg_ ? getenv("XDG_RUNTIME_DIR") : "";
};

// The marker's folder is the user's runtime folder, else a folder of the user's own under /tmp;
// never one that someone else could write to or have made.
TEST_P(RuntimeFolder, IsOneThatOnlyThisUserControls) {
    if (GetParam().root_only && geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string expected = GetParam().prepare(dir);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(expected, kvp::RuntimeDir(true));
    if (expected == fallback()) {
        struct stat st;
        ASSERT_EQ(0, lstat(expected.c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 0777u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, RuntimeFolder,
    ::testing::Values(FolderCase{"Runtime",
                                 [](const TempDir &d) {
                                     chmod(d.path().c_str(), 0700);
                                     setenv("XDG_RUNTIME_DIR", d.path().c_str(), 1);
                                     return d.path();
                                 }},
                      FolderCase{"NoRuntime",
                                 [](const TempDir &) {
                                     unsetenv("XDG_RUNTIME_DIR");
                                     return "/tmp/kelvane-runtime-" + std::to_string(geteuid());
                                 }},
                      FolderCase{"RuntimeOthersMayWrite",
                                 [](const TempDir &d) {
                                     chmod(d.path().c_str(), 01777);
                                     setenv("XDG_RUNTIME_DIR", d.path().c_str(), 1);
                                     return "/tmp/kelvane-runtime-" + std::to_string(geteuid());
                                 }},
                      FolderCase{"FallbackOfAnotherUser",
                                 [](const TempDir &) {
                                     unsetenv("XDG_RUNTIME_DIR");
                                     const std::string f =
                                         "/tmp/kelvane-runtime-" + std::to_string(geteuid());
                                     EXPECT_EQ(0, mkdir(f.c_str(), 0700));
                                     EXPECT_EQ(0, chown(f.c_str(), 4242, 4242));
                                     return std::string();
                                 },
                                 true},
                      FolderCase{"FallbackIsALink",
                                 [](const TempDir &d) {
                                     unsetenv("XDG_RUNTIME_DIR");
                                     const std::string f =
                                         "/tmp/kelvane-runtime-" + std::to_string(geteuid());
                                     chmod(d.path().c_str(), 0700);
                                     EXPECT_EQ(0, symlink(d.path().c_str(), f.c_str()));
                                     return std::string();
                                 }}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
