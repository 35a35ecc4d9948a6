// Loopback audio capture plug-in: the sound the computer plays, in elements of 480 frames of 32-bit
// float samples at 48000 Hz (10 ms), stamped on the streamer's millisecond clock. A mix at another
// rate is resampled with libswresample. The speakers are muted while capturing.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "kvpulse.h"
#include "mmdevice_audio_source.h"
#include "module_depr.h"
#include "utils/circular_buffer.h"
#include "utils/log.h"
#include "utils/time.h"

namespace {

constexpr int kElementFrames = 480;
constexpr int kOutputRate = 48000;
constexpr int kRingSlots = 2000;
constexpr int kBytesPerSample = 4;

// Module state; one capture per process. Calls come from the threads the server keeps apart
// (init and cleanup never run beside get); set_param may run beside get, which the source's own
// lock covers.
struct AudcapState {
    std::unique_ptr<MMDeviceAudioSource> source;
    SwrContext *resampler = nullptr;
    uint8_t **resampled_data = nullptr;
    int resampled_linesize = 0;
    int resampled_capacity = 0;
    std::vector<uint8_t> staging;
    // 32-bit counts: many channels at a high rate stage more than 16 bits can count.
    uint32_t staged_bytes = 0;
    uint32_t staged_frames = 0;
    uint32_t last_ts = 0;
    uint64_t base_ts = 0;
    double drift_ms = 0.0;
    // The mix rate the conversion is planned for; a re-acquired device may have another.
    uint32_t planned_rate = 0;
    bool mix_refused = false;  // a mix of other channels or sample size is being dropped
    // The stamp of the last element written, once one was.
    bool written = false;
    uint32_t last_written = 0;
    bool start_pending = false;
    bool com_initialized = false;
    void *mmcss_task = nullptr;
    uint32_t mmcss_task_index = 0;
    Logger_t *logger = nullptr;
};

AudcapState g;

void internal_free_resampled() {
    if (g.resampled_data) {
        av_freep(&g.resampled_data[0]);
        av_freep(&g.resampled_data);
    }
    g.resampled_capacity = 0;
}

// Releases everything init made; leaves the module as loaded.
void internal_release_all() {
    if (g.source) {
        g.source->StopCapture();
        if (g.mmcss_task) kvp::AvRevertMmThreadCharacteristics(g.mmcss_task);
        g.mmcss_task = nullptr;
        g.source->MarkDeviceLost();
    }
    internal_free_resampled();
    swr_free(&g.resampler);
    g.source.reset();
    g.staging.clear();
    g.staging.shrink_to_fit();
    // COM stand-in: nothing to leave.
    g.com_initialized = false;
    g.staged_bytes = 0;
    g.staged_frames = 0;
    g.last_ts = 0;
    g.base_ts = 0;
    g.drift_ms = 0.0;
    g.planned_rate = 0;
    g.mix_refused = false;
    g.written = false;
    g.last_written = 0;
}

// Writes one element; answers its stamp. Stamps never go backwards: a clock placed anew (after a
// stall of the sound server or on a new device) may not stamp an element before one already out.
uint32_t internal_write_element(AudioCapture_depr_t *rec, const uint8_t *data, uint32_t bytes,
                                uint32_t stamp) {
    if (g.written && static_cast<int32_t>(stamp - g.last_written) <= 0) stamp = g.last_written + 1;
    cb_write(&rec->raw_frame.cb, data, bytes, stamp);
    g.written = true;
    g.last_written = stamp;
    return stamp;
}

// Pass-through: one packet is one element; a longer packet is cut into elements 10 ms apart so
// that nothing is written beyond a ring slot.
void internal_write_pass_through(AudioCapture_depr_t *rec, const uint8_t *data, uint32_t frames,
                                 uint64_t stream_ms) {
    const uint32_t bytes_per_frame =
        static_cast<uint32_t>(rec->raw_frame.format * rec->raw_frame.channels);
    uint32_t done = 0;
    for (uint32_t i = 0; done < frames; ++i) {
        const uint32_t n =
            frames - done > static_cast<uint32_t>(kElementFrames) ? kElementFrames : frames - done;
        internal_write_element(rec, data + static_cast<size_t>(done) * bytes_per_frame,
                               n * bytes_per_frame,
                               static_cast<uint32_t>(g.base_ts + stream_ms) + i * 10);
        done += n;
    }
}

int internal_resample_packet(AudioCapture_depr_t *rec, const uint8_t *data, uint32_t frames,
                             uint64_t stream_ms) {
    const int f = rec->raw_frame.frames;
    const uint32_t bytes_per_frame =
        static_cast<uint32_t>(rec->raw_frame.format * rec->raw_frame.channels);
    const int mix_rate = static_cast<int>(g.source->GetSampleRate());
    const int64_t delay = swr_get_delay(g.resampler, mix_rate);
    const int count =
        static_cast<int>(av_rescale_rnd(delay + frames, kOutputRate, mix_rate, AV_ROUND_UP));
    if (count > g.resampled_capacity) {
        internal_free_resampled();
        const int rc = av_samples_alloc_array_and_samples(&g.resampled_data, &g.resampled_linesize,
                                                          rec->raw_frame.channels, count,
                                                          AV_SAMPLE_FMT_FLT, 1);
        if (rc < 0) {
            klog_generic(g.logger, KLOG_LEVEL_ERROR, "[MOD] Failed to allocate memory - [code: %d]",
                         rc);
            g.resampled_data = nullptr;
            return rc;
        }
        g.resampled_capacity = count;
    }
    const uint8_t *in[1] = {data};
    const int n = swr_convert(g.resampler, g.resampled_data, count, in, static_cast<int>(frames));
    if (n < 0) {
        klog_generic(g.logger, KLOG_LEVEL_ERROR, "[MOD] Rate conversion failed - [code: %d]", n);
        return n;
    }
    const size_t add = static_cast<size_t>(n) * bytes_per_frame;
    if (g.staged_bytes + add > g.staging.size()) g.staging.resize(g.staged_bytes + add);
    memcpy(g.staging.data() + g.staged_bytes, g.resampled_data[0], add);
    g.staged_bytes += static_cast<uint32_t>(add);
    g.staged_frames += static_cast<uint32_t>(n);

    uint64_t t = g.base_ts + stream_ms;
    if (n > f) {
        const double excess = (n - f) / 48.0;
        g.drift_ms += excess;
        if (t != 0) t -= static_cast<uint64_t>(excess);
    }
    const uint32_t T = static_cast<uint32_t>(t);
    const uint32_t element_bytes = static_cast<uint32_t>(f) * bytes_per_frame;
    for (int i = 0; g.staged_frames >= static_cast<uint32_t>(f); ++i) {
        uint32_t stamp;
        if (i == 0) {
            const uint32_t d = T - g.last_ts;
            stamp = T;
            g.last_ts = T;
            // Pulls the next packets' stamps back towards a 10 ms spacing.
            if (d >= 11 && d <= 14) g.base_ts -= d % 10;
        } else {
            const double step = g.drift_ms >= 1.0 ? g.drift_ms : 10.0;
            const uint32_t s = static_cast<uint32_t>(step);
            stamp = g.last_ts + s;
            g.last_ts = stamp;
            g.base_ts += s;
            g.drift_ms = 0.0;
        }
        g.last_ts = internal_write_element(rec, g.staging.data(), element_bytes, stamp);
        memmove(g.staging.data(), g.staging.data() + element_bytes, g.staged_bytes - element_bytes);
        g.staged_bytes -= element_bytes;
        g.staged_frames -= static_cast<uint32_t>(f);
    }
    return 0;
}

int internal_plan_conversion(AudioCapture_depr_t *rec, int mix_rate);

int OnAudioPacket(const uint8_t *data, uint32_t frames, const uint64_t *stream_ms, void *user) {
    auto *rec = static_cast<AudioCapture_depr_t *>(user);
    // The device re-acquired after a loss may mix otherwise: what leaves stays as announced.
    const bool same_layout =
        g.source->GetChannels() == static_cast<uint32_t>(rec->raw_frame.channels) &&
        g.source->GetBitsPerSample() == static_cast<uint32_t>(rec->raw_frame.format) * 8;
    if (!same_layout) {
        if (!g.mix_refused)
            klog_generic(g.logger, KLOG_LEVEL_ERROR,
                         "[MOD] The device's mix changed to [channels: %u] [bits: %u]; its sound "
                         "is left out.",
                         g.source->GetChannels(), g.source->GetBitsPerSample());
        g.mix_refused = true;
        return 0;
    }
    g.mix_refused = false;
    const uint32_t mix_rate = g.source->GetSampleRate();
    if (mix_rate != g.planned_rate) {
        klog_generic(g.logger, KLOG_LEVEL_INFO,
                     "[MOD] The device's mix rate changed [from: %u] [to: %u] Hz.", g.planned_rate,
                     mix_rate);
        internal_plan_conversion(rec, static_cast<int>(mix_rate));
    }
    if (mix_rate / 100 != static_cast<uint32_t>(kElementFrames) && !g.resampler)
        return 0;  // no conversion could be set up for this rate
    if (!g.resampler) {
        internal_write_pass_through(rec, data, frames, *stream_ms);
        return 0;
    }
    return internal_resample_packet(rec, data, frames, *stream_ms);
}

// A resampler from the mix rate to the announced rate. Frames staged already stay.
int internal_set_up_resampler(AudioCapture_depr_t *rec, int mix_rate, uint32_t window) {
    g.resampler = swr_alloc();
    if (!g.resampler) return 1;
    const AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_opt_set_chlayout(g.resampler, "in_chlayout", &stereo, 0);
    av_opt_set_int(g.resampler, "in_sample_rate", mix_rate, 0);
    av_opt_set_sample_fmt(g.resampler, "in_sample_fmt", AV_SAMPLE_FMT_FLT, 0);
    av_opt_set_chlayout(g.resampler, "out_chlayout", &stereo, 0);
    av_opt_set_int(g.resampler, "out_sample_rate", kOutputRate, 0);
    av_opt_set_sample_fmt(g.resampler, "out_sample_fmt", AV_SAMPLE_FMT_FLT, 0);
    av_opt_set_int(g.resampler, "dither_method", SWR_DITHER_TRIANGULAR, 0);
    av_opt_set_int(g.resampler, "filter_type", SWR_FILTER_TYPE_KAISER, 0);
    av_opt_set_int(g.resampler, "linear_interp", 1, 0);
    const int rc = swr_init(g.resampler);
    if (rc != 0) {
        char text[64];
        if (av_strerror(rc, text, sizeof text) != 0) {
            klog_generic(g.logger, KLOG_LEVEL_ERROR, "[MOD] Could not get error description.");
            text[0] = '\0';
        }
        klog_generic(g.logger, KLOG_LEVEL_ERROR, "[MOD] SwResample init failed with [result: %s]",
                     text);
        return 1;
    }
    // One packet's frames, or one second when the window is already a multiple of 8.
    const int64_t planned = window % 8 != 0 ? (window + 7) / 8 * 8 : mix_rate;
    g.resampled_capacity =
        static_cast<int>(av_rescale_rnd(planned, kOutputRate, mix_rate, AV_ROUND_UP));
    klog_generic(g.logger, KLOG_LEVEL_DEBUG,
                 "[MOD] Allocating memory for [buffers: %d] per input channel for the resampled "
                 "audio.",
                 g.resampled_capacity);
    if (av_samples_alloc_array_and_samples(&g.resampled_data, &g.resampled_linesize,
                                           rec->raw_frame.channels, g.resampled_capacity,
                                           AV_SAMPLE_FMT_FLT, 0) < 0) {
        g.resampled_data = nullptr;
        g.resampled_capacity = 0;
        return 1;
    }
    const size_t staging = static_cast<size_t>(rec->raw_frame.format) * g.resampled_capacity *
                           rec->raw_frame.channels * 2;
    if (g.staging.size() < staging) g.staging.resize(staging);
    return 0;
}

// Plans how a mix at mix_rate becomes the announced elements: as they are when its 10 ms are one
// element, else through a resampler. 0, or 1 when no resampler could be set up.
int internal_plan_conversion(AudioCapture_depr_t *rec, int mix_rate) {
    internal_free_resampled();
    swr_free(&g.resampler);
    g.planned_rate = static_cast<uint32_t>(mix_rate);
    const uint32_t window = static_cast<uint32_t>(mix_rate) / 100;
    if (window == static_cast<uint32_t>(kElementFrames)) {
        // Packets go out whole: a part element left from another rate would come after them.
        g.staged_bytes = 0;
        g.staged_frames = 0;
        return 0;
    }
    if (internal_set_up_resampler(rec, mix_rate, window) == 0) return 0;
    internal_free_resampled();
    swr_free(&g.resampler);
    return 1;
}

int audcap_wasapi_init(AudioCapture_depr_t *rec) try {
    klog_generic(g.logger, KLOG_LEVEL_DEBUG, "[MOD] Audio capture init called");
    // A failed earlier init is not cleaned up by the server: release what it left first.
    internal_release_all();
    g.com_initialized = true;
    char id[256] = "";
    GetDefaultSpeakerId(id, g.logger);
    klog_generic(g.logger, KLOG_LEVEL_DEBUG, "[MOD] Default speaker Id [id: %s].", id);
    g.source = std::make_unique<MMDeviceAudioSource>();
    if (!g.source->Initialize(id, g.logger, OnAudioPacket, rec)) {
        klog_generic(g.logger, KLOG_LEVEL_ERROR, "[MOD] Failed to initialize.");
        return 1;
    }
    // The layer's mix is always stereo, so the resampler's stereo layout fits every mix.
    rec->raw_frame.sampling_rate = static_cast<int>(g.source->GetSampleRate());
    rec->raw_frame.channels = static_cast<int>(g.source->GetChannels());
    rec->raw_frame.format = kBytesPerSample;
    const uint32_t window = g.source->GetWindowSize();
    if (window == static_cast<uint32_t>(kElementFrames)) {
        klog_generic(g.logger, KLOG_LEVEL_DEBUG, "[MOD] Buffers are aligned.");
    } else {
        klog_generic(g.logger, KLOG_LEVEL_DEBUG,
                     "[MOD] Buffers are NOT aligned [expected:%u] [returned: %u].",
                     static_cast<unsigned>(kElementFrames), window);
    }
    if (internal_plan_conversion(rec, static_cast<int>(g.source->GetSampleRate())) != 0) return 1;
    if (g.resampler) rec->raw_frame.sampling_rate = kOutputRate;
    klog_generic(g.logger, KLOG_LEVEL_INFO,
                 "[MOD] Initialized with channels [channles: %d] at [frequency: %d] Hz with "
                 "[resolution: %u] bits depth.",
                 rec->raw_frame.channels, rec->raw_frame.sampling_rate,
                 g.source->GetBitsPerSample());
    rec->raw_frame.frames = kElementFrames;
    cb_init(&rec->raw_frame.cb, kRingSlots,
            rec->raw_frame.format * rec->raw_frame.channels * kElementFrames);
    g.start_pending = true;
    return 0;
} catch (const std::exception &) {
    return 1;
}

int audcap_wasapi_lock(AudioCapture_depr_t *) {
    return 0;
}

int audcap_wasapi_unlock(AudioCapture_depr_t *) {
    return 0;
}

int audcap_wasapi_get(AudioCapture_depr_t *) try {
    if (!g.source) return 0;
    if (g.start_pending) {
        g.start_pending = false;
        g.source->StartCapture();
        g.mmcss_task = kvp::AvSetMmThreadCharacteristics("Pro Audio", &g.mmcss_task_index);
        // The time base is taken on both paths: a stream stamped without it would be off the
        // streamer's clock for good.
        g.base_ts = get_timestamp();
        if (!g.mmcss_task) {
            klog_generic(g.logger, KLOG_LEVEL_ERROR,
                         "[MOD] AvSetMmThreadCharacteristics failed - [last error: %d]", errno);
            g.source->StopCapture();
            g.source->MarkDeviceLost();
            return 0;
        }
    }
    g.source->GetNextBuffer();
    return 0;
} catch (const std::exception &) {
    return 0;
}

int audcap_wasapi_setparam(AudioCapture_depr_t *, const char *key, const char *value) try {
    klog_generic(g.logger, KLOG_LEVEL_DEBUG, "[MOD] Audio capture setparam: [key: %s] [value: %s]",
                 key ? key : "(null)", value ? value : "(null)");
    if (!key || strcmp(key, "mute_speakers") != 0 || !value) return 0;
    const int v = atoi(value);
    if (v != 0 && v != 1) {
        klog_generic(g.logger, KLOG_LEVEL_ERROR, "[MOD] Invalid parameter value.");
        return 1;
    }
    if (g.source) g.source->SetSpeakerMute(v);
    return 0;
} catch (const std::exception &) {
    return 1;
}

int audcap_wasapi_cleanup(AudioCapture_depr_t *rec) try {
    internal_release_all();
    g.start_pending = false;
    cb_cleanup(&rec->raw_frame.cb);
    return 0;
} catch (const std::exception &) {
    return 1;
}

audio_capture_api_t g_api = {
    .init = audcap_wasapi_init,
    .lock = audcap_wasapi_lock,
    .get = audcap_wasapi_get,
    .unlock = audcap_wasapi_unlock,
    .set_param = audcap_wasapi_setparam,
    .get_param = nullptr,
    .cleanup = audcap_wasapi_cleanup,
};

}  // namespace

