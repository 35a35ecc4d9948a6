// Losing the X server under a running capture must not end the host process, nor hold a call
// for good, nor leave the connections to it open; an X server started again on the same display
// is captured, and its display changes are reported, as the first one's were. Kept apart from the
// other capture tests: after a lost connection Xlib's own locking is not clean enough for
// ThreadSanitizer. Runs in private namespaces, so that no other test's X server takes the display
// number while the server is away.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "capture_host.h"
#include "cutting_x_relay.h"
#include "kvx.h"
#include "self_counts.h"
#include "stalled_x_server.h"
#include "wait.h"
#include "xvfb_fixture.h"

using namespace capture_test;

namespace {

using testsupport::open_descriptors;
using testsupport::thread_count;

// 0xRRGGBB at (x, y) of a frame of 32-bit B, G, R, A pixels, width pixels a row.
uint32_t rgb_at(const std::vector<uint8_t> &f, int width, int x, int y) {
    const uint8_t *p = f.data() + (static_cast<size_t>(y) * width + x) * 4;
    return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
}

class ServerLoss : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override { start_logging(); }
};

TEST_P(ServerLoss, LosingTheXServerEndsNeitherTheProcessNorLeavesItsSocketsOpen) {
    Xvfb xvfb("640x480x24");
    ASSERT_TRUE(xvfb.ok());
    const int before = open_descriptors();
    {
        Host host;
        ASSERT_TRUE(started(host, GetParam()));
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
    Xvfb xvfb("640x480x24");
    ASSERT_TRUE(xvfb.ok());
    Host host;
    ASSERT_TRUE(started(host, GetParam()));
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

// The capture as the host reads it, under its capture lock (a display change rebuilds it on the
// window thread).
int frame_width(Host &host) {
    std::lock_guard<std::recursive_mutex> l(host.capture_lock);
    return host.rec.raw_frame.width;
}

// Whether a frame of the capture shows the whole desktop (width x 768) in one colour, painted on
// the X server now running.
bool captures_desktop(Host &host, int width, uint32_t rgb) {
    XClient x;
    if (!x.ok()) return false;
    x.fill(0, 0, width, 768, rgb);
    auto shows = [&](const std::vector<uint8_t> &f) {
        return frame_width(host) == width && f.size() == static_cast<size_t>(width) * 768 * 4 &&
               rgb_at(f, width, 0, 0) == rgb && rgb_at(f, width, width - 1, 767) == rgb;
    };
    return shows(host.capture_until(shows, 30000));
}

// Cleans the capture up however the test ends, so that its window thread ends with the test.
struct CleanedUp {
    Host &host;
    ~CleanedUp() {
        std::lock_guard<std::recursive_mutex> l(host.capture_lock);
        EXPECT_EQ(host.api->cleanup(&host.rec), 0);
    }
};

// The X server killed and started again on the same display, three times, each time at its first
// size (1366 x 768) and then set to 1024 x 768 through RandR. The message window's thread reports
// each change (the capture is not read meanwhile, so only that thread can), the capture is
// rebuilt for it, and frames show the new desktop; after a restart whose size differs from the
// last one the capture is rebuilt for that size too. The rounds leave no descriptor and no
// thread behind.
TEST_P(ServerLoss, DisplayChangesAreReportedAfterEachRestartOfTheXServer) {
    constexpr int kWaitMs = 30000;
    Xvfb xvfb("1366x768x24");
    ASSERT_TRUE(xvfb.ok());
    Host host;
    ASSERT_TRUE(started(host, GetParam()));
    CleanedUp cleaned_up{host};
    ASSERT_EQ(host.api->set_notify(Host::on_notify), 0);
    ASSERT_TRUE(captures_desktop(host, 1366, 0x336699));
    const int descriptors = open_descriptors(), threads = thread_count();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(xvfb.restart());
        ASSERT_TRUE(wait_until([&] { return frame_width(host) == 1366; }, kWaitMs))
            << "the capture did not follow the restarted server's size";
        EXPECT_TRUE(captures_desktop(host, 1366, 0x102030 * round));
        const int reports = host.notifications.load();
        ASSERT_EQ(testsupport::set_display_mode(1024, 768), 0);
        EXPECT_TRUE(wait_until(
            [&] { return host.notifications.load() > reports && frame_width(host) == 1024; },
            kWaitMs))
            << "the change was not reported";
        EXPECT_EQ(host.reinit_answer.load(), 0);
        EXPECT_TRUE(captures_desktop(host, 1024, 0x00FF00 + round));
    }
    EXPECT_EQ(open_descriptors(), descriptors);
    EXPECT_EQ(thread_count(), threads);
}

// A stop (the capture's cleanup) while the X server is away ends, and the window thread has
// given up the connection to the server that went away by then.
TEST_P(ServerLoss, AStopWhileTheXServerIsAwayEnds) {
    Xvfb xvfb("640x480x24");
    ASSERT_TRUE(xvfb.ok());
    const int before = open_descriptors();
    Host host;
    ASSERT_TRUE(started(host, GetParam()));
    ASSERT_EQ(host.api->set_notify(Host::on_notify), 0);
    const int running = open_descriptors();
    xvfb.kill_now();
    // The window thread's connection (its socket and the watchdog's copy) goes; the capture's
    // stay until the capture next looks at them.
    EXPECT_TRUE(wait_until([&] { return open_descriptors() <= running - 2; }, 30000))
        << "the lost connection was kept";
    auto stop = std::async(std::launch::async, [&] {
        std::lock_guard<std::recursive_mutex> l(host.capture_lock);
        return host.api->cleanup(&host.rec);
    });
    if (stop.wait_for(std::chrono::milliseconds(testsupport::kLostWakeMs)) !=
        std::future_status::ready) {
        ADD_FAILURE() << "the stop waits on the absent server";
        // A server again, so that the stop can end.
        xvfb.restart();
        stop.wait();
    }
    EXPECT_EQ(stop.get(), 0);
    EXPECT_EQ(kvx::find_window("Message", "Message window"), nullptr);
    EXPECT_EQ(open_descriptors(), before);
}

// A message window on a thread of its own, as a capture plug-in keeps one: its procedure records
// the display changes it hears, and a sent "hold" keeps the thread inside the procedure (as a
// display change's rebuild does) until it is released.
class WindowThread {
  public:
    static constexpr uint32_t kHold = 0x0400;
    static constexpr const char *kClass = "Restart test window";

    WindowThread() {
        current() = this;
        kvx::register_class(kClass, proc);
        thread_ = std::thread([this] { run(); });
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return started_; });
    }
    ~WindowThread() {
        if (window_) kvx::send_message(window_, kvx::MSG_CLOSE, 0, 0);
        thread_.join();
        kvx::unregister_class(kClass);
        current() = nullptr;
    }
    bool ok() const { return window_ != nullptr; }

    // Reports heard so far.
    size_t reports() {
        std::lock_guard<std::mutex> l(m_);
        return reports_.size();
    }
    // Whether a report after the first `after` ones gives width x height.
    bool reported(size_t after, int width, int height, int timeout_ms) {
        const intptr_t want = width | height << 16;
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
            for (size_t i = after; i < reports_.size(); ++i)
                if (reports_[i] == want) return true;
            return false;
        });
    }
    // Returns once the thread is held in its procedure.
    void hold() {
        held_call_ =
            std::async(std::launch::async, [this] { kvx::send_message(window_, kHold, 0, 0); });
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return holding_; });
    }
    void release() {
        {
            std::lock_guard<std::mutex> l(m_);
            released_ = true;
        }
        cv_.notify_all();
        held_call_.wait();
    }

  private:
    static WindowThread *&current() {
        static WindowThread *t = nullptr;
        return t;
    }
    static intptr_t proc(kvx::Window *w, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
        WindowThread *t = current();
        switch (msg) {
            case kvx::MSG_DISPLAYCHANGE: {
                std::lock_guard<std::mutex> l(t->m_);
                t->reports_.push_back(lparam);
                t->cv_.notify_all();
                return 0;
            }
            case kHold: {
                std::unique_lock<std::mutex> l(t->m_);
                t->holding_ = true;
                t->cv_.notify_all();
                t->cv_.wait(l, [&] { return t->released_; });
                t->holding_ = false;
                return 0;
            }
            case kvx::MSG_CLOSE:
                kvx::post_quit_message(0);
                return 0;
            default:
                return kvx::def_window_proc(w, msg, wparam, lparam);
        }
    }
    void run() {
        kvx::Window *w = kvx::create_window(kClass, "held");
        {
            std::lock_guard<std::mutex> l(m_);
            window_ = w;
            started_ = true;
        }
        cv_.notify_all();
        if (!w) return;
        kvx::Message msg;
        while (kvx::get_message(&msg) > 0)
            kvx::dispatch_message(&msg);
        kvx::destroy_window(w);
    }

    std::mutex m_;  // guards reports_, the flags and window_
    std::condition_variable cv_;
    std::vector<intptr_t> reports_;
    bool started_ = false, holding_ = false, released_ = false;
    kvx::Window *window_ = nullptr;
    std::future<void> held_call_;
    std::thread thread_;
};

