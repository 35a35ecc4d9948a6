// The host's calls while a scripted streamer streams to the receiver library: a disconnect that
// names another streamer, a connect or cleanup that the streaming state does not take, video
// settings and VERSION sent to the streamer, and a decoder that stops taking frames.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fake_streamer.h"
#include "receiver_host.h"
#include "wait.h"

using receivertest::Host;
using testsupport::FakeStreamer;

namespace {

constexpr int kFrameGapMs = 40;

// Stamps keep growing from test to test: the receiver drops what is older than it released.
uint32_t g_next_stamp = 1000;
uint32_t next_stamp() {
    g_next_stamp += kFrameGapMs;
    return g_next_stamp;
}

size_t decodes_since(uint32_t ms) {
    return Host::get().events_named("viddec.events", "decode", ms).size();
}

// One streamer, handshaken and READY; ended and waited for at scope end.
class Streaming {
  public:
    Streaming() {
        from_ = Host::get().host_event_count();
        ok_ = f_.ok() && f_.connect("127.0.0.1", 8002) && f_.handshake(1, 0);
        if (!ok_) return;
        f_.send_frame(next_stamp(), {"first"});
        ok_ = Host::get().wait_conn_state(CLIENT_STATE_READY, 5000, from_) &&
              Host::get().wait_streaming(STREAMING_STATE_STREAMING, 5000);
        for (const auto &e : Host::get().host_events())
            if (e.what == "conn" && e.value == CLIENT_STATE_CONNECTED) port_ = e.port;
    }
    ~Streaming() {
        f_.disconnect();
        Host::get().wait_conn_state(CLIENT_STATE_DISCONNECTED, 5000, from_);
        Host::get().wait_streaming(STREAMING_STATE_INIT, 5000);
    }
    bool ok() const { return ok_; }
    FakeStreamer &fake() { return f_; }
    int port() const { return port_; }
    size_t from() const { return from_; }
    // Sends n frames in real time; true when all of them reached the decoder.
    bool frames_flow(int n = 3) {
        const uint32_t t0 = get_timestamp();
        for (int i = 0; i < n; ++i) {
            f_.send_frame(next_stamp(), {"more"});
            std::this_thread::sleep_for(std::chrono::milliseconds(kFrameGapMs));
        }
        return testsupport::wait_until([&] { return decodes_since(t0) >= static_cast<size_t>(n); },
                                       3000);
    }
    bool disconnected() {
        for (size_t i = from_; i < Host::get().host_events().size(); ++i)
            if (Host::get().host_events()[i].what == "conn" &&
                Host::get().host_events()[i].value == CLIENT_STATE_DISCONNECTED)
                return true;
        return false;
    }

  private:
    FakeStreamer f_;
    bool ok_ = false;
    size_t from_ = 0;
    int port_ = 0;
};

class ReceiverControl : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(Host::get().started_) << "receiver did not start"; }
};

// A disconnect that names another address or another port warns and keeps the stream; the
// streamer's own address and port end it.
TEST_F(ReceiverControl, DisconnectOfAnotherStreamerKeepsTheStream) {
    Streaming s;
    ASSERT_TRUE(s.ok());
    ASSERT_NE(0, s.port());
    auto &out = Host::get().out();
    static char other_ip[] = "127.0.0.2";
    static char own_ip[] = "127.0.0.1";
    struct Case {
        char *ip;
        int port;
    } cases[] = {{other_ip, s.port()}, {own_ip, s.port() + 1}, {own_ip, s.port() ^ 0x8000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ip) + ":" + std::to_string(c.port));
        const size_t mark = out.mark();
        EXPECT_EQ(0, kelvane_client_disconnect(c.ip, c.port));
        EXPECT_TRUE(out.wait_for(
            "[STA] Trying to disconnect from an unknown remote streamer [IP: 127.0.0.1]", 2000,
            mark));
        EXPECT_TRUE(s.frames_flow());
        EXPECT_FALSE(s.disconnected());
        EXPECT_EQ(STREAMING_STATE_STREAMING, ks->streaming_state.load());
    }
    EXPECT_EQ(0, kelvane_client_disconnect(own_ip, s.port()));
    EXPECT_TRUE(Host::get().wait_conn_state(CLIENT_STATE_DISCONNECTED, 5000, s.from()));
    EXPECT_TRUE(s.fake().wait_disconnected(5000));
}

// CONNECT and CLEANUP are taken only in INIT: while streaming each is logged as a message the
// state does not handle, and the stream goes on.
TEST_F(ReceiverControl, ConnectOrCleanupWhileStreamingIsIgnored) {
    Streaming s;
    ASSERT_TRUE(s.ok());
    auto &out = Host::get().out();
    static char elsewhere[] = "127.0.0.1";
    struct Case {
        const char *name;
        int msg_id;
        void (*call)();
    } cases[] = {{"connect", STRSM_MSG_CONNECT, [] { kelvane_client_connect(elsewhere, 9); }},
                 {"cleanup", STRSM_MSG_CLEANUP, [] { kelvane_client_cleanup(); }}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t events = Host::get().host_event_count();
        const size_t mark = out.mark();
        c.call();
        EXPECT_TRUE(
            out.wait_for("[STA] [SM name: kc-streaming-sm][state: STRSM_STREAMING] "
                         "received unknown message [msg_id: " +
                             std::to_string(c.msg_id) + "]",
                         2000, mark));
        EXPECT_TRUE(s.frames_flow());
        EXPECT_EQ(STREAMING_STATE_STREAMING, ks->streaming_state.load());
        EXPECT_EQ(events, Host::get().host_event_count());  // no CONNECTING, no RESET
        EXPECT_NE(nullptr, ks->video_decode_stage.api.load());
    }
}

