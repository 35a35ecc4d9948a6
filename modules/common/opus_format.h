// The sound on both sides of the Opus plug-ins: 10 ms elements of 48 kHz float samples, and
// stereo in every packet.
#pragma once

namespace opus_format {

constexpr int kRate = 48000;
constexpr int kChannels = 2;
constexpr int kElementFrames = 480;  // 10 ms, a frame size Opus takes as it is
constexpr int kSampleBytes = 4;      // float: AudioFrame_t.format

}  // namespace opus_format
