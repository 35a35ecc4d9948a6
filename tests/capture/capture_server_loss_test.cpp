// Losing the X server under a running capture must not end the host process. Kept apart from
// the other capture tests: after a lost connection Xlib's own locking is not clean enough for
// ThreadSanitizer.
#include <gtest/gtest.h>

#include "capture_host.h"
#include "xvfb_fixture.h"

using namespace capture_test;

namespace {

class ServerLoss : public ::testing::TestWithParam<const char *> {};

TEST_P(ServerLoss, LosingTheXServerDoesNotEndTheProcess) {
    start_logging();
    Xvfb xvfb("640x480x24");
    ASSERT_TRUE(xvfb.ok());
    Host host;
    ASSERT_TRUE(host.load((std::string("lib") + GetParam() + ".so").c_str()));
    ASSERT_EQ(host.api->init(&host.rec), 0);
    EXPECT_EQ(host.get(), 0);
    xvfb.kill_now();
    // No display-change handler is set, so a lost duplication is only reported.
    for (int i = 0; i < 3; i++) {
        int r = host.get();
        EXPECT_TRUE(r == 0 || r == 1) << r;
    }
    EXPECT_EQ(host.api->cleanup(&host.rec), 0);
}

INSTANTIATE_TEST_SUITE_P(Modules, ServerLoss, ::testing::Values("vidcap_dxgi", "vidcap_gdi"));

}  // namespace