// Video settings from the host reach the current streamer on the wire; with no streamer
// nothing is sent.
TEST_F(ReceiverControl, VideoSettingsFromTheHostReachTheStreamer) {
    EXPECT_EQ(0, kelvane_client_send_settings(1, 2, 3, 4));  // no streamer: nothing to do
    Streaming s;
    ASSERT_TRUE(s.ok());
    FakeStreamer &f = s.fake();
    auto &out = Host::get().out();
    struct Case {
        int (*call)();
        std::vector<uint8_t> wire;  // the SET_VIDEO_PARAMS message, or empty for none
    } cases[] = {
        {[] { return kelvane_client_send_settings(1920, 1080, 1280, 720); },
         {4, 0, 0x11, 0, 0, 0x07, 0x80, 0, 0, 0x04, 0x38, 0, 0, 0x05, 0, 0, 0, 0x02, 0xd0, 0}},
        {[] { return kelvane_client_set_resolution(800, 600, 1); },
         {4, 0, 0x11, 0, 0, 0x03, 0x20, 0, 0, 0x02, 0x58, 0, 0, 0x03, 0x20, 0, 0, 0x02, 0x58, 0}},
        {[] { return kelvane_client_set_resolution(640, 360, 0); }, {}},
    };
    for (const Case &c : cases) {
        const size_t before = f.received().size();
        const size_t mark = out.mark();
        EXPECT_EQ(0, c.call());
        if (c.wire.empty()) {
            // Something sent now would arrive before the frames that follow it.
            EXPECT_TRUE(s.frames_flow(1));
            EXPECT_FALSE(f.wait_message(NM_TYPE_SET_VIDEO_PARAMS, nullptr, 0, before));
            continue;
        }
        FakeStreamer::Received r;
        ASSERT_TRUE(f.wait_message(NM_TYPE_SET_VIDEO_PARAMS, &r, 2000, before));
        EXPECT_EQ(c.wire, r.bytes);
        EXPECT_TRUE(out.wait_for("[PRO] Sent video settings[IP: 127.0.0.1]", 1000, mark));
    }
}

// VERSION sent by the host while streamers come and go: each current streamer gets it, and the
// channel going away under the call does no harm (the sanitizer runs watch the race).
TEST_F(ReceiverControl, VersionFromTheHostWhileStreamersComeAndGo) {
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread host([&] {
        while (!stop) {
            kelvane_send_version();
            ++calls;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        Streaming s;
        ASSERT_TRUE(s.ok());
        // The handshake's own VERSION and at least one more from the host.
        EXPECT_TRUE(
            testsupport::wait_until([&] { return s.fake().count(NM_TYPE_VERSION) >= 2; }, 3000));
    }
    stop = true;
    host.join();
    EXPECT_GT(calls.load(), 0);
}

// A decoder that takes no frames: its ring fills, every further frame is dropped with a line,
// the lines stay within their budget with a note of those left out, and frames flow again once
// the decoder takes them.
TEST_F(ReceiverControl, FullDecoderRingDropsFramesWithBudgetedLines) {
    Streaming s;
    ASSERT_TRUE(s.ok());
    FakeStreamer &f = s.fake();
    auto &out = Host::get().out();
    const size_t mark = out.mark();
    const uint32_t received_before = ks->jb_vid.metrics.frames_received.load();
    const uint32_t t0 = get_timestamp();
    ks->video_decode_stage.lock.lock();  // the decode thread stops at its next put
    for (int i = 0; i < 200; ++i)
        f.send_frame(next_stamp(), {"x"});
    // One more after the budget's second has passed brings out the note.
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return ks->jb_vid.metrics.frames_received.load() - received_before >= 200; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    f.send_frame(next_stamp(), {"x"});
    const std::string note = "more lines of \"Video CB is full, so we must drop this.\" left out";
    const bool noted = out.wait_for(note, 3000, mark);
    const uint32_t seconds = (get_timestamp() - t0) / 1000 + 1;
    ks->video_decode_stage.lock.unlock();
    EXPECT_TRUE(noted);
    const size_t lines = out.count("[BUF] Video CB is full, so we must drop this.", mark);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 10u * seconds);
    EXPECT_TRUE(s.frames_flow());
}

// Frames the buffer takes but a decoder slot cannot hold (the slot is 2 MiB, the buffer takes
// frames up to 16 MiB) are dropped at the slot with a line within its budget, and the stream
// goes on.
TEST_F(ReceiverControl, FramesLargerThanADecoderSlotAreDropped) {
    Streaming s;
    ASSERT_TRUE(s.ok());
    FakeStreamer &f = s.fake();
    auto &out = Host::get().out();
    const size_t mark = out.mark();
    const std::vector<std::string> big(2 * 1024 * 1024 / 1280 + 20, std::string(1280, 'b'));
    const uint32_t received_before = ks->jb_vid.metrics.frames_received.load();
    const uint32_t t0 = get_timestamp();
    for (int i = 0; i < 15; ++i)
        f.send_frame(next_stamp(), big);
    const char *line = "[BUF] Frame larger than a decoder slot, dropped";
    EXPECT_TRUE(out.wait_for(line, 20000, mark));
    // 30 MB on a loaded machine: the frames after them come only once they are all in.
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return ks->jb_vid.metrics.frames_received.load() - received_before >= 15; }, 30000));
    EXPECT_TRUE(s.frames_flow());
    const uint32_t seconds = (get_timestamp() - t0) / 1000 + 1;
    EXPECT_LE(out.count(line, mark), 10u * seconds);
}

}  // namespace

int main(int argc, char **argv) {
    return receivertest::run_all(argc, argv);
}
