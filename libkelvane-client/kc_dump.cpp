// The state object for the host, the performance lines at the end of a stream, and the reset of
// the per-stream counters.
#include "kc_record.h"
#include "utils/time.h"

// Builds a new JSON object describing the receiver's state, which the caller releases; any C++
// exception thrown while it is built makes the result null instead.
extern "C" json_t *kelvane_client_json_dump_state(void) {
    try {
        json_t *o = json_object();
        char version[16];
        // Formats the two numbers as "2.1", the protocol version reported to the host.
        snprintf(version, sizeof(version), "%d.%d", 2, 1);
        json_object_set_new(o, "protocol_version", json_string(version));
        // Modules, the channel and the machine are read under kc_lock, which their removal
        // takes, so that nothing freed is read; the counters are read as they stand.
        kv::ScopedLock guard(ks->kc_lock);
        json_object_set_new(o, "modules_path",
                            json_string(ks->modules_path ? ks->modules_path : ""));
        // Adds the key only when the module reports a name; a null name leaves the key out rather
        // than storing an empty string.
        auto add_name = [&](const char *key, Module_depr_t *m) {
            if (const char *n = module_depr_get_name(m))
                json_object_set_new(o, key, json_string(n));
        };
        // The names are complete once start-up is; cleanup clears the flag under this lock
        // before it unloads anything.
        const bool live = ks->pipelines_live.load();
        // Module names are read only while pipelines_live is set, and for each medium only when
        // that medium is on.
        if (live && kc_video_on()) {
            add_name("video_decode_module", &ks->video_decode_stage.module);
            add_name("video_display_module", &ks->video_display_stage.module);
        }
        if (live && kc_audio_on()) {
            add_name("audio_decode_module", &ks->audio_decode_stage.module);
            add_name("audio_playback_module", &ks->audio_playback_stage.module);
        }
        if (RChannel_t *c = ks->channel.load()) {
            if (json_t *stats = rchannel_json_dump(c))
                json_object_set_new(o, "channel_stats", stats);
        }
        // A buffer's stats are dumped only when its medium is on and its KC_CAPS bit is set in
        // jb_dumpable.
        if (kc_video_on() && (ks->jb_dumpable.load() & KC_CAPS_VIDEO))
            json_object_set_new(o, "video_jb_stats", jb_dump_json_stats(&ks->jb_vid));
        if (kc_audio_on() && (ks->jb_dumpable.load() & KC_CAPS_AUDIO))
            json_object_set_new(o, "audio_jb_stats", jb_dump_json_stats(&ks->jb_aud));
        // Only values 0 to 5 index the name table; any other value, such as 6 or -1, reports
        // "unknown".
        const int state = ks->client_state.load();
        json_object_set_new(
            o, "client_state",
            json_string(state >= 0 && state < 6 ? client_state_name[state] : "unknown"));
        if (kc_strsm) json_object_set_new(o, "streaming_state_machine", sm_json_dump(kc_strsm));
        return o;
    } catch (...) {
        return nullptr;
    }
}

// Logs the [PRF] figures for each medium that is on; the result is always 0.
extern "C" int show_client_stats(void) {
    if (kc_video_on()) {
        klog_generic(ks->logger, KLOG_LEVEL_INFO,
                     "[PRF] First frame delay at receiver: [first_disp_frame_delay: %u]",
                     ks->first_frame_disp_tstamp.load());
        klog_generic(ks->logger, KLOG_LEVEL_INFO,
                     "[PRF] Video decode max cb size: [vid_dec_max_cb_size: %u]",
                     static_cast<unsigned>(
                         cb_get_max_occupancy(&ks->video_decode_stage.record.encoded_frames)));
        klog_generic(ks->logger, KLOG_LEVEL_INFO,
                     "[PRF] Video display max cb size: [vid_disp_max_cb_size: %u]",
                     static_cast<unsigned>(
                         cb_get_max_occupancy(&ks->video_decode_stage.record.raw_frame.cb)));
        // The network thread counts video frames only after the first frame is displayed, one for
        // each end-marker fragment (size 0). The average is the summed delay over that count: 900
        // over 30 frames logs 30.00. A count of 0 logs a line of its own instead of dividing.
        const uint32_t frames = ks->total_vid_frames_received.load();
        if (frames)
            klog_generic(ks->logger, KLOG_LEVEL_INFO,
                         "[PRF] Average video pipeline delay: [avg_video_pipeline_delay: %3.2f]",
                         static_cast<double>(ks->total_video_pipeline_delay.load()) / frames);
        else
            klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRF] No video frame is received!");
    }
    if (kc_audio_on()) {
        klog_generic(ks->logger, KLOG_LEVEL_INFO,
                     "[PRF] Audio decode max cb size: [aud_dec_max_cb_size: %u]",
                     static_cast<unsigned>(
                         cb_get_max_occupancy(&ks->audio_decode_stage.record.encoded_frames)));
        klog_generic(ks->logger, KLOG_LEVEL_INFO,
                     "[PRF] Audio playback max cb size: [aud_play_max_cb_size: %u]",
                     static_cast<unsigned>(
                         cb_get_max_occupancy(&ks->audio_decode_stage.record.raw_frame.cb)));
        // The network thread counts sound elements only once the first sound has played; the same
        // zero guard applies.
        const uint32_t frames = ks->total_aud_frames_received.load();
        if (frames)
            klog_generic(ks->logger, KLOG_LEVEL_INFO,
                         "[PRF] Average audio pipeline delay: [avg_audio_pipeline_delay: %3.2f]",
                         static_cast<double>(ks->total_audio_pipeline_delay.load()) / frames);
        else
            klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRF] No audio frame is received!");
    }
    return 0;
}

// Clears the first-packet and first-frame flags so the next stream records its first events
// afresh, zeroes the totals the averages divide, and restarts the stream's start time at now.
extern "C" void reset_session_stats(void) {
    ks->first_rx_vid_pkt = 0;
    ks->first_frame_disp = 0;
    ks->first_frame_disp_tstamp = 0;
    ks->first_audio_frame_playback = 0;
    ks->total_aud_frames_received = 0;
    ks->total_vid_frames_received = 0;
    ks->total_video_pipeline_delay = 0;
    ks->total_audio_pipeline_delay = 0;
    ks->start_streaming_tstamp = get_timestamp();
}