KELVANE_MODULE_EXPORT int module_load(ModuleAttrib_t *attrib) {
    // libgomp, which libswresample brings in through libsoxr, loses what its start-up allocates
    // each time it is unloaded with this module: once loaded, it stays.
    if (void *gomp = dlopen("libgomp.so.1", RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE)) dlclose(gomp);
    attrib->type = MODULE_TYPE_AUDIO_CAPTURE;
    attrib->major = 1;
    attrib->minor = 0;
    attrib->f.audio_capture = &g_api;
    if (!g.logger) g.logger = klog_logger_create("audcap_wasapi");
    klog_generic(g.logger, KLOG_LEVEL_DEBUG, "[MOD] Module loaded!");
    return 0;
}

KELVANE_MODULE_EXPORT int module_test(ModuleAttrib_t *, int major, int minor) {
    klog_generic(g.logger, KLOG_LEVEL_DEBUG,
                 "[MOD] Module test called with minimum version of [version: %d.%d]", major, minor);
    return 0;
}

KELVANE_MODULE_EXPORT int module_unload(ModuleAttrib_t *) {
    klog_generic(g.logger, KLOG_LEVEL_DEBUG, "[MOD] Module unloaded!");
    try {
        // A failed init is unloaded without a cleanup: the speakers and the routing come back.
        internal_release_all();
    } catch (const std::exception &) {
    }
    // The module's state goes with the library, so its logger goes too.
    klog_logger_close(g.logger);
    g.logger = nullptr;
    return 0;
}
