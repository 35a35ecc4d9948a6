// The streamer against a receiver on Debian's stock ENet, in its own process: the sub-channels
// and delivery modes that our own transport does not report to its user.
#include <stdlib.h>
#include <string.h>

#include "child_process.h"
#include "ks_test_support.h"

using namespace kstest;
using testsupport::ChildProcess;

namespace {

// One parsed "recv" line from the stock helper: its sub-channel, the raw ENet packet flags and the
// decoded payload bytes.
struct Recv {
    int channel;
    int flags;
    std::vector<uint8_t> bytes;
};

// False for the helper's other lines (connect, disconnect, end) and when the decoded byte count
// differs from the printed length. For example, "recv 0 1 3 010000" gives channel 0, flags 1 and
// bytes {1, 0, 0}. An empty payload prints no hex, so sscanf fills only three fields and the line
// is rejected.
bool parse_recv(const std::string &line, Recv *out) {
    unsigned ch = 0, flags = 0;
    size_t len = 0;
    char hex[8192];
    if (sscanf(line.c_str(), "recv %u %u %zu %8191s", &ch, &flags, &len, hex) != 4) return false;
    out->channel = (int)ch;
    out->flags = (int)flags;
    out->bytes.clear();
    // Decodes two hex digits per byte; an odd trailing digit is dropped, and the length check then
    // fails.
    for (size_t i = 0; i + 1 < strlen(hex); i += 2) {
        out->bytes.push_back((uint8_t)strtoul(std::string(hex + i, 2).c_str(), nullptr, 16));
    }
    return out->bytes.size() == len;
}

// The helper prints p->flags as a number, so these are compared against ENet's flag bits directly.
constexpr int kReliable = 1;     // ENET_PACKET_FLAG_RELIABLE
constexpr int kUnsequenced = 2;  // ENET_PACKET_FLAG_UNSEQUENCED

class StockReceiver : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_control();
        start_server(1);
    }
    void TearDown() override { stop_server(); }

    // Reads the helper's lines until pred accepts one (or time runs out).
    static bool read_until(ChildProcess &p, const std::function<bool(const Recv &)> &pred,
                           int timeout_ms = 10000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::string line;
        while (std::chrono::steady_clock::now() < deadline) {
            // The 200 ms read bound lets the loop recheck the deadline. Lines that do not parse,
            // or that pred turns down, are skipped.
            if (!p.read_line(&line, 200)) continue;
            Recv r;
            if (parse_recv(line, &r) && pred(r)) return true;
        }
        return false;
    }
};

