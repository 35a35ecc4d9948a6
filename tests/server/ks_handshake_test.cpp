// Handshake and video path through the public interface and the wire, with receivers on the
// project's transport.
#include <string.h>

#include <map>
#include <set>

#include "ks_test_support.h"

using namespace kstest;

namespace {

class Handshake : public ::testing::Test {
  protected:
    void SetUp() override {
        reset_control();
        start_server(1);
        // The frame checks compare every fragment: no unsequenced packet may be thinned out by
        // the transport's throttle on a loaded machine (delivery modes are the stock test's).
        ASSERT_EQ(0, kelvane_server_set_reliable_transport(1));
    }
    void TearDown() override { stop_server(); }
};

// Checks the fragments of every complete frame: at most 1280 bytes, part numbers 0..n-1 without
// gaps, one end marker numbered n with the frame's time stamp, payload equal to the pattern.
// Returns the number of complete frames checked.
int check_frames(const std::vector<Fragment> &frags, int width, int height) {
    std::map<uint32_t, std::vector<const Fragment *>> by_ts;
    std::vector<uint32_t> order;
    for (const auto &f : frags) {
        EXPECT_EQ(NM_ENCODING_VIDEO, f.encoding);
        EXPECT_LE(f.data.size(), 1280u);
        if (by_ts.find(f.tstamp) == by_ts.end()) order.push_back(f.tstamp);
        by_ts[f.tstamp].push_back(&f);
    }
    int complete = 0;
    uint32_t last_frame_no = 0;
    uint32_t last_ts = 0;
    for (uint32_t ts : order) {
        const auto &parts = by_ts[ts];
        int ends = 0;
        for (const auto *p : parts)
            if (p->data.empty()) ++ends;
        if (ends == 0) continue;  // the stream was cut inside this frame
        // A receiver that became READY in the middle of a frame sees only its tail.
        if (ts == order.front() && parts.front()->part != 0) continue;
        EXPECT_EQ(1, ends) << "one end marker per frame";

        std::vector<uint8_t> image;
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(i, parts[i]->part) << "part numbers run from 0 without gaps";
            if (i + 1 < parts.size()) {
                EXPECT_FALSE(parts[i]->data.empty()) << "only the last record is the end marker";
            } else {
                EXPECT_TRUE(parts[i]->data.empty()) << "the end marker comes last";
            }
            image.insert(image.end(), parts[i]->data.begin(), parts[i]->data.end());
        }
        EXPECT_EQ((size_t)width * height * 4, image.size());
        if (image.size() >= 8) {
            uint32_t no;
            memcpy(&no, image.data(), 4);
            EXPECT_GT(no, last_frame_no) << "frames move on";
            last_frame_no = no;
            bool pattern = true;
            for (size_t i = 4; i < image.size(); ++i)
                if (image[i] != (uint8_t)(no + i)) pattern = false;
            EXPECT_TRUE(pattern) << "frame " << no << " arrived unchanged";
        }
        if (complete > 0) {
            EXPECT_GT((int32_t)(ts - last_ts), 0) << "time stamps rise";
        }
        last_ts = ts;
        ++complete;
    }
    return complete;
}

