// One stream of a scripted streamer into the receiver library of the test process, and readers
// of what the video decode plug-in was given.
#pragma once

#include <stdint.h>

#include <string>
#include <thread>
#include <vector>

#include "fake_streamer.h"
#include "receiver_host.h"
#include "wait.h"

namespace receivertest {

using testsupport::FakeStreamer;

constexpr int kFrameGapMs = 40;

inline void sleep_ms_(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

inline std::string bytes(size_t n, char c) {
    return std::string(n, c);
}

// One stream from connect to disconnect; the receiver is back in INIT afterwards.
class Stream {
  public:
    explicit Stream(int caps = 1, int period = 0) {
        from_ = Host::get().host_event_count();
        started_ms_ = get_timestamp();
        ok_ = fake_.ok() && fake_.connect("127.0.0.1", 8002) && fake_.handshake(caps, period);
        // Media sent before the receiver applied the settings would be released unpaced.
        if (ok_ && period > 0)
            testsupport::wait_until(
                [&] {
                    JB_t *master = kc_master_jb();
                    return master->sync && master->sync->buffer_period.load() == period;
                },
                3000, 10);
    }
    ~Stream() { end(); }
    void end() {
        if (ended_) return;
        ended_ = true;
        fake_.disconnect();
        Host::get().wait_conn_state(CLIENT_STATE_DISCONNECTED, 5000, from_);
        Host::get().wait_streaming(STREAMING_STATE_INIT, 5000);
    }
    bool ok() const { return ok_; }
    FakeStreamer &fake() { return fake_; }
    uint32_t started_ms() const { return started_ms_; }
    size_t from() const { return from_; }

  private:
    FakeStreamer fake_;
    bool ok_ = false;
    bool ended_ = false;
    size_t from_ = 0;
    uint32_t started_ms_ = 0;
};

inline std::vector<Event> decodes_since(uint32_t ms) {
    return Host::get().events_named("viddec.events", "decode", ms);
}

// Sound elements the playback plug-in was given since local time ms, in the order played.
inline std::vector<Event> plays_since(uint32_t ms) {
    return Host::get().events_named("audplay.events", "play", ms);
}

inline bool wait_decodes(uint32_t since, size_t n, int timeout_ms) {
    return testsupport::wait_until([&] { return decodes_since(since).size() >= n; }, timeout_ms,
                                   10);
}

inline const Event *decode_of(const std::vector<Event> &d, uint32_t ts) {
    for (auto &e : d)
        if (e.a == ts) return &e;
    return nullptr;
}

// Frames decoded since local time ms, and the sound elements played since then. The decodes are
// read first: a frame decoded between the two reads would otherwise be checked against plays read
// before the play that let it go.
struct Released {
    std::vector<Event> decodes, plays;
};
inline Released released_since(uint32_t ms) {
    Released r;
    r.decodes = decodes_since(ms);
    r.plays = plays_since(ms);
    return r;
}

// Playback had reached (within 5 ms) the decoded frame's stamp when the frame left. The plays
// must have been read after the decode (released_since).
inline bool playback_reached(const std::vector<Event> &plays, const Event &d) {
    for (auto &p : plays)
        if (static_cast<int32_t>(p.ms - d.ms) <= 0 &&
            static_cast<int32_t>(static_cast<uint32_t>(p.a) - static_cast<uint32_t>(d.a)) >= -5)
            return true;
    return false;
}

// Each test needs the library started.
class ReceiverTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(Host::get().started_) << "receiver did not start"; }
};

}  // namespace receivertest
