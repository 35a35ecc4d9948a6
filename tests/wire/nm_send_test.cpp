// The send helper's frames: the bytes a record packs to behind its header, nothing past them, a
// record too large refused; and, as Debian's stock ENet sees them, on the sub-channel and with
// the delivery asked for.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "net_thread.h"
#include "nm_send.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Fill byte written before each nm_frame call; any byte past the returned length, or every byte on
// refusal, still holding it shows the helper wrote nothing there.
constexpr unsigned char kUntouched = 0xA5;

// The frame as the two-step way builds it: the record packed into a scratch buffer, then
// framed with cp_NMessage.
template <typename Rec>
Bytes two_step(uint8_t type, const Rec &rec, int (*pack)(const Rec *, char *)) {
    // 70000 bytes holds any record whose variable part a 16-bit length can describe, plus its
    // fixed header, so packing into it never runs out of room.
    std::vector<char> payload(70000);
    // The int that pack returns becomes the frame's 16-bit size field, so the expected frame
    // carries exactly the bytes the record packed to.
    NMessage m{type, static_cast<uint16_t>(pack(&rec, payload.data())), payload.data()};
    std::vector<char> out(70000 + NMESSAGE_HEADER_SIZE);
    // cp_NMessage answers the count of bytes it wrote (header plus payload), which trims the
    // oversized buffer to the frame.
    const int n = cp_NMessage(&m, out.data());
    return Bytes(out.begin(), out.begin() + n);
}

// What nm_frame wrote, after checking it left the rest of the buffer alone.
template <typename Rec>
Bytes helper_frame(uint8_t type, const Rec &rec, int (*pack)(const Rec *, char *)) {
    char frame[NM_FRAME_MAX];
    std::memset(frame, kUntouched, sizeof frame);
    // A negative answer means refusal; the empty result then fails the comparison against the
    // two-step frame in the row test.
    const int n = nm_frame(frame, type, &rec, pack);
    if (n < 0) return {};
    // Only the tail from n onward is checked; bytes before n are compared against the two-step
    // frame by the caller.
    for (int i = n; i < NM_FRAME_MAX; ++i)
        EXPECT_EQ(static_cast<unsigned char>(frame[i]), kUntouched) << "byte " << i;
    return Bytes(frame, frame + n);
}

// One record kind per row, at the lengths that matter: empty and largest variable parts, a text
// longer than its array, a negative data length.
struct Row {
    const char *name;
    std::function<Bytes()> helper;
    std::function<Bytes()> expected;
    std::function<int()> size;    // nm_encoded_size
    std::function<int()> packed;  // what cp_ answers
};

// Each lambda captures rec by value, but pointers inside it (data, uid, pass) are copied
// shallowly, so what they point to must outlive the returned Row.
template <typename Rec>
Row row(const char *name, uint8_t type, Rec rec, int (*pack)(const Rec *, char *)) {
    return Row{name, [=] { return helper_frame(type, rec, pack); },
               [=] { return two_step(type, rec, pack); }, [=] { return nm_encoded_size(&rec); },
               [=] {
                   std::vector<char> scratch(70000);
                   return pack(&rec, scratch.data());
               }};
}

