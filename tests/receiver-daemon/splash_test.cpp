// Splash messages to the splash listener tool (a real process on the real ipc endpoint, in a
// private /tmp), and what happens when nobody listens.
#include <gtest/gtest.h>
#include <zmq.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "../common/test_log.h"
#include "child_process.h"
#include "splash.h"
#include "tsan_zmq.h"

namespace {

std::string listener_path() {
    return std::string(getenv("KELVANE_BUILD_DIR")) + "/bin/kelvane-splash-listener";
}

class Splash : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(TestLog::get().started());
        testsupport::tsan_zmq_children();
        logger_ = klog_logger_create("kelvane-client");
        context_ = zmq_ctx_new();
    }
    void TearDown() override {
        splash_.close();
        zmq_ctx_term(context_);
        klog_logger_close(logger_);
    }
    static int times_logged(const std::string &text) { return TestLog::get().count(text); }

    Logger_t *logger_ = nullptr;
    void *context_ = nullptr;
    kelvane::SplashPublisher splash_;
};

TEST_F(Splash, ListenerPrintsShowAndHide) {
    testsupport::ChildProcess listener({listener_path()});
    ASSERT_TRUE(listener.wait_for("listening on ipc:///tmp/kelvane-browser", nullptr, 5000));
    ASSERT_EQ(splash_.init(context_, logger_), 0);
    splash_.show();
    splash_.hide();
    std::string line;
    for (const char *expected : {"SHOW", "URL http://127.0.0.1/splash/redir.php", "HIDE",
                                 "URL http://127.0.0.1/splash/blank.html"}) {
        ASSERT_TRUE(listener.read_line(&line, 5000)) << listener.transcript();
        EXPECT_EQ(line, expected);
    }
    listener.signal(SIGTERM);
    EXPECT_EQ(listener.wait_exit(5000), 0);
}

// With no browser, sends give up at once (the callers are the client library's threads), the
// drop is logged once, and messages flow again once a browser comes.
TEST_F(Splash, NoListenerNeverBlocks) {
    ASSERT_EQ(splash_.init(context_, logger_), 0);
    const int dropped_before = times_logged("[-] Splash message dropped");
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;  // guarded by lock
    std::thread sender([&] {
        for (int i = 0; i < 3000; ++i)
            splash_.show();  // past the queue's high-water mark
        std::lock_guard<std::mutex> g(lock);
        done = true;
        done_cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> g(lock);
        const bool finished = done_cv.wait_for(g, std::chrono::seconds(20), [&] { return done; });
        EXPECT_TRUE(finished) << "a splash send blocked";
        if (!finished) zmq_ctx_shutdown(context_);  // frees the blocked send
    }
    sender.join();
    EXPECT_EQ(times_logged("[-] Splash message dropped") - dropped_before, 1);

    testsupport::ChildProcess listener({listener_path()});
    ASSERT_TRUE(listener.wait_for("listening on", nullptr, 5000));
    // What was queued before the browser came arrives first; then a fresh hide.
    std::string line;
    ASSERT_TRUE(listener.read_line(&line, 5000));
    EXPECT_EQ(line, "SHOW");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool hidden = false;
    while (!hidden && std::chrono::steady_clock::now() < end) {
        splash_.hide();
        hidden = listener.wait_for("HIDE", nullptr, 200);
    }
    EXPECT_TRUE(hidden);
    EXPECT_EQ(times_logged("[-] Splash messages delivered again"), 1);
}

}  // namespace
