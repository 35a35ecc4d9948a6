/*
 * Sets up the shared test scaffolding: the exported control record for the plug-ins, a
 * process-wide log of host callbacks, a receiver on the transport, and the start/stop and process
 * set-up around the library. Every host callback lands in one mutex-guarded list that only grows,
 * so a test takes mark() (the list's length) before acting, then reads or waits on events from
 * that index. Each TestReceiver services its own transport host on a thread that sorts incoming
 * messages into control, video and audio lists under mutex_, and answers INIT with a version and
 * video parameters. The global environment fixes the working folder, the identity file, logging
 * and the plug-in variables before the first test runs.
 */
#include "ks_test_support.h"
#include "temp_dir.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>

#include "nm_send.h"
#include "protocol_gen.h"
#include "utils/log.h"

// Default visibility keeps the record in the program's dynamic symbols, so plug-ins loaded as
// shared libraries can find it by name.
extern "C" __attribute__((visibility("default"))) KsTestControl ks_test_control;
KsTestControl ks_test_control;

namespace kstest {

const char *const kStreamerUuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// ---- callbacks ----------------------------------------------------------------------------------

Callbacks &Callbacks::get() {
    // One instance per process, built on first use, so the static callbacks on_receiver and
    // on_streaming fill the same list that the tests read.
    static Callbacks cb;
    return cb;
}

// Only these two slots of the table are set here.
Callbacks::Callbacks() {
    table_.receiver_state_changed_cb = on_receiver;
    table_.streaming_state_changed_cb = on_streaming;
}

// A null ip or reason is stored as an empty string. The entry is tagged as a receiver event, and 0
// goes back to the library.
int Callbacks::on_receiver(char *ip, ClientConnectionState_t state, const char *reason) {
    Callbacks &c = get();
    std::lock_guard<std::mutex> guard(c.mutex_);
    c.events_.push_back({true, ip ? ip : "", (int)state, reason ? reason : ""});
    return 0;
}

// Streaming events carry no ip or reason, only the state.
int Callbacks::on_streaming(StreamingState_t state) {
    Callbacks &c = get();
    std::lock_guard<std::mutex> guard(c.mutex_);
    c.events_.push_back({false, "", (int)state, ""});
    return 0;
}

// Events are only appended, so events(mark()) taken later holds exactly what was reported after
// this call.
size_t Callbacks::mark() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_.size();
}

std::vector<CbEvent> Callbacks::events(size_t from) {
    std::lock_guard<std::mutex> guard(mutex_);
    // A mark at or past the end gives an empty list rather than an iterator past the end.
    if (from >= events_.size()) return {};
    return std::vector<CbEvent>(events_.begin() + (long)from, events_.end());
}

bool Callbacks::wait_streaming(int state, size_t from, int timeout_ms) {
    // Each poll takes a fresh copy from `from` and ignores receiver events, so a receiver state
    // with the same number never matches.
    return wait_until(
        [&] {
            for (const auto &e : events(from))
                if (!e.receiver && e.state == state) return true;
            return false;
        },
        timeout_ms);
}

bool Callbacks::wait_receiver(int state, const std::string &reason, size_t from, int timeout_ms) {
    // State and reason must both match, for example READY with "ok" in connect_ready, or
    // DISCONNECTED with "timeout".
    return wait_until(
        [&] {
            for (const auto &e : events(from))
                if (e.receiver && e.state == state && e.reason == reason) return true;
            return false;
        },
        timeout_ms);
}

std::vector<std::string> Callbacks::receiver_trace(size_t from) {
    // The numeric state indexes this table, and values outside 0..5 print as "?". For example,
    // state 5 with reason "timeout" gives "DISCONNECTED/timeout".
    static const char *names[] = {"CONNECTING", "CONNECTED",     "HANDSHAKING",
                                  "READY",      "DISCONNECTING", "DISCONNECTED"};
    std::vector<std::string> out;
    for (const auto &e : events(from)) {
        if (!e.receiver) continue;
        out.push_back(std::string(e.state >= 0 && e.state < 6 ? names[e.state] : "?") + "/" +
                      e.reason);
    }
    return out;
}