std::vector<Row> rows() {
    // Static so the pointers captured in each Row stay valid after rows() returns; i * 13 + 1
    // gives a non-constant pattern whose first byte is 1, not 0.
    static char data[1500];
    for (size_t i = 0; i < sizeof data; ++i)
        data[i] = static_cast<char>(i * 13 + 1);
    NMVersion version;
    nm_version_fill(&version, "0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9");
    NMVersion long_version = version;
    // No terminator and a length far beyond the array: the packer must bound both, and
    // nm_encoded_size must agree with the bounded result.
    std::memset(long_version.uuid, 'z', sizeof long_version.uuid);
    long_version.uuid_len = 500;  // packed as 99
    NMAVSettings settings{};
    settings.caps = NM_CAPS_VIDEO | NM_CAPS_AUDIO;
    settings.buffer_period = 120;
    settings.AVoffset = -3;
    // A negative 32-bit field checks that sign bits pack the same way through both paths.
    settings.jb_maxdelay = -1;
    NMAVSettings with_data = settings;
    with_data.data_size = 40;
    with_data.data_ptr = data;
    NMAVSettings negative = settings;
    // A negative variable length: the encoded size and the packed length must still agree; the
    // packer writes no data bytes for it.
    negative.data_size = -7;
    // The audio length at which the header, the audio header and the data fill exactly
    // NM_FRAME_MAX, the largest frame the helper accepts.
    const uint16_t largest_audio = NM_FRAME_MAX - NMESSAGE_HEADER_SIZE - NMAUDIOPAYLOAD_HEADER_SIZE;
    // Static for the same reason as data: the Row lambdas keep raw pointers to them.
    static char uid[] = "user", pass[] = "secret";
    return {
        row("version", NM_TYPE_VERSION, version, cp_NMVersion),
        row("version_text_too_long", NM_TYPE_VERSION, long_version, cp_NMVersion),
        row("video_params", NM_TYPE_SET_VIDEO_PARAMS,
            NMSetVideoParamsPayload{1920, 1080, 1280, 720, 0}, cp_NMSetVideoParamsPayload),
        row("video_fragment", NM_TYPE_VIDEO,
            NMVideoPayload{NM_ENCODING_VIDEO, 0, 7, 0, 0xFEDCBA98u, 1280, data}, cp_NMVideoPayload),
        row("video_end_marker", NM_TYPE_VIDEO,
            NMVideoPayload{NM_ENCODING_VIDEO, 0, 8, 0, 0xFEDCBA98u, 0, nullptr}, cp_NMVideoPayload),
        row("audio_largest", NM_TYPE_AUDIO,
            NMAudioPayload{NM_ENCODING_AUDIO, 0x80000001u, largest_audio, data}, cp_NMAudioPayload),
        row("av_settings", NM_TYPE_AV_SETTINGS, settings, cp_NMAVSettings),
        row("av_settings_data", NM_TYPE_AV_SETTINGS, with_data, cp_NMAVSettings),
        row("av_settings_negative_length", NM_TYPE_AV_SETTINGS, negative, cp_NMAVSettings),
        row("feedback", NM_TYPE_NET_FEEDBACK, NMNetFeedback{900, 3, 12, 10000, 0, 0},
            cp_NMNetFeedback),
        row("busy", NM_TYPE_ERROR, NMError{NM_ERROR_BUSY, 0, 0, 0, 0, 0}, cp_NMError),
        row("ping", NM_TYPE_PING, NMPingPayload{0xFFFFFFFFu, 999999}, cp_NMPingPayload),
        row("login", 0x20, NMLogin{4, uid, 6, pass}, cp_NMLogin),
        row("inputs", 0x21, NMInputsPayload{-1, 32767, 1, 2, 3, 0x8000, 65, 30, 0x81},
            cp_NMInputsPayload),
        row("joystick", 0x22,
            NMJoystickPayload{9, -32768, 1, -1, 2, -2, 3, -3, 32767, 0xABCD, 0x80000000u},
            cp_NMJoystickPayload),
    };
}

// For each row: nm_encoded_size must match what cp_ returns, the expected frame must fit
// NM_FRAME_MAX (otherwise refusal would be the right answer), and the helper's bytes must equal
// the two-step frame.
TEST(NmFrame, IsTheFrameOfTheBytesTheRecordPacksTo) {
    for (const Row &r : rows()) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.size(), r.packed());
        const Bytes expected = r.expected();
        ASSERT_LE(expected.size(), size_t(NM_FRAME_MAX));
        EXPECT_EQ(r.helper(), expected);
    }
}

