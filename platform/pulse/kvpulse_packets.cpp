// Captured frames cut into packets and placed on the capture clock.
#include "kvpulse_packets.h"

#include <cstring>

namespace kvp {

namespace {

// A packet queue further off the clock than this is placed anew (after a pause or an overrun).
constexpr int64_t kReanchorNs = 100 * 1000000LL;

// Duration of frames at rate, without overflow on a capture that runs for months.
int64_t FramesToNs(uint64_t frames, uint32_t rate) {
    return static_cast<int64_t>(frames / rate * 1000000000ULL +
                                frames % rate * 1000000000ULL / rate);
}

}  // namespace

void CapturedPackets::Configure(uint32_t rate, uint32_t period_frames) {
    rate_ = rate;
    period_frames_ = period_frames;
    handed_out_ = false;
    Clear();
}

void CapturedPackets::Clear() {
    fifo_.clear();
    fifo_head_ = 0;
    anchored_ = false;
    promised_ = false;
}

// Places the waiting frames anew so that they end now. They never start before the frame after
// the last one handed out: a server that stalled hands over at once what it held, and what no
// longer fits since then is dropped rather than stamped back in time. An announced packet stays.
void CapturedPackets::Reanchor(int64_t now) {
    size_t queued = waiting_frames();
    if (handed_out_) {
        const int64_t room = now > next_ns_ ? now - next_ns_ : 0;
        const uint64_t fit = static_cast<uint64_t>(room) / 1000000000ULL * rate_ +
                             static_cast<uint64_t>(room) % 1000000000ULL * rate_ / 1000000000ULL;
        const uint64_t keep = promised_ && fit < period_frames_ ? period_frames_ : fit;
        if (queued > keep) {
            fifo_head_ += (queued - static_cast<size_t>(keep)) * kBytesPerFrame;
            queued = static_cast<size_t>(keep);
        }
    }
    anchored_ = true;
    anchor_frames_ = 0;
    anchor_ns_ = now - FramesToNs(queued, rate_);
    // Handed out ahead of now already (a server catching up delivers faster than it plays).
    if (handed_out_ && anchor_ns_ < next_ns_) anchor_ns_ = next_ns_;
}

void CapturedPackets::Append(const void *data, size_t bytes, int64_t now) {
    bytes -= bytes % kBytesPerFrame;
    if (fifo_head_ > 0 && fifo_head_ * 2 > fifo_.size()) {
        fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<ptrdiff_t>(fifo_head_));
        fifo_head_ = 0;
    }
    const size_t at = fifo_.size();
    fifo_.resize(at + bytes);
    if (data)
        memcpy(fifo_.data() + at, data, bytes);
    else
        memset(fifo_.data() + at, 0, bytes);
    const int64_t expected_end = anchor_ns_ + FramesToNs(anchor_frames_ + waiting_frames(), rate_);
    if (!anchored_ || expected_end - now > kReanchorNs || now - expected_end > kReanchorNs)
        Reanchor(now);
    // At most one second waits: older packets are dropped, the clock moves past them.
    const size_t cap = static_cast<size_t>(rate_) * kBytesPerFrame;
    const size_t waiting = fifo_.size() - fifo_head_;
    if (waiting > cap) {
        const size_t packet = static_cast<size_t>(period_frames_) * kBytesPerFrame;
        const size_t most = promised_ && waiting >= packet ? waiting - packet : waiting;
        const size_t whole = (waiting - cap + packet - 1) / packet * packet;
        const size_t drop = whole < most ? whole : most;
        fifo_head_ += drop;
        anchor_frames_ += drop / kBytesPerFrame;
    }
}

uint32_t CapturedPackets::NextPacketSize() {
    promised_ = period_frames_ > 0 && waiting_frames() >= period_frames_;
    return promised_ ? period_frames_ : 0;
}

bool CapturedPackets::Take(uint8_t **data, uint32_t *frames, uint64_t *position) {
    const size_t bytes = static_cast<size_t>(period_frames_) * kBytesPerFrame;
    if (bytes == 0 || fifo_.size() - fifo_head_ < bytes) return false;
    packet_.assign(fifo_.begin() + static_cast<ptrdiff_t>(fifo_head_),
                   fifo_.begin() + static_cast<ptrdiff_t>(fifo_head_ + bytes));
    fifo_head_ += bytes;
    promised_ = false;
    const int64_t ns = anchor_ns_ + FramesToNs(anchor_frames_, rate_);
    anchor_frames_ += period_frames_;
    handed_out_ = true;
    next_ns_ = anchor_ns_ + FramesToNs(anchor_frames_, rate_);
    *data = packet_.data();
    *frames = period_frames_;
    *position = static_cast<uint64_t>(ns / 100);
    return true;
}

}  // namespace kvp
