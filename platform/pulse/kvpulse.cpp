// Endpoints, audio clients, the tap, packet access and the endpoint's mute over PulseAudio.
#include "kvpulse.h"

#include <errno.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "kvpulse_connection.h"
#include "kvpulse_packets.h"

namespace kvp {

namespace {

// Durations and periods are counted in 100 ns units, 10,000,000 to the second, so kDefaultPeriod
// is 10 ms and kMinimumPeriod 3 ms.
constexpr int64_t kUnitsPerSecond = 10000000;  // 100 ns units
constexpr int64_t kDefaultPeriod = 100000;
constexpr int64_t kMinimumPeriod = 30000;
constexpr uint32_t kChannels = kPacketChannels;

// Nanoseconds on the monotonic clock, which wall-clock changes do not move; OnRead stamps each
// captured fragment with it.
int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Sink names go into module arguments: only plain names are accepted.
bool PlainName(const std::string &name) {
    if (name.empty()) return false;
    for (char ch : name) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                        (ch >= '0' && ch <= '9') || ch == '.' || ch == '_' || ch == '-' ||
                        ch == ':';
        if (!ok) return false;
    }
    return true;
}

// Set once a refused change was logged, until a marker can be written again: a repeating
// refusal is logged once.
std::atomic<bool> g_marker_refused{false};

// The marker that lets a later start put a change back could not be written, so the change is
// not made: says why, once.
void MarkerRefused(Logger_t *logger, const char *left, const std::string &marker) {
    // exchange returns the old value, so only the first refusal since the last successful write
    // logs, even when threads race.
    if (g_marker_refused.exchange(true)) return;
    // An empty marker means no folder for it was found at all; otherwise it is the path that could
    // not be written.
    if (marker.empty())
        klog_generic(logger, KLOG_LEVEL_ERROR,
                     "[MOD] %s: no runtime folder of this user's own can hold the marker that puts "
                     "it back after a crash [XDG_RUNTIME_DIR unusable, fallback: "
                     "/tmp/kelvane-runtime-%u]",
                     left, static_cast<unsigned>(geteuid()));
    else
        klog_generic(logger, KLOG_LEVEL_ERROR,
                     "[MOD] %s: the marker that puts it back after a crash cannot be written "
                     "[marker: %s]",
                     left, marker.c_str());
}

// Clears the refusal flag and logs the recovery only when a refusal had been logged before.
void MarkerWritten(Logger_t *logger) {
    if (g_marker_refused.exchange(false))
        klog_generic(logger, KLOG_LEVEL_INFO, "[MOD] The sound-restore marker is written again");
}

}  // namespace

// One stream on the server with what its clients share. Every field below the connection is
// guarded by the connection's main-loop lock.
class StreamState {
  public:
    // Only binds the connection and sink name; nothing reaches the server until Initialize.
    StreamState(std::shared_ptr<Connection> c, std::string sink)
        : c_(std::move(c)), sink_(std::move(sink)) {}
    ~StreamState();
    StreamState(const StreamState &) = delete;
    StreamState &operator=(const StreamState &) = delete;

    Result Initialize(uint32_t flags, int64_t duration, const MixFormat &format);
    Result Cork(bool cork);
    Result NextPacketSize(uint32_t *frames);
    Result TakePacket(uint8_t **data, uint32_t *frames, uint64_t *position);
    Result RenderBuffer(uint32_t frames, uint8_t **data);
    Result Write(uint32_t frames);

    Connection &connection() { return *c_; }
    uint32_t rate() const { return rate_; }
    uint32_t buffer_frames() const { return buffer_frames_; }
    // stream_ is set only when Initialize succeeds, so this tells whether a working stream exists.
    bool initialized() const { return stream_ != nullptr; }

  private:
    // The three callbacks run with the connection's main-loop lock held and get this object as
    // user data.
    static void OnRead(pa_stream *s, size_t, void *user);
    static void OnState(pa_stream *s, void *user);
    static void OnCorked(pa_stream *s, int success, void *user);
    Result SetUpTap(const SinkInfo &real);
    void TakeDownTap();

