// The encoder as the streaming server drives it from several threads: frames on the encoder
// thread, key-frame requests from the network thread, resolution changes and getters from the
// host's thread, and display-change rebuilds (cleanup, new picture, init) in between.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "x264_support.h"

using namespace x264test;

namespace {

const auto *const g_logging = ::testing::AddGlobalTestEnvironment(new LoggingEnvironment);

TEST(X264Concurrency, RequestsAndSettingsFromOtherThreadsWhileEncodingAndRebuilding) {
    Plugin plugin;
    video_encode_api_t *api = plugin.api();
    ASSERT_NE(api, nullptr);
    take_chunks();

    VideoEncode_depr_t rec{};
    Image_t_new img{};
    ASSERT_EQ(image_alloc(&img, IMAGE_TYPE_BGRA, 640, 360), 0);
    ASSERT_EQ(api->init(&rec, &img, nullptr), 0);
    ASSERT_EQ(api->set_callback(&rec, collect_nal), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> keyframe_requests{0};
    std::atomic<int> resolution_changes{0};
    std::thread network([&] {
        while (!stop) {
            EXPECT_EQ(api->request_keyframe(&rec), 0);
            keyframe_requests++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread host([&] {
        const char *sizes[] = {"320x180", "640x360", "480x270"};
        for (int i = 0; !stop; ++i) {
            // 1 only while the pipeline is being rebuilt.
            if (api->set_param(&rec, "resolution", sizes[i % 3]) == 0) resolution_changes++;
            free(api->get_param(&rec, "quality"));
            free(api->get_param(&rec, "latency"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    constexpr int kRounds = 6;
    constexpr int kFramesPerRound = 8;
    int puts = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int f = 0; f < kFramesPerRound; ++f) {
            paint(&img, f);
            cb_write(&img.cb, img.data, static_cast<uint32_t>(img.size), 100 * round + f);
            EXPECT_EQ(api->put(&rec, &img), 0);
            ++puts;
        }
        // Display change: the server holds its own locks here, but the network and host
        // threads do not take them.
        ASSERT_EQ(api->cleanup(&rec), 0);
        image_dealloc(&img);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(image_alloc(&img, IMAGE_TYPE_BGRA, round % 2 ? 640 : 800, 360), 0);
        ASSERT_EQ(api->init(&rec, &img, nullptr), 0);
    }
    // Keep encoding until the other threads have had their turn, however slow the machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((keyframe_requests == 0 || resolution_changes == 0) &&
           std::chrono::steady_clock::now() < deadline) {
        cb_write(&img.cb, img.data, static_cast<uint32_t>(img.size), 10000 + puts);
        EXPECT_EQ(api->put(&rec, &img), 0);
        ++puts;
    }
    stop = true;
    network.join();
    host.join();
    api->cleanup(&rec);
    image_dealloc(&img);

    EXPECT_GT(keyframe_requests.load(), 0);
    EXPECT_GT(resolution_changes.load(), 0);
    const auto frames = split_frames(take_chunks());
    ASSERT_EQ(frames.size(), static_cast<size_t>(puts));
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto &fr = frames[i];
        // Each frame is whole and carries one size that the rule can give.
        expect_frame_shape(fr, fr.back().tstamp, fr.front().width, fr.front().height);
        EXPECT_EQ(fr.front().width % 16, 0);
        EXPECT_EQ(fr.front().height % 16, 0);
    }
}

}  // namespace