// The fragment sizes the test encoder's chunks of 1000, 1000, 1281 and 3000 bytes give, followed
// by the rest of a 64x48 BGRA frame (12288 bytes) and the end marker.
TEST_F(Handshake, ReceiverConnectsAndGetsTheStream) {
    const size_t cb = Callbacks::get().mark();
    const int keyframes = ks_test_control.enc_keyframes.load();
    TestReceiver r;
    ASSERT_TRUE(r.ok());
    r.auto_handshake = false;
    ASSERT_TRUE(r.connect("127.0.0.1", 8001));

    // INIT and AV_SETTINGS, in either order.
    ASSERT_TRUE(r.wait_control(NM_TYPE_INIT));
    ASSERT_TRUE(r.wait_control(NM_TYPE_AV_SETTINGS));
    EXPECT_EQ(1, r.count_control(NM_TYPE_INIT));
    EXPECT_EQ(1, r.count_control(NM_TYPE_AV_SETTINGS));
    for (const auto &m : r.control()) {
        if (m.type == NM_TYPE_INIT) {
            EXPECT_TRUE(m.payload.empty());
        }
        if (m.type != NM_TYPE_AV_SETTINGS) continue;
        EXPECT_EQ(48u, m.payload.size());
        const NMAVSettings s = parse_avsettings(m);
        EXPECT_EQ(1, s.caps);
        EXPECT_EQ(0, s.buffer_period);
        EXPECT_EQ(0, s.video_jb_flags);
        EXPECT_EQ(0, s.data_size);
    }
    EXPECT_TRUE(Callbacks::get().wait_receiver(CLIENT_STATE_CONNECTED, "ok", cb));
    EXPECT_EQ(0, r.count_end_markers()) << "no video before the handshake";

    // VERSION 1.1 is answered with the streamer's own; the machine starts streaming.
    r.send_version(1, 1);
    ASSERT_TRUE(r.wait_control(NM_TYPE_VERSION));
    ASSERT_TRUE(Callbacks::get().wait_streaming(STREAMING_STATE_STREAMING, cb));
    {
        const auto msgs = r.control();
        for (const auto &m : msgs) {
            if (m.type != NM_TYPE_VERSION) continue;
            NMVersion v;
            ASSERT_GT(dp_NMVersion(&v, (const char *)m.payload.data(), (int)m.payload.size()), 0);
            EXPECT_EQ(1, v.major);
            EXPECT_EQ(1, v.minor);
            EXPECT_EQ(std::string(kStreamerUuid) + "\nv1.0.7-u2", std::string(v.uuid));
            EXPECT_EQ(46, v.uuid_len);
        }
    }

    // SET_VIDEO_PARAMS is answered with the capture and encode sizes; the receiver is READY.
    r.send_video_params();
    ASSERT_TRUE(r.wait_control(NM_TYPE_SET_VIDEO_PARAMS));
    for (const NMSetVideoParamsPayload &p : video_params_replies(r.control())) {
        EXPECT_EQ(64u, p.width);
        EXPECT_EQ(48u, p.height);
        EXPECT_EQ(64u, p.enc_width);
        EXPECT_EQ(48u, p.enc_height);
        EXPECT_EQ(0, p.flags);
    }
    EXPECT_TRUE(Callbacks::get().wait_receiver(CLIENT_STATE_READY, "ok", cb));
    EXPECT_TRUE(wait_until([&] { return ks_test_control.enc_keyframes.load() == keyframes + 1; }))
        << "a receiver that becomes READY makes the encoder give a key frame";

    ASSERT_TRUE(r.wait_end_markers(6));
    const auto frags = r.video();
    EXPECT_GE(check_frames(frags, 64, 48), 5);
    // Chunk sizes 1000, 1000, 1281 (1280 + 1), 3000 (1280 + 1280 + 440) and the rest (6007:
    // 1280 x 4 + 887) give these fragments for a frame.
    const std::vector<size_t> expected = {1000, 1000, 1280, 1,    1280, 1280, 440,
                                          1280, 1280, 1280, 1280, 887,  0};
    std::map<uint32_t, std::vector<size_t>> sizes;
    for (const auto &f : frags)
        sizes[f.tstamp].push_back(f.data.size());
    int matching = 0;
    for (const auto &s : sizes)
        if (s.second == expected) ++matching;
    EXPECT_GE(matching, 5);

    const auto trace = Callbacks::get().receiver_trace(cb);
    ASSERT_GE(trace.size(), 2u);
    EXPECT_EQ("CONNECTED/ok", trace[0]);
    EXPECT_EQ("READY/ok", trace[1]);
}