TEST(NmFrame, RefusesARecordBeyondTheLargestFrame) {
    std::vector<char> data(70000, 'x');
    struct Case {
        uint16_t audio_size;
        int expected;
    };
    // One byte more than this makes the frame NM_FRAME_MAX + 1, the first length refused.
    const uint16_t fits = NM_FRAME_MAX - NMESSAGE_HEADER_SIZE - NMAUDIOPAYLOAD_HEADER_SIZE;
    for (const Case &c :
         {Case{fits, NM_FRAME_MAX}, Case{uint16_t(fits + 1), -1}, Case{65535, -1}}) {
        SCOPED_TRACE(c.audio_size);
        NMAudioPayload a{NM_ENCODING_AUDIO, 1, c.audio_size, data.data()};
        char frame[NM_FRAME_MAX];
        std::memset(frame, kUntouched, sizeof frame);
        EXPECT_EQ(nm_frame(frame, NM_TYPE_AUDIO, &a, cp_NMAudioPayload), c.expected);
        // On refusal the whole buffer, not just a tail, must be left unwritten.
        if (c.expected < 0) {
            for (int i = 0; i < NM_FRAME_MAX; ++i)
                ASSERT_EQ(static_cast<unsigned char>(frame[i]), kUntouched) << "byte " << i;
        }
    }
    // A video record of the largest 16-bit length is refused too; only the answer is checked here,
    // so the buffer is not prefilled.
    NMVideoPayload v{NM_ENCODING_VIDEO, 0, 0, 0, 1, 65535, data.data()};
    char frame[NM_FRAME_MAX];
    EXPECT_EQ(nm_frame(frame, NM_TYPE_VIDEO, &v, cp_NMVideoPayload), -1);
}

// ---- on the wire, read by stock ENet
// -------------------------------------------------------------
#ifdef KS_STOCK_RECEIVER

struct Received {
    unsigned sub_channel = 0;
    unsigned flags = 0;
    Bytes bytes;
};

// "recv <sub-channel> <packet flags> <length> <hex bytes>" from the stock receiver.
bool parse_recv(const std::string &line, Received *out) {
    unsigned sub = 0, flags = 0;
    size_t len = 0;
    int used = 0;
    // %n stores the offset just past the three numbers and the whitespace after them; it does not
    // count toward sscanf's result, hence 3.
    if (std::sscanf(line.c_str(), "recv %u %u %zu %n", &sub, &flags, &len, &used) != 3)
        return false;
    out->sub_channel = sub;
    out->flags = flags;
    out->bytes.clear();
    // Reads two hex digits at a time from that offset; i + 1 < size stops before a lone trailing
    // character.
    for (size_t i = size_t(used); i + 1 < line.size(); i += 2)
        out->bytes.push_back(
            static_cast<unsigned char>(std::stoul(line.substr(i, 2), nullptr, 16)));
    // True only when the decoded byte count matches the length the receiver printed.
    return out->bytes.size() == len;
}

constexpr unsigned kStockReliable = 1;     // ENET_PACKET_FLAG_RELIABLE
constexpr unsigned kStockUnsequenced = 2;  // ENET_PACKET_FLAG_UNSEQUENCED

