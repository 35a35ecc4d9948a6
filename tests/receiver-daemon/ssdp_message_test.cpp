// The discovery messages byte for byte, and the parser of received datagrams, including what
// anyone on the local network may send.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ssdp-message.h"

namespace {

std::string notify(const char *name) {
    char buf[SSDP_MESSAGE_SIZE];
    const int n = ssdp_format_notify(buf, "ssdp:alive", "kelvane:recv", "http://loc/x", "uuid:ABC",
                                     name, "none");
    return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
}

// The length is passed explicitly, so datagrams with NULs inside or with no terminator test the
// parser's own bounds rather than C string length.
SSDP_Options_t parse(const std::string &text) {
    SSDP_Options_t o;
    ssdp_parse(text.c_str(), text.size(), &o);
    return o;
}

TEST(SsdpMessage, ThreeMessagesByteForByte) {
    EXPECT_EQ(notify("Living-Room"),
              "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nCACHE-CONTROL: max-age=100\r\n"
              "LOCATION: http://loc/x\r\nNT: kelvane:recv\r\nNTS: ssdp:alive\r\n"
              "SERVER: Dummy/1.0 UPnP/1.1 KelVane-SSDP/1.0\r\nUSN: uuid:ABC\r\n"
              "KELVANE-NAME: Living-Room\r\nKELVANE-SECURITY: none\r\n\r\n");

    char buf[SSDP_MESSAGE_SIZE];
    int n = ssdp_format_search(buf, "kelvane:recv");
    ASSERT_GT(n, 0);
    EXPECT_EQ(
        std::string(buf, static_cast<size_t>(n)),
        "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
        "MX: 5\r\nST: kelvane:recv\r\nUSER-AGENT: Dummy/1.0 UPnP/1.1 KelVane-SSDP/1.0\r\n\r\n");

    n = ssdp_format_response(buf, "kelvane:recv", "http://loc/x", "uuid:ABC", "Kitchen", "none");
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
              "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=100\r\nST: kelvane:recv\r\n"
              "LOCATION: http://loc/x\r\nUSN: uuid:ABC\r\nKELVANE-NAME: Kitchen\r\n"
              "KELVANE-SECURITY: none\r\n\r\n");
}

TEST(SsdpMessage, SentValuesAreBoundedAndCannotAddHeaders) {
    // A name from the settings file with line ends in it stays on its own header line.
    const std::string injected = notify("Den\r\nNTS: ssdp:byebye\nX");
    // Each CR and each LF becomes one blank: "\r\n" gives the two blanks after "Den", and the lone
    // "\n" gives the one before "X".
    EXPECT_NE(injected.find("KELVANE-NAME: Den  NTS: ssdp:byebye X\r\n"), std::string::npos);
    // Parsing the result back shows the smuggled "NTS: ssdp:byebye" stayed inside the name value,
    // because NTS still holds the formatter's own "ssdp:alive".
    const SSDP_Options_t o = parse(injected);
    EXPECT_STREQ(o.nts, "ssdp:alive");
    EXPECT_EQ(o.req, SSDP_REQ_NOTIFY);

    // A long value is cut to 499 characters; a message that cannot fit is not made at all,
    // rather than sent without its closing empty line.
    const std::string long_name(800, 'n');
    const std::string cut = notify(long_name.c_str());
    // The 800-character name comes out as exactly 499 'n' characters, followed by the line end.
    EXPECT_NE(cut.find("KELVANE-NAME: " + std::string(499, 'n') + "\r\n"), std::string::npos);
    char buf[SSDP_MESSAGE_SIZE];
    // Two 800-character values, even each cut to 499, leave no room for the whole response in
    // SSDP_MESSAGE_SIZE, so the formatter gives -1 instead of a partial message.
    EXPECT_EQ(ssdp_format_response(buf, long_name.c_str(), long_name.c_str(), "u", "n", "s"), -1);
}

// Expected values for one parse; a null location means the cut value built in the loop, not a
// literal.
struct ParseCase {
    const char *what;
    std::string text;
    char req;
    const char *st;
    const char *nt;
    const char *nts;
    const char *name;
    const char *location;
};

