// The receiver's announcements: what they carry, how a name change in the settings file reaches
// them, and what the searches get.
#include <fstream>
#include <string>

#include "announce_fixture.h"

using testsupport::Datagram;
using testsupport::UdpPeer;

namespace {

// Reads the first line of the identity file the announcer leaves in the working folder (the
// fixture's temporary folder); an empty string if the file is not there.
std::string saved_uuid() {
    std::ifstream in(".saved_uuid");
    std::string line;
    std::getline(in, line);
    return line;
}

TEST_F(Announcer, AnnouncesTheNameAndFollowsItsChanges) {
    write_settings("{\"hostname\":\"Living-Room\"}", 1000000);
    start();
    Datagram d;
    ASSERT_TRUE(next_notify(&d, 1000));
    EXPECT_EQ(header(d.text, "NT"), "kelvane:recv");
    EXPECT_EQ(header(d.text, "NTS"), "ssdp:alive");
    EXPECT_EQ(header(d.text, "KELVANE-NAME"), "Living-Room");
    EXPECT_EQ(header(d.text, "KELVANE-SECURITY"), "none");
    EXPECT_EQ(header(d.text, "CACHE-CONTROL"), "max-age=100");
    EXPECT_EQ(header(d.text, "SERVER"), "Dummy/1.0 UPnP/1.1 KelVane-SSDP/1.0");
    EXPECT_EQ(header(d.text, "LOCATION"), "http://loc/r");
    const std::string uuid = saved_uuid();
    ASSERT_EQ(uuid.size(), 36u);
    // Expects the 8-4-4-4-12 form: dashes at 8, 13, 18 and 23, and only digits or upper-case A to
    // F elsewhere.
    for (size_t i = 0; i < uuid.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(uuid[i], '-');
        else
            EXPECT_TRUE(isdigit(uuid[i]) || (uuid[i] >= 'A' && uuid[i] <= 'F')) << uuid;
    }
    EXPECT_EQ(header(d.text, "USN"), "uuid:" + uuid);

    // A new name is announced at once, not after the period.
    write_settings("{\"hostname\":\"Kitchen\"}", 1000010);
    // A 1 s wait is far shorter than the 30 s period, so this NOTIFY can only come from the name
    // change.
    ASSERT_TRUE(next_notify(&d, 1000));
    EXPECT_EQ(header(d.text, "KELVANE-NAME"), "Kitchen");

    // The searcher uses its own address and port, so the unicast "200 OK" answer reaches it and
    // not the listener; the answer carries the current name and the same USN.
    UdpPeer searcher("127.0.0.2", 1901);
    searcher.join(kGroup, "127.0.0.1");
    searcher.send(kGroup, 1900, "M-SEARCH * HTTP/1.1\r\nST: kelvane:recv\r\n\r\n");
    ASSERT_TRUE(searcher.receive_starting("HTTP/1.1 200 OK", &d, 1000));
    EXPECT_EQ(header(d.text, "KELVANE-NAME"), "Kitchen");
    EXPECT_EQ(header(d.text, "USN"), "uuid:" + uuid);

    // A name with line ends in it stays one header line.
    write_settings("{\"hostname\":\"Den\\r\\nNTS: ssdp:byebye\"}", 1000020);
    ASSERT_TRUE(next_notify(&d, 1000));
    // The "\r\n" in the name comes out as two blanks, so the injected "NTS:" text stays inside the
    // name and the real NTS header still reads ssdp:alive.
    EXPECT_EQ(header(d.text, "KELVANE-NAME"), "Den  NTS: ssdp:byebye");
    EXPECT_EQ(header(d.text, "NTS"), "ssdp:alive");

    // Stopping sends no byebye.
    stop();
    // 300 ms of silence after stopping shows that no byebye went out.
    EXPECT_FALSE(listener_->receive_starting("NOTIFY", &d, 300));
}

TEST_F(Announcer, FallsBackToTheHostName) {
    struct Case {
        const char *what;
        const char *settings;  // null: no file
    };
    for (const Case &c :
         {Case{"no settings file", nullptr}, Case{"not JSON", "hostname: x"},
          Case{"a number", "{\"hostname\": 5}"}, Case{"no hostname", "{\"name\": \"x\"}"}}) {
        SCOPED_TRACE(c.what);
        // The file is removed first so the "no settings file" case has none, and drain drops
        // NOTIFYs left from the case before.
        unlink(settings_.c_str());
        if (c.settings) write_settings(c.settings, 1000000);
        listener_->drain();
        start();
        Datagram d;
        ASSERT_TRUE(next_notify(&d, 1000));
        EXPECT_EQ(header(d.text, "KELVANE-NAME"), kelvane::receiver_host_name());
        stop();
    }
}

}  // namespace
