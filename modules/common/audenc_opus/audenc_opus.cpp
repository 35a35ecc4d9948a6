// Audio encode plug-in: each 10 ms element of 48 kHz float sound from the capture ring becomes one
// Opus packet, handed to the server's callback with the element's capture time stamp.
#include <opus.h>
#include <string.h>

#include <algorithm>
#include <exception>
#include <vector>

#include "../opus_format.h"
#include "../plugin_exports.h"
#include "module_depr.h"
#include "utils/circular_buffer.h"
#include "utils/log.h"

namespace {

using opus_format::kChannels;
using opus_format::kElementFrames;
using opus_format::kRate;
using opus_format::kSampleBytes;
// A pass-through capture announces its mix rate, which may lie a little above 48000.
constexpr int kRateTolerance = 99;
constexpr int kBitrate = 128000;
// Opus's largest packet; below the streamer's limit for one audio message.
constexpr int kMaxPacket = 1275;

// Touched by init and cleanup on the pipeline thread and by put on the encoder thread, which the
// server keeps apart.
struct EncoderState {
    OpusEncoder *encoder = nullptr;
    audio_encode_callback_f callback = nullptr;
    int in_channels = 0;
    std::vector<float> pcm;  // one frame, downmixed or padded
    std::vector<uint8_t> packet;
    bool failing = false;  // one log line per run of failed frames
    Logger_t *logger = nullptr;
};

EncoderState g;

void internal_free_encoder() {
    if (g.encoder) opus_encoder_destroy(g.encoder);
    g.encoder = nullptr;
}

// One frame of the element into g.pcm: stereo as it is, mono doubled, more channels folded onto
// the two front ones; a short element is padded with silence.
void internal_fill(const float *in, uint32_t frames) {
    std::fill(g.pcm.begin(), g.pcm.end(), 0.0f);
    const int ch = g.in_channels;
    for (uint32_t i = 0; i < frames && i < static_cast<uint32_t>(kElementFrames); ++i) {
        const float *f = in + static_cast<size_t>(i) * ch;
        float l = f[0], r = ch > 1 ? f[1] : f[0];
        for (int c = 2; c < ch; ++c) {
            l += f[c] * 0.5f;
            r += f[c] * 0.5f;
        }
        g.pcm[2 * i] = l;
        g.pcm[2 * i + 1] = r;
    }
}

int audenc_init(AudioEncode_depr_t *rec, AudioFrame_t *raw) try {
    internal_free_encoder();
    rec->raw_frame = raw;
    if (!raw || raw->format != kSampleBytes || raw->channels < 1 || raw->frames != kElementFrames ||
        raw->sampling_rate < kRate || raw->sampling_rate > kRate + kRateTolerance) {
        klog_generic(g.logger, KLOG_LEVEL_ERROR,
                     "[MOD] Unsupported audio [channels: %d] [rate: %d] [format: %d] [frames: %d]",
                     raw ? raw->channels : 0, raw ? raw->sampling_rate : 0, raw ? raw->format : 0,
                     raw ? raw->frames : 0);
        return 1;
    }
    int err = 0;
    g.encoder = opus_encoder_create(kRate, kChannels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
    if (!g.encoder || err != OPUS_OK) {
        klog_generic(g.logger, KLOG_LEVEL_ERROR, "[MOD] Opus encoder not created [error: %s]",
                     opus_strerror(err));
        internal_free_encoder();
        return 1;
    }
    opus_encoder_ctl(g.encoder, OPUS_SET_BITRATE(kBitrate));
    g.in_channels = raw->channels;
    g.pcm.assign(static_cast<size_t>(kElementFrames) * kChannels, 0.0f);
    g.packet.assign(kMaxPacket, 0);
    g.failing = false;
    klog_generic(g.logger, KLOG_LEVEL_INFO,
                 "[MOD] Opus encoder ready [channels: %d] [rate: %d] [bitrate: %d]", raw->channels,
                 raw->sampling_rate, kBitrate);
    return 0;
} catch (const std::exception &) {
    internal_free_encoder();
    return 1;
}

int audenc_set_callback(AudioEncode_depr_t *, audio_encode_callback_f cb) {
    g.callback = cb;
    return 0;
}

int audenc_put(AudioEncode_depr_t *rec) try {
    if (!g.encoder || !rec->raw_frame) return MODULE_NO_DATA;
    CircularBuffer_t *cb = &rec->raw_frame->cb;
    if (cb_is_empty(cb)) return MODULE_NO_DATA;
    const int idx = cb_read_lock(cb);
    uint32_t len = 0, tstamp = 0;
    const uint8_t *data = cb_read_direct(cb, &len, &tstamp);
    if (!data) {
        cb_read_unlock(cb, idx);
        return MODULE_NO_DATA;
    }
    const uint32_t frame_bytes = static_cast<uint32_t>(g.in_channels) * sizeof(float);
    internal_fill(reinterpret_cast<const float *>(data), len / frame_bytes);
    cb_read_unlock(cb, idx);
    const opus_int32 n =
        opus_encode_float(g.encoder, g.pcm.data(), kElementFrames, g.packet.data(), kMaxPacket);
    if (n < 0) {
        if (!g.failing)
            klog_generic(g.logger, KLOG_LEVEL_ERROR, "[MOD] Opus encoding failed [error: %s]",
                         opus_strerror(n));
        g.failing = true;
        return 1;
    }
    if (g.failing) klog_generic(g.logger, KLOG_LEVEL_INFO, "[MOD] Opus encoding works again");
    g.failing = false;
    rec->encoded_frame.data = g.packet.data();
    rec->encoded_frame.size = static_cast<uint32_t>(n);
    rec->encoded_frame.type = 0;
    rec->encoded_frame.tstamp = tstamp;
    if (g.callback) g.callback(rec);
    return 0;
} catch (const std::exception &) {
    return 1;
}

int audenc_set_params(AudioEncode_depr_t *, const char *, const char *) {
    return 0;
}

void *audenc_get_params(AudioEncode_depr_t *, const char *) {
    return nullptr;
}

int audenc_cleanup(AudioEncode_depr_t *) {
    internal_free_encoder();
    return 0;
}

audio_encode_api_t g_api = {
    .init = audenc_init,
    .set_callback = audenc_set_callback,
    .put = audenc_put,
    .set_params = audenc_set_params,
    .get_params = audenc_get_params,
    .cleanup = audenc_cleanup,
};

const plugin_exports::Plugin kPlugin = {
    "audenc_opus", 0, &g_api, &g.logger, KLOG_LEVEL_DEBUG, internal_free_encoder,
};

}  // namespace

// No kind number is defined for audio encoders: the type is 0.
KELVANE_PLUGIN_EXPORTS(kPlugin)
