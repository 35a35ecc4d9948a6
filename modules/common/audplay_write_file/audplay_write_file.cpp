// Audio playback plug-in that behaves like a sound card: it plays one 10 ms element per 10 ms of
// local time, reports the capture time of what it plays through the sync callback, and writes
// each element as one 10 ms block of samples to a WAV file (KELVANE_OUTPUT_DIR/playback.wav).
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <atomic>
#include <string>
#include <vector>

#include "../output_plugin.h"
#include "../plugin_exports.h"
#include "module_depr.h"

namespace {

constexpr uint16_t kWavFloat = 3;
constexpr uint32_t kWavHeaderBytes = 44;
constexpr int32_t kUnderrunMs = 100;

Logger_t *g_logger = nullptr;
output_plugin::EventLog g_events;
std::atomic<audio_sync_callback_f> g_sync{nullptr};
std::atomic<int> g_paused{0};
std::atomic<int> g_resumed{0};  // the pacing anchor restarts after a resume
// Used by the playback thread only (put), set up and torn down around it.
FILE *g_wav = nullptr;
uint32_t g_data_bytes = 0;
uint32_t g_next_due = 0;
bool g_anchored = false;
std::vector<uint8_t> g_block;

void put_le(uint8_t *p, uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The RIFF header of a float WAV with data_bytes of samples.
void write_header(const AudioFrame_t *af, uint32_t data_bytes) {
    uint8_t h[kWavHeaderBytes];
    const uint32_t channels = static_cast<uint32_t>(af->channels);
    const uint32_t rate = static_cast<uint32_t>(af->sampling_rate);
    const uint32_t bytes = static_cast<uint32_t>(af->format);
    memcpy(h, "RIFF", 4);
    put_le(h + 4, 36 + data_bytes, 4);
    memcpy(h + 8, "WAVEfmt ", 8);
    put_le(h + 16, 16, 4);
    put_le(h + 20, kWavFloat, 2);
    put_le(h + 22, channels, 2);
    put_le(h + 24, rate, 4);
    put_le(h + 28, rate * channels * bytes, 4);
    put_le(h + 32, channels * bytes, 2);
    put_le(h + 34, bytes * 8, 2);
    memcpy(h + 36, "data", 4);
    put_le(h + 40, data_bytes, 4);
    fseek(g_wav, 0, SEEK_SET);
    fwrite(h, 1, sizeof(h), g_wav);
    fseek(g_wav, 0, SEEK_END);
}

uint32_t element_ms(const AudioFrame_t *af) {
    return af->sampling_rate > 0 ? static_cast<uint32_t>(af->frames * 1000 / af->sampling_rate)
                                 : 10;
}

int play_init(AudioPlayback_depr_t *rec, AudioFrame_t *af) {
    rec->raw_frame = af;
    if (!af || af->channels < 1 || af->format < 1 || af->frames < 1) return 1;
    const std::string path = output_plugin::output_path("playback.wav");
    g_wav = fopen(path.c_str(), "wb");
    if (!g_wav) {
        klog_generic(g_logger, KLOG_LEVEL_ERROR, "[MOD] Cannot open the playback file [path: %s]",
                     path.c_str());
        return 1;
    }
    g_data_bytes = 0;
    g_anchored = false;
    g_block.assign(static_cast<size_t>(af->channels * af->format * af->frames), 0);
    write_header(af, 0);
    g_paused = 0;
    g_events.open("audplay.events");
    return 0;
}

int play_put(AudioPlayback_depr_t *rec) {
    AudioFrame_t *af = rec->raw_frame;
    if (!af || g_paused.load() || cb_is_empty(&af->cb)) return MODULE_NO_DATA;
    const uint32_t now = get_timestamp();
    if (g_resumed.exchange(0)) g_anchored = false;
    if (g_anchored && static_cast<int32_t>(now - g_next_due) < 0) return MODULE_NO_DATA;
    const int idx = cb_read_lock(&af->cb);
    uint32_t len = 0, ts = 0;
    uint8_t *data = cb_read_direct(&af->cb, &len, &ts);
    if (data) {
        std::fill(g_block.begin(), g_block.end(), 0);
        memcpy(g_block.data(), data, len < g_block.size() ? len : g_block.size());
    }
    cb_read_unlock(&af->cb, idx);
    if (!data) return MODULE_NO_DATA;
    if (g_wav) {
        fwrite(g_block.data(), 1, g_block.size(), g_wav);
        g_data_bytes += static_cast<uint32_t>(g_block.size());
    }
    // The next element is due one element after this one was due, like a card's steady clock;
    // after an underrun (nothing to play for a while) the clock restarts from now.
    const bool underrun = static_cast<int32_t>(now - g_next_due) > kUnderrunMs;
    const uint32_t base = g_anchored && !underrun ? g_next_due : now;
    g_next_due = base + element_ms(af);
    g_anchored = true;
    g_events.add("play", ts, len);
    if (audio_sync_callback_f cb = g_sync.load()) cb(ts);
    return 0;
}

int play_set_param(AudioPlayback_depr_t *, const char *key, const char *value) {
    if (!key || strcmp(key, "pause") != 0 || !value) return 0;
    if (strcmp(value, "1") == 0) {
        g_paused = 1;
        g_events.add("pause", 1);
    } else if (strcmp(value, "0") == 0) {
        if (g_paused.exchange(0)) g_resumed = 1;
        g_events.add("pause", 0);
    } else {
        return 1;
    }
    return 0;
}

char *play_get_param(AudioPlayback_depr_t *, const char *) {
    return nullptr;
}

int play_set_sync_callback(AudioPlayback_depr_t *, audio_sync_callback_f cb) {
    g_sync = cb;
    return 0;
}

int play_cleanup(AudioPlayback_depr_t *rec) {
    if (g_wav) {
        if (rec->raw_frame) write_header(rec->raw_frame, g_data_bytes);
        fclose(g_wav);
    }
    g_wav = nullptr;
    g_events.close();
    rec->raw_frame = nullptr;
    return 0;
}

audio_playback_api_t g_api = {
    play_init, play_put, play_set_param, play_get_param, play_set_sync_callback, play_cleanup};

const plugin_exports::Plugin kPlugin = {
    "audplay_write_file", 0, &g_api, &g_logger, KLOG_LEVEL_INFO, nullptr,
};

}  // namespace

KELVANE_PLUGIN_EXPORTS(kPlugin)
