// The announcement period across steps of the wall clock. The process runs with a preloaded
// library that steps its calendar clock back one hour at 3 s and forward two hours at 12 s
// (the machine's own clock must not be touched); the monotonic clock runs on.
#include "announce_fixture.h"
#include "preload_self.h"
#include "wait.h"

#include <cstdio>

using testsupport::Datagram;

namespace {

__attribute__((constructor)) void step_the_wall_clock() {
    testsupport::preload_self("KELVANE_WALL_CLOCK_STEP");
}

TEST_F(Announcer, ThirtySecondPeriodSurvivesWallClockSteps) {
    const time_t before = time(nullptr);
    // The name comes in a change made once the watch is set up: the watcher's first pass may run
    // before the name is watched, and then reports nothing. The change is the one report that
    // asks for an announcement; it is taken here, before the announcer runs, so that a late one
    // cannot follow the first announcement at once. Put in place whole, so that it is one change.
    write_settings("{\"other\":\"x\"}", 1000000);
    start_names();
    const std::string next = settings_ + ".next";
    ASSERT_TRUE(testsupport::write_file_at(next, "{\"hostname\":\"Hall\"}", 1000010));
    ASSERT_EQ(rename(next.c_str(), settings_.c_str()), 0);
    ASSERT_TRUE(testsupport::wait_until([&] { return name_.take_announce_request(); }));
    EXPECT_EQ(name_.get(), "Hall");
    start_announcer();
    Datagram d;
    ASSERT_TRUE(next_notify(&d, 5000));
    const auto first = std::chrono::steady_clock::now();
    // Nothing until the period is over, whatever the wall clock does meanwhile.
    const bool early = next_notify(&d, 29000);
    const auto gap = std::chrono::steady_clock::now() - first;
    EXPECT_FALSE(early) << "announced after "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
                        << " ms";
    // No lower bound beyond the 29 s above: the first announcement may be taken late on a
    // loaded machine, which shortens the gap measured here.
    ASSERT_TRUE(next_notify(&d, 3500));
    const auto second = std::chrono::steady_clock::now() - first;
    EXPECT_LE(second, std::chrono::milliseconds(32500));
    EXPECT_GT(time(nullptr) - before, 3000) << "the wall clock was not stepped";
}

}  // namespace