// Two frames captured within one millisecond share a capture stamp; on the wire each is still a
// frame of its own, with its own stamp, parts from 0 and one end marker.
TEST_F(Handshake, FramesCapturedInOneMillisecondStayApart) {
    ks_test_control.cap_repeat_stamp_every.store(2);
    TestReceiver r;
    ASSERT_TRUE(r.connect_ready());
    ASSERT_TRUE(r.wait_end_markers(10));
    EXPECT_GE(check_frames(r.video(), 64, 48), 9);
}

TEST_F(Handshake, StreamerConnectsToAListeningReceiver) {
    const size_t cb = Callbacks::get().mark();
    TestReceiver r(8002);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(0, kelvane_server_connect("127.0.0.1", 8002));
    ASSERT_TRUE(Callbacks::get().wait_receiver(CLIENT_STATE_READY, "ok", cb));
    ASSERT_TRUE(r.wait_end_markers(3));
    // A second connect to the same receiver while it is in the table does nothing.
    EXPECT_EQ(0, kelvane_server_connect("127.0.0.1", 8002));
    ASSERT_TRUE(r.wait_end_markers(5));
    const auto trace = Callbacks::get().receiver_trace(cb);
    ASSERT_EQ(3u, trace.size());
    EXPECT_EQ("CONNECTING/ok", trace[0]);
    EXPECT_EQ("CONNECTED/ok", trace[1]);
    EXPECT_EQ("READY/ok", trace[2]);
    EXPECT_GE(check_frames(r.video(), 64, 48), 3);

    // The host disconnects it: DISCONNECTING, then DISCONNECTED when the transport confirms; the
    // last receiver gone, the machine returns to INIT and writes the stream's statistics.
    const size_t log = log_capture().mark();
    const size_t cb2 = Callbacks::get().mark();
    ASSERT_EQ(0, kelvane_server_disconnect("127.0.0.1", 8002));
    ASSERT_TRUE(Callbacks::get().wait_receiver(CLIENT_STATE_DISCONNECTED, "ok", cb2));
    ASSERT_TRUE(Callbacks::get().wait_streaming(STREAMING_STATE_INIT, cb2));
    EXPECT_EQ((std::vector<std::string>{"DISCONNECTING/ok", "DISCONNECTED/ok"}),
              Callbacks::get().receiver_trace(cb2));
    EXPECT_TRUE(wait_until([&] { return r.disconnected(); }));
    EXPECT_TRUE(log_capture().wait_for("[PRF] Configured video capture rate: [conf_fps_rate: 30]",
                                       5000, log));
    EXPECT_TRUE(
        log_capture().wait_for("[PRF] Video pipeline delay: [video_pipeline_delay: ", 5000, log));
}

TEST_F(Handshake, TwoReceiversGetTheSameFrames) {
    TestReceiver a, b;
    const size_t cb = Callbacks::get().mark();
    ASSERT_TRUE(a.connect_ready());
    ASSERT_TRUE(b.connect());
    ASSERT_TRUE(wait_until([&] {
        int ready = 0;
        for (const auto &e : Callbacks::get().events(cb))
            if (e.receiver && e.state == CLIENT_STATE_READY) ++ready;
        return ready == 2;
    }));
    const int base = b.count_end_markers();
    ASSERT_TRUE(b.wait_end_markers(base + 4));
    // Every complete frame b saw after joining, a saw too, fragment for fragment.
    std::map<uint32_t, std::vector<std::pair<uint16_t, size_t>>> fa, fb;
    for (const auto &f : b.video())
        fb[f.tstamp].push_back({f.part, f.data.size()});
    // The first receiver may still be taking the last of these frames.
    const uint32_t newest = fb.rbegin()->first;
    EXPECT_TRUE(wait_until([&] {
        for (const auto &f : a.video())
            if (f.tstamp == newest && f.data.empty()) return true;
        return false;
    }));
    for (const auto &f : a.video())
        fa[f.tstamp].push_back({f.part, f.data.size()});
    int compared = 0;
    for (const auto &[ts, parts] : fb) {
        if (parts.empty() || parts.front().first != 0 || parts.back().second != 0) continue;
        ASSERT_TRUE(fa.count(ts)) << "frame " << ts << " missing at the first receiver";
        EXPECT_EQ(parts, fa[ts]);
        ++compared;
    }
    EXPECT_GE(compared, 3);
}