// ---- wire helpers -------------------------------------------------------------------------------

static void put16(std::vector<uint8_t> &b, unsigned v) {
    // Big-endian, high byte first: 0x1234 gives 0x12 then 0x34.
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

static void put32(std::vector<uint8_t> &b, uint32_t v) {
    // Two 16-bit halves, high half first: 0x00010002 gives 00 01 00 02.
    put16(b, v >> 16);
    put16(b, v & 0xffff);
}

// Layout: major, minor and text length as 16-bit values, then the text bytes with no terminator.
std::vector<uint8_t> version_payload(int major, int minor, const std::string &text) {
    std::vector<uint8_t> v;
    put16(v, (unsigned)major);
    put16(v, (unsigned)minor);
    put16(v, (unsigned)text.size());
    v.insert(v.end(), text.begin(), text.end());
    return v;
}

// Four 32-bit values and one zero byte, 17 bytes in all, the size video_params_replies expects a
// decode to consume.
std::vector<uint8_t> video_params_payload(uint32_t w, uint32_t h, uint32_t ew, uint32_t eh) {
    std::vector<uint8_t> v;
    put32(v, w);
    put32(v, h);
    put32(v, ew);
    put32(v, eh);
    v.push_back(0);
    return v;
}

NMAVSettings parse_avsettings(const WireMsg &m) {
    NMAVSettings s;
    // Zeroed first, so a failed decode returns all-zero settings. After a successful one, the
    // decoded data_ptr is freed and nulled, so the returned copy owns no memory.
    memset(&s, 0, sizeof(s));
    if (dp_NMAVSettings(&s, (const char *)m.payload.data(), (int)m.payload.size()) >= 0) {
        free(s.data_ptr);
        s.data_ptr = nullptr;
    }
    return s;
}

std::vector<NMSetVideoParamsPayload> video_params_replies(const std::vector<WireMsg> &msgs) {
    std::vector<NMSetVideoParamsPayload> out;
    for (const WireMsg &m : msgs) {
        if (m.type != NM_TYPE_SET_VIDEO_PARAMS) continue;
        NMSetVideoParamsPayload p;
        const int n =
            dp_NMSetVideoParamsPayload(&p, (const char *)m.payload.data(), (int)m.payload.size());
        // Only a decode that consumed exactly 17 bytes is kept. Any other count records a
        // non-fatal failure and skips the message.
        if (n == 17) {
            out.push_back(p);
        } else {
            ADD_FAILURE() << "SET_VIDEO_PARAMS reply decoded to " << n << " bytes, not 17";
        }
    }
    return out;
}

// ---- receiver -----------------------------------------------------------------------------------

TestReceiver::TestReceiver(int port) {
    // If the host cannot be created, relnet_ stays null: ok() is false, connect() fails, and the
    // thread only sleeps.
    relnet_ = relnet_create(port);
    thread_ = std::thread([this] { run(); });
}

TestReceiver::~TestReceiver() {
    // Disconnects first if still linked, then joins the thread before closing the channel and
    // destroying the host, so run() never uses them after they are freed.
    if (connected_ && !disconnected_) disconnect();
    running_ = false;
    thread_.join();
    {
        std::lock_guard<std::mutex> guard(chan_mutex_);
        if (chan_) rchannel_close(chan_);
        chan_ = nullptr;
    }
    if (relnet_) relnet_destroy(relnet_);
}

bool TestReceiver::connect(const std::string &ip, int port) {
    if (!relnet_) return false;
    std::lock_guard<std::mutex> guard(chan_mutex_);
    // The channel is set under chan_mutex_. Because run() fills chan_ on CONNECT only while it is
    // null, the channel returned here is the one kept.
    chan_ = relnet_connect(relnet_, ip.c_str(), port);
    return chan_ != nullptr;
}

::testing::AssertionResult TestReceiver::connect_ready(int timeout_ms) {
    // Marking before connect() keeps a READY reported during the call from being missed.
    const size_t cb = Callbacks::get().mark();
    if (!connect()) return ::testing::AssertionFailure() << "the receiver could not connect";
    if (!Callbacks::get().wait_receiver(CLIENT_STATE_READY, "ok", cb, timeout_ms)) {
        ::testing::AssertionResult failure = ::testing::AssertionFailure();
        // The failure lists the receiver events since the mark, to show how far the handshake got.
        failure << "no receiver became READY; receiver events:";
        for (const std::string &e : Callbacks::get().receiver_trace(cb))
            failure << " " << e;
        return failure;
    }
    return ::testing::AssertionSuccess();
}

bool TestReceiver::disconnect(int timeout_ms) {
    {
        std::lock_guard<std::mutex> guard(chan_mutex_);
        if (!chan_) return false;
        // Returns false when no channel was ever set, without waiting.
        rchannel_disconnect(chan_);
    }
    // A paused receiver is resumed so run() keeps servicing the host and can see the disconnect
    // event that disconnected_ waits for.
    paused_ = false;
    return wait_until([this] { return disconnected_.load(); }, timeout_ms);
}

void TestReceiver::send_raw(const std::vector<uint8_t> &bytes, bool reliable) {
    std::lock_guard<std::mutex> guard(chan_mutex_);
    // With no channel the bytes are dropped silently. Everything goes on the control subchannel,
    // reliable or unsequenced.
    if (!chan_) return;
    nm_send_frame(chan_, (const char *)bytes.data(), (int)bytes.size(), NM_SUBCHANNEL_CONTROL,
                  reliable ? NM_RELIABLE : NM_UNSEQUENCED);
}

// Frame: type byte, 16-bit big-endian payload length, then the payload. The 17-byte video
// parameters become a 20-byte frame.
void TestReceiver::send(uint8_t type, const std::vector<uint8_t> &payload, bool reliable) {
    std::vector<uint8_t> f;
    f.push_back(type);
    put16(f, (unsigned)payload.size());
    f.insert(f.end(), payload.begin(), payload.end());
    send_raw(f, reliable);
}

void TestReceiver::send_version(int major, int minor) {
    send(NM_TYPE_VERSION,
         version_payload(major, minor, "11111111-2222-3333-4444-555555555555\nv1.0.7-u2"));
}

void TestReceiver::send_video_params() {
    // The same 640x480 is given for both capture and encode sizes.
    send(NM_TYPE_SET_VIDEO_PARAMS, video_params_payload(640, 480, 640, 480));
}

void TestReceiver::run() {
    std::vector<char> buf(1501);
    while (running_) {
        // While paused, the host is not serviced at all, so the streamer stops hearing from this
        // receiver. The silent-receiver test relies on this to reach the transport's time-out.
        if (!relnet_ || paused_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // The length is passed by pointer, so it is set back to 1500 before every call.
        int size = 1500;
        relnet_service(relnet_, 5, buf.data(), &size);
        RelNetEvent_t *ev = relnet_->event;
        switch (ev->type) {
            case RELNET_EVENT_CONNECT: {
                std::lock_guard<std::mutex> guard(chan_mutex_);
                // Keeps the channel from connect(); otherwise the channel of the event fills
                // chan_.
                if (!chan_) chan_ = ev->channel;
                connected_ = true;
                break;
            }
            case RELNET_EVENT_DISCONNECT:
            case RELNET_EVENT_DISCONNECT_TIMEOUT:
                // An orderly disconnect and a time-out set the same flag.
                disconnected_ = true;
                break;
            case RELNET_EVENT_RECEIVE:
                handle(buf.data(), size);
                break;
            default:
                break;
        }
    }
}

void TestReceiver::handle(const char *data, int size) {
    NMessage msg;
    memset(&msg, 0, sizeof(msg));
    // A message that fails the outer decode is dropped without a trace.
    if (dp_NMessage(&msg, data, size) < 0) return;
    if (msg.type == NM_TYPE_VIDEO) {
        NMVideoPayload v;
        memset(&v, 0, sizeof(v));
        if (dp_NMVideoPayload(&v, msg.payload, msg.size) >= 0) {
            Fragment f{v.currpart, v.tstamp, v.encoding,
                       std::vector<uint8_t>(v.payload, v.payload + v.size)};
            std::lock_guard<std::mutex> guard(mutex_);
            video_.push_back(std::move(f));
            // A fragment with an empty payload counts as an end marker; every fragment is kept in
            // video_.
            if (v.size == 0) ++end_markers_;
        }
        // v was zeroed, so this free gets either what the decoder set or null.
        free(v.payload);
    } else if (msg.type == NM_TYPE_AUDIO) {
        NMAudioPayload a;
        memset(&a, 0, sizeof(a));
        if (dp_NMAudioPayload(&a, msg.payload, msg.size) >= 0) {
            AudioPacket p{a.tstamp, a.encoding,
                          std::vector<uint8_t>(a.payload, a.payload + a.size)};
            std::lock_guard<std::mutex> guard(mutex_);
            audio_.push_back(std::move(p));
        }
        free(a.payload);
    } else {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Every type other than video and audio is kept raw in control_, INIT included.
            control_.push_back({msg.type, std::vector<uint8_t>((uint8_t *)msg.payload,
                                                               (uint8_t *)msg.payload + msg.size)});
        }
        // The reply is sent only for INIT and only while auto_handshake is set. version_minor is
        // read at this moment, so a test can change it before connecting.
        if (msg.type == NM_TYPE_INIT && auto_handshake) {
            // Sent back to back, as a receiver does.
            send_version(1, version_minor);
            send_video_params();
        }
    }
    // The outer payload is freed only after the inner decoders have read from it.
    free(msg.payload);
}

std::vector<WireMsg> TestReceiver::control() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Returns a copy, so the caller can iterate without the lock while run() keeps appending.
    return control_;
}

