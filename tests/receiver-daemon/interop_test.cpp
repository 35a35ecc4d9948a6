// An SSDP stack written elsewhere (gssdp-discover from Debian's gupnp-tools), in a second network
// namespace joined by a veth link, sees the receiver's announcements, and its searches are
// answered. Answers go to port 1901 of the searcher, where gssdp does not listen, so a socket of
// the test's own, in the peer namespace, takes them.
#include "announce_fixture.h"
#include "child_process.h"

using testsupport::ChildProcess;
using testsupport::Datagram;

namespace {

TEST_F(Announcer, ForeignStackSeesTheAnnouncements) {
    testsupport::PeerNamespace far("vI1", "10.7.1.1", "vJ1", "10.7.1.2");
    ASSERT_TRUE(far.ok());
    auto answers = far.make_peer("10.7.1.2", 1901);
    ASSERT_TRUE(answers && answers->bound());
    ChildProcess discover(
        {"/bin/sh", "-c",
         far.in_namespace("gssdp-discover -i vJ1 -t kelvane:recv -n 8 -r 1") + " 2>&1"});
    ASSERT_TRUE(discover.started());
    // gssdp needs a moment to join the group before the first announcement.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    write_settings("{\"hostname\":\"Living-Room\"}", 1000000);
    start();

    std::string usn, location;
    ASSERT_TRUE(discover.wait_for("resource available", nullptr, 6000)) << discover.transcript();
    ASSERT_TRUE(discover.read_line(&usn, 2000));
    ASSERT_TRUE(discover.read_line(&location, 2000));
    EXPECT_NE(usn.find("USN:"), std::string::npos) << usn;
    EXPECT_NE(usn.find("uuid:"), std::string::npos) << usn;
    EXPECT_NE(location.find("http://loc/r"), std::string::npos) << location;

    // gssdp searches again every second; each search is answered across the link.
    Datagram d;
    ASSERT_TRUE(answers->receive_starting("HTTP/1.1 200 OK", &d, 4000));
    EXPECT_EQ(d.from, "10.7.1.1");
    EXPECT_EQ(d.port, 1901);
    EXPECT_EQ(header(d.text, "ST"), "kelvane:recv");
    EXPECT_EQ(header(d.text, "KELVANE-NAME"), "Living-Room");
    discover.signal(SIGTERM);
}

}  // namespace
