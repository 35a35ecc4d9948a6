// Drives a capture plug-in as the streaming server does: loaded through the module loader,
// `get` under a re-entrant capture lock, and the display-change handler rebuilding the capture
// on the reporting thread under that same lock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "module_depr.h"
#include "utils/circular_buffer.h"
#include "temp_dir.h"
#include "utils/log.h"
#include "wait.h"

namespace capture_test {

struct Host {
    Module_depr_t module{};
    video_capture_api_t *api = nullptr;
    VideoCapture_depr_t rec{};
    std::recursive_mutex capture_lock;
    std::atomic<int> notifications{0};
    std::atomic<int> reinit_answer{-1};
    std::vector<uint8_t> read_buffer;
    // Calls of get that wrote a frame, and their time as seen from here.
    int frames_got = 0;
    double frames_got_ms = 0;

    static Host *&current() {
        static Host *h = nullptr;
        return h;
    }
    static int on_notify(uint8_t code) {
        Host *h = current();
        if (!h) return 1;
        h->notifications++;
        if (code != CAPTURE_NOTIFY_REINIT) return 0;
        std::lock_guard<std::recursive_mutex> l(h->capture_lock);
        h->reinit_answer = h->api->reinit(&h->rec);
        return 0;
    }

    bool load(const char *list) {
        const char *dir = std::getenv("KELVANE_MODULES");
        if (!dir || module_depr_load_from_string(&module, dir, list) != 0) return false;
        api = static_cast<video_capture_api_t *>(module_depr_funcs(&module));
        current() = this;
        return api != nullptr;
    }
    std::string name() { return module.loaded ? module_depr_get_name(&module) : ""; }
    int get() {
        std::lock_guard<std::recursive_mutex> l(capture_lock);
        const auto t0 = std::chrono::steady_clock::now();
        const int r = api->get(&rec);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        if (r == 0) {
            frames_got++;
            frames_got_ms += ms;
        }
        return r;
    }
    // The newest frame in the ring (the ring is emptied).
    std::vector<uint8_t> newest_frame() {
        std::lock_guard<std::recursive_mutex> l(capture_lock);
        // One buffer for every read: fresh memory per frame is slow on some machines.
        read_buffer.resize(static_cast<size_t>(rec.raw_frame.size));
        uint32_t len = 0;
        while (!cb_is_empty(&rec.raw_frame.cb)) {
            uint32_t ts = 0;
            cb_read(&rec.raw_frame.cb, read_buffer.data(), &len, &ts);
        }
        return std::vector<uint8_t>(read_buffer.begin(), read_buffer.begin() + len);
    }
    // Captures until the frame satisfies pred (or the time runs out); answers the last frame.
    std::vector<uint8_t> capture_until(
        const std::function<bool(const std::vector<uint8_t> &)> &pred, int timeout_ms = 10000) {
        std::vector<uint8_t> f;
        testsupport::wait_until(
            [&] {
                get();
                auto n = newest_frame();
                if (!n.empty()) f = std::move(n);
                return !f.empty() && pred(f);
            },
            timeout_ms);
        return f;
    }
    ~Host() {
        if (module.loaded) module_depr_cleanup(&module);
        if (current() == this) current() = nullptr;
    }
};

using testsupport::wait_until;

// Loads the capture module of that name ("vidcap_gdi") into host and initialises it.
inline ::testing::AssertionResult started(Host &host, const char *name) {
    if (!host.load((std::string("lib") + name + ".so").c_str()))
        return ::testing::AssertionFailure() << name << " did not load";
    const int r = host.api->init(&host.rec);
    if (r != 0) return ::testing::AssertionFailure() << name << " init answered " << r;
    return ::testing::AssertionSuccess();
}

// A private working directory for a streamer (it keeps its device identity there), removed with
// what it holds at the end of the test.
class StreamerDir {
  public:
    StreamerDir() : cwd_(temp_.path()) {}
    bool ok() const { return temp_.ok() && cwd_.ok(); }
    const std::string &path() const { return temp_.path(); }

  private:
    testsupport::TempDir temp_{"kelvane-streamer"};
    testsupport::WorkingDir cwd_;
};

// Logging into a private directory, so that the plug-ins' lines show in the test output.
inline std::string &log_dir() {
    static std::string d;
    return d;
}
inline void start_logging() {
    static bool started = [] {
        char tmpl[] = "/tmp/kelvane-capture-log-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        log_dir() = tmpl;
        setenv("KELVANE_LOG_PATH", tmpl, 1);
        std::atexit([] {
            klog_finish();
            for (const char *f : {"/kelvane.log.0", "/kelvane.log.1"})
                std::remove((log_dir() + f).c_str());
            rmdir(log_dir().c_str());
        });
        return klog_init("00000000-0000-0000-0000-000000000000") == 0;
    }();
    (void)started;
}

}  // namespace capture_test
