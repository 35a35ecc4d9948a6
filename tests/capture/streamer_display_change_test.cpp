// The streaming server library with the real capture and encode plug-ins on a private Xvfb: a
// display mode change made through RandR makes the streamer rebuild its capture (and encoder)
// for the new size. Runs in a private network namespace (the streamer's port is fixed).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "capture_host.h"
#include "ks_record.h"
#include "libkelvane-server.h"
#include "xvfb_fixture.h"

using namespace capture_test;

namespace {

std::atomic<int> g_state{-1};

int on_receiver(char *, ClientConnectionState_t, const char *) {
    return 0;
}
int on_streaming(StreamingState_t state) {
    g_state = state;
    return 0;
}

int capture_width() {
    std::lock_guard<std::recursive_mutex> l(ks->capture_lock);
    return ks->vid_capture.raw_frame.width;
}

TEST(StreamerDisplayChange, ModeChangeRebuildsTheStreamersCapture) {
    StreamerDir dir;
    ASSERT_TRUE(dir.ok());
    start_logging();

    Xvfb xvfb("1366x768x24");
    ASSERT_TRUE(xvfb.ok());
    XClient x;
    ASSERT_TRUE(x.ok());
    x.fill(0, 0, 1366, 768, 0x808080);

    Streamer_Callback_t cb{on_receiver, on_streaming};
    ASSERT_EQ(kelvane_server_init(1, &cb), 0);
    ASSERT_TRUE(wait_for([] { return g_state.load() == STREAMING_STATE_INIT; }, 30000))
        << "no INIT";
    ASSERT_TRUE(ks->vid_capture_module.loaded);
    EXPECT_STREQ(module_depr_get_name(&ks->vid_capture_module), "libvidcap_dxgi.so");
    EXPECT_EQ(capture_width(), 1366);

    // Key-frame requests come from the network thread at any time, also while the handler
    // rebuilds the encoder; they go on through the whole change.
    std::atomic<bool> requesting{true};
    std::atomic<int> requests{0};
    std::thread keyframes([&] {
        while (requesting.load()) {
            video_encode_api_t *enc = ks->vid_encode_api.load();
            if (enc && enc->request_keyframe) enc->request_keyframe(&ks->vid_encode);
            requests++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    EXPECT_EQ(run("xrandr --newmode 1024x768 0 1024 0 0 0 768 0 0 0 >/dev/null 2>&1 && "
                  "xrandr --addmode screen 1024x768 && xrandr --output screen --mode 1024x768"),
              0);
    // The capture plug-in's window thread reports the change; the streamer's handler rebuilds
    // the encoder and the capture there.
    EXPECT_TRUE(wait_for([] { return capture_width() == 1024; }, 30000)) << capture_width();
    requesting = false;
    keyframes.join();
    EXPECT_GT(requests.load(), 0);
    {
        std::lock_guard<std::recursive_mutex> l(ks->capture_lock);
        EXPECT_EQ(ks->vid_capture.raw_frame.height, 768);
        EXPECT_EQ(ks->vid_encode.raw_frame, &ks->vid_capture.raw_frame);
    }

    ASSERT_EQ(kelvane_server_cleanup(), 0);
    EXPECT_TRUE(wait_for([] { return g_state.load() == STREAMING_STATE_RESET; }, 30000));
    kelvane_server_destroy();
}

}  // namespace
