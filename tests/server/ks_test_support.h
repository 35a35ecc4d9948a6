// Test support of the server tests: a process-wide set-up (working directory, logging, test
// plug-ins), the host callbacks, the log lines written to standard output, and a receiver on the
// project's own transport.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ks_record.h"
#include "ks_test_control.h"
#include "libkelvane-server.h"
#include "log_capture.h"
#include "self_counts.h"
#include "wait.h"

namespace kstest {

// The UUID the tests put into the streamer's .saved_uuid.
extern const char *const kStreamerUuid;

using testsupport::wait_until;

using testsupport::thread_count;

// Lines written to standard output (the log's readable form), captured for the whole program.
testsupport::StdoutCapture &log_capture();

struct CbEvent {
    bool receiver;
    std::string ip;
    int state;
    std::string reason;
};

class Callbacks {
  public:
    static Callbacks &get();
    Streamer_Callback_t *table() { return &table_; }
    size_t mark();
    std::vector<CbEvent> events(size_t from = 0);
    bool wait_streaming(int state, size_t from, int timeout_ms = 10000);
    bool wait_receiver(int state, const std::string &reason, size_t from, int timeout_ms = 10000);
    // Receiver events since from, as "STATE/reason" texts.
    std::vector<std::string> receiver_trace(size_t from);

  private:
    Callbacks();
    static int on_receiver(char *ip, ClientConnectionState_t state, const char *reason);
    static int on_streaming(StreamingState_t state);
    Streamer_Callback_t table_;
    std::mutex mutex_;
    std::vector<CbEvent> events_;
};

struct WireMsg {
    uint8_t type;
    std::vector<uint8_t> payload;
};

struct Fragment {
    uint16_t part;
    uint32_t tstamp;
    uint8_t encoding;
    std::vector<uint8_t> data;
};

struct AudioPacket {
    uint32_t tstamp;
    uint8_t encoding;
    std::vector<uint8_t> data;
};

// A receiver on the project's transport (its own host in this process, serviced by its thread).
class TestReceiver {
  public:
    explicit TestReceiver(int port = 0);
    ~TestReceiver();
    TestReceiver(const TestReceiver &) = delete;
    TestReceiver &operator=(const TestReceiver &) = delete;

    bool ok() const { return relnet_ != nullptr; }
    bool connect(const std::string &ip = "127.0.0.1", int port = 8001);
    // Connects to the library on this machine and waits until it reports a receiver READY.
    ::testing::AssertionResult connect_ready(int timeout_ms = 10000);
    // Orderly disconnect; waits for the transport to report it.
    bool disconnect(int timeout_ms = 3000);
    // Stops servicing the host: the streamer stops hearing from this receiver.
    void pause() { paused_ = true; }

    std::atomic<bool> auto_handshake{true};
    std::atomic<int> version_minor{1};

    void send(uint8_t type, const std::vector<uint8_t> &payload, bool reliable = true);
    void send_raw(const std::vector<uint8_t> &bytes, bool reliable = true);
    void send_version(int major, int minor);
    void send_video_params();

    bool connected() const { return connected_; }
    bool disconnected() const { return disconnected_; }
    std::vector<WireMsg> control();
    std::vector<Fragment> video();
    std::vector<AudioPacket> audio();
    int count_control(uint8_t type);
    int count_end_markers();
    bool wait_control(uint8_t type, int count = 1, int timeout_ms = 10000);
    bool wait_end_markers(int count, int timeout_ms = 10000);
    bool wait_audio(size_t count, int timeout_ms = 10000);

  private:
    void run();
    void handle(const char *data, int size);

    RelNet_t *relnet_ = nullptr;
    RChannel_t *chan_ = nullptr;
    std::mutex chan_mutex_;
    std::thread thread_;
    std::atomic<bool> running_{true};
    std::atomic<bool> paused_{false};
    std::atomic<bool> connected_{false};
    std::atomic<bool> disconnected_{false};
    std::mutex mutex_;
    std::vector<WireMsg> control_;
    std::vector<Fragment> video_;
    std::vector<AudioPacket> audio_;
    int end_markers_ = 0;
};

// Wire payloads.
std::vector<uint8_t> version_payload(int major, int minor, const std::string &text);
std::vector<uint8_t> video_params_payload(uint32_t w, uint32_t h, uint32_t ew, uint32_t eh);
NMAVSettings parse_avsettings(const WireMsg &m);
// The SET_VIDEO_PARAMS replies among msgs, decoded; one that does not decode whole fails the test.
std::vector<NMSetVideoParamsPayload> video_params_replies(const std::vector<WireMsg> &msgs);

// Puts every plug-in control back to its default.
void reset_control();

// Starts the library with caps and waits for INIT; stops it and waits for RESET.
void start_server(int caps = 1);
void stop_server();

}  // namespace kstest
