// A streamer that connects while the receiver's state machine is still taking down the last
// stream (here held in the host's callback for its end): it is let in once the machine has
// caught up, and what it sent on connecting (its INIT and settings, which a streamer sends only
// once) is answered then.
#include <gtest/gtest.h>

#include "receiver_stream.h"

using namespace receivertest;
using testsupport::wait_until;

namespace {

// How long the held machine is left holding.
constexpr int kHeldMs = 500;

TEST_F(ReceiverTest, StreamerComingWhileTheLastStreamEndsIsServedWithWhatItSentFirst) {
    Host &h = Host::get();
    const size_t from = h.host_event_count();
    {
        FakeStreamer first;
        ASSERT_TRUE(first.connect("127.0.0.1", 8002));
        ASSERT_TRUE(first.handshake());
        ASSERT_TRUE(h.wait_streaming(STREAMING_STATE_STREAMING, 5000));
        h.hold_connection_states();
        first.disconnect();
        ASSERT_TRUE(first.wait_disconnected(5000));
    }
    // The machine is held in the callback for the first stream's end.
    ASSERT_TRUE(h.wait_conn_state(CLIENT_STATE_DISCONNECTED, 5000, from));
    const size_t next_from = h.host_event_count();

    FakeStreamer next;
    ASSERT_TRUE(next.connect("127.0.0.1", 8002));
    next.send_init();
    next.send_av_settings(1, 0);
    // Not let in while the last stream is still being taken down.
    EXPECT_FALSE(next.wait_message(NM_TYPE_INIT, nullptr, kHeldMs));
    EXPECT_EQ(ks->channel.load(), nullptr);
    h.release_connection_states();

    // Let in: the receiver's INIT, and the VERSION that answers the INIT sent while waiting.
    EXPECT_TRUE(next.wait_message(NM_TYPE_INIT, nullptr, 5000));
    ASSERT_TRUE(next.wait_message(NM_TYPE_VERSION, nullptr, 5000));
    next.send_version();
    ASSERT_TRUE(next.wait_message(NM_TYPE_SET_VIDEO_PARAMS, nullptr, 5000));
    ASSERT_TRUE(h.wait_streaming(STREAMING_STATE_STREAMING, 5000));
    const uint32_t t0 = get_timestamp();
    next.send_frame(3000, {"next"});
    EXPECT_TRUE(wait_decodes(t0, 1, 5000));
    EXPECT_TRUE(h.wait_conn_state(CLIENT_STATE_READY, 5000, next_from));
    next.disconnect();
    EXPECT_TRUE(h.wait_conn_state(CLIENT_STATE_DISCONNECTED, 5000, next_from));
}

}  // namespace

int main(int argc, char **argv) {
    return run_all(argc, argv);
}