    // Shared with the AudioClient and the enumerator that made it, and kept alive as long as any
    // client holds this state.
    std::shared_ptr<Connection> c_;
    std::string sink_;
    pa_stream *stream_ = nullptr;
    // Chosen from kStreamFlagsLoopback: capture through the tap, or a playback stream fed by the
    // render client.
    bool loopback_ = false;
    uint32_t rate_ = 0;
    uint32_t period_frames_ = 0;
    // Loopback: three whole periods; playback: the requested duration in frames.
    uint32_t buffer_frames_ = 0;
    // The tap: null sink and loopback module, the real sink's index and the default before it.
    bool tapped_ = false;
    uint32_t tap_module_ = PA_INVALID_INDEX;
    uint32_t loop_module_ = PA_INVALID_INDEX;
    uint32_t sink_index_ = PA_INVALID_INDEX;
    // The default sink before the tap became the default; TakeDownTap returns to it when it still
    // exists.
    std::string previous_default_;
    CapturedPackets packets_;  // loopback: what the server delivered, not yet taken
    // Backing store for RenderBuffer; Write sends from it, so a Write can cover at most what the
    // last RenderBuffer handed out.
    std::vector<uint8_t> render_;
};

// Callbacks are unset before the stream is released so the server cannot call back into a
// destroyed object; disconnect is only sent to a live connection, while the local reference is
// always dropped.
StreamState::~StreamState() {
    Connection::Guard g(*c_);
    if (stream_) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        if (c_->Alive()) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (tapped_) TakeDownTap();
}

// Signals the connection so that a wait on it can recheck the cork operation.
void StreamState::OnCorked(pa_stream *, int, void *user) {
    static_cast<StreamState *>(user)->c_->Signal();
}

// Signals the connection on every state change, so a wait for the stream to become ready can see
// it.
void StreamState::OnState(pa_stream *, void *user) {
    static_cast<StreamState *>(user)->c_->Signal();
}

// Drains every readable fragment in one call: peek, append with its arrival time, drop; a failed
// or empty peek ends the loop.
void StreamState::OnRead(pa_stream *s, size_t, void *user) {
    auto *st = static_cast<StreamState *>(user);
    while (pa_stream_readable_size(s) > 0) {
        const void *data = nullptr;
        size_t bytes = 0;
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
        // The append may throw, and no exception may leave this C callback; the fragment is still
        // dropped from the server's queue below.
        try {
            st->packets_.Append(data, bytes, MonotonicNs());  // a hole becomes silence
        } catch (const std::exception &) {
            // Dropped: the next packet is placed anew on the clock.
            st->packets_.Unanchor();
        }
        pa_stream_drop(s);
    }
}

// Order matters: refuse a second tap (one noted for this server, or a tap sink from another
// process), remember the default, write the restore marker, and only then change the server.
Result StreamState::SetUpTap(const SinkInfo &real) {
    // Tapping the tap sink itself is refused, as is any name PlainName rejects.
    if (!PlainName(real.name) || real.name == kTapSinkName) return kInvalidArg;
    if (!TappedSink(c_->server()).empty()) return kAlreadyInitialized;
    SinkInfo other;
    if (c_->Sink(kTapSinkName, &other)) return kAlreadyInitialized;  // another process taps
    if (!c_->DefaultSink(&previous_default_)) return kDeviceInvalidated;
    sink_index_ = real.index;
    // Noted before anything changes, so that a crash in between is put back as well; what
    // cannot be noted is not changed.
    const std::string server = c_->server(), sink = real.name, previous = previous_default_;
    std::string marker;
    if (!NoteRestoreRecord(
            [&](RestoreRecord &r) {
                r.server = server;
                r.tapped_sink = sink;
                r.previous_default = previous;
            },
            &marker)) {
        MarkerRefused(c_->logger(), "The sound routing is left as it is, nothing is captured",
                      marker);
        return kFail;
    }
    MarkerWritten(c_->logger());
    tapped_ = true;
    // Both argument strings use this buffer; snprintf cuts anything longer than 511 characters.
    char args[512];
    // The null sink runs at the real sink's rate, so the loopback does not resample.
    snprintf(args, sizeof args,
             "sink_name=%s rate=%u channels=2 format=float32le "
             "sink_properties=device.description=KelVane-Capture",
             kTapSinkName, real.rate);
    if (!c_->LoadModule("module-null-sink", args, &tap_module_)) return kFail;
    // The loopback plays the tap's monitor into the real sink, so the user still hears everything
    // that now plays into the tap.
    snprintf(args, sizeof args,
             "source=%s.monitor sink=%s source_dont_move=true sink_dont_move=true "
             "latency_msec=20",
             kTapSinkName, real.name.c_str());
    if (!c_->LoadModule("module-loopback", args, &loop_module_)) return kFail;
    SinkInfo tap;
    if (!c_->Sink(kTapSinkName, &tap) || !c_->SetDefaultSink(kTapSinkName)) return kFail;
    // What plays into the real sink now plays through the tap.
    std::vector<SinkInputInfo> inputs;
    c_->SinkInputs(&inputs);
    // The loopback's own input is skipped: moving it to the tap would feed the tap back into
    // itself.
    for (const SinkInputInfo &i : inputs)
        if (i.sink == real.index && i.owner_module != loop_module_)
            c_->MoveSinkInput(i.index, tap.index);
    return kOk;
}