// Receivers that misbehave are dropped with their reasons; others are not disturbed.
TEST_F(Handshake, BusyAndVersionMismatchDisconnectOnlyThatReceiver) {
    TestReceiver good;
    ASSERT_TRUE(good.connect_ready());
    ASSERT_TRUE(good.wait_end_markers(2));

    struct Case {
        const char *name;
        std::function<void(TestReceiver &)> act;
        const char *reason;
    };
    const std::vector<Case> cases = {
        {"busy",
         [](TestReceiver &r) {
             std::vector<uint8_t> e(21, 0);
             e[0] = NM_ERROR_BUSY;
             r.send(NM_TYPE_ERROR, e);
         },
         "busy"},
        {"other error code",
         [](TestReceiver &r) { r.send(NM_TYPE_ERROR, std::vector<uint8_t>(21, 7)); }, "busy"},
        {"version 1.2", [](TestReceiver &r) { r.send_version(1, 2); }, "version_mismatch"},
        {"version 2.1", [](TestReceiver &r) { r.send_version(2, 1); }, "version_mismatch"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TestReceiver bad;
        bad.auto_handshake = false;
        const size_t m = Callbacks::get().mark();
        ASSERT_TRUE(bad.connect());
        ASSERT_TRUE(bad.wait_control(NM_TYPE_INIT));
        ASSERT_TRUE(Callbacks::get().wait_receiver(CLIENT_STATE_CONNECTED, "ok", m));
        c.act(bad);
        ASSERT_TRUE(Callbacks::get().wait_receiver(CLIENT_STATE_DISCONNECTING, c.reason, m));
        ASSERT_TRUE(Callbacks::get().wait_receiver(CLIENT_STATE_DISCONNECTED, "ok", m));
        EXPECT_TRUE(wait_until([&] { return bad.disconnected(); }));
        EXPECT_EQ(0, bad.count_control(NM_TYPE_VERSION)) << "no VERSION reply";
        EXPECT_EQ((std::vector<std::string>{
                      "CONNECTED/ok", std::string("DISCONNECTING/") + c.reason, "DISCONNECTED/ok"}),
                  Callbacks::get().receiver_trace(m));
    }
    // The good receiver streams on, and the machine never left STREAMING.
    const int seen = good.count_end_markers();
    EXPECT_TRUE(good.wait_end_markers(seen + 3));
    EXPECT_EQ(STREAMING_STATE_STREAMING, ks->streaming_state.load());
}

// Malformed and unexpected messages are logged and dropped; the connection and the stream go on.
TEST_F(Handshake, BadInputIsDroppedAndStreamingGoesOn) {
    TestReceiver r;
    const size_t cb = Callbacks::get().mark();
    ASSERT_TRUE(r.connect_ready());
    ASSERT_TRUE(r.wait_end_markers(2));
    const size_t log = log_capture().mark();

    struct Case {
        std::vector<uint8_t> bytes;
        const char *line;  // expected log text, nullptr: nothing
    };
    const std::vector<Case> cases = {
        {{0x02, 0x00}, "[PRO] Invalid packet received [IP: 127.0.0.1][pkt_len: 2]!"},
        {{0x05, 0x00, 0x10, 0x01}, "[PRO] Invalid packet received [IP: 127.0.0.1][pkt_len: 4]!"},
        {{0x01, 0x00, 0x00}, "[PRO] Unknown message type from remote [IP: 127.0.0.1][msg_type: 1]"},
        {{0x03, 0x00, 0x00}, "[PRO] Unknown message type from remote [IP: 127.0.0.1][msg_type: 3]"},
        {{0xff, 0x00, 0x01, 0x00},
         "[PRO] Unknown message type from remote [IP: 127.0.0.1][msg_type: 255]"},
        {{0x0e, 0x00, 0x00}, nullptr},
        // VERSION claiming more text than it carries, and SET_VIDEO_PARAMS too short.
        {{0x02, 0x00, 0x06, 0x00, 0x01, 0x00, 0x01, 0x00, 0x50}, nullptr},
        {{0x04, 0x00, 0x02, 0x00, 0x00}, nullptr},
        {{0x12, 0x00, 0x03, 0x01, 0x00, 0x00},
         "[PRO] Invalid error packet [len: 3] from [IP: 127.0.0.1]"},
        {{0x11, 0x00, 0x02, 0x00, 0x00}, nullptr},
    };
    for (const auto &c : cases)
        r.send_raw(c.bytes);
    // A feedback report that unpacks is logged.
    std::vector<uint8_t> fb = {0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0x27, 0x10};
    fb.resize(24, 0);
    r.send(NM_TYPE_NET_FEEDBACK, fb, false);
    EXPECT_TRUE(log_capture().wait_for(
        "[INT] Network conditions: [delay: 3] [loss: 1] [throughput: 7]", 5000, log));
    for (const auto &c : cases) {
        if (c.line) {
            EXPECT_TRUE(log_capture().wait_for(c.line, 5000, log)) << c.line;
        }
    }
    const int seen = r.count_end_markers();
    EXPECT_TRUE(r.wait_end_markers(seen + 3)) << "the stream goes on";
    EXPECT_FALSE(r.disconnected());
    EXPECT_EQ((std::vector<std::string>{"CONNECTED/ok", "READY/ok"}),
              Callbacks::get().receiver_trace(cb));
}

// A disconnect before the connection came up frees the entry, so a later connect works.
TEST_F(Handshake, DisconnectWhileConnectingFreesTheEntry) {
    const size_t cb = Callbacks::get().mark();
    ASSERT_EQ(0, kelvane_server_connect("127.0.0.1", 8009));  // nothing listens there
    ASSERT_TRUE(Callbacks::get().wait_receiver(CLIENT_STATE_CONNECTING, "ok", cb));
    ASSERT_EQ(0, kelvane_server_disconnect("127.0.0.1", 8009));
    ASSERT_TRUE(Callbacks::get().wait_receiver(CLIENT_STATE_DISCONNECTED, "ok", cb));
    EXPECT_EQ((std::vector<std::string>{"CONNECTING/ok", "DISCONNECTING/ok", "DISCONNECTED/ok"}),
              Callbacks::get().receiver_trace(cb));
    {
        kv::ScopedLock guard(ks->clients_lock);
        EXPECT_EQ(0, ks->num_clients_connected);
    }
    // Now something listens there, and the same address connects.
    TestReceiver r(8009);
    const size_t cb2 = Callbacks::get().mark();
    ASSERT_EQ(0, kelvane_server_connect("127.0.0.1", 8009));
    EXPECT_TRUE(Callbacks::get().wait_receiver(CLIENT_STATE_READY, "ok", cb2));
}

// A disconnect for an address that is not in the table is logged, and nothing else happens.
TEST_F(Handshake, DisconnectOfUnknownAddressIsLogged) {
    const size_t cb = Callbacks::get().mark();
    const size_t log = log_capture().mark();
    ASSERT_EQ(0, kelvane_server_disconnect("10.9.9.9", 8002));
    EXPECT_TRUE(log_capture().wait_for("[STA] Cannot disconnect from [IP: 10.9.9.9][port :8002]",
                                       5000, log));
    EXPECT_TRUE(Callbacks::get().receiver_trace(cb).empty());
}

// A cleanup with a READY receiver disconnects it and ends in RESET; UDP 8001 is free again and a
// new start-up streams as before.
TEST(HandshakeLifecycle, CleanupDisconnectsAndInitStartsAnew) {
    reset_control();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        start_server(1);
        TestReceiver r;
        const size_t cb = Callbacks::get().mark();
        ASSERT_TRUE(r.connect_ready());
        ASSERT_TRUE(r.wait_end_markers(2));
        stop_server();
        EXPECT_EQ((std::vector<std::string>{"CONNECTED/ok", "READY/ok", "DISCONNECTING/ok",
                                            "DISCONNECTED/ok"}),
                  Callbacks::get().receiver_trace(cb));
        EXPECT_TRUE(wait_until([&] { return r.disconnected(); }));
        EXPECT_EQ(nullptr, ks->relnet.load());
    }
}

}  // namespace

