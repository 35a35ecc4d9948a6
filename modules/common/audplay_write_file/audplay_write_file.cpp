// Audio playback plug-in that behaves like a sound card: it plays one 10 ms element per 10 ms of
// local time, reports the capture time of what it plays through the sync callback, and writes
// each element as one 10 ms block of samples to a WAV file (KELVANE_OUTPUT_DIR/playback.wav),
// whose header follows the file as it grows.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <atomic>
#include <string>
#include <vector>

#include "../output_plugin.h"
#include "../plugin_exports.h"
#include "module_depr.h"
#include "wav_writer.h"

namespace {

constexpr int32_t kUnderrunMs = 100;

Logger_t *g_logger = nullptr;
output_plugin::EventLog g_events;
std::atomic<audio_sync_callback_f> g_sync{nullptr};
std::atomic<int> g_paused{0};
std::atomic<int> g_resumed{0};  // the pacing anchor restarts after a resume
// Used by the playback thread only (put), set up and torn down around it.
wav_writer::WavWriter g_wav;
bool g_full = false;     // the file holds all the sound its header can state
bool g_failing = false;  // the last block could not be written
uint32_t g_next_due = 0;
bool g_anchored = false;
std::vector<uint8_t> g_block;

uint32_t element_ms(const AudioFrame_t *af) {
    return af->sampling_rate > 0 ? static_cast<uint32_t>(af->frames * 1000 / af->sampling_rate)
                                 : 10;
}

int play_init(AudioPlayback_depr_t *rec, AudioFrame_t *af) {
    rec->raw_frame = af;
    if (!af || af->channels < 1 || af->format < 1 || af->frames < 1) return 1;
    const std::string path = output_plugin::output_path("playback.wav");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const wav_writer::Format format{static_cast<uint32_t>(af->channels),
                                    static_cast<uint32_t>(af->sampling_rate),
                                    static_cast<uint32_t>(af->format)};
    if (fd < 0 || !g_wav.start(fd, format, 0, get_timestamp())) {
        klog_generic(g_logger, KLOG_LEVEL_ERROR, "[MOD] Cannot open the playback file [path: %s]",
                     path.c_str());
        return 1;
    }
    g_full = g_failing = false;
    g_anchored = false;
    g_block.assign(static_cast<size_t>(af->channels * af->format * af->frames), 0);
    g_paused = 0;
    // Started afresh with the file, so that it describes only the sound the file holds.
    g_events.open("audplay.events", true);
    return 0;
}

// Writes one played block; false when it is not in the file. A full file and a failing write
// are each logged once, and the recovery from a failing write once.
bool write_block() {
    const wav_writer::Append r = g_wav.append(g_block.data(), g_block.size());
    if (r == wav_writer::Append::kFull && !g_full) {
        g_full = true;
        klog_generic(g_logger, KLOG_LEVEL_WARN,
                     "[MOD] The playback file holds all the sound a WAV header can state; the "
                     "rest is played but not written [bytes: %llu]",
                     static_cast<unsigned long long>(g_wav.data_bytes()));
    }
    if (r == wav_writer::Append::kFailed && !g_failing) {
        g_failing = true;
        klog_generic(g_logger, KLOG_LEVEL_ERROR, "[MOD] Cannot write the playback file [%s]",
                     strerror(errno));
    }
    if (r == wav_writer::Append::kWritten && g_failing) {
        g_failing = false;
        klog_generic(g_logger, KLOG_LEVEL_INFO, "[MOD] The playback file is written again");
    }
    return r == wav_writer::Append::kWritten;
}

int play_one(AudioPlayback_depr_t *rec, uint32_t now) {
    AudioFrame_t *af = rec->raw_frame;
    if (!af || g_paused.load() || cb_is_empty(&af->cb)) return MODULE_NO_DATA;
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
    const bool written = g_wav.is_open() && write_block();
    // The next element is due one element after this one was due, like a card's steady clock;
    // after an underrun (nothing to play for a while) the clock restarts from now.
    const bool underrun = static_cast<int32_t>(now - g_next_due) > kUnderrunMs;
    const uint32_t base = g_anchored && !underrun ? g_next_due : now;
    g_next_due = base + element_ms(af);
    g_anchored = true;
    // The log describes the file: an element the file could not take is played without a line.
    if (written) g_events.add("play", ts, len);
    if (audio_sync_callback_f cb = g_sync.load()) cb(ts);
    return 0;
}

int play_put(AudioPlayback_depr_t *rec) {
    const uint32_t now = get_timestamp();
    const int r = play_one(rec, now);
    g_wav.refresh(now);
    return r;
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
    g_wav.close();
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