// tapped_ is cleared first, so the undo runs once even when called from both a failure path and
// the destructor.
void StreamState::TakeDownTap() {
    tapped_ = false;
    if (c_->Alive()) {
        SinkInfo real, tap, target;
        // A sink of the same name counts as the tapped one only with the index noted at setup, so
        // a sink recreated under that name is not taken for it.
        const bool have_real = c_->Sink(sink_, &real) && real.index == sink_index_;
        // The target is the previous default if it still exists and is not the tap, else the real
        // sink; for example, a previous default that vanished falls back to the tapped sink.
        const bool have_target = (!previous_default_.empty() && previous_default_ != kTapSinkName &&
                                  c_->Sink(previous_default_, &target)) ||
                                 (have_real && (target = real, true));
        std::string current;
        // The default is restored only while the tap is still the default, so a default the user
        // chose meanwhile stays.
        if (have_target && c_->DefaultSink(&current) && current == kTapSinkName)
            c_->SetDefaultSink(target.name);
        // The loopback goes first; then the tap's remaining inputs move to the target before the
        // null sink is unloaded, so they are not left without a sink.
        if (loop_module_ != PA_INVALID_INDEX) c_->UnloadModule(loop_module_);
        if (tap_module_ != PA_INVALID_INDEX) {
            if (have_target && c_->Sink(kTapSinkName, &tap)) {
                std::vector<SinkInputInfo> inputs;
                c_->SinkInputs(&inputs);
                for (const SinkInputInfo &i : inputs)
                    if (i.sink == tap.index) c_->MoveSinkInput(i.index, target.index);
            }
            c_->UnloadModule(tap_module_);
        }
    }
    // Checked again because the connection can die during the undo just above.
    if (!c_->Alive()) {
        // Lost before or during the undo: the next connection to the server puts it back.
        UpdateRestoreRecord([](RestoreRecord &r) { r.left_behind = true; });
        return;
    }
    UpdateRestoreRecord([](RestoreRecord &r) {
        r.tapped_sink.clear();
        r.previous_default.clear();
    });
}