// The X server started again, and set back to the mode last reported, while the window thread
// could not hear it (busy in its procedure): the new server's mode is still reported once the
// thread hears that server, as what the windows built on meanwhile (the restarted server's first
// mode) is not known to the layer.
TEST(MessageWindow, AServerRestartedAndSetToTheModeLastReportedIsReported) {
    constexpr int kWaitMs = 30000;
    Xvfb xvfb("1366x768x24");
    ASSERT_TRUE(xvfb.ok());
    WindowThread t;
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(testsupport::set_display_mode(1024, 768), 0);
    ASSERT_TRUE(t.reported(0, 1024, 768, kWaitMs));
    t.hold();
    const size_t before = t.reports();
    const bool restarted = xvfb.restart();
    const int mode = restarted ? testsupport::set_display_mode(1024, 768) : -1;
    t.release();
    ASSERT_TRUE(restarted);
    ASSERT_EQ(mode, 0);
    EXPECT_TRUE(t.reported(before, 1024, 768, kWaitMs)) << "the new server was not reported";
}

INSTANTIATE_TEST_SUITE_P(Modules, ServerLoss, ::testing::Values("vidcap_dxgi", "vidcap_gdi"));

// An X server that lets a connection in and then stops answering, at either step of Xlib's open
// (one byte of its answer to the opening, or the whole answer and then nothing to the requests
// that follow): the open ends, the process goes on, the connection's socket is closed, and the
// real server is still reached afterwards (no lock of Xlib is left held).
TEST(StalledServer, AnOpenThatMeetsASilentServerEndsAndLeavesNothingHeld) {
    Xvfb xvfb("640x480x24");
    ASSERT_TRUE(xvfb.ok());
    const std::string real = xvfb.display();
    struct Case {
        const char *name;
        bool whole_answer;
    };
    const Case cases[] = {{"one byte of the answer", false}, {"the whole answer", true}};
    int number = 70;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int before = open_descriptors();
        kvx::Point p{};
        {
            testsupport::StalledXServer stalled(number++, c.whole_answer ? real : "");
            ASSERT_TRUE(stalled.ok());
            setenv("DISPLAY", stalled.display().c_str(), 1);
            auto open = std::async(std::launch::async, [&] { return kvx::get_cursor_pos(&p); });
            if (open.wait_for(std::chrono::milliseconds(testsupport::kLostWakeMs)) !=
                std::future_status::ready) {
                ADD_FAILURE() << "the open waits on the silent server";
                std::quick_exit(1);  // nothing can end that wait
            }
            EXPECT_FALSE(open.get());
            // The probe and Xlib's own open were both let in.
            EXPECT_GE(stalled.answered(), 2);
        }
        // The stalled server's own descriptors are gone with it.
        EXPECT_EQ(open_descriptors(), before);
        setenv("DISPLAY", real.c_str(), 1);
        auto live = std::async(std::launch::async, [&] { return kvx::get_cursor_pos(&p); });
        ASSERT_EQ(live.wait_for(std::chrono::milliseconds(testsupport::kLostWakeMs)),
                  std::future_status::ready)
            << "a call to the real server waits on the stalled open";
        EXPECT_TRUE(live.get());
    }
}

