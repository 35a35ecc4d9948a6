// A capture process killed while it has the speakers muted and the tap in place: the next start
// on the same server puts the user's routing and mute back before it taps again.
#include <gtest/gtest.h>
#include <unistd.h>

#include "child_process.h"
#include "pulse_server.h"

using testsupport::ChildProcess;
using testsupport::PulseServer;

namespace {

TEST(Restore, KilledCaptureIsPutBackByTheNextStart) {
    PulseServer pulse;
    ASSERT_TRUE(pulse.running());
    ASSERT_GE(pulse.add_sink("speakers"), 0);
    ASSERT_GE(pulse.add_sink("headphones"), 0);
    ASSERT_TRUE(pulse.set_default("speakers"));
    ASSERT_EQ(0, chdir(pulse.dir().c_str()));  // the processes' working directory

    {
        ChildProcess first({CAPTURE_HOST});
        ASSERT_TRUE(first.saw("capturing", 10000)) << first.transcript();
        EXPECT_EQ(1, pulse.muted("speakers"));
        EXPECT_EQ("kelvane_tap", pulse.default_sink());
        first.signal(SIGKILL);
        ASSERT_NE(-1, first.wait_exit(5000));
    }
    // What a crash leaves behind.
    EXPECT_EQ(1, pulse.muted("speakers"));
    EXPECT_TRUE(pulse.has_sink("kelvane_tap"));
    EXPECT_EQ(0, access(".audio_restore", F_OK));

    // Meanwhile the user picks other speakers; the next start taps those, after putting back
    // what the killed run changed.
    ASSERT_TRUE(pulse.set_default("headphones"));
    ChildProcess second({CAPTURE_HOST});
    ASSERT_TRUE(second.saw("capturing", 10000)) << second.transcript();
    EXPECT_GE(second.count("[info/audcap_wasapi]: [MOD] Restored the sound routing of an earlier "
                           "run [sink: speakers] [unmuted: speakers]"),
              1)
        << second.transcript();
    EXPECT_EQ(0, pulse.muted("speakers"));
    EXPECT_EQ(1, pulse.muted("headphones"));
    EXPECT_EQ(1, pulse.count_modules("module-loopback"));
    EXPECT_NE(std::string::npos, pulse.pactl("list short modules").find("sink=headphones "));

    second.signal(SIGTERM);
    ASSERT_TRUE(second.saw("done", 10000)) << second.transcript();
    EXPECT_EQ(0, second.wait_exit(5000));
    EXPECT_EQ(0, pulse.muted("speakers"));
    EXPECT_EQ(0, pulse.muted("headphones"));
    EXPECT_FALSE(pulse.has_sink("kelvane_tap"));
    EXPECT_EQ(0, pulse.count_modules("module-loopback"));
    EXPECT_EQ("headphones", pulse.default_sink());
    EXPECT_NE(0, access(".audio_restore", F_OK));
    ASSERT_EQ(0, chdir("/"));
}

}  // namespace
