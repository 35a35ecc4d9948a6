// Switching audio on and off at run time: the audio threads, the speakers' mute, the settings
// pushed to receivers, audio packets on the wire and oversized frames.
#include <dlfcn.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "ks_test_support.h"
#include "utils/threading.h"

using namespace kstest;

namespace {

// Threads started by the test's own thread while a HoldThreadStarts lives wait before their
// routine until released, as threads that a busy machine runs late. The wait is bounded, so a
// failed test never leaves a thread held for good.
thread_local bool hold_thread_starts = false;
std::mutex held_mutex;
std::condition_variable held_cv;
bool held_released = false;  // guarded by held_mutex

struct HeldStart {
    ThreadRoutine_t routine;
    void *user;
};

void run_held_start(void *start) {
    std::unique_ptr<HeldStart> held(static_cast<HeldStart *>(start));
    {
        std::unique_lock<std::mutex> lock(held_mutex);
        held_cv.wait_for(lock, std::chrono::seconds(30), [] { return held_released; });
    }
    held->routine(held->user);
}

void release_held_starts() {
    {
        std::lock_guard<std::mutex> lock(held_mutex);
        held_released = true;
    }
    held_cv.notify_all();
}

struct HoldThreadStarts {
    HoldThreadStarts() {
        std::lock_guard<std::mutex> lock(held_mutex);
        held_released = false;
        hold_thread_starts = true;
    }
    ~HoldThreadStarts() { hold_thread_starts = false; }
};

struct ReleaseHeldStarts {
    ~ReleaseHeldStarts() { release_held_starts(); }
};

class Audio : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_control();
        start_server(1);
    }
    void TearDown() override { stop_server(); }

    static std::vector<NMAVSettings> settings(TestReceiver &r) {
        std::vector<NMAVSettings> out;
        for (const auto &m : r.control())
            if (m.type == NM_TYPE_AV_SETTINGS) out.push_back(parse_avsettings(m));
        return out;
    }
};

TEST_F(Audio, SwitchOnAndOffWhileStreaming) {
    TestReceiver r;
    ASSERT_TRUE(r.connect_ready());
    ASSERT_TRUE(r.wait_end_markers(1));
    ASSERT_EQ(1u, settings(r).size());

    size_t log = log_capture().mark();
    ASSERT_EQ(0, kelvane_server_set_audio_enabled(1));
    EXPECT_EQ(1, kelvane_server_get_audio_enabled());
    EXPECT_EQ(1, ks_test_control.acap_mute.load()) << "speakers muted at once while streaming";
    EXPECT_TRUE(log_capture().wait_for("[STA] Muting sound on the streaming machine!", 5000, log));
    EXPECT_TRUE(
        log_capture().wait_for("[STA] Successfully initialized the audio pipeline.", 5000, log));
    ASSERT_TRUE(r.wait_control(NM_TYPE_AV_SETTINGS, 2));
    EXPECT_EQ(3, settings(r).back().caps);

    // Audio flows: one packet per 10 ms element, in capture order.
    ASSERT_TRUE(r.wait_audio(20));
    const auto packets = r.audio();
    uint32_t last_no = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(NM_ENCODING_AUDIO, packets[i].encoding);
        ASSERT_EQ(200u, packets[i].data.size());
        uint32_t no;
        memcpy(&no, packets[i].data.data(), 4);
        if (i > 0) {
            EXPECT_GT(no, last_no);
            EXPECT_GE((int32_t)(packets[i].tstamp - packets[i - 1].tstamp), 0);
        }
        last_no = no;
    }

    // Again on: nothing to do, nothing sent.
    EXPECT_EQ(0, kelvane_server_set_audio_enabled(1));

    log = log_capture().mark();
    ASSERT_EQ(0, kelvane_server_set_audio_enabled(0));
    EXPECT_EQ(0, kelvane_server_get_audio_enabled());
    EXPECT_EQ(0, ks_test_control.acap_mute.load()) << "speakers unmuted";
    EXPECT_TRUE(
        log_capture().wait_for("[STA] Successfully cleaned the audio pipeline.", 5000, log));
    ASSERT_TRUE(r.wait_control(NM_TYPE_AV_SETTINGS, 3));
    EXPECT_EQ(3u, settings(r).size());
    EXPECT_EQ(1, settings(r).back().caps);
    // No more audio after what was already on its way.
    int frames = r.count_end_markers();
    ASSERT_TRUE(r.wait_end_markers(frames + 3));
    const size_t count = r.audio().size();
    frames = r.count_end_markers();
    ASSERT_TRUE(r.wait_end_markers(frames + 5));
    EXPECT_EQ(count, r.audio().size());
}

