// Sound end to end: a 1 kHz tone plays into a private PulseAudio server while Xvfb shows a
// moving rectangle; kelvane-stream (the streaming server library with the real screen capture,
// x264, loopback sound capture and Opus plug-ins, in the "video" streaming mode) sends both to
// kelvane-receive (the streaming client library with the Opus decoder, the display and the
// playback plug-ins), each its own process in this test's network namespace. The playback WAV
// must carry the tone, and the pictures shown must follow the sound played: in this mode the
// sound is the master clock and video its slave. To tell that apart from pictures that merely
// keep their own pace beside the sound, the sound server is killed and started again while the
// first sound plays: the sound's clock then jumps ahead by a second or more, and only pictures
// slaved to it jump with it.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <vector>

#include "pulse_server.h"
#include "stream_check.h"
#include "tone_level.h"

using namespace testsupport;

namespace {

constexpr int kStreamerPort = 8001;
// Only a bound: the receiver is ended once kPlayedAfterJumpMs of sound played after the restart.
constexpr int kReceiveSeconds = 120;
constexpr int kPlayedAfterJumpMs = 4000;
constexpr double kToneLevel = 0.5;
constexpr int kMaxOffsetMs = 40;
constexpr int kSettleMs = 500;
// The sound's clock jumps by at least this much across the server's restart.
constexpr int kMinJumpMs = 800;
// Consecutive elements played further apart than this on the sound's clock are a jump.
constexpr int kJumpMs = 200;

// The samples of a WAV file's data chunk (48 kHz stereo float, as the playback plug-in writes).
std::vector<float> read_wav_samples(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples;
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0) return samples;
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        uint32_t len = 0;
        memcpy(&len, bytes.data() + pos + 4, 4);
        if (bytes.compare(pos, 4, "data") == 0) {
            // The header's length may still be 0 if the writer did not finish it: take the rest.
            const size_t avail = bytes.size() - pos - 8;
            const size_t n = (len == 0 || len > avail ? avail : len) / sizeof(float);
            samples.resize(n);
            memcpy(samples.data(), bytes.data() + pos + 8, n * sizeof(float));
            return samples;
        }
        pos += 8 + len;
    }
    return samples;
}

// The receiver times at which the sound's clock started or jumped: the first element played, and
// each element whose capture stamp lies more than kJumpMs after the one played before it.
std::vector<uint32_t> clock_starts(const std::vector<PluginEvent> &played, int *largest_jump) {
    std::vector<uint32_t> starts;
    *largest_jump = 0;
    for (size_t i = 0; i < played.size(); ++i) {
        const int32_t step =
            i == 0 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(played[i].a - played[i - 1].a));
        if (i == 0 || step > kJumpMs) starts.push_back(played[i].at);
        if (step > *largest_jump) *largest_jump = step;
    }
    return starts;
}

// Milliseconds of sound played (on the sound's clock) since its clock last jumped (by more than
// kJumpMs); -1 before a jump.
int played_since_jump(const std::vector<PluginEvent> &played) {
    int since = -1;
    for (size_t i = 1; i < played.size(); ++i) {
        const int32_t step =
            static_cast<int32_t>(static_cast<uint32_t>(played[i].a - played[i - 1].a));
        if (step > kJumpMs)
            since = 0;
        else if (since >= 0)
            since += step;
    }
    return since;
}

// For each picture shown while sound played, its capture stamp less the capture stamp of the
// sound playing at that moment (the "a" of the events): the element last started, advanced by the
// time since (the playback keeps a card's steady clock). Pictures shown within settle_ms of a
// start or jump of the sound's clock are left out: the slave buffer then releases at once the
// pictures already due, and they are shown one after the other.
std::vector<int> av_offsets(const std::vector<PluginEvent> &shown,
                            const std::vector<PluginEvent> &played, int settle_ms) {
    std::vector<int> offsets;
    if (played.empty()) return offsets;
    int largest_jump = 0;
    const std::vector<uint32_t> starts = clock_starts(played, &largest_jump);
    size_t p = 0;
    for (const PluginEvent &f : shown) {
        if (static_cast<int32_t>(f.at - played.front().at) < settle_ms) continue;
        const bool settling = std::any_of(starts.begin(), starts.end(), [&](uint32_t s) {
            const int32_t since = static_cast<int32_t>(f.at - s);
            return since >= 0 && since < settle_ms;
        });
        if (settling) continue;
        while (p + 1 < played.size() && static_cast<int32_t>(played[p + 1].at - f.at) <= 0)
            ++p;
        // A picture shown long after the last element played is not in sound.
        const int32_t since = static_cast<int32_t>(f.at - played[p].at);
        if (since > 50) continue;
        const uint32_t sound_ts = static_cast<uint32_t>(played[p].a) + static_cast<uint32_t>(since);
        offsets.push_back(static_cast<int32_t>(static_cast<uint32_t>(f.a) - sound_ts));
    }
    return offsets;
}

