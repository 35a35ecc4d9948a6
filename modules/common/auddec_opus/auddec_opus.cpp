// Audio decode plug-in of the receiver: the Opus packets of the input ring become 10 ms elements
// of 48 kHz stereo float sound in the output ring, stamped with the capture time of their first
// sample. Packets shorter than 10 ms (or not a whole number of 10 ms) are gathered into whole
// elements: the playback plays each element as 10 ms, so a short one would run its clock fast.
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
// Room for the whole buffering period's audio released at once, and for the largest audio
// payload a receiver takes in.
constexpr int kSlots = 512;
constexpr int kEncodedSlotBytes = 1500;
constexpr int kMaxDecodedFrames = 5760;  // 120 ms, Opus's longest packet
// A packet completes at most this many elements, counting one begun by earlier packets.
constexpr int kMaxElementsPerPacket = kMaxDecodedFrames / kElementFrames + 1;
constexpr int kFramesPerMs = kRate / 1000;
// Stamps are whole milliseconds: a packet whose stamp is this far from where the gathered
// sound ends does not continue it.
constexpr int32_t kContinuityMs = 2;

// init and cleanup run on the pipeline thread, put on the decode thread; the client keeps them
// apart.
struct DecoderState {
    OpusDecoder *decoder = nullptr;
    std::vector<uint8_t> packet;
    std::vector<float> pcm;
    // Sound of an element not yet complete, and the capture time of its first sample.
    std::vector<float> partial;
    int partial_frames = 0;
    uint32_t partial_tstamp = 0;
    bool failing = false;  // one log line per run of undecodable packets
    Logger_t *logger = nullptr;
};

DecoderState g;

void internal_free_decoder() {
    if (g.decoder) opus_decoder_destroy(g.decoder);
    g.decoder = nullptr;
}

int auddec_init(AudioDecode_depr_t *rec) try {
    internal_free_decoder();
    int err = 0;
    // Opus packets describe themselves: any channel count the streamer sent decodes to stereo.
    g.decoder = opus_decoder_create(kRate, kChannels, &err);
    if (!g.decoder || err != OPUS_OK) {
        klog_generic(g.logger, KLOG_LEVEL_ERROR, "[MOD] Opus decoder not created [error: %s]",
                     opus_strerror(err));
        internal_free_decoder();
        return 1;
    }
    g.packet.assign(kEncodedSlotBytes, 0);
    g.pcm.assign(static_cast<size_t>(kMaxDecodedFrames) * kChannels, 0.0f);
    g.partial.assign(static_cast<size_t>(kElementFrames) * kChannels, 0.0f);
    g.partial_frames = 0;
    g.failing = false;
    cb_init(&rec->encoded_frames, kSlots, kEncodedSlotBytes);
    rec->raw_frame.channels = kChannels;
    rec->raw_frame.sampling_rate = kRate;
    rec->raw_frame.format = kSampleBytes;
    rec->raw_frame.frames = kElementFrames;
    cb_init(&rec->raw_frame.cb, kSlots, kElementFrames * kChannels * kSampleBytes);
    return 0;
} catch (const std::exception &) {
    internal_free_decoder();
    return 1;
}

int auddec_put(AudioDecode_depr_t *rec) try {
    if (!g.decoder) return MODULE_NO_DATA;
    CircularBuffer_t *in = &rec->encoded_frames;
    CircularBuffer_t *out = &rec->raw_frame.cb;
    // Room for the longest packet first: a write into a full ring would empty it.
    if (cb_is_empty(in) || cb_get_occupancy(out) + kMaxElementsPerPacket >= cb_get_size(out))
        return MODULE_NO_DATA;
    uint32_t len = 0, tstamp = 0;
    cb_read(in, g.packet.data(), &len, &tstamp);
    // An empty payload would ask libopus for concealment of a lost packet: dropped instead.
    if (len == 0) return 0;
    const int frames = opus_decode_float(g.decoder, g.packet.data(), static_cast<opus_int32>(len),
                                         g.pcm.data(), kMaxDecodedFrames, 0);
    if (frames < 0) {
        if (!g.failing)
            klog_generic(g.logger, KLOG_LEVEL_WARN, "[MOD] Audio packet dropped [size: %u] [%s]",
                         len, opus_strerror(frames));
        g.failing = true;
        return 0;  // the packet is gone; the next one may decode
    }
    if (g.failing) klog_generic(g.logger, KLOG_LEVEL_INFO, "[MOD] Audio packets decode again");
    g.failing = false;
    // Sound gathered before a gap (lost packets, a new stream) would be joined to sound that
    // does not follow it: it is dropped, less than one element.
    if (g.partial_frames > 0) {
        const uint32_t ends =
            g.partial_tstamp + static_cast<uint32_t>(g.partial_frames / kFramesPerMs);
        const int32_t off = static_cast<int32_t>(tstamp - ends);
        if (off > kContinuityMs || off < -kContinuityMs) g.partial_frames = 0;
    }
    const size_t frame_bytes = kChannels * sizeof(float);
    for (int done = 0; done < frames;) {
        if (g.partial_frames == 0)
            g.partial_tstamp = tstamp + static_cast<uint32_t>(done / kFramesPerMs);
        const int n = std::min(frames - done, kElementFrames - g.partial_frames);
        std::copy_n(g.pcm.data() + static_cast<size_t>(done) * kChannels,
                    static_cast<size_t>(n) * kChannels,
                    g.partial.data() + static_cast<size_t>(g.partial_frames) * kChannels);
        g.partial_frames += n;
        done += n;
        if (g.partial_frames == kElementFrames) {
            cb_write(out, g.partial.data(), static_cast<uint32_t>(kElementFrames * frame_bytes),
                     g.partial_tstamp);
            g.partial_frames = 0;
        }
    }
    return 0;
} catch (const std::exception &) {
    return 1;
}

int auddec_set_param(AudioDecode_depr_t *, const char *, const char *) {
    return 0;
}

char *auddec_get_param(AudioDecode_depr_t *, const char *) {
    return nullptr;
}

int auddec_cleanup(AudioDecode_depr_t *rec) {
    internal_free_decoder();
    cb_cleanup(&rec->encoded_frames);
    cb_cleanup(&rec->raw_frame.cb);
    return 0;
}

audio_decode_api_t g_api = {
    .init = auddec_init,
    .put = auddec_put,
    .set_param = auddec_set_param,
    .get_param = auddec_get_param,
    .cleanup = auddec_cleanup,
};

const plugin_exports::Plugin kPlugin = {
    "auddec_opus", 0, &g_api, &g.logger, KLOG_LEVEL_DEBUG, internal_free_decoder,
};

}  // namespace

// No kind number is defined for audio decoders: the type is 0.
KELVANE_PLUGIN_EXPORTS(kPlugin)