namespace {

// A receiver that no longer answers keeps the cleanup waiting for at most a second; its entry is
// released with the network host and reported, and nothing of it is left for the next start-up.
TEST(HandshakeLifecycle, CleanupWithAnUnansweringReceiver) {
    reset_control();
    start_server(1);
    TestReceiver r;
    ASSERT_TRUE(r.connect_ready());
    r.pause();
    const size_t cb = Callbacks::get().mark();
    stop_server();
    EXPECT_EQ((std::vector<std::string>{"DISCONNECTING/ok", "DISCONNECTED/ok"}),
              Callbacks::get().receiver_trace(cb));
    {
        kv::ScopedLock guard(ks->clients_lock);
        EXPECT_EQ(0, ks->num_clients_connected);
    }
    start_server(1);
    json_t *j = kelvane_server_json_dump_state();
    EXPECT_EQ(0u, json_array_size(json_object_get(j, "clients")));
    json_decref(j);
    stop_server();
}

// A capture module that answers 5 ends the capture thread; the connection stays and the encoder
// thread goes on until the cleanup.
TEST(HandshakeLifecycle, CaptureThatStopsEndsOnlyTheCaptureThread) {
    reset_control();
    ks_test_control.cap_stop_after = 5;
    // The capture waits for the receiver to be READY: frames captured before it are sent to no
    // one, and a loaded machine could otherwise spend most of the five on the handshake.
    ks_test_control.cap_hold = 1;
    start_server(1);
    TestReceiver r;
    const size_t log = log_capture().mark();
    const bool ready = r.connect_ready();
    ks_test_control.cap_hold = 0;
    ASSERT_TRUE(ready);
    EXPECT_TRUE(log_capture().wait_for("[STA] Video capture loop done!", 10000, log));
    EXPECT_TRUE(r.wait_end_markers(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(0u, log_capture().count("[STA] Video encode loop done!", log));
    EXPECT_FALSE(r.disconnected());
    EXPECT_EQ(STREAMING_STATE_STREAMING, ks->streaming_state.load());
    r.disconnect();
    stop_server();
    EXPECT_TRUE(log_capture().wait_for("[STA] Video encode loop done!", 5000, log));
}

}  // namespace

namespace {

// A receiver that leaves before its VERSION: the machine, still in INIT, enters INIT again.
TEST_F(Handshake, ReceiverLeavingBeforeVersionReentersInit) {
    TestReceiver r;
    r.auto_handshake = false;
    const size_t cb = Callbacks::get().mark();
    ASSERT_TRUE(r.connect());
    ASSERT_TRUE(r.wait_control(NM_TYPE_INIT));
    ASSERT_TRUE(Callbacks::get().wait_receiver(CLIENT_STATE_CONNECTED, "ok", cb));
    ASSERT_TRUE(r.disconnect());
    ASSERT_TRUE(Callbacks::get().wait_receiver(CLIENT_STATE_DISCONNECTED, "ok", cb));
    EXPECT_TRUE(Callbacks::get().wait_streaming(STREAMING_STATE_INIT, cb));
    for (const auto &e : Callbacks::get().events(cb))
        EXPECT_FALSE(!e.receiver && e.state == STREAMING_STATE_STREAMING);
}

}  // namespace
