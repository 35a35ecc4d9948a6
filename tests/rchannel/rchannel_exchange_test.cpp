// Two processes on the reliable network: this one (port 8001, 5 ms period, sends
// from the test thread while the network thread services) and an rchannel-peer process
// (receiver-like, port 8002) that echoes every wire message. Either side connects; control,
// video and audio go over their sub-channels; the channel metrics account for the traffic.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "child_process.h"
#include "net_thread.h"
#include "protocol.h"
#include "protocol_gen.h"

using testsupport::NetEvent;
using testsupport::NetThread;

namespace {

// The wait for echoes ends only when all of these have come back in order, so this count also sets
// how long the reliable stream runs.
constexpr int kVideo = 2000;  // reliable fragments of 1280 bytes on sub-channel 1
constexpr int kAudio = 200;   // unsequenced frames on sub-channel 2
constexpr int kFeedback = 5;  // unsequenced on sub-channel 0
const char kVersionText[] = "0b7e4d1c-2f3a-4c5d-8e9f-a0b1c2d3e4f5\nv1.0.7-u2";

// The output is sized for 3 header bytes plus the payload and then cut to the length cp_NMessage
// reports. NMessage holds a non-const pointer, hence the cast; the payload is only read.
std::string frame(uint8_t type, const char *payload, int n) {
    NMessage m{type, uint16_t(n), const_cast<char *>(payload)};
    std::string out(size_t(3 + n), '\0');
    int len = cp_NMessage(&m, out.data());
    out.resize(size_t(len));
    return out;
}

// Each body byte depends only on i and its position (i = 1: byte 0 is 7, byte 300 is 307 & 0xff =
// 51), so Echoes can rebuild the exact frame from the echoed tstamp and compare it byte for byte.
std::string make_video(uint32_t i) {
    char body[1280];
    for (int j = 0; j < 1280; ++j)
        body[j] = char((i * 7 + uint32_t(j)) & 0xff);
    NMVideoPayload v{NM_ENCODING_VIDEO, 0, uint16_t(i & 0xffff), 0, i, 1280, body};
    // Room for the packed video header and the 1280-byte body; the packed length becomes the
    // frame's payload size.
    char p[14 + 1280];
    return frame(NM_TYPE_VIDEO, p, cp_NMVideoPayload(&v, p));
}

std::string make_audio(uint32_t i) {
    char body[200];
    // Every byte of frame i holds the low byte of i.
    std::memset(body, int(i & 0xff), sizeof body);
    NMAudioPayload a{NM_ENCODING_AUDIO, i, 200, body};
    char p[7 + 200];
    return frame(NM_TYPE_AUDIO, p, cp_NMAudioPayload(&a, p));
}

std::string make_feedback(uint32_t i) {
    // i goes in the field Echoes reads back as throughput, so the feedback set records which
    // messages returned.
    NMNetFeedback f{i, 0, 2, 10000, 0, 0};
    char p[24];
    return frame(NM_TYPE_NET_FEEDBACK, p, cp_NMNetFeedback(&f, p));
}

std::string make_version() {
    // The size counts the text without its terminator, while the copy below includes it.
    NMVersion v{1, 1, uint16_t(std::strlen(kVersionText)), {}};
    std::memcpy(v.uuid, kVersionText, std::strlen(kVersionText) + 1);
    char p[6 + 100];
    return frame(NM_TYPE_VERSION, p, cp_NMVersion(&v, p));
}

// What came back, checked message by message.
struct Echoes {
    // Video travels reliably on one sub-channel, so the echoes must arrive as 0, 1, 2, ...; this
    // is the tstamp expected next.
    uint32_t next_video = 0;
    // insert() reports a repeated message, which unsequenced delivery must never produce.
    std::set<uint32_t> audio, feedback;
    int versions = 0;
    std::string error;
    // The sum of echoed frame sizes; the channel's bytes_received must exceed it.
    uint64_t bytes = 0;

