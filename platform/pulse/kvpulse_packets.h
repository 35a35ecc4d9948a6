// The frames a loopback stream captured and has not handed out yet, cut into packets of one
// period, each stamped with its capture time on the monotonic clock. Not locked: its owner's
// lock guards it (the connection's main-loop lock for a stream).
#ifndef KELVANE_PLATFORM_PULSE_KVPULSE_PACKETS_H
#define KELVANE_PLATFORM_PULSE_KVPULSE_PACKETS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvp {

// Float stereo: what every stream of this layer carries.
inline constexpr uint32_t kPacketChannels = 2;
inline constexpr uint32_t kBytesPerFrame = kPacketChannels * sizeof(float);

class CapturedPackets {
  public:
    // A new stream format: nothing waits.
    void Configure(uint32_t rate, uint32_t period_frames);
    // A start: nothing waits, and the next frames are placed anew on the clock.
    void Clear();
    // Frames the server delivered at now_ns (null data: a hole, taken as silence). Throws
    // std::bad_alloc; the caller then calls Unanchor.
    void Append(const void *data, size_t bytes, int64_t now_ns);
    // Frames were lost: the next ones are placed anew.
    void Unanchor() { anchored_ = false; }
    // A period when a packet waits, else 0. A packet announced is held for Take, whatever
    // arrives in between.
    uint32_t NextPacketSize();
    // Hands out the packet waiting (valid until the next call) with its position in 100 ns
    // units; false when none waits.
    bool Take(uint8_t **data, uint32_t *frames, uint64_t *position);

  private:
    void Reanchor(int64_t now);
    size_t waiting_frames() const { return (fifo_.size() - fifo_head_) / kBytesPerFrame; }

    uint32_t rate_ = 0;
    uint32_t period_frames_ = 0;
    // Frames not yet handed out, from fifo_head_ on; their clock: frame k of the queue (counted
    // from the anchor) was captured at anchor_ns_ + k / rate.
    std::vector<uint8_t> fifo_;
    size_t fifo_head_ = 0;
    bool anchored_ = false;
    int64_t anchor_ns_ = 0;
    uint64_t anchor_frames_ = 0;  // frames handed out since the anchor
    // The time of the frame after the last one handed out: no frame later is placed before it.
    bool handed_out_ = false;
    int64_t next_ns_ = 0;
    // A packet NextPacketSize announced and Take has not taken: no drop goes below it.
    bool promised_ = false;
    std::vector<uint8_t> packet_;
};

}  // namespace kvp

#endif  // KELVANE_PLATFORM_PULSE_KVPULSE_PACKETS_H