TEST(NmSend, ArrivesOnItsSubChannelWithItsDelivery) {
    // The receiver listens on 8002 and exits by itself after its run time, so a stuck test cannot
    // leave it behind.
    testsupport::ChildProcess stock({KS_STOCK_RECEIVER, "listen", "8002", "--run-ms", "60000"});
    ASSERT_TRUE(stock.started());
    klog_init_with_name_and_path("00000000-0000-4000-8000-000000000002", "nm-send-test.log",
                                 "/tmp");
    RelNet_t *rn = relnet_create(8001);
    ASSERT_NE(rn, nullptr);
    {
        // Services rn on its own thread while this block runs and gathers the events it raises,
        // which net.wait tests with a predicate.
        testsupport::NetThread net(rn, 5);
        // The stock side may still be starting: the transport repeats its connect meanwhile.
        RChannel_t *ch = relnet_connect(rn, "127.0.0.1", 8002);
        ASSERT_NE(ch, nullptr);
        // Waits until the first gathered event is the connect, so sends below go out on an
        // established channel.
        ASSERT_TRUE(net.wait(
            [](auto &g) { return !g.empty() && g[0].type == RELNET_EVENT_CONNECT; }, 20000));
        // Also waits for the receiver to report the connection, so both sides agree before any
        // frame is sent.
        ASSERT_TRUE(stock.wait_for("connect", nullptr, 10000)) << stock.transcript();

        char data[1280];
        for (size_t i = 0; i < sizeof data; ++i)
            data[i] = static_cast<char>(i);
        const NMVideoPayload video{NM_ENCODING_VIDEO, 0, 2, 0, 77, 1280, data};
        const NMAudioPayload audio{NM_ENCODING_AUDIO, 78, 200, data};
        const NMNetFeedback feedback{1, 2, 3, 4, 0, 0};
        // Labeled with the ping type so that, had it leaked, the read loop would catch it by its
        // first byte.
        NMAudioPayload too_large = audio;
        // 1491 bytes of audio plus the two headers exceed the largest frame, so nm_send must
        // answer 1 and send nothing.
        too_large.size = 1491;

        // Refused, and first: had it gone out, it would arrive before the INIT behind it on the
        // same reliable sub-channel.
        EXPECT_EQ(nm_send(ch, NM_SUBCHANNEL_CONTROL, NM_RELIABLE, NM_TYPE_PING, &too_large,
                          cp_NMAudioPayload),
                  1);
        // Each send names its sub-channel and delivery; each is told apart by its type.
        EXPECT_EQ(nm_send(ch, NM_SUBCHANNEL_CONTROL, NM_RELIABLE, NM_TYPE_INIT), 0);
        EXPECT_EQ(nm_send(ch, NM_SUBCHANNEL_VIDEO, NM_UNSEQUENCED, NM_TYPE_VIDEO, &video,
                          cp_NMVideoPayload),
                  0);
        EXPECT_EQ(
            nm_send(ch, NM_SUBCHANNEL_AUDIO, NM_RELIABLE, NM_TYPE_AUDIO, &audio, cp_NMAudioPayload),
            0);
        EXPECT_EQ(nm_send(ch, NM_SUBCHANNEL_CONTROL, NM_UNSEQUENCED, NM_TYPE_NET_FEEDBACK,
                          &feedback, cp_NMNetFeedback),
                  0);

        struct Expect {
            unsigned sub_channel;
            unsigned flags;
            Bytes bytes;
            bool seen;
        };
        // Matched by type byte, not by order: frames go out on different sub-channels and some
        // unsequenced, so they may arrive in any order.
        std::vector<Expect> expect = {
            {NM_SUBCHANNEL_CONTROL, kStockReliable, Bytes{NM_TYPE_INIT, 0, 0}, false},
            {NM_SUBCHANNEL_VIDEO, kStockUnsequenced,
             two_step(NM_TYPE_VIDEO, video, cp_NMVideoPayload), false},
            {NM_SUBCHANNEL_AUDIO, kStockReliable, two_step(NM_TYPE_AUDIO, audio, cp_NMAudioPayload),
             false},
            {NM_SUBCHANNEL_CONTROL, kStockUnsequenced,
             two_step(NM_TYPE_NET_FEEDBACK, feedback, cp_NMNetFeedback), false},
        };
        // Ends when every expected frame has been seen or a read fails, e.g. on timeout; lines
        // that do not parse as recv, such as the connect report, are skipped.
        size_t seen = 0;
        std::string line;
        while (seen < expect.size() && stock.read_line(&line, 10000)) {
            Received r;
            if (!parse_recv(line, &r)) continue;
            ASSERT_FALSE(r.bytes.empty());
            ASSERT_NE(r.bytes[0], NM_TYPE_PING) << "the refused frame was sent";
            bool matched = false;
            for (Expect &e : expect) {
                // Already-seen entries are skipped, so a duplicate of a type finds no match and
                // fails the check below.
                if (e.seen || e.bytes[0] != r.bytes[0]) continue;
                EXPECT_EQ(r.sub_channel, e.sub_channel) << "type " << int(r.bytes[0]);
                EXPECT_EQ(r.flags, e.flags) << "type " << int(r.bytes[0]);
                EXPECT_EQ(r.bytes, e.bytes) << "type " << int(r.bytes[0]);
                e.seen = matched = true;
                ++seen;
                break;
            }
            EXPECT_TRUE(matched) << line;
        }
        EXPECT_EQ(seen, expect.size()) << stock.transcript();
        // The thread is stopped before the channel is closed, and the block ends NetThread's
        // lifetime before relnet_destroy runs.
        net.stop();
        EXPECT_EQ(rchannel_close(ch), 0);
    }
    relnet_destroy(rn);
    klog_finish();
}
#endif

}  // namespace