    void take(const std::string &d) {
        bytes += d.size();
        NMessage m;
        if (dp_NMessage(&m, d.data(), int(d.size())) < 0) {
            error = "frame did not unpack";
            return;
        }
        // The payload is copied before the unpacker's buffer is released, and the typed unpacking
        // below reads the copy.
        std::string payload(m.payload, m.size);
        std::free(m.payload);
        if (m.type == NM_TYPE_VIDEO) {
            NMVideoPayload v;
            if (dp_NMVideoPayload(&v, payload.data(), int(payload.size())) < 0) {
                error = "video did not unpack";
                return;
            }
            // Only the first video fault is kept, and next_video still advances, so later frames
            // are checked against their own position.
            if (v.tstamp != next_video && error.empty())
                error = "video " + std::to_string(v.tstamp) + " out of order";
            if (d != make_video(v.tstamp) && error.empty()) error = "video bytes differ";
            ++next_video;
            std::free(v.payload);
        } else if (m.type == NM_TYPE_AUDIO) {
            NMAudioPayload a;
            // A failed unpack, a frame that differs from the rebuilt one, or a repeated tstamp all
            // set the same error.
            if (dp_NMAudioPayload(&a, payload.data(), int(payload.size())) < 0 ||
                d != make_audio(a.tstamp) || !audio.insert(a.tstamp).second)
                error = "audio frame damaged or repeated";
            else
                std::free(a.payload);
        } else if (m.type == NM_TYPE_NET_FEEDBACK) {
            NMNetFeedback f;
            if (dp_NMNetFeedback(&f, payload.data(), int(payload.size())) < 0 ||
                !feedback.insert(f.throughput).second)
                error = "feedback damaged or repeated";
        } else if (m.type == NM_TYPE_VERSION) {
            // The whole frame must equal a freshly built one.
            if (d != make_version()) error = "version differs";
            ++versions;
        } else {
            error = "unexpected type " + std::to_string(m.type);
        }
    }
};

// A missing key yields NULL from json_object_get, and json_integer_value then gives 0.
uint64_t json_u64(json_t *o, const char *key) {
    return uint64_t(json_integer_value(json_object_get(o, key)));
}

// true means this process connects and the peer listens; false means the peer connects here.
class Exchange : public ::testing::TestWithParam<bool> {};  // param: we connect

TEST_P(Exchange, WireMessagesOnThreeSubChannelsWithMetrics) {
    const bool we_connect = GetParam();
    klog_init_with_name_and_path("00000000-0000-4000-8000-000000000001", "rchannel-test.log",
                                 "/tmp");
    RelNet_t *rn = relnet_create(8001);
    ASSERT_NE(rn, nullptr);
    std::string peer_bin = RCHANNEL_PEER;
    std::unique_ptr<testsupport::ChildProcess> peer;
    if (we_connect) {
        peer = std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{peer_bin, "listen", "8002"});
        // The peer must be bound before relnet_connect, so its "listening" line is awaited first.
        ASSERT_TRUE(peer->wait_for("listening", nullptr, 10000));
    }
    // From here the network thread services rn every 5 ms and records events; the test thread only
    // sends.
    NetThread net(rn, 5);
    RChannel_t *ch = nullptr;
    if (we_connect) {
        ch = relnet_connect(rn, "127.0.0.1", 8002);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(ch->state, RCHANNEL_STATE_CONNECTING);
        // Nothing is queued before the connection is up.
        std::string v = make_version();
        // A send while the channel is still CONNECTING is refused with 1.
        EXPECT_EQ(rchannel_send(ch, v.data(), int(v.size()), 0), 1);
    } else {
        peer = std::make_unique<testsupport::ChildProcess>(
            std::vector<std::string>{peer_bin, "connect", "8002", "127.0.0.1", "8001"});
    }
    // The first recorded event must be the CONNECT; the peer's output is printed if the wait
    // fails.
    ASSERT_TRUE(
        net.wait([](auto &g) { return !g.empty() && g[0].type == RELNET_EVENT_CONNECT; }, 20000))
        << peer->transcript();
    // When the peer connects, the channel is the one the CONNECT event carries.
    if (!we_connect) ch = net.first(RELNET_EVENT_CONNECT);
    ASSERT_NE(ch, nullptr);
    {
        // The network thread may update the channel, so its fields are read under its lock.
        threading_lock(ch->lock);
        EXPECT_EQ(ch->state, RCHANNEL_STATE_CONNECTED);
        EXPECT_STREQ(ch->address.ip, "127.0.0.1");
        // The peer binds 8002 in both modes, so the far port is always 8002.
        EXPECT_EQ(ch->address.port, 8002);
        threading_unlock(ch->lock);
    }
    std::string line;
    ASSERT_TRUE(peer->wait_for("connect ", &line, 10000));
    EXPECT_EQ(line, "connect 127.0.0.1 8001");

    // Control and audio first, paced, then the video burst from this (non-network) thread.
    uint64_t sent_bytes = 0;
    // Each message's size is added to sent_bytes, the lower bound later applied to both sides'
    // byte counts.
    auto send = [&](const std::string &m, int sub, bool reliable) {
        ASSERT_EQ(internal_send_packet(ch, m.data(), int(m.size()), sub, reliable), 0);
        sent_bytes += m.size();
    };
    send(make_version(), NM_SUBCHANNEL_CONTROL, true);
    for (int i = 0; i < kFeedback; ++i)
        send(make_feedback(uint32_t(i)), NM_SUBCHANNEL_CONTROL, false);
    for (int i = 0; i < kAudio; ++i) {
        send(make_audio(uint32_t(i)), NM_SUBCHANNEL_AUDIO, false);
        // A 2 ms pause after every ten audio frames spreads the 200 unsequenced sends over 20
        // pauses.
        if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < kVideo; ++i)
        send(make_video(uint32_t(i)), NM_SUBCHANNEL_VIDEO, true);
    std::string v = make_version();
    // This is refused, so exactly one version message should come back.
    EXPECT_EQ(rchannel_send_reliable(ch, v.data(), int(v.size()), 3), 1);  // no sub-channel 3