// Each step that fails returns before any server change, except the tap, which is undone on every
// later failure.
Result StreamState::Initialize(uint32_t flags, int64_t duration, const MixFormat &format) {
    Connection::Guard g(*c_);
    if (stream_) return kAlreadyInitialized;
    if (!c_->Alive()) return kDeviceInvalidated;
    // The layer's mix is always 32-bit float stereo at the sink's rate.
    const bool is_float =
        format.tag == kFormatIeeeFloat ||
        (format.tag == kFormatExtensible && format.sub_format == SubFormat::kIeeeFloat);
    if (!is_float || format.channels != kChannels || format.bits_per_sample != 32 ||
        format.sample_rate == 0)
        return kUnsupportedFormat;
    SinkInfo real;
    if (!c_->Sink(sink_, &real) || c_->SinkRemoved(real.index)) return kDeviceInvalidated;
    loopback_ = (flags & kStreamFlagsLoopback) != 0;
    rate_ = format.sample_rate;
    // A period of the buffer's three, rounded to whole frames (448 at 44100 Hz).
    const int64_t period = duration / 3;
    period_frames_ =
        static_cast<uint32_t>((period * rate_ + kUnitsPerSecond / 2) / kUnitsPerSecond);
    if (period_frames_ == 0) return kInvalidArg;
    packets_.Configure(rate_, period_frames_);
    // With the same 300 ms, loopback gets 3 × 4410 = 13230 frames, and playback 3,000,000 × 44100
    // / 10,000,000 = 13230 frames.
    buffer_frames_ =
        loopback_ ? 3 * period_frames_ : static_cast<uint32_t>(duration * rate_ / kUnitsPerSecond);

    if (loopback_) {
        const Result r = SetUpTap(real);
        if (failed(r)) {
            if (tapped_) TakeDownTap();
            return r;
        }
    }
    // The server stream uses the same float32 little-endian stereo shape that the format check
    // above enforced.
    pa_sample_spec stream_format{PA_SAMPLE_FLOAT32LE, rate_, static_cast<uint8_t>(kChannels)};
    stream_ = pa_stream_new(c_->context(), loopback_ ? "loopback capture" : "silence",
                            &stream_format, nullptr);
    if (!stream_) return kOutOfMemory;
    pa_stream_set_state_callback(stream_, OnState, this);
    pa_buffer_attr attr;
    memset(&attr, 0xff, sizeof attr);  // every field: the server's choice
    int rc;
    // Starts corked so nothing flows until Start; DONT_MOVE keeps the server from moving the
    // stream to another device.
    const auto stream_flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (loopback_) {
        // One period per fragment, so the server delivers captured audio in period-sized pieces.
        attr.fragsize = period_frames_ * kBytesPerFrame;
        pa_stream_set_read_callback(stream_, OnRead, this);
        const std::string monitor = std::string(kTapSinkName) + ".monitor";
        rc = pa_stream_connect_record(stream_, monitor.c_str(), &attr, stream_flags);
    } else {
        // The target length is the whole buffer; a prebuf of 0 lets playback start without waiting
        // for the buffer to fill.
        attr.tlength = buffer_frames_ * kBytesPerFrame;
        attr.prebuf = 0;
        rc = pa_stream_connect_playback(stream_, sink_.c_str(), &attr, stream_flags, nullptr,
                                        nullptr);
    }
    // A failed connect is undone in the same order as the destructor; the result tells a lost
    // server apart from a refusal.
    if (rc < 0 || !c_->WaitStreamReady(stream_)) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_unref(stream_);
        stream_ = nullptr;
        if (tapped_) TakeDownTap();
        return c_->Alive() ? kFail : kDeviceInvalidated;
    }
    return kOk;
}

// Start and Stop both come here; a stream that is not ready is reported as invalidated.
Result StreamState::Cork(bool cork) {
    Connection::Guard g(*c_);
    if (!stream_) return kNotInitialized;
    if (!c_->Alive() || pa_stream_get_state(stream_) != PA_STREAM_READY) return kDeviceInvalidated;
    // Starting drops packets left over from before the last stop, so a restart does not deliver
    // stale audio.
    if (!cork) {
        packets_.Clear();
    }
    if (!c_->WaitOperation(pa_stream_cork(stream_, cork ? 1 : 0, OnCorked, this)))
        return kDeviceInvalidated;
    // A null sink renders ahead by the largest latency until a stream asks for less, and keeps
    // that render time after the request: restarting the tap makes it deliver at once.
    if (loopback_ && !cork) {
        c_->SuspendSink(kTapSinkName, true);
        c_->SuspendSink(kTapSinkName, false);
    }
    return kOk;
}

// Also reports the tapped sink's removal, so a capture loop notices an unplugged device here.
Result StreamState::NextPacketSize(uint32_t *frames) {
    Connection::Guard g(*c_);
    if (!stream_) return kNotInitialized;
    if (!c_->Alive() || pa_stream_get_state(stream_) != PA_STREAM_READY ||
        c_->SinkRemoved(sink_index_))
        return kDeviceInvalidated;
    *frames = packets_.NextPacketSize();
    return kOk;
}

