// Sound endpoints over PulseAudio, shaped like the calls the loopback audio source makes: a device
// enumerator, the default playback endpoint, an audio client that captures what the endpoint
// plays (loopback) or renders into it, the endpoint's mute, and the capture thread's scheduling
// class. Results are 32-bit codes with the customary result-code values, so that callers name
// them in their log lines.
//
// Loopback on PulseAudio: muting a sink silences its own monitor, so the endpoint is captured
// through a tap: a null sink made the default and looped back into the real sink, whose monitor
// is recorded. Muting the endpoint mutes the real sink; the stream keeps the sound. What the tap
// and the mute change on the server is written to a marker file in the user's runtime folder
// and put back by the next process of that user that connects to the same server, should this
// one die first; a mute the user had set is the user's, and never noted or undone. A change
// whose marker cannot be written is not made: the tap then fails, and so does the mute.
//
// Thread safety: every object may be used from any thread; calls are serialised on the
// connection's main-loop lock.
#ifndef KELVANE_PLATFORM_PULSE_KVPULSE_H
#define KELVANE_PLATFORM_PULSE_KVPULSE_H

#include <cstdint>
#include <memory>
#include <string>

#include "kv_result.h"
#include "utils/log.h"

namespace kvp {

// Result codes: kv_result.h (kOk, kFail, kDeviceInvalidated, ...).
using namespace kv::result;

// Wave-format tags and sub-formats of a mix format.
inline constexpr uint16_t kFormatPcm = 1;
inline constexpr uint16_t kFormatIeeeFloat = 3;
inline constexpr uint16_t kFormatExtensible = 0xFFFE;
enum class SubFormat { kNone, kPcm, kIeeeFloat };

struct MixFormat {
    uint16_t tag = 0;
    SubFormat sub_format = SubFormat::kNone;
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    uint16_t bits_per_sample = 0;
    uint16_t block_align = 0;
};

// audio client flag: capture what the endpoint plays.
inline constexpr uint32_t kStreamFlagsLoopback = 0x00020000;

// Name of the null sink that taps the captured endpoint.
inline constexpr const char *kTapSinkName = "kelvane_tap";
// Marker of what the tap and the mute changed, in the user's runtime folder ($XDG_RUNTIME_DIR).
inline constexpr const char *kRestoreMarkerFile = "kelvane-audio-restore";

class Connection;
class StreamState;

// Packet access of a loopback client. Packets are exactly one period long.
class CaptureClient {
  public:
    explicit CaptureClient(std::shared_ptr<StreamState> s) : s_(std::move(s)) {}
    // Frames in the next packet, 0 when none is waiting; kDeviceInvalidated once the endpoint,
    // its tap or the server is gone.
    Result GetNextPacketSize(uint32_t *frames);
    // The next packet, valid until ReleaseBuffer. position: its first frame on the monotonic
    // clock, in 100 ns units.
    Result GetBuffer(uint8_t **data, uint32_t *frames, uint32_t *flags, uint64_t *position);
    Result ReleaseBuffer(uint32_t frames);

  private:
    std::shared_ptr<StreamState> s_;
};

// Buffer access of a render client.
class RenderClient {
  public:
    explicit RenderClient(std::shared_ptr<StreamState> s) : s_(std::move(s)) {}
    Result GetBuffer(uint32_t frames, uint8_t **data);
    Result ReleaseBuffer(uint32_t frames);

  private:
    std::shared_ptr<StreamState> s_;
};

class AudioClock {
  public:
    explicit AudioClock(std::shared_ptr<StreamState> s) : s_(std::move(s)) {}
    // Bytes per second of the stream.
    Result GetFrequency(uint64_t *frequency);

  private:
    std::shared_ptr<StreamState> s_;
};

// One shared-mode stream on an endpoint. Released with its last reference (and its services'):
// a loopback client then takes its tap down and puts the server's routing back.
class AudioClient {
  public:
    AudioClient(std::shared_ptr<Connection> c, std::string sink);
    ~AudioClient();
    AudioClient(const AudioClient &) = delete;
    AudioClient &operator=(const AudioClient &) = delete;

    Result GetDevicePeriod(int64_t *default_period, int64_t *minimum_period);
    Result GetMixFormat(MixFormat *format);
    // durations in 100 ns units; flags 0 (render) or kStreamFlagsLoopback (capture).
    Result Initialize(uint32_t flags, int64_t buffer_duration, const MixFormat &format);
    Result GetBufferSize(uint32_t *frames);
    Result GetCaptureClient(std::shared_ptr<CaptureClient> *out);
    Result GetRenderClient(std::shared_ptr<RenderClient> *out);
    Result GetClock(std::shared_ptr<AudioClock> *out);
    Result Start();
    Result Stop();

  private:
    std::shared_ptr<Connection> c_;
    std::string sink_;
    std::shared_ptr<StreamState> s_;
};

// Mute control of the endpoint's real sink.
class EndpointVolume {
  public:
    EndpointVolume(std::shared_ptr<Connection> c, std::string sink);
    Result GetMute(int *muted);
    Result SetMute(int mute);

  private:
    std::shared_ptr<Connection> c_;
    std::string sink_;
};

// A playback endpoint: a sink of the server (never the tap).
class Device {
  public:
    Device(std::shared_ptr<Connection> c, std::string sink, std::string description);
    // The sink's name.
    const std::string &GetId() const { return sink_; }
    const std::string &GetFriendlyName() const { return description_; }
    Result ActivateAudioClient(std::shared_ptr<AudioClient> *out);
    Result ActivateEndpointVolume(std::shared_ptr<EndpointVolume> *out);

  private:
    std::shared_ptr<Connection> c_;
    std::string sink_;
    std::string description_;
};

// Creating one never fails; the server is reached on the first endpoint query, and reached again
// on a later query once it was lost. The logger (may be null) stays the caller's.
class DeviceEnumerator {
  public:
    explicit DeviceEnumerator(Logger_t *logger) : logger_(logger) {}
    // The server's default sink (the sink behind the tap while this process taps one).
    // kServiceNotRunning without a server, kNotFound without a sink.
    Result GetDefaultAudioEndpoint(std::shared_ptr<Device> *out);

  private:
    Logger_t *logger_;
    std::shared_ptr<Connection> c_;
};

// Puts back what an earlier process of this user left on the sound server when it ended while
// capturing (the marker above), without capturing: for a program whose capture runs in a
// plug-in, at its start. The server is reached only when there is a marker, and each of its
// answers is bounded. kOk when nothing was left or what the marker names was dealt with;
// kServiceNotRunning when no server answered (the marker stays for a later start). The logger
// (may be null) stays the caller's.
Result RepairEarlierRun(Logger_t *logger);

// Scheduling class of the calling thread. Best effort: the thread's priority is raised where the
// process may do so; answers a handle (null only when out of memory), released by the revert.
void *AvSetMmThreadCharacteristics(const char *task, uint32_t *task_index);
// Puts the thread's priority back, from any thread. A thread that has ended is left alone (its id
// may belong to another thread by then): false, as for an unknown handle.
bool AvRevertMmThreadCharacteristics(void *handle);

}  // namespace kvp

#endif  // KELVANE_PLATFORM_PULSE_KVPULSE_H
