/*
 * Checks the generated packers (cp_) and unpackers (dp_) of the wire records: exact big-endian
 * bytes for known messages, the input lengths each unpacker accepts or refuses, round trips of
 * every record with high-bit and negative values, and that packing bounds lengths a record
 * overstates. hex turns spaced hex text into bytes, pack writes into a large buffer and trims to
 * the returned length, frame wraps a payload in an NMessage header, and unpack copies exactly bs
 * bytes into a heap block of that size so an overread shows up under the address sanitizer.
 * Unpackers allocate their strings and payloads, which each test releases with free.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "protocol_gen.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes hex(const std::string &text) {
    Bytes out;
    // Spaces are skipped and each other pair of characters is one hex byte; a lone trailing
    // character is ignored.
    for (size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            i++;
            continue;
        }
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Hands an unpack function exactly bs bytes in a heap block of that size, so a read past the
// end is caught by the address sanitizer.
template <typename Record>
int unpack(int (*dp)(Record *, const char *, int), Record *rec, const Bytes &in, int bs) {
    // bs must not exceed in.size(); a negative bs cannot be passed through here, so such cases
    // call the unpacker directly.
    std::vector<char> exact(in.begin(), in.begin() + bs);
    exact.shrink_to_fit();
    return dp(rec, exact.data(), bs);
}

template <typename Record>
int unpack(int (*dp)(Record *, const char *, int), Record *rec, const Bytes &in) {
    return unpack(dp, rec, in, static_cast<int>(in.size()));
}

template <typename Record>
Bytes pack(int (*cp)(const Record *, char *), const Record &rec, size_t capacity = 70000) {
    // 70000 bytes holds any record with a 16-bit length plus its header; the result keeps only the
    // n bytes cp reports.
    std::vector<char> out(capacity);
    int n = cp(&rec, out.data());
    return Bytes(out.begin(), out.begin() + n);
}

Bytes frame(uint8_t type, const Bytes &payload) {
    // The payload is copied into a char vector because NMessage holds a char pointer, not the
    // unsigned bytes of Bytes.
    std::vector<char> body(payload.begin(), payload.end());
    NMessage m{type, static_cast<uint16_t>(payload.size()), body.data()};
    return pack(cp_NMessage, m);
}

const char kUuid[] = "0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9";

TEST(WireBytes, InitFrameIsThreeBytes) {
    NMessage init{NM_TYPE_INIT, 0, nullptr};
    Bytes wire = pack(cp_NMessage, init);
    // Type byte 01, then a 16-bit size of zero: three bytes with no payload.
    EXPECT_EQ(wire, hex("01 00 00"));

    NMessage back{};
    EXPECT_EQ(unpack(dp_NMessage, &back, wire), 3);
    EXPECT_EQ(back.type, NM_TYPE_INIT);
    EXPECT_EQ(back.size, 0);
    // Even an empty payload is allocated and NUL-terminated, so the caller frees it in every
    // successful case.
    ASSERT_NE(back.payload, nullptr);
    EXPECT_EQ(back.payload[0], '\0');
    std::free(back.payload);
}

TEST(WireBytes, SetVideoParamsRequestFrame) {
    NMSetVideoParamsPayload req{640, 480, 640, 480, 0};
    Bytes payload = pack(cp_NMSetVideoParamsPayload, req);
    // Four 32-bit fields and a one-byte flags field: 4 * 4 + 1 = 17, which appears as 00 11 in the
    // frame's size; 640 is 00 00 02 80 and 480 is 00 00 01 E0.
    ASSERT_EQ(payload.size(), 17u);
    EXPECT_EQ(frame(NM_TYPE_SET_VIDEO_PARAMS, payload),
              hex("04 00 11 00 00 02 80 00 00 01 E0 00 00 02 80 00 00 01 E0 00"));
}

TEST(WireBytes, BusyErrorFrame) {
    NMError busy{NM_ERROR_BUSY, 0, 0, 0, 0, 0};
    // 0x15 = 21 payload bytes, so 3 + 21 = 24 in all; the busy code is the payload's first byte
    // and the rest are zero.
    Bytes expected = hex("12 00 15 01");
    expected.resize(24, 0);
    EXPECT_EQ(frame(NM_TYPE_ERROR, pack(cp_NMError, busy)), expected);
}

TEST(WireBytes, VersionMessageTravelsThroughItsFrame) {
    NMVersion v;
    ASSERT_EQ(nm_version_fill(&v, kUuid), 0);
    // The 36-character UUID, a newline and the 9-character suffix "v1.0.7-u2": 36 + 1 + 9 = 46
    // (0x2E).
    ASSERT_EQ(v.uuid_len, 46);

    Bytes payload = pack(cp_NMVersion, v);
    // Two bytes each of major, minor and uuid_len before the text: 6 + 46 = 52, and the frame adds
    // 3 for 55.
    ASSERT_EQ(payload.size(), 52u);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 6), hex("00 01 00 01 00 2E"));
    EXPECT_EQ(std::string(payload.begin() + 6, payload.end()), std::string(kUuid) + "\nv1.0.7-u2");
    Bytes wire = frame(NM_TYPE_VERSION, payload);
    ASSERT_EQ(wire.size(), 55u);

    // The reader's path: frame first, then the payload from the frame's buffer.
    NMessage m{};
    ASSERT_EQ(unpack(dp_NMessage, &m, wire), 55);
    ASSERT_EQ(m.type, NM_TYPE_VERSION);
    NMVersion back{};
    // The payload is unpacked from the buffer dp_NMessage allocated, before that buffer is freed.
    EXPECT_EQ(dp_NMVersion(&back, m.payload, m.size), 52);
    std::free(m.payload);
    EXPECT_EQ(back.major, 1);
    EXPECT_EQ(back.minor, 1);
    EXPECT_EQ(back.uuid_len, 46);
    EXPECT_STREQ(back.uuid, v.uuid);
}

// The text is cut to 98 characters, one short of what a reader takes.
TEST(WireBytes, VersionTextIsCutOneByteShortOfTheArray) {
    NMVersion v;
    // 1 reports that the text was cut; 200 characters fall to 98.
    EXPECT_EQ(nm_version_fill(&v, std::string(200, 'A').c_str()), 1);
    EXPECT_EQ(v.uuid_len, 98);
    EXPECT_EQ(std::string(v.uuid), std::string(98, 'A'));
    EXPECT_EQ(pack(cp_NMVersion, v).size(), 6u + 98);

    EXPECT_EQ(nm_version_fill(&v, std::string(88, 'B').c_str()), 0);  // 88 + 1 + 9 = 98
    EXPECT_EQ(v.uuid_len, 98);
    // 89 + 1 + 9 = 99 is one too many; the UUID and newline survive whole and the suffix loses its
    // last character.
    EXPECT_EQ(nm_version_fill(&v, std::string(89, 'B').c_str()), 1);
    EXPECT_EQ(v.uuid_len, 98);
    EXPECT_EQ(std::string(v.uuid, 90), std::string(89, 'B') + "\n");
}

TEST(WireBytes, VideoFragmentsAndEndOfFrameMarker) {
    std::vector<char> data(1280);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<char>(i * 7);
    NMVideoPayload frag{NM_ENCODING_VIDEO, 0, 3, 0, 0x01020304, 1280, data.data()};
    Bytes payload = pack(cp_NMVideoPayload, frag);
    ASSERT_EQ(payload.size(), 14u + 1280);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 14),
              hex("14 00 00 00 00 00 03 00 01 02 03 04 05 00"));
    // 3 frame header + 14 + 1280 = 1297.
    EXPECT_EQ(frame(NM_TYPE_VIDEO, payload).size(), 1297u);

    NMVideoPayload back{};
    ASSERT_EQ(unpack(dp_NMVideoPayload, &back, payload), 1294);
    EXPECT_EQ(back.currpart, 3);
    EXPECT_EQ(back.tstamp, 0x01020304u);
    EXPECT_EQ(std::memcmp(back.payload, data.data(), 1280), 0);
    // The unpacker allocates one byte past the data and stores a NUL there.
    EXPECT_EQ(back.payload[1280], '\0');
    std::free(back.payload);

    NMVideoPayload end{NM_ENCODING_VIDEO, 0, 4, 0, 0x01020304, 0, nullptr};
    Bytes marker = pack(cp_NMVideoPayload, end);
    // A zero-length fragment is header only, and unpacking still allocates an empty NUL-terminated
    // payload.
    ASSERT_EQ(marker.size(), 14u);
    NMVideoPayload end_back{};
    EXPECT_EQ(unpack(dp_NMVideoPayload, &end_back, marker), 14);
    EXPECT_EQ(end_back.size, 0);
    ASSERT_NE(end_back.payload, nullptr);
    EXPECT_EQ(end_back.payload[0], '\0');
    std::free(end_back.payload);
}

TEST(WireUnpack, FrameLengthRules) {
    // Type 06, size 5, then seven bytes: the frame needs 3 + 5 = 8, so shorter inputs fail and
    // longer ones stop at 8.
    Bytes ten = hex("06 00 05 41 42 43 44 45 46 47");
    struct Case {
        int bs;
        int expected;
    } cases[] = {{-1, -1}, {0, -1}, {2, -1}, {3, -1}, {7, -1}, {8, 8}, {10, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bs);
        NMessage m{};
        // A negative length goes straight to dp_NMessage, since unpack would build a vector from a
        // negative range.
        int n = c.bs < 0 ? dp_NMessage(&m, reinterpret_cast<const char *>(ten.data()), c.bs)
                         : unpack(dp_NMessage, &m, ten, c.bs);
        EXPECT_EQ(n, c.expected);
        if (n > 0) {
            EXPECT_STREQ(m.payload, "ABCDE");
            std::free(m.payload);
        } else {
            EXPECT_EQ(m.payload, nullptr);  // nothing allocated on failure
        }
    }
}

// Every fixed-size record: one byte short fails, the exact size and a longer input succeed
// with the record's size.
TEST(WireUnpack, FixedRecordsNeedTheirWholeSize) {
    struct Case {
        const char *name;
        int size;
        std::function<int(const Bytes &, int)> dp;
    };
    std::vector<Case> cases = {
        {"SetVideoParams", 17,
         [](const Bytes &in, int bs) {
             NMSetVideoParamsPayload r{};
             return unpack(dp_NMSetVideoParamsPayload, &r, in, bs);
         }},
        {"NetFeedback", 24,
         [](const Bytes &in, int bs) {
             NMNetFeedback r{};
             return unpack(dp_NMNetFeedback, &r, in, bs);
         }},
        {"Error", 21,
         [](const Bytes &in, int bs) {
             NMError r{};
             return unpack(dp_NMError, &r, in, bs);
         }},
        {"Ping", 8,
         [](const Bytes &in, int bs) {
             NMPingPayload r{};
             return unpack(dp_NMPingPayload, &r, in, bs);
         }},
        {"Inputs", 14,
         [](const Bytes &in, int bs) {
             NMInputsPayload r{};
             return unpack(dp_NMInputsPayload, &r, in, bs);
         }},
        {"Joystick", 23,
         [](const Bytes &in, int bs) {
             NMJoystickPayload r{};
             return unpack(dp_NMJoystickPayload, &r, in, bs);
         }},
    };
    // 40 bytes exceed the largest fixed size plus five (24 + 5 = 29).
    Bytes in(40, 0x5A);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.dp(in, 0), -1);
        EXPECT_EQ(c.dp(in, c.size - 1), -1);
        EXPECT_EQ(c.dp(in, c.size), c.size);
        EXPECT_EQ(c.dp(in, c.size + 5), c.size);
    }
}

TEST(WireUnpack, AVSettingsDataSize) {
    // 48 header bytes; the signed 16-bit data length sits in bytes 46 and 47, zero here.
    Bytes header(48, 0);
    NMAVSettings s{};
    EXPECT_EQ(unpack(dp_NMAVSettings, &s, header), 48);
    ASSERT_NE(s.data_ptr, nullptr);
    EXPECT_EQ(s.data_ptr[0], '\0');
    std::free(s.data_ptr);

    Bytes negative = header;
    // FF FF is a length of -1: refused even with 200 bytes present, and nothing is allocated.
    negative[46] = 0xFF;
    negative[47] = 0xFF;
    negative.resize(200, 0);
    NMAVSettings n{};
    EXPECT_EQ(unpack(dp_NMAVSettings, &n, negative), -1);
    EXPECT_EQ(n.data_ptr, nullptr);

    Bytes three = header;
    three[47] = 3;
    three.insert(three.end(), {'x', 'y', 'z'});
    NMAVSettings t{};
    // A length of 3 needs 48 + 3 = 51 bytes; 50 is one short.
    EXPECT_EQ(unpack(dp_NMAVSettings, &t, three, 50), -1);
    EXPECT_EQ(t.data_ptr, nullptr);
    EXPECT_EQ(unpack(dp_NMAVSettings, &t, three), 51);
    EXPECT_STREQ(t.data_ptr, "xyz");
    std::free(t.data_ptr);
}

TEST(WireUnpack, VersionTextLimits) {
    // 0x63 = 99 characters fill uuid[0] to uuid[98] and the terminator goes in uuid[99], so 99 is
    // the longest length accepted.
    Bytes in = hex("00 01 00 01 00 63");  // uuid_len 99
    in.resize(105, 'u');
    NMVersion v;
    std::memset(&v, 0x7F, sizeof v);
    EXPECT_EQ(unpack(dp_NMVersion, &v, in), 105);
    EXPECT_EQ(v.uuid[98], 'u');
    EXPECT_EQ(v.uuid[99], '\0');
    // 6 + 99 = 105 bytes are needed, so 104 is refused.
    EXPECT_EQ(unpack(dp_NMVersion, &v, in, 104), -1);

    Bytes too_long = hex("00 01 00 01 00 64");  // uuid_len 100
    too_long.resize(400, 'u');
    // A length of 100 is refused before the text is read, however much input follows.
    EXPECT_EQ(unpack(dp_NMVersion, &v, too_long), -1);
    Bytes huge = hex("00 01 00 01 FF FF");
    EXPECT_EQ(unpack(dp_NMVersion, &v, huge), -1);
}

TEST(WireUnpack, LoginLengthsAreCheckedInOrder) {
    NMLogin l{};
    // One length byte, the uid, one length byte, the password: 01 claims a uid byte that is not
    // there.
    EXPECT_EQ(unpack(dp_NMLogin, &l, hex("01")), -1);
    EXPECT_EQ(l.uid, nullptr);
    EXPECT_EQ(unpack(dp_NMLogin, &l, hex("02 41")), -1);  // uid itself cut short
    EXPECT_EQ(l.uid, nullptr);

    // The uid is complete but the password byte is missing: -1, uid left to the caller.
    EXPECT_EQ(unpack(dp_NMLogin, &l, hex("01 41 01")), -1);
    ASSERT_NE(l.uid, nullptr);
    EXPECT_STREQ(l.uid, "A");
    EXPECT_EQ(l.pass, nullptr);
    std::free(l.uid);

    NMLogin ok{};
    // 1 + 1 + 1 + 2 = 5 bytes are consumed; the trailing FF is ignored.
    EXPECT_EQ(unpack(dp_NMLogin, &ok, hex("01 41 02 42 43 FF")), 5);
    EXPECT_STREQ(ok.uid, "A");
    EXPECT_STREQ(ok.pass, "BC");
    std::free(ok.uid);
    std::free(ok.pass);

    NMLogin empty{};
    // Zero lengths still yield allocated empty strings, which are freed below.
    EXPECT_EQ(unpack(dp_NMLogin, &empty, hex("00 00")), 2);
    EXPECT_STREQ(empty.uid, "");
    EXPECT_STREQ(empty.pass, "");
    std::free(empty.uid);
    std::free(empty.pass);
}

// Every record with high-bit and negative values survives pack and unpack, and every shorter
// input is refused without allocating.
TEST(WireRoundTrip, EveryRecord) {
    // Three high-bit and control bytes then seven letters: 10 bytes, the 00 0A seen in packed
    // lengths below.
    char blob[] = "\x01\x80\xFFpayload";
    const uint16_t blob_len = sizeof blob - 1;

    // Tries every prefix shorter than the whole wire; each must fail. Only a login may keep a uid
    // after failing, so it is freed, and free on the zeroed pointer does nothing otherwise.
    auto check_short = [](auto dp, auto rec, const Bytes &wire) {
        for (int bs = 0; bs < static_cast<int>(wire.size()); bs++) {
            decltype(rec) r{};
            ASSERT_EQ(unpack(dp, &r, wire, bs), -1) << "bs " << bs;
            if constexpr (std::is_same_v<decltype(rec), NMLogin>) std::free(r.uid);
        }
    };

    {
        NMessage in{0xFE, blob_len, blob};
        Bytes w = pack(cp_NMessage, in);
        ASSERT_EQ(w.size(), 3u + blob_len);
        EXPECT_EQ(w[0], 0xFE);
        NMessage out{};
        ASSERT_EQ(unpack(dp_NMessage, &out, w), static_cast<int>(w.size()));
        EXPECT_EQ(out.type, in.type);
        EXPECT_EQ(out.size, in.size);
        EXPECT_EQ(std::memcmp(out.payload, blob, blob_len), 0);
        // Packing the unpacked record again must give back the same bytes.
        EXPECT_EQ(pack(cp_NMessage, out), w);
        std::free(out.payload);
        check_short(dp_NMessage, NMessage{}, w);
    }
    {
        NMSetVideoParamsPayload in{0x80000001u, 2, 0xFFFFFFFEu, 0x01020304u, 0xA5};
        Bytes w = pack(cp_NMSetVideoParamsPayload, in);
        // Bytes 12 to 15 hold enc_height, most significant byte first.
        EXPECT_EQ(Bytes(w.begin() + 12, w.begin() + 16), hex("01 02 03 04"));
        NMSetVideoParamsPayload out{};
        ASSERT_EQ(unpack(dp_NMSetVideoParamsPayload, &out, w), 17);
        EXPECT_EQ(out.width, in.width);
        EXPECT_EQ(out.height, in.height);
        EXPECT_EQ(out.enc_width, in.enc_width);
        EXPECT_EQ(out.enc_height, in.enc_height);
        EXPECT_EQ(out.flags, in.flags);
    }
    {
        NMAudioPayload in{NM_ENCODING_AUDIO, 0xDEADBEEFu, blob_len, blob};
        Bytes w = pack(cp_NMAudioPayload, in);
        ASSERT_EQ(w.size(), 7u + blob_len);
        // Encoding 01, the 32-bit timestamp, then the 16-bit length 00 0A: the 7-byte audio
        // header.
        EXPECT_EQ(Bytes(w.begin(), w.begin() + 7), hex("01 DE AD BE EF 00 0A"));
        NMAudioPayload out{};
        ASSERT_EQ(unpack(dp_NMAudioPayload, &out, w), static_cast<int>(w.size()));
        EXPECT_EQ(out.encoding, NM_ENCODING_AUDIO);
        EXPECT_EQ(out.tstamp, in.tstamp);
        EXPECT_EQ(out.size, blob_len);
        EXPECT_EQ(std::memcmp(out.payload, blob, blob_len), 0);
        EXPECT_EQ(out.payload[blob_len], '\0');
        std::free(out.payload);
        check_short(dp_NMAudioPayload, NMAudioPayload{}, w);
    }
    {
        NMVideoPayload in{NM_ENCODING_VIDEO, 0x11223344u, 0xFFFE, 0x99,
                          0x80000000u,       blob_len,    blob};
        Bytes w = pack(cp_NMVideoPayload, in);
        NMVideoPayload out{};
        ASSERT_EQ(unpack(dp_NMVideoPayload, &out, w), static_cast<int>(w.size()));
        EXPECT_EQ(out.encoding, in.encoding);
        EXPECT_EQ(out.totsize, in.totsize);
        EXPECT_EQ(out.currpart, in.currpart);
        EXPECT_EQ(out.totpart, in.totpart);
        EXPECT_EQ(out.tstamp, in.tstamp);
        EXPECT_EQ(pack(cp_NMVideoPayload, out), w);
        std::free(out.payload);
        check_short(dp_NMVideoPayload, NMVideoPayload{}, w);
    }
    {
        NMAVSettings in{
            0,  NM_CAPS_VIDEO | NM_CAPS_AUDIO,  250, -2, 0x8001, 7, -100000, 1, 2, 3, 4, 5, 6, 7,
            -8, static_cast<int16_t>(blob_len), blob};
        Bytes w = pack(cp_NMAVSettings, in);
        ASSERT_EQ(w.size(), 48u + blob_len);
        // Two single-byte fields (0 and caps 3), buffer_period 00 FA (250), AVoffset FF FE (-2),
        // the two jitter-buffer flag fields, then jb_maxdelay: -100000 in 32-bit two's complement
        // is FF FE 79 60.
        EXPECT_EQ(Bytes(w.begin(), w.begin() + 14),
                  hex("00 03 00 FA FF FE 80 01 00 07 FF FE 79 60"));
        // unused7 as 32-bit -8 (FF FF FF F8), then data_size 00 0A closes the 48-byte header.
        EXPECT_EQ(Bytes(w.begin() + 42, w.begin() + 48), hex("FF FF FF F8 00 0A"));
        NMAVSettings out{};
        ASSERT_EQ(unpack(dp_NMAVSettings, &out, w), static_cast<int>(w.size()));
        EXPECT_EQ(out.caps, in.caps);
        EXPECT_EQ(out.buffer_period, in.buffer_period);
        EXPECT_EQ(out.AVoffset, -2);
        EXPECT_EQ(out.video_jb_flags, in.video_jb_flags);
        EXPECT_EQ(out.audio_jb_flags, in.audio_jb_flags);
        EXPECT_EQ(out.jb_maxdelay, -100000);
        EXPECT_EQ(out.unused7, -8);
        EXPECT_EQ(out.data_size, blob_len);
        EXPECT_EQ(pack(cp_NMAVSettings, out), w);
        std::free(out.data_ptr);
        check_short(dp_NMAVSettings, NMAVSettings{}, w);
    }
    {
        NMNetFeedback in{1000, 0xFFFFFFFFu, 3, 10000, 0, 0};
        Bytes w = pack(cp_NMNetFeedback, in);
        ASSERT_EQ(w.size(), 24u);
        // 1000 is 00 00 03 E8; an all-ones lost count must come back unchanged.
        EXPECT_EQ(Bytes(w.begin(), w.begin() + 8), hex("00 00 03 E8 FF FF FF FF"));
        NMNetFeedback out{};
        ASSERT_EQ(unpack(dp_NMNetFeedback, &out, w), 24);
        EXPECT_EQ(out.throughput, 1000u);
        EXPECT_EQ(out.lost, 0xFFFFFFFFu);
        EXPECT_EQ(out.delay, 3u);
        EXPECT_EQ(out.duration, 10000u);
    }
    {
        NMError in{1, 0x01000000u, 2, 3, 4, 0x80000000u};
        NMError out{};
        Bytes w = pack(cp_NMError, in);
        ASSERT_EQ(unpack(dp_NMError, &out, w), 21);
        EXPECT_EQ(out.error_code, 1);
        EXPECT_EQ(out.unused1, in.unused1);
        EXPECT_EQ(out.unused5, in.unused5);
    }
    {
        NMPingPayload in{0x00010203u, 999999u};
        Bytes w = pack(cp_NMPingPayload, in);
        // 999999 = 0x0F423F, written as four bytes.
        EXPECT_EQ(w, hex("00 01 02 03 00 0F 42 3F"));
        NMPingPayload out{};
        ASSERT_EQ(unpack(dp_NMPingPayload, &out, w), 8);
        EXPECT_EQ(out.sec, in.sec);
        EXPECT_EQ(out.usec, in.usec);
    }
    {
        char uid[] = "user", pass[] = "secret";
        NMLogin in{4, uid, 6, pass};
        Bytes w = pack(cp_NMLogin, in);
        // 1 + 4 + 1 + 6 = 12; byte 5 is the password's length, right after "user".
        ASSERT_EQ(w.size(), 12u);
        EXPECT_EQ(w[5], 6);
        NMLogin out{};
        ASSERT_EQ(unpack(dp_NMLogin, &out, w), 12);
        EXPECT_STREQ(out.uid, "user");
        EXPECT_STREQ(out.pass, "secret");
        std::free(out.uid);
        std::free(out.pass);
        check_short(dp_NMLogin, NMLogin{}, w);
    }
    {
        NMInputsPayload in{-1, 0x1234, 1, 2, 3, 0x8000, 0x0041, 0x001E, 0x7F};
        Bytes w = pack(cp_NMInputsPayload, in);
        // mouseX -1 as FF FF, mouseY, three single bytes, keyupdn 80 00, two more 16-bit fields,
        // and the one-byte flags: 14 bytes.
        EXPECT_EQ(w, hex("FF FF 12 34 01 02 03 80 00 00 41 00 1E 7F"));
        NMInputsPayload out{};
        ASSERT_EQ(unpack(dp_NMInputsPayload, &out, w), 14);
        EXPECT_EQ(out.mouseX, -1);
        EXPECT_EQ(out.mouseY, 0x1234);
        EXPECT_EQ(out.keyupdn, 0x8000);
        EXPECT_EQ(out.scancode, 0x001E);
        EXPECT_EQ(out.flags, 0x7F);
    }
    {
        NMJoystickPayload in{9, -32768, 1, -2, 3, -4, 5, -6, 32767, 0xF00F, 0x80000001u};
        Bytes w = pack(cp_NMJoystickPayload, in);
        // One byte, eight 16-bit axes, 16-bit buttons and 32-bit changed: 1 + 16 + 2 + 4 = 23.
        ASSERT_EQ(w.size(), 23u);
        EXPECT_EQ(Bytes(w.begin(), w.begin() + 3), hex("09 80 00"));
        // Byte 15 starts axis7 (7F FF), followed by buttons F0 0F and changed 80 00 00 01.
        EXPECT_EQ(Bytes(w.begin() + 15, w.end()), hex("7F FF F0 0F 80 00 00 01"));
        NMJoystickPayload out{};
        ASSERT_EQ(unpack(dp_NMJoystickPayload, &out, w), 23);
        EXPECT_EQ(out.axis0, -32768);
        EXPECT_EQ(out.axis6, -6);
        EXPECT_EQ(out.axis7, 32767);
        EXPECT_EQ(out.buttons, 0xF00F);
        EXPECT_EQ(out.changed, 0x80000001u);
    }
}

// A record whose length claims more than its memory holds must not make the packer read past it.
TEST(WirePack, LengthsBeyondTheRecordAreBounded) {
    NMVersion v{};
    v.major = 1;
    v.minor = 1;
    std::memset(v.uuid, 'z', sizeof v.uuid);
    v.uuid_len = 500;
    Bytes w = pack(cp_NMVersion, v);
    // uuid_len is bounded to 99, so only 99 of the unterminated 'z' bytes are read and the length
    // field becomes 00 63.
    ASSERT_EQ(w.size(), 6u + 99);
    EXPECT_EQ(w[4], 0);
    EXPECT_EQ(w[5], 99);
    NMVersion back{};
    EXPECT_EQ(unpack(dp_NMVersion, &back, w), 105);

    NMAVSettings s{};
    s.data_size = -5;
    s.data_ptr = nullptr;
    Bytes avs = pack(cp_NMAVSettings, s);
    ASSERT_EQ(avs.size(), 48u);
    // A negative data length packs the header alone and writes the length unchanged: -5 is FF FB.
    EXPECT_EQ(Bytes(avs.begin() + 46, avs.end()), hex("FF FB"));
}

}  // namespace