// Nothing can end a call that waits on Xlib for good, and the future's end would wait on it.
void ends_or_quits(std::future<bool> &call, const char *what) {
    if (call.wait_for(std::chrono::milliseconds(testsupport::kLostWakeMs)) ==
        std::future_status::ready)
        return;
    ADD_FAILURE() << what;
    std::quick_exit(1);
}

// An X server that goes away while a connection sets up the generic event extension (whose one
// request comes right after its lookup, once per connection): the open ends, its socket is
// closed, and connections to the real server made afterwards open, answer and close. Xlib's
// extension library frees its record of a connection that meets a lost server there while it
// still lists it, and later lookups walk through the freed record: they spin or fault.
TEST(LostServer, AnOpenThatLosesItsServerInTheEventExtensionSetUpLeavesLaterConnectionsSound) {
    Xvfb xvfb("640x480x24");
    ASSERT_TRUE(xvfb.ok());
    const std::string real = xvfb.display();
    kvx::Point p{};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int before = open_descriptors();
        {
            testsupport::CuttingXRelay relay(80 + round, real, "Generic Event Extension");
            ASSERT_TRUE(relay.ok());
            setenv("DISPLAY", relay.display().c_str(), 1);
            auto open = std::async(std::launch::async, [&] { return kvx::get_cursor_pos(&p); });
            ends_or_quits(open, "the open waits for good");
            EXPECT_FALSE(open.get());
            EXPECT_EQ(relay.ended(), 1);
        }
        EXPECT_EQ(open_descriptors(), before);
        setenv("DISPLAY", real.c_str(), 1);
        // Each call opens a connection and closes it, adding and removing the extensions'
        // records of it.
        auto live = std::async(std::launch::async, [&] {
            for (int i = 0; i < 10; ++i)
                if (!kvx::get_cursor_pos(&p)) return false;
            return true;
        });
        ends_or_quits(live, "a connection to the real server waits for good");
        EXPECT_TRUE(live.get());
    }
}

}  // namespace
