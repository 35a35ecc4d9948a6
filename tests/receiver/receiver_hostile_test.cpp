// The receiver library against scripted streamers that misuse the one streamer slot or flood it
// with what it must answer or log: the slot is freed at the handshake deadline and after a
// silence, settings floods leave one message in the machine's queue, replies and log lines
// stay within their budgets, and a refused streamer that does not go is disconnected.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "fake_streamer.h"
#include "libkc-sm.h"
#include "message-queue.h"
#include "receiver_host.h"
#include "wait.h"

using receivertest::Host;
using testsupport::FakeStreamer;
using testsupport::wait_until;

namespace {

void sleep_ms_(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Frames the video decoder got since ms.
size_t decodes_since(uint32_t ms) {
    return Host::get().events_named("viddec.events", "decode", ms).size();
}

// Read from the queue itself, under its own lock only: the state object is built under the
// receiver's lock, which the network thread takes to hand messages over, and read every
// millisecond it would hold that thread back from the flood it is to take in. (The machine
// lives from start-up to the end of the program.)
int queued_machine_messages() {
    return mq_size(kc_strsm->message_queue);
}

class HostileStreamer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(Host::get().started_) << "receiver did not start";
        // Each test starts with the slot free.
        ASSERT_TRUE(Host::get().wait_streaming(STREAMING_STATE_INIT, 20000));
        ASSERT_TRUE(wait_until([] { return ks->channel.load() == nullptr; }, 20000));
        from_ = Host::get().host_event_count();
    }
    // A well-behaved streamer gets the slot and its frame is shown.
    static void newcomer_streams(uint32_t ts) {
        // Frames sent before the machine has started the stream are not kept.
        ASSERT_TRUE(Host::get().wait_streaming(STREAMING_STATE_INIT, 5000));
        const size_t from = Host::get().host_event_count();
        const uint32_t t = get_timestamp();
        FakeStreamer next;
        ASSERT_TRUE(next.connect("127.0.0.1", 8002));
        ASSERT_TRUE(next.handshake());
        ASSERT_TRUE(Host::get().wait_streaming(STREAMING_STATE_STREAMING, 5000));
        next.send_frame(ts, {"newcomer"});
        EXPECT_TRUE(Host::get().wait_conn_state(CLIENT_STATE_READY, 3000, from));
        EXPECT_TRUE(wait_until([&] { return decodes_since(t) >= 1; }, 3000));
        next.disconnect();
        EXPECT_TRUE(Host::get().wait_conn_state(CLIENT_STATE_DISCONNECTED, 5000, from));
    }
    size_t from_ = 0;
};

TEST_F(HostileStreamer, InitFloodIsAnsweredAFewTimesASecond) {
    testsupport::StdoutCapture &out = Host::get().out();
    FakeStreamer f;
    ASSERT_TRUE(f.connect("127.0.0.1", 8002));
    ASSERT_TRUE(f.handshake());
    ASSERT_TRUE(f.wait_message(NM_TYPE_VERSION, nullptr, 1000));
    const size_t log = out.mark();
    const size_t before = f.count(NM_TYPE_VERSION);
    const uint32_t t0 = get_timestamp();
    for (int i = 0; i < 2000; ++i)
        f.send_init();
    f.send_frame(7000, {"after the flood"});
    ASSERT_TRUE(wait_until([&] { return decodes_since(t0) >= 1; }, 10000));
    sleep_ms_(300);  // replies still on their way
    const uint32_t seconds = (get_timestamp() - t0) / 1000 + 1;
    const size_t replies = f.count(NM_TYPE_VERSION) - before;
    EXPECT_GE(replies, 1u);
    EXPECT_LE(replies, 5u * seconds + 5u);
    EXPECT_LE(out.count("[PRO] Sent version", log), 5u * seconds + 5u);
    // The next answered INIT tells how many were not.
    sleep_ms_(1100);
    f.send_init();
    EXPECT_TRUE(out.wait_for("more INIT messages not answered", 3000, log));
    f.disconnect();
    EXPECT_TRUE(Host::get().wait_conn_state(CLIENT_STATE_DISCONNECTED, 5000, from_));
}

TEST_F(HostileStreamer, PeerThatNeverHandshakesLosesTheSlotAtTheDeadline) {
    testsupport::StdoutCapture &out = Host::get().out();
    const size_t log = out.mark();
    FakeStreamer idle;
    const uint32_t t0 = get_timestamp();
    ASSERT_TRUE(idle.connect("127.0.0.1", 8002));
    ASSERT_TRUE(Host::get().wait_conn_state(CLIENT_STATE_HANDSHAKING, 3000, from_));
    // Another streamer is refused while the idle one holds the slot.
    {
        FakeStreamer refused;
        ASSERT_TRUE(refused.connect("127.0.0.1", 8002));
        EXPECT_TRUE(refused.wait_message(NM_TYPE_ERROR, nullptr, 3000));
    }
    ASSERT_TRUE(Host::get().wait_conn_state(CLIENT_STATE_DISCONNECTED, 20000, from_));
    EXPECT_GE(get_timestamp() - t0, 9500u) << "dropped before the deadline";
    EXPECT_TRUE(out.wait_for("[STA] Handshake not completed in time", 2000, log));
    EXPECT_EQ(1u, out.count("[STA] Handshake not completed in time", log));
    EXPECT_TRUE(idle.wait_disconnected(5000));
    newcomer_streams(8000);
}

