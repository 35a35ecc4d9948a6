// The receiver daemon stopped while its streamer cannot answer: kelvane-stream (the real capture,
// x264, loopback sound capture and Opus plug-ins, on a private Xvfb and a private PulseAudio
// server) streams video and sound to kelvane-client -L in this test's network namespace; then
// the streamer is frozen (SIGSTOP) or killed, and a second later the daemon is told to end. Its
// stop must finish in order all the same: its waits end by what they wait for (none gives up),
// and the playback plug-in's WAV file is complete, its header counting the sound that follows.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "pulse_server.h"
#include "stream_check.h"
#include "wav_file.h"

using namespace testsupport;

namespace {

constexpr int kStartMs = 60000;
// Elements of 10 ms played before the streamer goes quiet.
constexpr size_t kPlayedFirst = 100;

std::string bin(const char *name) {
    return std::string(getenv("KELVANE_BUILD_DIR")) + "/bin/" + name;
}

struct Quiet {
    const char *name;
    int signal;  // what the streamer gets
};

TEST(DaemonStopWithSilentStreamer, FinishesItsOutputsInOrder) {
    const StreamScene scene("640x360x24", "kelvane-daemon-silent");
    ASSERT_TRUE(scene.ok()) << scene.failure();

    for (const Quiet q : {Quiet{"frozen", SIGSTOP}, Quiet{"gone", SIGKILL}}) {
        SCOPED_TRACE(q.name);
        // A sound server of its own: a streamer that did not end in order leaves its capture's
        // set-up behind in the one it used.
        PulseServer pulse;
        ASSERT_TRUE(pulse.running()) << "pulseaudio did not start";
        ASSERT_GE(pulse.add_sink("speakers"), 0);
        ASSERT_TRUE(pulse.set_default("speakers"));
        auto tone = pulse.play_tone("", 1000.0, 0.5, 30.0);
        const std::string rdir = scene.receiver_dir() + "/" + q.name;
        const std::string sdir = scene.streamer_dir() + "/" + q.name;
        std::filesystem::create_directories(rdir);
        std::filesystem::create_directories(sdir);
        setenv("KELVANE_SETTINGS_FILE", (rdir + "/kelvane-manager.json").c_str(), 1);
        setenv("KELVANE_LOG_PATH", rdir.c_str(), 1);
        auto daemon = start_in(rdir, bin("kelvane-client") + " -L");
        setenv("KELVANE_LOG_PATH", sdir.c_str(), 1);
        auto streamer = start_in(sdir, bin("kelvane-stream") + " -a -m video -t 120 127.0.0.1");
        const std::vector<ChildProcess *> both{daemon.get(), streamer.get()};
        ASSERT_TRUE(pump(
            both,
            [&] { return read_events(rdir + "/audplay.events", "play").size() >= kPlayedFirst; },
            kStartMs))
            << "no sound played\n"
            << streamer->transcript() << daemon->transcript();

        streamer->signal(q.signal);
        // It stays silent a second before the daemon is told to end.
        pump(
            {daemon.get()}, [] { return false; }, 1000);
        const auto asked = std::chrono::steady_clock::now();
        daemon->signal(SIGTERM);
        int status = -1;
        ASSERT_TRUE(pump(
            {daemon.get()}, [&] { return (status = daemon->wait_exit(0)) != -1; }, 60000))
            << daemon->transcript();
        printf("%s streamer: the daemon ended %lld ms after it was told to\n", q.name,
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - asked)
                                          .count()));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(daemon->count("[error/kelvane-client]: [STA] Gave up waiting"), 0)
            << daemon->transcript();
        EXPECT_TRUE(complete_wav(rdir + "/playback.wav"));
    }
}

}  // namespace
