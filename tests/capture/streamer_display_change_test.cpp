// The streaming server library with the real capture and encode plug-ins on a private Xvfb,
// streaming to kelvane-dump-receiver: a display mode change made through RandR makes the streamer
// rebuild its capture and its encoder for the new size, and the stream goes on at that size, as
// ffprobe reads it back. Runs in a private network namespace (the streamer's port is fixed).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture_host.h"
#include "child_process.h"
#include "command_output.h"
#include "libkelvane-server.h"
#include "streamer_sizes.h"
#include "temp_dir.h"
#include "xvfb_fixture.h"

using namespace capture_test;
using testsupport::ChildProcess;
using testsupport::command_output;
using testsupport::lines_of;

namespace {

std::atomic<int> g_state{-1};
std::atomic<int> g_ready{0};

int on_receiver(char *, ClientConnectionState_t state, const char *) {
    if (state == CLIENT_STATE_READY) g_ready++;
    return 0;
}
int on_streaming(StreamingState_t state) {
    g_state = state;
    return 0;
}

long file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The size of every decoded picture of an H.264 file, in order.
std::vector<std::pair<int, int>> picture_sizes(const std::string &file) {
    std::vector<std::pair<int, int>> sizes;
    const std::string out = command_output(
        "ffprobe -v error -select_streams v:0 -show_entries frame=width,height -of csv=p=0 '" +
        file + "'");
    for (const std::string &line : lines_of(out)) {
        int w = 0, h = 0;
        if (std::sscanf(line.c_str(), "%d,%d", &w, &h) == 2) sizes.emplace_back(w, h);
    }
    return sizes;
}

TEST(StreamerDisplayChange, ModeChangeRebuildsCaptureAndEncoderAndTheStreamGoesOn) {
    StreamerDir streamer_dir;  // also the working directory: the streamer keeps its identity there
    ASSERT_TRUE(streamer_dir.ok());
    const std::string dir = streamer_dir.path();
    start_logging();

    XDesktop desktop("1366x768x24");
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    XClient &x = desktop.x();
    x.fill(0, 0, 1366, 768, 0x808080);
    // Something moves on the desktop, so every picture has something to encode.
    std::atomic<bool> painting{true};
    std::thread painter([&] {
        XClient p;
        for (int i = 0; painting.load() && p.ok(); ++i) {
            p.fill(0, 0, 1024, 768, 0x808080);
            p.fill((i * 17) % 800, (i * 11) % 600, 200, 150, 0xC03020 + (i % 64) * 0x000400);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    struct StopPainting {
        std::atomic<bool> &flag;
        std::thread &t;
        ~StopPainting() {
            flag = false;
            t.join();
        }
    } stop_painting{painting, painter};

    Streamer_Callback_t cb{on_receiver, on_streaming};
    ASSERT_EQ(kelvane_server_init(1, &cb), 0);
    ASSERT_TRUE(wait_until([] { return g_state.load() == STREAMING_STATE_INIT; }, 30000))
        << "no INIT";
    ASSERT_TRUE(ks->video_capture_stage.module.loaded);
    EXPECT_STREQ(module_depr_get_name(&ks->video_capture_stage.module), "libvidcap_dxgi.so");
    EXPECT_EQ(capture_width(), 1366);
    EXPECT_EQ(encode_size(), std::make_pair(1360, 768));  // the encoder's rule: multiples of 16

    // A receiver of its own process, writing every whole frame it gets to a file.
    const std::string stream = dir + "/stream.h264";
    std::filesystem::create_directory(dir + "/receiver");
    ChildProcess receiver({"/bin/sh", "-c",
                           "cd '" + dir +
                               "/receiver' && exec " KS_DUMP_RECEIVER_BIN " -t 120 -o '" + stream +
                               "' 127.0.0.1 >'" + dir + "/receiver.log' 2>&1"});
    ASSERT_TRUE(receiver.started());
    ASSERT_TRUE(wait_until([] { return g_ready.load() > 0; }, 30000)) << "receiver not READY";
    ASSERT_TRUE(wait_until([&] { return file_size(stream) > 20000; }, 30000)) << "no stream";

    // Key-frame requests come at any time, also while the handler rebuilds the encoder, and
    // without the encoder lock: the module takes them under its own. They go on through the
    // whole change.
    std::atomic<bool> requesting{true};
    std::atomic<int> requests{0};
    std::thread keyframes([&] {
        while (requesting.load()) {
            video_encode_api_t *enc = ks->video_encode_stage.api.load();
            if (enc && enc->request_keyframe &&
                enc->request_keyframe(&ks->video_encode_stage.record) == 0)
                requests++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });

    EXPECT_EQ(testsupport::set_display_mode(1024, 768), 0);
    // The capture plug-in's window thread reports the change; the streamer's handler rebuilds
    // the encoder and the capture there.
    EXPECT_TRUE(wait_until([] { return capture_width() == 1024; }, 30000)) << capture_width();
    EXPECT_TRUE(wait_until([] { return encode_size() == std::make_pair(1024, 768); }, 30000));
    const long at_change = file_size(stream);
    EXPECT_TRUE(wait_until([&] { return file_size(stream) > at_change + 20000; }, 30000))
        << "the stream stopped after the change";
    requesting = false;
    keyframes.join();
    EXPECT_GT(requests.load(), 0);

    receiver.signal(SIGTERM);
    EXPECT_EQ(receiver.wait_exit(30000), 0);
    ASSERT_EQ(kelvane_server_cleanup(), 0);
    EXPECT_TRUE(wait_until([] { return g_state.load() == STREAMING_STATE_RESET; }, 30000));
    kelvane_server_destroy();

    // The stream begins at the old size and goes on at the new one, never back.
    const auto sizes = picture_sizes(stream);
    std::ifstream log(dir + "/receiver.log");
    std::stringstream transcript;
    transcript << log.rdbuf();
    ASSERT_GT(sizes.size(), 10u) << transcript.str();
    EXPECT_EQ(sizes.front(), std::make_pair(1360, 768));
    size_t first_new = 0;
    while (first_new < sizes.size() && sizes[first_new] != std::make_pair(1024, 768))
        ++first_new;
    ASSERT_LT(first_new, sizes.size()) << "no picture at the new size";
    for (size_t i = 0; i < first_new; ++i)
        EXPECT_EQ(sizes[i], std::make_pair(1360, 768)) << "picture " << i;
    for (size_t i = first_new; i < sizes.size(); ++i)
        EXPECT_EQ(sizes[i], std::make_pair(1024, 768)) << "picture " << i;
    EXPECT_GE(sizes.size() - first_new, 5u);
}

}  // namespace
