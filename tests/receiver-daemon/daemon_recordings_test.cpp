// What the receiver daemon leaves in its output folder when it is killed and when it is started
// again there: kelvane-stream (the real capture, x264, loopback sound capture and Opus plug-ins,
// on a private Xvfb and a private PulseAudio server) streams video and sound to kelvane-client -L
// in this test's network namespace.
// - Killed (SIGKILL) while sound plays, the daemon leaves a WAV header that states the sound the
//   file holds, but for at most the last second of it.
// - Started again in the same folder and stopped in order, it leaves event logs that describe
//   only what the second run wrote: the play lines count the WAV file's blocks, the frame lines
//   add up to the display file.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "pulse_server.h"
#include "stream_check.h"
#include "wav_file.h"

using namespace testsupport;

namespace {

constexpr int kStartMs = 60000;
// 10 ms elements played before the daemon is killed: well past the first second.
constexpr size_t kPlayedBeforeTheKill = 250;
// Elements played in the second run before it is stopped.
constexpr size_t kPlayedSecond = 150;

std::string bin(const char *name) {
    return std::string(getenv("KELVANE_BUILD_DIR")) + "/bin/" + name;
}

// The receiver daemon and a streamer sending to it, each in its folder; the streamer starts once
// the daemon listens (its output plug-ins have opened their files by then).
struct Receiving {
    std::unique_ptr<ChildProcess> daemon, streamer;
    std::vector<ChildProcess *> both() const { return {daemon.get(), streamer.get()}; }
};

Receiving start_run(const std::string &rdir, const std::string &sdir) {
    Receiving run;
    std::filesystem::create_directories(sdir);
    setenv("KELVANE_SETTINGS_FILE", (rdir + "/kelvane-manager.json").c_str(), 1);
    setenv("KELVANE_LOG_PATH", rdir.c_str(), 1);
    run.daemon = start_in(rdir, bin("kelvane-client") + " -L");
    if (!pump(
            {run.daemon.get()},
            [&] {
                return has_line(*run.daemon,
                                "[debug/kelvane-client]: [STA] Listening for incoming");
            },
            30000)) {
        ADD_FAILURE() << "the daemon does not listen\n" << run.daemon->transcript();
        return run;
    }
    setenv("KELVANE_LOG_PATH", sdir.c_str(), 1);
    run.streamer = start_in(sdir, bin("kelvane-stream") + " -a -m video -t 120 127.0.0.1");
    return run;
}

TEST(DaemonRecordings, AKilledDaemonLeavesItsSoundStatedAndARestartStartsEachLogWithItsFile) {
    const StreamScene scene("640x360x24", "kelvane-daemon-recordings");
    ASSERT_TRUE(scene.ok()) << scene.failure();
    PulseServer pulse;
    ASSERT_TRUE(pulse.running()) << "pulseaudio did not start";
    ASSERT_GE(pulse.add_sink("speakers"), 0);
    ASSERT_TRUE(pulse.set_default("speakers"));
    auto tone = pulse.play_tone("", 1000.0, 0.5, 60.0);
    const std::string rdir = scene.receiver_dir();
    const std::string wav = rdir + "/playback.wav";
    const std::string played = rdir + "/audplay.events";
    const std::string shown = rdir + "/viddisp.events";

    {
        SCOPED_TRACE("killed");
        Receiving run = start_run(rdir, scene.streamer_dir() + "/first");
        ASSERT_TRUE(run.streamer);
        ASSERT_TRUE(pump(
            run.both(), [&] { return read_events(played, "play").size() >= kPlayedBeforeTheKill; },
            kStartMs))
            << "no sound played\n"
            << run.streamer->transcript() << run.daemon->transcript();
        run.daemon->signal(SIGKILL);
        int status = -1;
        ASSERT_TRUE(pump(
            {run.daemon.get()}, [&] { return (status = run.daemon->wait_exit(0)) != -1; }, 30000));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

        const WavSizes s = wav_sizes(wav);
        ASSERT_TRUE(s.failure.empty()) << s.failure;
        printf("killed: the header states %u of %llu bytes of sound\n", s.data,
               static_cast<unsigned long long>(s.data_held()));
        ASSERT_GT(s.byte_rate, 0u);
        EXPECT_LE(s.data, s.data_held());
        EXPECT_LT(s.data_held() - s.data, s.byte_rate) << "more than a second of sound not stated";
        EXPECT_EQ(static_cast<uint64_t>(s.riff), static_cast<uint64_t>(s.data) + 36);
        EXPECT_EQ(stop_streamer(*run.streamer, run.both()), 0);
    }
    {
        SCOPED_TRACE("started again");
        Receiving run = start_run(rdir, scene.streamer_dir() + "/second");
        ASSERT_TRUE(run.streamer);
        // The files were started afresh: they grow with this run's sound and pictures.
        ASSERT_TRUE(pump(
            run.both(),
            [&] {
                const WavSizes s = wav_sizes(wav);
                std::error_code ec;
                return s.data_held() >= kPlayedSecond * (s.byte_rate / 100) && s.byte_rate > 0 &&
                       std::filesystem::file_size(rdir + "/display.h264", ec) > 0 && !ec;
            },
            kStartMs))
            << "the second run did not play and show enough\n"
            << run.streamer->transcript() << run.daemon->transcript();
        run.daemon->signal(SIGTERM);
        int status = -1;
        ASSERT_TRUE(pump(
            {run.daemon.get()}, [&] { return (status = run.daemon->wait_exit(0)) != -1; }, 60000))
            << run.daemon->transcript();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(stop_streamer(*run.streamer, run.both()), 0);

        EXPECT_TRUE(complete_wav(wav));
        const WavSizes s = wav_sizes(wav);
        const uint64_t element = s.byte_rate / 100;  // one 10 ms block
        EXPECT_EQ(read_events(played, "play").size() * element, s.data_held())
            << "the play lines do not count the WAV file's blocks";
        uint64_t frame_bytes = 0;
        for (const PluginEvent &e : read_events(shown, "frame"))
            frame_bytes += e.b;
        std::error_code ec;
        EXPECT_EQ(frame_bytes, std::filesystem::file_size(rdir + "/display.h264", ec))
            << "the frame lines do not add up to the display file";
    }
}

}  // namespace
