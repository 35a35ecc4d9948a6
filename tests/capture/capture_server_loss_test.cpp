// Losing the X server under a running capture must not end the host process, nor hold a call
// for good, nor leave the connections to it open. Kept apart from the other capture tests: after
// a lost connection Xlib's own locking is not clean enough for ThreadSanitizer.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "capture_host.h"
#include "xvfb_fixture.h"

using namespace capture_test;

namespace {

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

class ServerLoss : public ::testing::TestWithParam<const char *> {};

TEST_P(ServerLoss, LosingTheXServerEndsNeitherTheProcessNorLeavesItsSocketsOpen) {
    start_logging();
    Xvfb xvfb("640x480x24");
    ASSERT_TRUE(xvfb.ok());
    const int before = open_descriptors();
    {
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
    EXPECT_EQ(open_descriptors(), before);
}

// An X server that stops answering (as a hung desktop does) holds neither a capture call nor the
// cleanup for good: each ends, however it answers. A hang is caught with a bound far beyond any
// call's time; the server then goes on, so that the call can end.
TEST_P(ServerLoss, AHangingXServerHoldsNoCallForGood) {
    constexpr int kHangMs = 30000;
    start_logging();
    Xvfb xvfb("640x480x24");
    ASSERT_TRUE(xvfb.ok());
    Host host;
    ASSERT_TRUE(host.load((std::string("lib") + GetParam() + ".so").c_str()));
    ASSERT_EQ(host.api->init(&host.rec), 0);
    EXPECT_EQ(host.get(), 0);
    xvfb.suspend(true);
    auto ends = [&](const char *what, const std::function<void()> &call) {
        auto done = std::async(std::launch::async, call);
        if (done.wait_for(std::chrono::milliseconds(kHangMs)) == std::future_status::ready) return;
        ADD_FAILURE() << what << " waits on the stopped server";
        xvfb.suspend(false);
        done.wait();
    };
    ends("get", [&] {
        for (int i = 0; i < 3; i++)
            host.get();
    });
    ends("cleanup", [&] { EXPECT_EQ(host.api->cleanup(&host.rec), 0); });
    xvfb.suspend(false);
}

INSTANTIATE_TEST_SUITE_P(Modules, ServerLoss, ::testing::Values("vidcap_dxgi", "vidcap_gdi"));

}  // namespace
