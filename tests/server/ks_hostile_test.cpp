// The streamer under hostile peers, in its own network namespace: a stock-ENet peer that floods
// it with messages or holds connections without a handshake, and raw datagrams that hold
// transport slots or reassembly memory. Each time a well-behaved receiver must keep being served.
#include <stdio.h>

#include <fstream>
#include <memory>

#include "child_process.h"
#include "ks_test_support.h"
#include "raw_enet_peer.h"
#include "resident.h"

using namespace kstest;
using testsupport::ChildProcess;
using testsupport::RawEnetPeer;
using testsupport::resident_kib;
using Clock = std::chrono::steady_clock;

namespace {

void drain(ChildProcess &p) {
    std::string line;
    while (p.read_line(&line, 0)) {
    }
}

class Hostile : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_control();
        start_server(1);
        // Every fragment must reach the steady receiver, so that a gap is a stall, not a drop.
        ASSERT_EQ(0, kelvane_server_set_reliable_transport(1));
        ASSERT_TRUE(steady_.connect_ready());
        ASSERT_TRUE(steady_.wait_end_markers(3));
    }
    void TearDown() override { stop_server(); }

    // Watches the steady receiver for ms: the longest time between two of its frames.
    long longest_video_gap_ms(int ms) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        int frames = steady_.count_end_markers();
        auto last = Clock::now();
        long longest = 0;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const int now_frames = steady_.count_end_markers();
            const auto now = Clock::now();
            if (now_frames != frames) {
                frames = now_frames;
                last = now;
            }
            longest = std::max(
                longest,
                (long)std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count());
        }
        return longest;
    }

    // A receiver from another address gets through the whole handshake.
    static bool newcomer_gets_in(int timeout_ms) {
        TestReceiver r;
        return r.connect_ready(timeout_ms) && r.wait_end_markers(1, timeout_ms);
    }

    TestReceiver steady_;
};

bool ready_from(const std::string &ip, size_t from, int timeout_ms) {
    return wait_until(
        [&] {
            for (const auto &e : Callbacks::get().events(from))
                if (e.receiver && e.ip == ip && e.state == CLIENT_STATE_READY) return true;
            return false;
        },
        timeout_ms);
}

TEST_F(Hostile, MessageBurstStallsNobody) {
    const size_t log = log_capture().mark();
    const size_t cb = Callbacks::get().mark();
    // The flood comes before the peer's own handshake, which is handled only after all of it.
    ChildProcess flood({KS_STOCK_RECEIVER, "connect", "127.0.0.1", "8001", "--bind", "127.0.0.7",
                        "--burst", "3000", "--handshake", "--run-ms", "15000"});
    ASSERT_TRUE(flood.started());
    ASSERT_TRUE(flood.wait_for("connect", nullptr, 5000)) << flood.transcript();

    // A newcomer connects while the burst is being handled.
    TestReceiver late;
    ASSERT_TRUE(late.connect());

    // Handled one event at a time, the burst would hold the video for half a minute; a loaded
    // machine may hold it for a couple of seconds.
    EXPECT_LT(longest_video_gap_ms(5000), 3500) << "the steady receiver's video stalled";
    // Still well inside the half minute that one event at a time would take.
    EXPECT_TRUE(ready_from("127.0.0.7", cb, 10000)) << "the burst was not handled in time";
    EXPECT_TRUE(ready_from("127.0.0.1", cb, 10000)) << "the newcomer did not get in";
    EXPECT_TRUE(late.wait_end_markers(1, 10000));
    EXPECT_FALSE(steady_.disconnected());
    // The burst did arrive, and its log lines were held to a few.
    EXPECT_GT(log_capture().count("[msg_type: 99]", log), 0u);
    EXPECT_LE(log_capture().count("[msg_type: 99]", log), 100u);
}

TEST_F(Hostile, HalfOpenConnectsFromOneAddressLeaveSlots) {
    const size_t log = log_capture().mark();
    // More CONNECTs than the transport has slots, none of them ever completed.
    RawEnetPeer raw("127.0.0.5", "127.0.0.1", 8001);
    ASSERT_TRUE(raw.ok());
    for (uint32_t i = 0; i < 48; ++i)
        raw.send_connect(0x1000 + i, uint16_t(i));
    EXPECT_TRUE(log_capture().wait_for(
        "[NET] Refused connection: too many from one address [IP: 127.0.0.5]", 3000, log));
    EXPECT_TRUE(newcomer_gets_in(3000));
    EXPECT_LT(longest_video_gap_ms(500), 2000);
}

TEST_F(Hostile, ConnectionsWithoutHandshakeAreDroppedAtTheDeadline) {
    // Eight addresses with four connections each: with the steady receiver, more than every
    // slot, and none of them ever starts the handshake.
    std::vector<std::unique_ptr<ChildProcess>> idle;
    for (int a = 0; a < 8; ++a) {
        idle.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{
            KS_STOCK_RECEIVER, "connect", "127.0.0.1", "8001", "--bind",
            "127.0.0." + std::to_string(20 + a), "--conns", "4", "--run-ms", "30000"}));
        ASSERT_TRUE(idle.back()->started());
    }
    const size_t log = log_capture().mark();
    ASSERT_TRUE(wait_until(
        [&] {
            int n = 0;
            for (auto &p : idle) {
                drain(*p);
                n += p->count("connect");
            }
            return n >= 31;
        },
        10000))
        << "the idle connections took every slot";

    // Nobody else gets in while they hold the slots; at the deadline they are dropped, each
    // with a line, and a newcomer gets in at once.
    const size_t cb = Callbacks::get().mark();
    TestReceiver blocked;
    ASSERT_TRUE(blocked.connect());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_FALSE(blocked.connected()) << "a slot was free before the deadline";
    ASSERT_TRUE(log_capture().wait_for("[STA] Handshake not completed in time", 15000, log));
    EXPECT_TRUE(Callbacks::get().wait_receiver(CLIENT_STATE_READY, "ok", cb, 3000))
        << "the waiting receiver did not get in once the slots were free";
    EXPECT_TRUE(wait_until(
        [&] { return log_capture().count("[STA] Handshake not completed in time", log) >= 31; },
        3000));
    EXPECT_TRUE(steady_.wait_end_markers(steady_.count_end_markers() + 3));
    EXPECT_FALSE(steady_.disconnected());
}

TEST_F(Hostile, UnfinishedFragmentedPacketsStayCheap) {
    const long before = resident_kib();
    ASSERT_GT(before, 0);
    // Thirty connections, each opening one packet that announces 32 MiB and never finishing it.
    std::vector<std::unique_ptr<RawEnetPeer>> raws;
    const uint32_t total = 32u << 20, chunk = 1000;
    for (int i = 0; i < 30; ++i) {
        auto raw =
            std::make_unique<RawEnetPeer>("127.0.0." + std::to_string(40 + i), "127.0.0.1", 8001);
        ASSERT_TRUE(raw->ok());
        ASSERT_TRUE(raw->connect(0x2000 + i)) << i;
        raw->send_fragment((total + chunk - 1) / chunk, 0, total, 0,
                           std::vector<uint8_t>(chunk, 0xAB));
        raws.push_back(std::move(raw));
    }
    EXPECT_LT(longest_video_gap_ms(1500), 2000);
    const long grown_mib = (resident_kib() - before) / 1024;
    EXPECT_LT(grown_mib, 40) << "resident memory grew by " << grown_mib << " MiB";
    EXPECT_TRUE(newcomer_gets_in(3000));
}

}  // namespace