TEST(SoundEndToEnd, ToneAndPicturesReachTheReceiverInStep) {
    PulseServer pulse;
    ASSERT_TRUE(pulse.running()) << "pulseaudio did not start";
    ASSERT_GE(pulse.add_sink("speakers"), 0);
    ASSERT_TRUE(pulse.set_default("speakers"));
    auto tone = pulse.play_tone("", 1000.0, kToneLevel, 40.0);

    const StreamScene scene("1280x720x24", "kelvane-e2e-sound");
    ASSERT_TRUE(scene.ok()) << scene.failure();
    const std::string &rdir = scene.receiver_dir(), &sdir = scene.streamer_dir();

    auto s = start_in(sdir, std::string(KELVANE_STREAM_BIN) + " -a -m video -t 120");
    ASSERT_TRUE(pump(
        {s.get()}, [&] { return has_line(*s, "kelvane-stream: waiting for receivers"); }, 30000))
        << tool_lines(*s);
    auto r = start_receiver(KELVANE_RECEIVE_BIN, KELVANE_MODULE_DIR, rdir, kReceiveSeconds,
                            kStreamerPort);
    const std::vector<ChildProcess *> both{r.get(), s.get()};

    // As the first sound plays, the sound server goes and comes back a second later: the sound
    // captured meanwhile is missing, and the sound's clock jumps ahead when the gap is played.
    ASSERT_TRUE(pump(
        both, [&] { return !read_events(rdir + "/audplay.events", "play").empty(); }, 30000))
        << "no sound played\nreceiver:\n"
        << tool_lines(*r);
    pulse.stop(true);
    tone.reset();
    pump(
        both, [] { return false; }, 1000);
    ASSERT_TRUE(pulse.start());
    ASSERT_GE(pulse.add_sink("speakers"), 0);
    ASSERT_TRUE(pulse.set_default("speakers"));
    tone = pulse.play_tone("", 1000.0, kToneLevel, 40.0);
    // However long the sound took to come back on a loaded machine, the receiver plays a few
    // seconds of it before it is ended.
    ASSERT_TRUE(pump(
        both,
        [&] {
            return played_since_jump(read_events(rdir + "/audplay.events", "play")) >=
                   kPlayedAfterJumpMs;
        },
        60000))
        << "no sound played after the restart\nreceiver:\n"
        << tool_lines(*r) << "streamer:\n"
        << tool_lines(*s);
    r->signal(SIGTERM);
    ASSERT_TRUE(pump(
        both, [&] { return has_line(*r, "kelvane-receive: done"); }, 30000))
        << "receiver:\n"
        << tool_lines(*r) << "streamer:\n"
        << tool_lines(*s);
    const int rstatus = r->wait_exit(10000);
    EXPECT_TRUE(WIFEXITED(rstatus) && WEXITSTATUS(rstatus) == 0) << "status " << rstatus;
    const int sstatus = stop_streamer(*s, both);
    EXPECT_TRUE(WIFEXITED(sstatus) && WEXITSTATUS(sstatus) == 0) << "status " << sstatus;

    // The tone, at its level, in the last half second played.
    const std::vector<float> pcm = read_wav_samples(rdir + "/playback.wav");
    ASSERT_GE(pcm.size(), 2u * 48000u) << "less than a second played\n" << tool_lines(*r);
    const float *tail = pcm.data() + pcm.size() - 2 * 24000;
    EXPECT_NEAR(kToneLevel, tone_level(tail, 24000, 2, 1000.0, 48000.0), 0.08);
    EXPECT_LT(tone_level(tail, 24000, 2, 1500.0, 48000.0), 0.02);

    // Pictures follow the sound's clock: what is shown was captured when what plays was.
    const std::vector<PluginEvent> played = read_events(rdir + "/audplay.events", "play");
    const std::vector<PluginEvent> shown = read_events(rdir + "/viddisp.events", "frame");
    int largest_jump = 0;
    clock_starts(played, &largest_jump);
    printf("the sound's clock jumped by %d ms\n", largest_jump);
    ASSERT_GE(largest_jump, kMinJumpMs) << "the sound's clock did not jump";
    std::vector<int> offsets = av_offsets(shown, played, kSettleMs);
    ASSERT_GE(offsets.size(), 20u) << "shown " << shown.size() << ", played " << played.size();
    std::sort(offsets.begin(), offsets.end());
    const int median = offsets[offsets.size() / 2];
    const size_t within = static_cast<size_t>(std::count_if(
        offsets.begin(), offsets.end(), [](int o) { return std::abs(o) <= kMaxOffsetMs; }));
    printf("pictures in sound %zu: offset min %d, median %d, max %d ms; %zu within %d ms\n",
           offsets.size(), offsets.front(), median, offsets.back(), within, kMaxOffsetMs);
    EXPECT_LE(std::abs(median), kMaxOffsetMs);
    // A stall of a loaded machine holds up the display for a moment, and the pictures due
    // meanwhile are shown late at once; the rest keep step. Pictures that keep their own clock
    // instead have none within the bound after the jump, so most is enough to tell them apart.
    EXPECT_GE(within * 100, offsets.size() * 60);
}

}  // namespace
