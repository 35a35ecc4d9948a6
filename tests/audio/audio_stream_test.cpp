// The streaming library end to end with the loopback capture and Opus encode plug-ins: a tone
// playing on the speakers reaches a receiver as audio messages that decode to the tone, the
// speakers are muted while a receiver is streaming and come back when it leaves and at cleanup.
#include <sys/stat.h>
#include <unistd.h>

#include "audio_modules.h"
#include "ks_test_support.h"
#include "pulse_server.h"
#include "tone_level.h"
#include "wait.h"

using namespace kstest;
using audiotest::Packet;
using testsupport::PulseServer;

namespace {

class Stream : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pulse_.running()) << "pulseaudio did not start";
        // One module folder: the test's video plug-ins beside the real sound plug-ins.
        const std::string dir = pulse_.dir() + "/modules";
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        const std::string test_modules = getenv("KELVANE_TEST_MODULES");
        const std::string modules = getenv("KELVANE_BUILD_DIR") + std::string("/modules");
        for (const char *m : {"libks_test_vidcap.so", "libks_test_videnc.so"})
            ASSERT_EQ(0, symlink((test_modules + "/" + m).c_str(), (dir + "/" + m).c_str()));
        for (const char *m : {"libaudcap_wasapi.so", "libaudenc_opus.so"})
            ASSERT_EQ(0, symlink((modules + "/" + m).c_str(), (dir + "/" + m).c_str()));
        setenv("KELVANE_MODULES", dir.c_str(), 1);
        setenv("KELVANE_MODULE_AUDIO_CAPTURE", "libaudcap_wasapi.so", 1);
        setenv("KELVANE_MODULE_AUDIO_ENCODE", "libaudenc_opus.so", 1);
        load_test_modules();
        reset_control();
    }

    PulseServer pulse_;
};

TEST_F(Stream, ToneReachesTheReceiverWhileTheSpeakersAreMuted) {
    ASSERT_GE(pulse_.add_sink("speakers"), 0);
    ASSERT_TRUE(pulse_.set_default("speakers"));
    auto tone = pulse_.play_tone("", 1000.0, 0.5, 8.0);
    ASSERT_TRUE(testsupport::wait_until([&] { return pulse_.count_sink_inputs() == 1; }));

    start_server(KS_CAPS_VIDEO | KS_CAPS_AUDIO);
    EXPECT_EQ("kelvane_tap", pulse_.default_sink());
    EXPECT_EQ(0, pulse_.muted("speakers")) << "not streaming yet";

    TestReceiver r;
    const size_t cb = Callbacks::get().mark();
    ASSERT_TRUE(r.connect());
    ASSERT_TRUE(Callbacks::get().wait_receiver(CLIENT_STATE_READY, "ok", cb));
    ASSERT_TRUE(r.wait_audio(150, 10000));
    EXPECT_EQ(1, pulse_.muted("speakers"));

    const std::vector<AudioPacket> audio = r.audio();
    std::vector<Packet> packets;
    for (size_t i = 0; i < audio.size(); ++i) {
        EXPECT_LE(audio[i].data.size(), 1275u);
        if (i > 0) {
            EXPECT_GT(audio[i].tstamp, audio[i - 1].tstamp) << i;
        }
        packets.push_back({audio[i].data, audio[i].tstamp});
    }
    const std::vector<float> pcm = audiotest::opus_decode_all(packets);
    ASSERT_GE(pcm.size(), 2u * 24000u);
    const float *tail = pcm.data() + pcm.size() - 2 * 24000;
    EXPECT_NEAR(0.5, testsupport::tone_level(tail, 24000, 2, 1000.0, 48000.0), 0.08);
    EXPECT_LT(testsupport::tone_level(tail, 24000, 2, 1500.0, 48000.0), 0.02);

    // Back to INIT: the speakers play again; streaming again mutes them again.
    ASSERT_TRUE(r.disconnect());
    EXPECT_TRUE(testsupport::wait_until([&] { return pulse_.muted("speakers") == 0; }, 5000));

    stop_server();
    EXPECT_FALSE(pulse_.has_sink("kelvane_tap"));
    EXPECT_EQ("speakers", pulse_.default_sink());
    EXPECT_EQ(0, pulse_.muted("speakers"));
}

}  // namespace