TEST_F(StockReceiver, HandshakeAndStreamOnTheRightSubChannels) {
    const size_t cb = Callbacks::get().mark();
    ChildProcess p({KS_STOCK_RECEIVER, "connect", "127.0.0.1", "8001", "--handshake"});
    ASSERT_TRUE(p.started());

    // Control messages on sub-channel 0, all reliable (INIT too), in any order.
    bool init = false, settings = false, version = false, params = false;
    // The predicate runs once per parsed line. The EXPECTs flag each bad message, while true comes
    // only after all four control types have been seen.
    ASSERT_TRUE(read_until(p, [&](const Recv &r) {
        // Video is checked in the next steps, so it is skipped while the control messages are
        // gathered.
        if (r.bytes.empty() || r.bytes[0] == NM_TYPE_VIDEO) return false;
        EXPECT_EQ(NM_SUBCHANNEL_CONTROL, r.channel);
        EXPECT_EQ(kReliable, r.flags) << "type " << (int)r.bytes[0];
        switch (r.bytes[0]) {
            case NM_TYPE_INIT:
                EXPECT_EQ((std::vector<uint8_t>{1, 0, 0}), r.bytes);
                init = true;
                break;
            case NM_TYPE_AV_SETTINGS:
                EXPECT_EQ(51u, r.bytes.size());
                EXPECT_EQ(1, r.bytes[4]) << "caps";
                settings = true;
                break;
            case NM_TYPE_VERSION: {
                // The 9-byte header is the type, a two-byte big-endian length of 52, then major 1,
                // minor 1 and the text length 46. So 52 is 46 plus the three two-byte fields.
                const std::string text(r.bytes.begin() + 9, r.bytes.end());
                EXPECT_EQ(std::string(kStreamerUuid) + "\nv1.0.7-u2", text);
                EXPECT_EQ((std::vector<uint8_t>{2, 0, 52, 0, 1, 0, 1, 0, 46}),
                          std::vector<uint8_t>(r.bytes.begin(), r.bytes.begin() + 9));
                version = true;
                break;
            }
            case NM_TYPE_SET_VIDEO_PARAMS:
                // Type 4 and length 17, which is four big-endian 32-bit values (64, 48, 64, 48)
                // plus one zero byte. That makes 3 + 17 = 20 bytes in all.
                EXPECT_EQ((std::vector<uint8_t>{4,  0, 17, 0, 0,  0, 64, 0, 0,  0,
                                                48, 0, 0,  0, 64, 0, 0,  0, 48, 0}),
                          r.bytes);
                params = true;
                break;
            default:
                ADD_FAILURE() << "unexpected type " << (int)r.bytes[0];
        }
        return init && settings && version && params;
    })) << p.transcript();
    EXPECT_TRUE(Callbacks::get().wait_receiver(CLIENT_STATE_READY, "ok", cb));

    // Video on sub-channel 1, unsequenced after start-up; reliable from the next frame on once
    // the host switches reliable transport on.
    int unsequenced = 0;
    // The size bound is the 3-byte frame header, a 14-byte fragment header and at most 1280 bytes
    // of data.
    ASSERT_TRUE(read_until(p, [&](const Recv &r) {
        if (r.bytes[0] != NM_TYPE_VIDEO) return false;
        EXPECT_EQ(NM_SUBCHANNEL_VIDEO, r.channel);
        EXPECT_EQ(kUnsequenced, r.flags);
        EXPECT_LE(r.bytes.size(), 3u + 14 + 1280);
        return ++unsequenced == 20;
    }));
    ASSERT_EQ(0, kelvane_server_set_reliable_transport(1));
    int reliable = 0;
    // Unsequenced packets from frames already under way when the switch happens are skipped, not
    // failed; only reliable ones count toward 20.
    ASSERT_TRUE(read_until(p, [&](const Recv &r) {
        if (r.bytes[0] != NM_TYPE_VIDEO) return false;
        EXPECT_EQ(NM_SUBCHANNEL_VIDEO, r.channel);
        if (r.flags == kReliable) ++reliable;
        return reliable == 20;
    }));

    // Audio on sub-channel 2, with the same delivery.
    ASSERT_EQ(0, kelvane_server_set_audio_enabled(1));
    ASSERT_TRUE(read_until(p, [&](const Recv &r) {
        if (r.bytes[0] != NM_TYPE_AUDIO) return false;
        EXPECT_EQ(NM_SUBCHANNEL_AUDIO, r.channel);
        EXPECT_EQ(kReliable, r.flags);
        EXPECT_EQ(NM_ENCODING_AUDIO, r.bytes[3]) << "encoding";
        // The 3-byte frame header, 7 more header bytes starting with the encoding byte, and 200
        // bytes of data.
        EXPECT_EQ(3u + 7 + 200, r.bytes.size());
        return true;
    }));
    ASSERT_EQ(0, kelvane_server_set_audio_enabled(0));
    ASSERT_EQ(0, kelvane_server_set_reliable_transport(0));
}

TEST_F(StockReceiver, BusyAndMismatchReasons) {
    struct Case {
        std::vector<std::string> args;
        const char *reason;
    };
    // --busy makes the helper send ERROR busy once connected. --minor 2 makes it answer INIT with
    // a VERSION whose minor is 2.
    const std::vector<Case> cases = {
        {{"--busy"}, "busy"},
        {{"--handshake", "--minor", "2"}, "version_mismatch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        const size_t cb = Callbacks::get().mark();
        std::vector<std::string> argv = {KS_STOCK_RECEIVER, "connect", "127.0.0.1", "8001"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ChildProcess p(argv);
        ASSERT_TRUE(p.started());
        // Waiting from the mark cb keeps the previous case's events from matching. DISCONNECTING
        // carries the reason, and the DISCONNECTED that follows carries "ok".
        ASSERT_TRUE(Callbacks::get().wait_receiver(CLIENT_STATE_DISCONNECTING, c.reason, cb));
        ASSERT_TRUE(Callbacks::get().wait_receiver(CLIENT_STATE_DISCONNECTED, "ok", cb));
        EXPECT_TRUE(p.wait_for("disconnect", nullptr, 10000)) << p.transcript();
        // "recv 1 " prefixes lines on sub-channel 1, the video sub-channel.
        EXPECT_EQ(0, p.count("recv 1 ")) << "no video to a receiver that was dropped";
    }
}

}  // namespace
