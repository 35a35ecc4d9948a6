// Shared state under load: receivers coming and going, host calls, mode changes that build and
// tear down the audio pipeline, and display changes, all at once; then calls racing a cleanup.
// Meant for ThreadSanitizer as much as for the plain build.
#include <dlfcn.h>

#include "ks_test_support.h"

using namespace kstest;

namespace {

using Clock = std::chrono::steady_clock;

// Reports a display change the way a capture module's own window thread does.
int notify_from_module_thread(uint8_t code) {
    const std::string path = std::string(getenv("KELVANE_MODULES")) + "/libks_test_vidcap.so";
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return -2;
    auto fn = (int (*)(uint8_t))dlsym(lib, "ks_test_vidcap_notify");
    const int r = fn ? fn(code) : -2;
    dlclose(lib);
    return r;
}

TEST(Stress, EverythingAtOnce) {
    reset_control();
    ks_test_control.cap_notify_in_get_at = 20;
    ks_test_control.cap_reinit_width = 32;
    ks_test_control.cap_reinit_height = 24;
    start_server(1);
    TestReceiver steady;
    ASSERT_TRUE(steady.connect_ready());

    const auto until = Clock::now() + std::chrono::seconds(4);
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (Clock::now() < until) {
                TestReceiver r;
                if (!r.connect()) {
                    bad++;
                    return;
                }
                wait_until([&] { return r.count_control(NM_TYPE_SET_VIDEO_PARAMS) > 0; }, 3000);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                r.disconnect();
            }
        });
    }
    threads.emplace_back([&] {
        int i = 0;
        while (Clock::now() < until) {
            ++i;
            auto ok = [&](int r) {
                if (r != 0 && r != 1 && r != 3) bad++;
            };
            ok(kelvane_server_set_buffering_period((int16_t)(100 + (i % 2) * 100)));
            ok(kelvane_server_set_video_jb_flags(i % 3));
            ok(kelvane_server_set_audio_jb_flags(i % 4));
            ok(kelvane_server_set_video_framerate(20 + i % 10));
            ok(kelvane_server_set_video_encode_quality(i % 5));
            kelvane_server_get_video_encode_quality();
            kelvane_server_get_video_capture_latency();
            kelvane_server_get_video_encode_latency();
            kelvane_server_get_mode_settings(IM_MODE_PRESENT);
            json_decref(kelvane_server_json_dump_state());
            free(kelvane_server_dump_state());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    threads.emplace_back([&] {
        int i = 0;
        while (Clock::now() < until) {
            if (kelvane_server_set_streaming_mode(i++ % 2 ? IM_MODE_WORK : IM_MODE_VIDEO) != 0)
                bad++;
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        kelvane_server_set_streaming_mode(IM_MODE_MANUAL);
    });
    threads.emplace_back([&] {
        while (Clock::now() < until) {
            const int r = notify_from_module_thread(CAPTURE_NOTIFY_REINIT);
            if (r != 0 && r != 1) bad++;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(0, bad.load());
    EXPECT_EQ(0, ks_test_control.cap_notify_result.load()) << "a change reported from inside get";
    EXPECT_GT(ks_test_control.cap_reinits.load(), 1);

    // The steady receiver kept its stream all along, and a receiver joining now is told the new
    // capture size.
    const int frames = steady.count_end_markers();
    EXPECT_TRUE(steady.wait_end_markers(frames + 3));
    EXPECT_FALSE(steady.disconnected());
    TestReceiver late;
    ASSERT_TRUE(late.connect_ready());
    for (const NMSetVideoParamsPayload &p : video_params_replies(late.control())) {
        EXPECT_EQ(32u, p.width);
        EXPECT_EQ(24u, p.height);
    }
    const size_t log = log_capture().mark();
    EXPECT_EQ(0, notify_from_module_thread(3));
    EXPECT_TRUE(log_capture().wait_for("[STA] Capture notify [flag: 3]", 5000, log));
    stop_server();
}

// Host calls racing the cleanup answer 0, 1 or 3, and 3 from the moment the cleanup has begun:
// some of them meet it under way, and none is served after one was refused. They never touch
// what it frees.
TEST(Stress, CallsDuringCleanup) {
    reset_control();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        start_server(1);
        ASSERT_EQ(0, kelvane_server_set_streaming_mode(IM_MODE_VIDEO));  // audio on
        TestReceiver r;
        ASSERT_TRUE(r.connect_ready());
        const size_t cb = Callbacks::get().mark();
        ASSERT_EQ(0, kelvane_server_cleanup());
        int refused = 0, served_after_refusal = 0;
        while (Callbacks::get().events(cb).empty() ||
               !Callbacks::get().wait_streaming(STREAMING_STATE_RESET, cb, 0)) {
            // Setters that need a running server; the buffering period is taken in any state.
            for (int res : {kelvane_server_set_streaming_mode(IM_MODE_PRESENT),
                            kelvane_server_set_audio_enabled(round % 2),
                            kelvane_server_set_video_framerate(25),
                            kelvane_server_set_video_encode_quality(3)}) {
                ASSERT_TRUE(res == 0 || res == 1 || res == 3) << res;
                if (res == 3) {
                    refused++;
                } else if (refused > 0) {
                    served_after_refusal++;
                }
            }
            EXPECT_EQ(0, kelvane_server_set_buffering_period(700));
            IMStreamingMode_t mode;
            kelvane_server_get_streaming_mode(&mode);
            kelvane_server_get_mode_settings(IM_MODE_VIDEO);
            json_decref(kelvane_server_json_dump_state());
            free(kelvane_server_dump_state());
        }
        EXPECT_GT(refused, 0) << "no call met the cleanup under way";
        EXPECT_EQ(0, served_after_refusal);
        EXPECT_EQ(3, kelvane_server_set_streaming_mode(IM_MODE_PRESENT));
        EXPECT_EQ(3, kelvane_server_set_audio_enabled(1));
    }
}

}  // namespace
