// The receiver library destroyed by its host while a stream goes on, without a cleanup first (a
// host whose cleanup was ignored because the stream never ended): the output plug-ins are taken
// down all the same, so what they write is complete.
#include <gtest/gtest.h>

#include "receiver_stream.h"
#include "wav_file.h"

using namespace receivertest;
using testsupport::wait_until;

namespace {

TEST_F(ReceiverTest, DestroyWhileStreamingFinishesThePlaybackFile) {
    ASSERT_TRUE(kc_audio_on());
    const uint32_t t0 = get_timestamp();
    FakeStreamer f;
    ASSERT_TRUE(f.connect("127.0.0.1", 8002));
    ASSERT_TRUE(f.handshake(3, 0));
    ASSERT_TRUE(Host::get().wait_streaming(STREAMING_STATE_STREAMING, 5000));
    // Sound until the playback plug-in has played some of it.
    uint32_t ts = 5000;
    ASSERT_TRUE(wait_until(
        [&] {
            f.send_audio(ts, bytes(160, 'o'));
            ts += 10;
            return plays_since(t0).size() >= 20;
        },
        20000, 10));
    ASSERT_EQ(ks->streaming_state.load(), STREAMING_STATE_STREAMING);

    kelvane_client_destroy();
    EXPECT_TRUE(testsupport::complete_wav(Host::get().dir() + "/playback.wav"));
    EXPECT_EQ(ks->streaming_state.load(), STREAMING_STATE_RESET);
    EXPECT_EQ(ks->pipelines_live.load(), 0);
}

}  // namespace

int main(int argc, char **argv) {
    return run_all(argc, argv);
}