TEST_F(Audio, OversizedFramesAreDroppedWithALogLine) {
    ks_test_control.aenc_oversize_every = 3;
    TestReceiver r;
    ASSERT_TRUE(r.connect_ready());
    const size_t log = log_capture().mark();
    ASSERT_EQ(0, kelvane_server_set_audio_enabled(1));
    ASSERT_TRUE(r.wait_audio(20));
    EXPECT_TRUE(log_capture().wait_for(
        "[STA] Encoded audio frame too large, dropped [size: 1491][max: 1490]", 5000, log));
    for (const auto &p : r.audio())
        EXPECT_EQ(200u, p.data.size());
    ASSERT_EQ(0, kelvane_server_set_audio_enabled(0));
}

// Leaving STREAMING unmutes the speakers; the next stream mutes them again.
TEST_F(Audio, SpeakersFollowTheStreamingState) {
    ASSERT_EQ(0, kelvane_server_set_audio_enabled(1));
    EXPECT_EQ(-1, ks_test_control.acap_mute.load()) << "not streaming: speakers left alone";
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        TestReceiver r;
        const size_t cb = Callbacks::get().mark();
        ASSERT_TRUE(r.connect_ready());
        EXPECT_TRUE(wait_until([] { return ks_test_control.acap_mute.load() == 1; }));
        ASSERT_TRUE(r.wait_audio(5));
        const size_t log = log_capture().mark();
        ASSERT_TRUE(r.disconnect());
        ASSERT_TRUE(Callbacks::get().wait_streaming(STREAMING_STATE_INIT, cb));
        EXPECT_TRUE(wait_until([] { return ks_test_control.acap_mute.load() == 0; }));
        EXPECT_TRUE(log_capture().wait_for(
            "[PRF] Audio pipeline delay: [audio_pipeline_delay: ", 5000, log));
    }
}

// Audio switched on before the stream, its threads running only once the stream has begun: the
// stream still mutes the speakers.
TEST_F(Audio, AudioThreadsRunningLateStillMuteTheStream) {
    ReleaseHeldStarts release_at_end;
    const size_t switched = log_capture().mark();
    {
        HoldThreadStarts hold;
        ASSERT_EQ(0, kelvane_server_set_audio_enabled(1));
    }
    TestReceiver r;
    const size_t cb = Callbacks::get().mark();
    const size_t log = log_capture().mark();
    ASSERT_TRUE(r.connect_ready());
    ASSERT_TRUE(Callbacks::get().wait_streaming(STREAMING_STATE_STREAMING, cb));
    ASSERT_EQ(0u, log_capture().count("[STA] Audio capture thread created!", switched))
        << "the audio capture thread was not held";
    release_held_starts();
    EXPECT_TRUE(wait_until([] { return ks_test_control.acap_mute.load() == 1; }));
    EXPECT_TRUE(log_capture().wait_for("[STA] Muting sound on the streaming machine!", 5000, log));
    EXPECT_TRUE(r.wait_audio(5));
}

TEST_F(Audio, MissingAudioModuleLeavesAudioOff) {
    char saved[256];
    memcpy(saved, kv_audio_modules_capture, sizeof(saved));
    snprintf(kv_audio_modules_capture, sizeof(kv_audio_modules_capture), "libks_missing.so");
    TestReceiver r;
    ASSERT_TRUE(r.connect_ready());
    const size_t log = log_capture().mark();
    EXPECT_EQ(1, kelvane_server_set_audio_enabled(1));
    EXPECT_EQ(0, kelvane_server_get_audio_enabled());
    EXPECT_TRUE(log_capture().wait_for("[STA] Couldn't initialize the audio pipeline.", 5000, log));
    EXPECT_EQ(1u, log_capture().count("[STA] Audio capture module load failed [module_names: "
                                      "libks_missing.so]",
                                      log));
    EXPECT_EQ(1, r.count_control(NM_TYPE_AV_SETTINGS)) << "no settings for a failed switch";
    memcpy(kv_audio_modules_capture, saved, sizeof(saved));
    // A working list afterwards switches on as usual.
    EXPECT_EQ(0, kelvane_server_set_audio_enabled(1));
    EXPECT_TRUE(r.wait_audio(3));
    EXPECT_EQ(0, kelvane_server_set_audio_enabled(0));
}

}  // namespace

// The library's thread starts pass through here (this program comes first in the symbol
// lookup), to the shared library's.
extern "C" int threading_create_thread(Thread_t *thread, ThreadRoutine_t routine, void *user) {
    using Create = int (*)(Thread_t *, ThreadRoutine_t, void *);
    static const Create real =
        reinterpret_cast<Create>(dlsym(RTLD_NEXT, "threading_create_thread"));
    if (!hold_thread_starts) return real(thread, routine, user);
    auto held = std::make_unique<HeldStart>(HeldStart{routine, user});
    const int r = real(thread, run_held_start, held.get());
    if (r == 0) held.release();
    return r;
}
