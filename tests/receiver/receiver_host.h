// The receiver library started once in the test process as its host would start it, with the
// four output plug-ins writing into a private folder; and readers for what they wrote.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kc_record.h"
#include "log_capture.h"
#include "utils/log.h"

namespace receivertest {

// One line of a plug-in's event log: "<ms> <event> <a> <b>".
struct Event {
    uint32_t ms = 0;
    std::string name;
    unsigned long a = 0, b = 0;
};

struct HostEvent {
    std::string what;  // "conn" or "stream" or "mismatch"
    int value = 0;
    std::string ip;
    int port = 0;
};

class Host {
  public:
    static Host &get() {
        static Host host;
        return host;
    }

    std::string dir() const { return dir_; }
    testsupport::StdoutCapture &out() { return *capture_; }

    std::vector<Event> events(const char *file) const {
        std::vector<Event> all;
        std::ifstream in(dir_ + "/" + file);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            Event e;
            if (ls >> e.ms >> e.name >> e.a >> e.b) all.push_back(e);
        }
        return all;
    }
    std::vector<Event> events_named(const char *file, const std::string &name,
                                    uint32_t since = 0) const {
        std::vector<Event> r;
        for (auto &e : events(file))
            if (e.name == name && static_cast<int32_t>(e.ms - since) >= 0) r.push_back(e);
        return r;
    }

    std::vector<HostEvent> host_events() {
        std::lock_guard<std::mutex> g(mu_);
        return host_events_;
    }
    size_t host_event_count() {
        std::lock_guard<std::mutex> g(mu_);
        return host_events_.size();
    }
    // Waits for a connection state reported at or after index `from`.
    bool wait_conn_state(ClientConnectionState_t s, int timeout_ms, size_t from = 0) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] {
            for (size_t i = from; i < host_events_.size(); ++i)
                if (host_events_[i].what == "conn" && host_events_[i].value == s) return true;
            return false;
        });
    }
    bool wait_streaming(StreamingState_t s, int timeout_ms) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                            [&] { return ks->streaming_state.load() == s; });
    }
    // The video jitter buffer's counters as the state object reports them.
    json_int_t vjb(const char *key) {
        json_t *st = kelvane_client_json_dump_state();
        json_int_t v = -1;
        if (json_t *j = json_object_get(st, "video_jb_stats"))
            v = json_integer_value(json_object_get(j, key));
        json_decref(st);
        return v;
    }

    // Holds the library's state-machine thread in the host's connection-state callbacks (the
    // next one and any after it) until released: the machine takes nothing else meanwhile.
    void hold_connection_states() {
        std::lock_guard<std::mutex> g(mu_);
        held_ = true;
    }
    void release_connection_states() {
        {
            std::lock_guard<std::mutex> g(mu_);
            held_ = false;
        }
        cv_.notify_all();
    }

    // Ends the library (the process's last use of it).
    void finish() {
        if (finished_) return;
        finished_ = true;
        kelvane_client_cleanup();
        wait_streaming(STREAMING_STATE_RESET, 5000);
        kelvane_client_destroy();
    }

  private:
    // The callbacks reach the record through this, not get(): they run while get() constructs.
    static Host *&self() {
        static Host *p = nullptr;
        return p;
    }
    Host() {
        self() = this;
        char tmpl[] = "/tmp/kelvane-receiver-test-XXXXXX";
        if (mkdtemp(tmpl)) dir_ = tmpl;
        if (chdir(dir_.c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir_;
        setenv("KELVANE_OUTPUT_DIR", dir_.c_str(), 1);
        unsetenv("KELVANE_LOG_PATH");
        capture_ = std::make_unique<testsupport::StdoutCapture>();
        klog_init_with_name_and_path("RECEIVER-TEST", nullptr, dir_.c_str());
        // The scripted streamer sends raw bytes as sound, not Opus: pass them through.
        snprintf(kv_audio_module_decode, sizeof(kv_audio_module_decode), "%s",
                 "libauddec_dummy" KELVANE_MODULE_SUFFIX);
        callbacks_.client_connection_state = [](char *ip, int port, ClientConnectionState_t s) {
            self()->add({"conn", s, ip ? ip : "", port});
            self()->wait_released();
            return 0;
        };
        callbacks_.streaming_state = [](StreamingState_t s) {
            self()->add({"stream", s, "", 0});
            return 0;
        };
        callbacks_.protocol_mismatch = [](int smaj, int smin, int, int, char *ip) {
            self()->add({"mismatch", smaj * 100 + smin, ip ? ip : "", 0});
            return 0;
        };
        started_ = kelvane_client_init(&callbacks_, nullptr) == 0 &&
                   wait_streaming(STREAMING_STATE_INIT, 10000);
    }
    ~Host() {
        finish();
        klog_finish();
        capture_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void add(const HostEvent &e) {
        std::lock_guard<std::mutex> g(mu_);
        host_events_.push_back(e);
        cv_.notify_all();
    }
    void wait_released() {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait(g, [&] { return !held_; });
    }

  public:
    bool started_ = false;

  private:
    bool finished_ = false;
    std::string dir_;
    std::unique_ptr<testsupport::StdoutCapture> capture_;
    Callback_t callbacks_{};
    std::mutex mu_;  // guards host_events_ and held_
    std::condition_variable cv_;
    std::vector<HostEvent> host_events_;
    bool held_ = false;
};

// A test program's main: every test, then the library ended (the process's last use of it).
inline int run_all(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    Host::get().finish();
    return rc;
}

}  // namespace receivertest
