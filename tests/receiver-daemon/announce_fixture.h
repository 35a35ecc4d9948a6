// The receiver's announcing side as the daemon runs it (the device name followed from a settings
// file, and the SSDP thread), inside the test process, in a temporary working folder. Tests run
// in a private network namespace; a listener joined on loopback hears the announcements.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "../common/test_log.h"
#include "device-name.h"
#include "ssdp-thread.h"
#include "ssdp_uuid.h"
#include "temp_dir.h"
#include "timed_file.h"
#include "udp_peer.h"

class Announcer : public ::testing::Test {
  protected:
    static constexpr const char *kGroup = "239.255.255.250";

    void SetUp() override {
        ASSERT_TRUE(TestLog::get().started());
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);  // the device identity file lives here
        settings_ = dir_.path() + "/kelvane-manager.json";
        logger_ = klog_logger_create("kelvane-client");
        listener_ = std::make_unique<testsupport::UdpPeer>(kGroup, 1900);
        ASSERT_TRUE(listener_->join(kGroup, "127.0.0.1"));
    }
    void TearDown() override {
        stop();
        klog_logger_close(logger_);
        if (chdir("/") != 0) ADD_FAILURE();
    }

    void write_settings(const std::string &text, time_t mtime) {
        ASSERT_TRUE(testsupport::write_file_at(settings_, text, mtime));
    }
    void start() {
        start_names();
        start_announcer();
    }
    void start_names() {
        names_ = std::make_unique<kelvane::NameFromSettings>(&name_, logger_);
        names_->start(settings_);
    }
    void start_announcer() {
        running_ = 1;
        int len = 0;
        kelvane_load_or_create_uuid(uuid_, &len);  // as the daemon does at its start
        args_ = {&running_, &name_, logger_, "http://loc/r", uuid_};
        thread_ = std::thread(kelvane::ssdp_main_thread, &args_);
    }
    void stop() {
        running_ = 0;
        if (thread_.joinable()) thread_.join();
        if (names_) names_->stop();
    }

    // The next NOTIFY within timeout_ms (the announcer's own, from loopback).
    bool next_notify(testsupport::Datagram *d, int timeout_ms) {
        return listener_->receive_starting("NOTIFY", d, timeout_ms);
    }
    static std::string header(const std::string &text, const std::string &name) {
        return testsupport::ssdp_header(text, name);
    }

    testsupport::TempDir dir_{"kelvane-announce"};
    std::string settings_;
    Logger_t *logger_ = nullptr;
    kelvane::DeviceName name_;
    std::unique_ptr<kelvane::NameFromSettings> names_;
    std::atomic<int> running_{0};
    char uuid_[KELVANE_UUID_BUFFER_SIZE] = {0};
    kelvane::SsdpThreadArgs args_{};
    std::thread thread_;
    std::unique_ptr<testsupport::UdpPeer> listener_;
};