TEST_F(HostileStreamer, SilentStreamerLosesTheSlotAndAKeptAliveOneDoesNot) {
    testsupport::StdoutCapture &out = Host::get().out();
    const size_t log = out.mark();
    FakeStreamer f;
    ASSERT_TRUE(f.connect("127.0.0.1", 8002));
    ASSERT_TRUE(f.handshake());
    // Video, then only the protocol's keep-alive, for longer than the silence limit.
    const uint32_t t0 = get_timestamp();
    uint32_t ts = 9000;
    while (get_timestamp() - t0 < 4000) {
        f.send_frame(ts += 40, {"alive"});
        sleep_ms_(500);
    }
    const uint8_t ping[] = {NM_TYPE_PING, 0, 0};
    // Past the silence limit counted from the last frame.
    while (get_timestamp() - t0 < 21000) {
        f.send_raw(ping, sizeof(ping), 0);
        sleep_ms_(1000);
    }
    EXPECT_EQ(0u, out.count("[STA] Nothing heard from the streamer in time", log));
    EXPECT_FALSE(f.disconnected());
    EXPECT_EQ(0u, out.count("[PRO] Unknown message type [type: 7]", log));

    // Then nothing: the slot is freed, though the transport still answers.
    const uint32_t quiet = get_timestamp();
    ASSERT_TRUE(Host::get().wait_conn_state(CLIENT_STATE_DISCONNECTED, 30000, from_));
    EXPECT_GE(get_timestamp() - quiet, 14000u) << "dropped before the silence limit";
    EXPECT_TRUE(out.wait_for("[STA] Nothing heard from the streamer in time", 2000, log));
    EXPECT_EQ(1u, out.count("[STA] Nothing heard from the streamer in time", log));
    EXPECT_TRUE(f.wait_disconnected(5000));
    newcomer_streams(20000);
}

TEST_F(HostileStreamer, RefusedStreamerThatStaysIsDisconnectedAndLogsLittle) {
    testsupport::StdoutCapture &out = Host::get().out();
    FakeStreamer current;
    ASSERT_TRUE(current.connect("127.0.0.1", 8002));
    ASSERT_TRUE(current.handshake());
    const size_t log = out.mark();
    const uint32_t t0 = get_timestamp();

    // Refused as busy, it ignores the answer and sends datagrams larger than any message.
    FakeStreamer pest;
    ASSERT_TRUE(pest.connect("127.0.0.1", 8002));
    ASSERT_TRUE(pest.wait_message(NM_TYPE_ERROR, nullptr, 3000));
    const std::string big(3000, 'x');
    int sent = 0;
    while (!pest.disconnected() && get_timestamp() - t0 < 20000) {
        pest.send_raw(big.data(), static_cast<int>(big.size()), 0);
        ++sent;
        sleep_ms_(2);
    }
    EXPECT_TRUE(pest.disconnected()) << "the refused streamer kept its connection";
    const uint32_t seconds = (get_timestamp() - t0) / 1000 + 1;
    EXPECT_GT(sent, 100);
    EXPECT_LE(out.count("[NET] Receiving buffer too small", log), 10u * seconds + 10u);
    EXPECT_LE(out.count("[PRO] Received packet from unknown streamer", log), 10u * seconds + 10u);

    // The current stream went on undisturbed.
    const uint32_t t = get_timestamp();
    current.send_frame(30000, {"still here"});
    EXPECT_TRUE(wait_until([&] { return decodes_since(t) >= 1; }, 3000));
    EXPECT_FALSE(current.disconnected());
    current.disconnect();
    EXPECT_TRUE(Host::get().wait_conn_state(CLIENT_STATE_DISCONNECTED, 5000, from_));
}

// Last: it leaves a buffering period behind.
TEST_F(HostileStreamer, SettingsFloodWaitsOnceInTheQueueAndTheLastOneHolds) {
    testsupport::StdoutCapture &out = Host::get().out();
    FakeStreamer f;
    ASSERT_TRUE(f.connect("127.0.0.1", 8002));
    ASSERT_TRUE(f.handshake(1, 0));
    ASSERT_TRUE(
        wait_until([] { return ks->streaming_state.load() == STREAMING_STATE_STREAMING; }, 3000));
    const size_t log = out.mark();
    const uint32_t t0 = get_timestamp();

    std::atomic<bool> flooding{true};
    std::atomic<int> most_queued{0};
    std::thread watcher([&] {
        while (flooding) {
            most_queued = std::max(most_queued.load(), queued_machine_messages());
            sleep_ms_(1);
        }
    });
    constexpr int kFlood = 50000;
    for (int i = 0; i < kFlood; ++i)
        f.send_av_settings(1, i % 2 ? 100 : 200);
    f.send_av_settings(1, 300);
    // The last settings are the ones that hold once the flood has been handled (the flood takes
    // over a minute under a sanitizer on a loaded machine).
    const bool applied = wait_until(
        [] {
            JB_t *m = kc_master_jb();
            return m->sync && m->sync->buffer_period.load() == 300;
        },
        150000);
    flooding = false;
    watcher.join();
    ASSERT_TRUE(applied);
    const uint32_t seconds = (get_timestamp() - t0) / 1000 + 1;

    EXPECT_LE(most_queued.load(), 4) << "the settings queued up in the machine";
    // Applied at least once (each application pauses the playback plug-in).
    EXPECT_GE(Host::get().events_named("audplay.events", "pause", t0).size(), 1u);
    // Ten lines a second, and a note of what was left out once the next second has begun.
    EXPECT_LE(out.count("[PRO] Got AV settings", log), 10u * seconds + 10u);
    sleep_ms_(1100);
    f.send_av_settings(1, 300);
    EXPECT_TRUE(out.wait_for("more lines of \"Got AV settings\" left out", 3000, log));
    f.disconnect();
    EXPECT_TRUE(Host::get().wait_conn_state(CLIENT_STATE_DISCONNECTED, 5000, from_));
}

}  // namespace

int main(int argc, char **argv) {
    return receivertest::run_all(argc, argv);
}