TEST(SsdpMessage, ParsesHeadersByTheirRules) {
    // Written in capitals so the case that checks it also shows that values other than the name
    // are lower-cased: the expected cut value is 'v', not 'V'.
    const std::string long_value(600, 'V');
    const std::vector<ParseCase> cases = {
        {"capital header names, values lower-cased but the name",
         "NOTIFY * HTTP/1.1\r\nNT: KELVANE:RECV\r\nNTS: SSDP:ALIVE\r\nKELVANE-NAME: Big Room\r\n"
         "LOCATION: HTTP://Host/Page\r\n\r\n",
         SSDP_REQ_NOTIFY, "", "kelvane:recv", "ssdp:alive", "Big Room", "http://host/page"},
        {"no blank after the colon", "M-SEARCH * HTTP/1.1\r\nST:x\r\n\r\n", SSDP_REQ_SEARCH, "x",
         "", "", "", ""},
        {"two blanks keep one", "M-SEARCH * HTTP/1.1\r\nST:  x\r\n\r\n", SSDP_REQ_SEARCH, " x", "",
         "", "", ""},
        {"any status of a response", "HTTP/1.1 404 Nope\r\nST: a\r\n\r\n", SSDP_REQ_RESPONSE, "a",
         "", "", "", ""},
        {"last line without LF is dropped", "M-SEARCH * HTTP/1.1\r\nST: a\r\nST: b",
         SSDP_REQ_SEARCH, "a", "", "", "", ""},
        {"a repeated header overwrites", "NOTIFY *\nNT: a\nNT: b\n", SSDP_REQ_NOTIFY, "", "b", "",
         "", ""},
        {"long line cut to 499 before parsing", "NOTIFY *\nLOCATION: " + long_value + "\n",
         SSDP_REQ_NOTIFY, "", "", "", "", nullptr},
        {"lower-case start line is not one", "notify * HTTP/1.1\r\nNT: a\r\n\r\n", SSDP_REQ_NONE,
         "", "a", "", "", ""},
    };
    // Every field is checked in every case, so the empty expectations rely on the parser leaving
    // fields that the message does not set as empty strings.
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.what);
        const SSDP_Options_t o = parse(c.text);
        EXPECT_EQ(o.req, c.req);
        EXPECT_STREQ(o.st, c.st);
        EXPECT_STREQ(o.nt, c.nt);
        EXPECT_STREQ(o.nts, c.nts);
        EXPECT_STREQ(o.name, c.name);
        // "LOCATION: " plus 600 characters is cut to 499 before parsing; taking away the 10
        // characters of the key, colon and blank leaves 489.
        const std::string cut(499 - 10, 'v');  // the line less "LOCATION: "
        EXPECT_STREQ(o.location, c.location ? c.location : cut.c_str());
    }
}

// What anyone on the network can send: each is parsed within bounds or ignored.
TEST(SsdpMessage, HostileDatagramsStayWithinBounds) {
    std::string binary;
    // A fixed byte pattern, so the datagram is the same on every run.
    for (int i = 0; i < 4096; ++i)
        binary.push_back(static_cast<char>((i * 131 + 7) & 0xff));
    std::string thousand_lines = "NOTIFY * HTTP/1.1\r\n";
    for (int i = 0; i < 1000; ++i)
        thousand_lines += "NT: line" + std::to_string(i) + "\r\n";
    std::string nul_filled(1500, '\0');
    std::string nul_inside = "M-SEARCH * HTTP/1.1\r\nST: ssdp:all";
    nul_inside.push_back('\0');
    nul_inside += "\r\n\r\n";
    const std::string huge =
        "NOTIFY *\n" + std::string(65536, 'A') + ":" + std::string(100, 'b') + "\n";
    // Every field given a value far longer than a field holds.
    std::string long_values = "NOTIFY *\n";
    for (const char *key : {"CACHE-CONTROL", "LOCATION", "SERVER", "USN", "NTS", "NT", "ST", "MAN",
                            "KELVANE-NAME", "KELVANE-SECURITY"})
        long_values += std::string(key) + ": " + std::string(3000, 'x') + "\r\n";

    struct Case {
        const char *what;
        std::string text;
        char req;
    };
    const std::vector<Case> cases = {
        {"truncated", "M-SEARCH * HTT", SSDP_REQ_NONE},
        {"huge", huge, SSDP_REQ_NOTIFY},
        {"binary", binary, -1},
        {"NUL-filled", nul_filled, SSDP_REQ_NONE},
        {"NUL inside a line ends the text", nul_inside, SSDP_REQ_SEARCH},
        {"missing colons", "NOTIFY *\nNT kelvane\nUSN\n\n", SSDP_REQ_NOTIFY},
        {"thousand lines", thousand_lines, SSDP_REQ_NOTIFY},
        {"long values", long_values, SSDP_REQ_NOTIFY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SSDP_Options_t o;
        ssdp_parse(c.text.data(), c.text.size(), &o);
        // A negative expected request, used for the binary case, skips the request check and keeps
        // only the bounds checks.
        if (c.req >= 0) {
            EXPECT_EQ(o.req, c.req);
        }
        // Each field must hold its terminator within SSDP_VALUE_SIZE, whatever the input.
        for (const char *field :
             {o.cache, o.location, o.server, o.usn, o.nts, o.nt, o.st, o.man, o.name, o.security})
            EXPECT_LT(strnlen(field, SSDP_VALUE_SIZE), static_cast<size_t>(SSDP_VALUE_SIZE));
    }
    SSDP_Options_t o;
    ssdp_parse(nul_inside.data(), nul_inside.size(), &o);
    // The ST line's CR LF comes after the NUL, so the text ends before that line does, and an
    // unfinished last line is dropped.
    EXPECT_STREQ(o.st, "");  // its line never ended before the NUL
    ssdp_parse(thousand_lines.data(), thousand_lines.size(), &o);
    // A repeated header overwrites, so the last of the thousand NT lines is the one kept.
    EXPECT_STREQ(o.nt, "line999");
    ssdp_parse(huge.data(), huge.size(), &o);
    // The 65536-character key line is cut to 499 before parsing, so no colon is left in it and no
    // header is set.
    EXPECT_STREQ(o.location, "");
    // Each long value is its line cut to 499 characters, less the key, its colon and blank.
    ssdp_parse(long_values.data(), long_values.size(), &o);
    // The keys "NT: ", "KELVANE-NAME: " and "KELVANE-SECURITY: " take 4, 14 and 18 characters out
    // of each 499-character line.
    EXPECT_EQ(std::string(o.nt), std::string(499 - 4, 'x'));
    EXPECT_EQ(std::string(o.name), std::string(499 - 14, 'x'));
    EXPECT_EQ(std::string(o.security), std::string(499 - 18, 'x'));
}

}  // namespace