// No liveness check: packets captured before a loss can still be taken.
Result StreamState::TakePacket(uint8_t **data, uint32_t *frames, uint64_t *position) {
    Connection::Guard g(*c_);
    if (!stream_) return kNotInitialized;
    // A packet announced by NextPacketSize is there: only a take without one fails.
    return packets_.Take(data, frames, position) ? kOk : kFail;
}

// Playback only: each call hands out a freshly zeroed buffer of the requested size, so frames the
// caller leaves untouched play as silence.
Result StreamState::RenderBuffer(uint32_t frames, uint8_t **data) {
    Connection::Guard g(*c_);
    if (!stream_ || loopback_) return kNotInitialized;
    if (frames > buffer_frames_) return kInvalidArg;
    render_.assign(static_cast<size_t>(frames) * kBytesPerFrame, 0);
    *data = render_.data();
    return kOk;
}

// Appends after the previous write; with no free callback, the server side copies the data before
// the call returns.
Result StreamState::Write(uint32_t frames) {
    Connection::Guard g(*c_);
    if (!stream_ || loopback_) return kNotInitialized;
    const size_t bytes = static_cast<size_t>(frames) * kBytesPerFrame;
    if (bytes > render_.size()) return kInvalidArg;
    if (!c_->Alive() ||
        pa_stream_write(stream_, render_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
        return kDeviceInvalidated;
    return kOk;
}

// ---- clients -----------------------------------------------------------------------------------

Result CaptureClient::GetNextPacketSize(uint32_t *frames) {
    if (!frames) return kPointer;
    return s_->NextPacketSize(frames);
}

// Flags are always 0 and position is optional; a failed take leaves the outputs untouched.
Result CaptureClient::GetBuffer(uint8_t **data, uint32_t *frames, uint32_t *flags,
                                uint64_t *position) {
    if (!data || !frames || !flags) return kPointer;
    uint64_t pos = 0;
    const Result r = s_->TakePacket(data, frames, &pos);
    if (failed(r)) return r;
    *flags = 0;
    if (position) *position = pos;
    return kOk;
}

// Nothing to release: the packet was already taken by GetBuffer.
Result CaptureClient::ReleaseBuffer(uint32_t) {
    return kOk;
}

Result RenderClient::GetBuffer(uint32_t frames, uint8_t **data) {
    if (!data) return kPointer;
    return s_->RenderBuffer(frames, data);
}

Result RenderClient::ReleaseBuffer(uint32_t frames) {
    return s_->Write(frames);
}

// The clock ticks in bytes: sample rate times bytes per frame.
Result AudioClock::GetFrequency(uint64_t *frequency) {
    if (!frequency) return kPointer;
    Connection::Guard g(s_->connection());
    if (!s_->initialized()) return kNotInitialized;
    *frequency = static_cast<uint64_t>(s_->rate()) * kBytesPerFrame;
    return kOk;
}

AudioClient::AudioClient(std::shared_ptr<Connection> c, std::string sink)
    : c_(std::move(c)), sink_(std::move(sink)) {}

AudioClient::~AudioClient() = default;

// Fixed values, 10 ms and 3 ms; either output may be null.
Result AudioClient::GetDevicePeriod(int64_t *default_period, int64_t *minimum_period) {
    if (default_period) *default_period = kDefaultPeriod;
    if (minimum_period) *minimum_period = kMinimumPeriod;
    return kOk;
}

// Reads the sink's current rate each call; the shape reported is the one StreamState::Initialize
// accepts.
Result AudioClient::GetMixFormat(MixFormat *format) {
    if (!format) return kPointer;
    Connection::Guard g(*c_);
    SinkInfo info;
    if (!c_->Alive() || !c_->Sink(sink_, &info)) return kDeviceInvalidated;
    format->tag = kFormatExtensible;
    format->sub_format = SubFormat::kIeeeFloat;
    format->channels = kChannels;
    format->sample_rate = info.rate;
    format->bits_per_sample = 32;
    format->block_align = kBytesPerFrame;
    return kOk;
}

// The state is kept only on success; a failed one is destroyed here, and its destructor undoes any
// partial tap, so Initialize can be tried again.
Result AudioClient::Initialize(uint32_t flags, int64_t buffer_duration, const MixFormat &format) {
    if (s_) return kAlreadyInitialized;
    auto s = std::make_shared<StreamState>(c_, sink_);
    const Result r = s->Initialize(flags, buffer_duration, format);
    if (failed(r)) return r;
    s_ = std::move(s);
    return kOk;
}

Result AudioClient::GetBufferSize(uint32_t *frames) {
    if (!frames) return kPointer;
    if (!s_) return kNotInitialized;
    *frames = s_->buffer_frames();
    return kOk;
}

// Each client shares the stream state, which keeps it alive after the AudioClient is gone.
Result AudioClient::GetCaptureClient(std::shared_ptr<CaptureClient> *out) {
    if (!s_) return kNotInitialized;
    *out = std::make_shared<CaptureClient>(s_);
    return kOk;
}

Result AudioClient::GetRenderClient(std::shared_ptr<RenderClient> *out) {
    if (!s_) return kNotInitialized;
    *out = std::make_shared<RenderClient>(s_);
    return kOk;
}

Result AudioClient::GetClock(std::shared_ptr<AudioClock> *out) {
    if (!s_) return kNotInitialized;
    *out = std::make_shared<AudioClock>(s_);
    return kOk;
}

Result AudioClient::Start() {
    return s_ ? s_->Cork(false) : kNotInitialized;
}

Result AudioClient::Stop() {
    return s_ ? s_->Cork(true) : kNotInitialized;
}

// ---- endpoint volume, devices, enumerator ------------------------------------------------------

EndpointVolume::EndpointVolume(std::shared_ptr<Connection> c, std::string sink)
    : c_(std::move(c)), sink_(std::move(sink)) {}

// Asks the server each time; nothing is cached.
Result EndpointVolume::GetMute(int *muted) {
    if (!muted) return kPointer;
    Connection::Guard g(*c_);
    SinkInfo info;
    if (!c_->Alive() || !c_->Sink(sink_, &info)) return kDeviceInvalidated;
    *muted = info.muted ? 1 : 0;
    return kOk;
}

Result EndpointVolume::SetMute(int mute) {
    Connection::Guard g(*c_);
    if (!c_->Alive()) return kDeviceInvalidated;
    const std::string server = c_->server(), sink = sink_;
    // Only muting writes the marker first; unmuting needs none.
    if (mute) {  // noted first: a crash right after still gets the speakers back
        std::string marker;
        if (!NoteRestoreRecord(
                [&](RestoreRecord &r) {
                    r.server = server;
                    r.muted_sink = sink;
                },
                &marker)) {
            MarkerRefused(c_->logger(), "The speakers are left unmuted", marker);
            return kFail;
        }
        MarkerWritten(c_->logger());
    }
    // Muting and unmuting both refuse with kDeviceInvalidated when the server does not accept the
    // change.
    if (!c_->SetSinkMute(sink_, mute != 0)) {
        // The mute stays noted; a lost connection leaves it to the next one to put back.
        if (!c_->Alive()) UpdateRestoreRecord([](RestoreRecord &r) { r.left_behind = true; });
        return kDeviceInvalidated;
    }
    // The record is cleared only while it still names this server and sink, so a mute noted for
    // another sink stays.
    if (!mute)
        UpdateRestoreRecord([&](RestoreRecord &r) {
            if (r.server == server && r.muted_sink == sink) r.muted_sink.clear();
        });
    return kOk;
}

Device::Device(std::shared_ptr<Connection> c, std::string sink, std::string description)
    : c_(std::move(c)), sink_(std::move(sink)), description_(std::move(description)) {}

// Activation only builds objects over the shared connection; the server is not asked anything.
Result Device::ActivateAudioClient(std::shared_ptr<AudioClient> *out) {
    if (!out) return kPointer;
    *out = std::make_shared<AudioClient>(c_, sink_);
    return kOk;
}

Result Device::ActivateEndpointVolume(std::shared_ptr<EndpointVolume> *out) {
    if (!out) return kPointer;
    *out = std::make_shared<EndpointVolume>(c_, sink_);
    return kOk;
}

// A missing or dead connection is replaced; c_ is reset before Open so that a failed open leaves
// none.
Result DeviceEnumerator::GetDefaultAudioEndpoint(std::shared_ptr<Device> *out) {
    if (!out) return kPointer;
    bool alive = false;
    if (c_) {
        Connection::Guard g(*c_);
        alive = c_->Alive();
    }
    if (!alive) {
        c_.reset();
        const Result r = Connection::Open(logger_, &c_);
        if (failed(r)) {
            c_.reset();
            return r;
        }
    }
    Connection::Guard g(*c_);
    std::string name;
    // No default from a live server means no endpoint; from a dead one, no service.
    if (!c_->DefaultSink(&name)) return c_->Alive() ? kNotFound : kServiceNotRunning;
    // While this process taps the endpoint, the tap is the default: the endpoint is behind it.
    // A tap nobody here holds is never an endpoint.
    if (name == kTapSinkName) {
        name = TappedSink(c_->server());
        if (name.empty()) return kNotFound;
    }
    SinkInfo info;
    if (name.empty() || !c_->Sink(name, &info)) return kNotFound;
    *out = std::make_shared<Device>(c_, info.name, info.description);
    return kOk;
}

// ---- scheduling class --------------------------------------------------------------------------

namespace {

// Lowers nice by 5, clamped at -20: nice 0 becomes -5, and -18 becomes -20.
constexpr int kProAudioBoost = 5;

struct MmThread {
    pid_t tid;
    int old_nice;
};

std::mutex g_mm_mutex;                       // guards g_mm_threads and g_mm_next
std::map<uintptr_t, MmThread> g_mm_threads;  // handle -> a registered thread that still runs
// Handles start at 1, so a valid handle is never null, which marks failure.
uintptr_t g_mm_next = 1;

// Forgets the handles of a thread as it ends: its id may then be given to another thread, which
// a later revert must not touch. The thread cannot finish ending while a revert holds the lock.
struct MmThreadExit {
    std::vector<uintptr_t> handles;  // this thread's, guarded by g_mm_mutex
    ~MmThreadExit() {
        std::lock_guard<std::mutex> lock(g_mm_mutex);
        for (uintptr_t h : handles)
            g_mm_threads.erase(h);
    }
};
thread_local MmThreadExit t_mm_exit;

}  // namespace

// The task name is ignored. getpriority may return -1 as a real value, so errno tells an error
// apart.
void *AvSetMmThreadCharacteristics(const char *, uint32_t *task_index) {
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    errno = 0;
    const int old = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    const bool have_old = errno == 0;
    if (have_old) {
        const int raised = old - kProAudioBoost < -20 ? -20 : old - kProAudioBoost;
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), raised);  // refused without the right
    }
    try {
        std::lock_guard<std::mutex> lock(g_mm_mutex);
        const uintptr_t handle = g_mm_next++;
        t_mm_exit.handles.push_back(handle);
        g_mm_threads[handle] = {tid, have_old ? old : 0};
        // A task index is filled in only when the caller passed 0.
        if (task_index && *task_index == 0) *task_index = static_cast<uint32_t>(handle);
        return reinterpret_cast<void *>(handle);
    } catch (const std::exception &) {
        if (have_old) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), old);
        return nullptr;
    }
}

// Per-thread nice lets another thread revert it by id; an unknown handle, or one whose thread has
// ended, gives false.
bool AvRevertMmThreadCharacteristics(void *handle) {
    std::lock_guard<std::mutex> lock(g_mm_mutex);
    auto it = g_mm_threads.find(reinterpret_cast<uintptr_t>(handle));
    // An ended thread took its priority with it, and its id is no longer ours.
    if (it == g_mm_threads.end()) return false;
    setpriority(PRIO_PROCESS, static_cast<id_t>(it->second.tid), it->second.old_nice);
    g_mm_threads.erase(it);
    return true;
}

}  // namespace kvp