    Echoes echoes;
    // Index of the next event not yet given to echoes, so each one is taken once over repeated
    // predicate calls.
    size_t seen = 0;
    ASSERT_TRUE(net.wait(
        [&](const std::vector<NetEvent> &g) {
            for (; seen < g.size(); ++seen)
                if (g[seen].type == RELNET_EVENT_RECEIVE) echoes.take(g[seen].data);
            // The wait also ends at the first error instead of running to the 120 s limit.
            return echoes.next_video == kVideo || !echoes.error.empty();
        },
        120000))
        << "video echoed " << echoes.next_video;
    EXPECT_EQ(echoes.error, "");
    EXPECT_EQ(echoes.versions, 1);
    // Unsequenced messages may be dropped by the transport's throttle, never repeated (the sets
    // catch that), damaged or made up: what came back is a non-empty subset of what was sent.
    ASSERT_FALSE(echoes.audio.empty()) << "every audio frame was lost";
    // The largest echoed number is below the count sent, so none was made up.
    EXPECT_LT(*echoes.audio.rbegin(), uint32_t(kAudio));
    ASSERT_FALSE(echoes.feedback.empty()) << "every feedback message was lost";
    EXPECT_LT(*echoes.feedback.rbegin(), uint32_t(kFeedback));

    update_channel_metrics(ch);
    json_t *dump = rchannel_json_dump(ch);
    ASSERT_NE(dump, nullptr);
    char *text = json_dumps(dump, JSON_COMPACT);
    std::string keys;
    const char *key;
    json_t *val;
    json_object_foreach(dump, key, val) keys += std::string(key) + ",";
    // The keys must be exactly these, in this order; the full dump is printed on mismatch.
    EXPECT_EQ(keys, "IP,bytes_sent,bytes_received,packets_sent,packets_lost,avg_latency,") << text;
    EXPECT_GT(json_u64(dump, "bytes_sent"), sent_bytes);
    EXPECT_GT(json_u64(dump, "bytes_received"), echoes.bytes);
    // Each reliable video message needs at least one packet.
    EXPECT_GE(json_u64(dump, "packets_sent"), uint64_t(kVideo));
    EXPECT_TRUE(json_is_real(json_object_get(dump, "avg_latency")));
    std::free(text);
    json_decref(dump);

    // Orderly close from this side: DISCONNECT on both ends, never the time-out.
    rchannel_disconnect(ch);
    ASSERT_TRUE(net.wait(
        [](auto &g) {
            for (auto &e : g)
                if (e.type == RELNET_EVENT_DISCONNECT || e.type == RELNET_EVENT_DISCONNECT_TIMEOUT)
                    return true;
            return false;
        },
        20000));
    // Exactly one orderly DISCONNECT, no time-out.
    EXPECT_EQ(net.count(RELNET_EVENT_DISCONNECT), 1);
    EXPECT_EQ(net.count(RELNET_EVENT_DISCONNECT_TIMEOUT), 0);
    // The far end logs the channel's metrics at the event: it received what we sent.
    EXPECT_TRUE(
        peer->wait_for("[info/rchannel]: [NET] Channel metrics: [IP: 127.0.0.1]", &line, 10000))
        << peer->transcript();
    float sent_kb = 0, received_kb = 0;
    const char *at = std::strstr(line.c_str(), "[sent: ");
    ASSERT_NE(at, nullptr) << line;
    // The format must match the peer's log text literally, including the differing "kB" and "KB",
    // e.g. "[sent: 12.5 kB][received: 2600.0 KB]".
    ASSERT_EQ(std::sscanf(at, "[sent: %f kB][received: %f KB]", &sent_kb, &received_kb), 2) << line;
    EXPECT_GE(double(received_kb), double(sent_bytes) / 1024.0) << line;
    // Its sent count is refreshed when it queues, before the transport sends: it may lag the
    // last echoes.
    EXPECT_GT(sent_kb, 0.0f) << line;
    EXPECT_TRUE(peer->wait_for("disconnect ", &line, 10000)) << peer->transcript();
    EXPECT_EQ(line, "disconnect 2");
    EXPECT_TRUE(peer->saw("result ok", 10000)) << peer->transcript();
    // Every frame the peer received unpacked.
    EXPECT_EQ(peer->count("bad 0"), 1);

    // The network thread stops first, so the state read and the close below run with no other
    // thread touching the channel.
    net.stop();
    EXPECT_EQ(ch->state, RCHANNEL_STATE_DISCONNECTED);
    EXPECT_EQ(rchannel_close(ch), 0);
    relnet_destroy(rn);
    klog_finish();
}

// The two instances are named after who opens the connection.
INSTANTIATE_TEST_SUITE_P(RChannel, Exchange, ::testing::Values(true, false), [](const auto &info) {
    return std::string(info.param ? "we_connect" : "peer_connects");
});

}  // namespace
