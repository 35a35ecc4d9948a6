// The sound layer against a private PulseAudio server: the mix it reports for sinks of any format,
// the buffer a loopback client gets, and formats other than float refused with nothing changed on
// the server. And the capture thread's scheduling class, put back only on a thread that still runs.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "kvpulse.h"
#include "pulse_server.h"

using testsupport::PulseServer;

namespace {

struct SinkCase {
    int rate;
    const char *format;
    uint32_t buffer_frames;  // three periods: 10 ms each, or 448 frames at 44100 Hz
};

class Layer : public ::testing::TestWithParam<SinkCase> {};

TEST_P(Layer, MixIsFloatStereoAtTheSinkRate) {
    const SinkCase c = GetParam();
    PulseServer pulse;
    ASSERT_TRUE(pulse.running());
    ASSERT_GE(pulse.add_sink("speakers", c.rate, c.format), 0);
    ASSERT_TRUE(pulse.set_default("speakers"));
    ASSERT_EQ(0, chdir(pulse.dir().c_str()));

    kvp::DeviceEnumerator enumerator(nullptr);
    std::shared_ptr<kvp::Device> device;
    ASSERT_EQ(kvp::kOk, enumerator.GetDefaultAudioEndpoint(&device));
    EXPECT_EQ("speakers", device->GetId());
    std::shared_ptr<kvp::AudioClient> client;
    ASSERT_EQ(kvp::kOk, device->ActivateAudioClient(&client));
    kvp::MixFormat mix;
    ASSERT_EQ(kvp::kOk, client->GetMixFormat(&mix));
    EXPECT_EQ(kvp::kFormatExtensible, mix.tag);
    EXPECT_EQ(kvp::SubFormat::kIeeeFloat, mix.sub_format);
    EXPECT_EQ(2, mix.channels);
    EXPECT_EQ(static_cast<uint32_t>(c.rate), mix.sample_rate);
    EXPECT_EQ(32, mix.bits_per_sample);
    EXPECT_EQ(8, mix.block_align);

    // What a capture source would ask for; anything but float is refused and leaves no tap.
    const int64_t period = c.rate % 48000 == 0 ? 100000 : 101587;
    kvp::MixFormat pcm16 = mix, pcm32 = mix, ext_pcm = mix;
    pcm16.tag = kvp::kFormatPcm, pcm16.sub_format = kvp::SubFormat::kNone;
    pcm16.bits_per_sample = 16, pcm16.block_align = 4;
    pcm32.tag = kvp::kFormatPcm, pcm32.sub_format = kvp::SubFormat::kNone;
    ext_pcm.sub_format = kvp::SubFormat::kPcm;
    for (const kvp::MixFormat &f : {pcm16, pcm32, ext_pcm}) {
        EXPECT_EQ(kvp::kUnsupportedFormat,
                  client->Initialize(kvp::kStreamFlagsLoopback, 3 * period, f));
        EXPECT_FALSE(pulse.has_sink(kvp::kTapSinkName));
        EXPECT_EQ("speakers", pulse.default_sink());
    }

    ASSERT_EQ(kvp::kOk, client->Initialize(kvp::kStreamFlagsLoopback, 3 * period, mix));
    uint32_t frames = 0;
    ASSERT_EQ(kvp::kOk, client->GetBufferSize(&frames));
    EXPECT_EQ(c.buffer_frames, frames);
    EXPECT_TRUE(pulse.has_sink(kvp::kTapSinkName));
    EXPECT_EQ(kvp::kAlreadyInitialized,
              client->Initialize(kvp::kStreamFlagsLoopback, 3 * period, mix));
    client.reset();
    EXPECT_FALSE(pulse.has_sink(kvp::kTapSinkName));
    EXPECT_EQ("speakers", pulse.default_sink());
    ASSERT_EQ(0, chdir("/"));
}

INSTANTIATE_TEST_SUITE_P(Sinks, Layer,
                         ::testing::Values(SinkCase{48000, "float32le", 1440},
                                           SinkCase{44100, "s16le", 1344},
                                           SinkCase{96000, "s32le", 2880}),
                         [](const auto &info) {
                             return std::to_string(info.param.rate) + "_" + info.param.format;
                         });

// The server stalls for 6 s under a running loopback client, then hands over at once what it held:
// the packets' positions never go back, and packets go on.
TEST(LayerStall, PositionsNeverGoBack) {
    PulseServer pulse;
    ASSERT_TRUE(pulse.running());
    ASSERT_GE(pulse.add_sink("speakers"), 0);
    ASSERT_TRUE(pulse.set_default("speakers"));
    ASSERT_EQ(0, chdir(pulse.dir().c_str()));
    auto tone = pulse.play_tone("speakers", 1000.0, 0.5, 30.0);

    kvp::DeviceEnumerator enumerator(nullptr);
    std::shared_ptr<kvp::Device> device;
    ASSERT_EQ(kvp::kOk, enumerator.GetDefaultAudioEndpoint(&device));
    std::shared_ptr<kvp::AudioClient> client;
    ASSERT_EQ(kvp::kOk, device->ActivateAudioClient(&client));
    kvp::MixFormat mix;
    ASSERT_EQ(kvp::kOk, client->GetMixFormat(&mix));
    ASSERT_EQ(kvp::kOk, client->Initialize(kvp::kStreamFlagsLoopback, 300000, mix));
    std::shared_ptr<kvp::CaptureClient> capture;
    ASSERT_EQ(kvp::kOk, client->GetCaptureClient(&capture));
    ASSERT_EQ(kvp::kOk, client->Start());

    std::vector<uint64_t> positions;
    const auto poll_for = [&](int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            uint32_t next = 0;
            while (capture->GetNextPacketSize(&next) == kvp::kOk && next > 0) {
                uint8_t *data = nullptr;
                uint32_t frames = 0, flags = 0;
                uint64_t position = 0;
                ASSERT_EQ(kvp::kOk, capture->GetBuffer(&data, &frames, &flags, &position));
                positions.push_back(position);
                capture->ReleaseBuffer(frames);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    poll_for(1000);
    ASSERT_GE(positions.size(), 20u);
    pulse.pause();
    poll_for(6000);
    pulse.resume();
    const size_t resumed = positions.size();
    poll_for(3000);
    EXPECT_GE(positions.size() - resumed, 100u) << "packets did not go on";
    for (size_t i = 1; i < positions.size(); ++i) {
        ASSERT_GT(positions[i], positions[i - 1])
            << i << ": back by " << (static_cast<int64_t>(positions[i - 1] - positions[i]) / 10000)
            << " ms";
    }

    EXPECT_EQ(kvp::kOk, client->Stop());
    capture.reset();
    client.reset();
    ASSERT_EQ(0, chdir("/"));
}

struct Registered {
    pid_t tid;
    void *handle;
};

int nice_of(pid_t tid) {
    return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

// A thread registers itself; the revert may come from another thread while it runs, and does
// nothing once it has ended (its id may by then name another thread).
TEST(ThreadClass, RevertActsOnlyOnARunningThread) {
    std::promise<Registered> first, second;
    std::promise<void> go_on;
    std::thread worker([&] {
        const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
        uint32_t index = 0;
        first.set_value({tid, kvp::AvSetMmThreadCharacteristics("Pro Audio", &index)});
        go_on.get_future().wait();
        index = 0;
        second.set_value({tid, kvp::AvSetMmThreadCharacteristics("Pro Audio", &index)});
    });
    const Registered a = first.get_future().get();
    ASSERT_NE(nullptr, a.handle);
    const int before = nice_of(static_cast<pid_t>(syscall(SYS_gettid)));
    if (geteuid() == 0) {
        EXPECT_EQ(before - 5, nice_of(a.tid)) << "raised while running";
    }
    EXPECT_TRUE(kvp::AvRevertMmThreadCharacteristics(a.handle));
    EXPECT_EQ(before, nice_of(a.tid)) << "put back on the running thread";
    EXPECT_FALSE(kvp::AvRevertMmThreadCharacteristics(a.handle)) << "released once";

    go_on.set_value();
    const Registered b = second.get_future().get();
    worker.join();
    ASSERT_NE(nullptr, b.handle);
    EXPECT_FALSE(kvp::AvRevertMmThreadCharacteristics(b.handle)) << "the thread has ended";
    EXPECT_FALSE(kvp::AvRevertMmThreadCharacteristics(nullptr));
}

}  // namespace