std::vector<Fragment> TestReceiver::video() {
    std::lock_guard<std::mutex> guard(mutex_);
    return video_;
}

std::vector<AudioPacket> TestReceiver::audio() {
    std::lock_guard<std::mutex> guard(mutex_);
    return audio_;
}

int TestReceiver::count_control(uint8_t type) {
    std::lock_guard<std::mutex> guard(mutex_);
    int n = 0;
    for (const auto &m : control_)
        if (m.type == type) ++n;
    return n;
}

int TestReceiver::count_end_markers() {
    std::lock_guard<std::mutex> guard(mutex_);
    return end_markers_;
}

bool TestReceiver::wait_control(uint8_t type, int count, int timeout_ms) {
    return wait_until([&] { return count_control(type) >= count; }, timeout_ms);
}

bool TestReceiver::wait_end_markers(int count, int timeout_ms) {
    return wait_until([&] { return count_end_markers() >= count; }, timeout_ms);
}

bool TestReceiver::wait_audio(size_t count, int timeout_ms) {
    return wait_until(
        [&] {
            std::lock_guard<std::mutex> guard(mutex_);
            return audio_.size() >= count;
        },
        timeout_ms);
}

// ---- server -------------------------------------------------------------------------------------

void reset_control() {
    // Only the steering fields are reset. Counters such as cap_frames, cap_reinits, enc_inits and
    // modules_inited keep running across tests, so tests compare them with values read earlier.
    KsTestControl &c = ks_test_control;
    c.cap_width = 64;
    c.cap_height = 48;
    c.cap_init_result = 0;
    c.cap_get_delay_ms = 0;
    c.cap_stop_after = 0;
    c.cap_notify_in_get_at = 0;
    c.cap_repeat_stamp_every = 0;
    c.cap_reinit_width = 0;
    c.cap_reinit_height = 0;
    c.cap_notify_result = -1;
    c.cap_hold = 0;
    c.enc_init_result = 0;
    c.enc_put_delay_ms = 0;
    c.enc_quality = -1;
    c.enc_res_width = 0;
    c.enc_res_height = 0;
    c.acap_init_result = 0;
    c.acap_mute = -1;
    c.aenc_init_result = 0;
    c.aenc_frame_size = 200;
    c.aenc_oversize_every = 0;
}

