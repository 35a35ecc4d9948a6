// The encoder as the streaming server drives it from several threads: frames on the encoder
// thread, key-frame requests from the network thread, resolution changes and getters from the
// host's thread, and display-change rebuilds (cleanup, new picture, init) in between.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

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
    std::atomic<int> resolution_changes{0};
    // Resolution calls begun and ended, whatever their answer: a frame taken while none was
    // under way or had ended since the previous frame cannot have met a rebuild.
    std::atomic<int> resolution_calls_begun{0}, resolution_calls_ended{0};
    // Set once the rounds are done: the host stops changing the size after its first change, so
    // that quiet frames come however slow the machine; requests go on.
    std::atomic<bool> host_resting{false};
    std::thread network([&] {
        while (!stop) {
            EXPECT_EQ(api->request_keyframe(&rec), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread host([&] {
        const char *sizes[] = {"320x180", "640x360", "480x270"};
        for (int i = 0; !stop; ++i) {
            if (host_resting.load() && resolution_changes.load() > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            // 1 only while the pipeline is being rebuilt.
            resolution_calls_begun++;
            if (api->set_param(&rec, "resolution", sizes[i % 3]) == 0) resolution_changes++;
            resolution_calls_ended++;
            free(api->get_param(&rec, "quality"));
            free(api->get_param(&rec, "latency"));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    // Frames that no rebuild can have made a key frame: not the first after an init, and no
    // resolution call under way or made from the start of the previous frame to the end of this
    // one (a rebuild makes the next frame a key frame). A key frame among them comes from a
    // request.
    std::vector<bool> quiet;
    int prev_begun = -1, prev_ended = -2;
    auto put_one = [&](bool after_init) {
        const int begun = resolution_calls_begun.load(), ended = resolution_calls_ended.load();
        EXPECT_EQ(api->put(&rec, &img), 0);
        const int ended_after = resolution_calls_ended.load();
        const int begun_after = resolution_calls_begun.load();
        quiet.push_back(!after_init && prev_begun == prev_ended && prev_ended == ended_after &&
                        prev_begun == begun_after);
        prev_begun = after_init ? -1 : begun;
        prev_ended = after_init ? -2 : ended;
    };

    constexpr int kRounds = 6;
    constexpr int kFramesPerRound = 8;
    int puts = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int f = 0; f < kFramesPerRound; ++f) {
            paint(&img, f);
            cb_write(&img.cb, img.data, static_cast<uint32_t>(img.size), 100 * round + f);
            put_one(f == 0);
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
    // Keep encoding until the other threads have had their turn, however slow the machine: a
    // requested key frame in a quiet frame, and a resolution change.
    auto requested_key_frames = [&](const std::vector<std::vector<Chunk>> &frames) {
        constexpr size_t kKeyInterval = 250;  // the encoder's own key frame distance
        int n = 0;
        size_t last_key = 0;
        for (size_t i = 0; i < frames.size() && i < quiet.size(); ++i) {
            const auto types = nal_types(frames[i]);
            if (std::find(types.begin(), types.end(), 5) == types.end()) continue;
            if (quiet[i] && i - last_key < kKeyInterval) ++n;
            last_key = i;
        }
        return n;
    };
    std::vector<Chunk> chunks = take_chunks();
    host_resting = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((requested_key_frames(split_frames(chunks)) == 0 || resolution_changes == 0) &&
           std::chrono::steady_clock::now() < deadline) {
        for (int f = 0; f < kFramesPerRound; ++f) {
            cb_write(&img.cb, img.data, static_cast<uint32_t>(img.size), 10000 + puts);
            put_one(puts == kRounds * kFramesPerRound);  // the first since the last init
            ++puts;
        }
        const auto more = take_chunks();
        chunks.insert(chunks.end(), more.begin(), more.end());
    }
    stop = true;
    network.join();
    host.join();
    api->cleanup(&rec);
    image_dealloc(&img);

    const auto frames = split_frames(chunks);
    ASSERT_EQ(frames.size(), static_cast<size_t>(puts));
    EXPECT_GT(requested_key_frames(frames), 0);
    EXPECT_GT(resolution_changes.load(), 0);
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
