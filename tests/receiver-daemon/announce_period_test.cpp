// The announcement period across steps of the wall clock. The process runs with a preloaded
// library that steps its calendar clock back one hour at 3 s and forward two hours at 12 s
// (the machine's own clock must not be touched); the monotonic clock runs on.
#include "announce_fixture.h"
#include "preload_self.h"
#include "wait.h"

using testsupport::Datagram;

namespace {

__attribute__((constructor)) void step_the_wall_clock() {
    testsupport::preload_self("KELVANE_WALL_CLOCK_STEP");
}

TEST_F(Announcer, ThirtySecondPeriodSurvivesWallClockSteps) {
    const time_t before = time(nullptr);
    write_settings("{\"hostname\":\"Hall\"}", 1000000);
    start_names();
    // The watcher's first pass reports the name it finds, which asks for an announcement. Taken
    // here, before the announcer runs: on a loaded machine it could otherwise come after the
    // first announcement and send a second one at once.
    ASSERT_TRUE(testsupport::wait_until([&] { return name_.take_announce_request(); }));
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