void start_server(int caps) {
    // Marking before init keeps an INIT reported during the call from being missed. An ASSERT here
    // ends only this helper, not the calling test.
    const size_t m = Callbacks::get().mark();
    ASSERT_EQ(0, kelvane_server_init(caps, Callbacks::get().table()));
    ASSERT_TRUE(Callbacks::get().wait_streaming(STREAMING_STATE_INIT, m, 15000))
        << "the library did not reach INIT";
}

void stop_server() {
    const size_t m = Callbacks::get().mark();
    ASSERT_EQ(0, kelvane_server_cleanup());
    ASSERT_TRUE(Callbacks::get().wait_streaming(STREAMING_STATE_RESET, m, 15000))
        << "the library did not reach RESET";
}

// ---- process set-up -----------------------------------------------------------------------------

namespace {

// Created in SetUp and released in TearDown; log_capture() is only usable between the two.
std::unique_ptr<testsupport::StdoutCapture> g_log_capture;

class ServerEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // Standard output is captured before logging starts, so every log line written afterwards
        // is seen.
        g_log_capture = std::make_unique<testsupport::StdoutCapture>();
        dir_ = std::make_unique<testsupport::TempDir>("ks-server-test");
        ASSERT_TRUE(dir_->ok());
        // This pointer stays valid only while dir_ lives, which is until TearDown.
        const char *dir = dir_->path().c_str();
        // The whole program runs there: the library keeps its identity in the working folder.
        ASSERT_EQ(0, chdir(dir));
        {
            // Written into the working folder before any test starts the library, which keeps its
            // identity there.
            std::ofstream uuid(".saved_uuid");
            uuid << kStreamerUuid << "\n";
        }
        unsetenv("KELVANE_LOG_PATH");
        ASSERT_EQ(0, klog_init_with_name_and_path(kStreamerUuid, nullptr, dir));
        // The runner must set KELVANE_TEST_MODULES. It is copied to KELVANE_MODULES, which the
        // stress test also reads to reach the capture plug-in.
        const char *modules = getenv("KELVANE_TEST_MODULES");
        ASSERT_NE(nullptr, modules) << "KELVANE_TEST_MODULES is not set";
        setenv("KELVANE_MODULES", modules, 1);
        setenv("KELVANE_MODULE_VIDEO_CAPTURE", "libks_test_vidcap.so", 1);
        setenv("KELVANE_MODULE_VIDEO_ENCODE", "libks_test_videnc.so", 1);
        setenv("KELVANE_MODULE_AUDIO_CAPTURE", "libks_test_audcap.so", 1);
        setenv("KELVANE_MODULE_AUDIO_ENCODE", "libks_test_audenc.so", 1);
        load_test_modules();
    }
    void TearDown() override {
        // The library is destroyed before logging ends. Standard output is released only after
        // that, so the last lines are still read.
        kelvane_server_destroy();
        klog_finish();
        // Puts standard output back once every line has been read.
        g_log_capture.reset();
        dir_.reset();
    }

  private:
    std::unique_ptr<testsupport::TempDir> dir_;
};

// Registered during static initialisation, so gtest runs SetUp before the first test; gtest takes
// ownership of the environment.
const auto *const env = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

}  // namespace

testsupport::StdoutCapture &log_capture() {
    return *g_log_capture;
}

}  // namespace kstest
