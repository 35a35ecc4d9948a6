// State dumps and the end-of-stream statistics.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ks_record.h"

// Module names, the manager and the queues are read under info_lock, the table under
// clients_lock: nothing they point at can be freed meanwhile, and neither lock is held across a
// pipeline's build, tear-down or join.
extern "C" json_t *kelvane_server_json_dump_state(void) {
    // Before initialization the object holds only "state". The caller owns the result.
    json_t *root = json_object();
    if (!ks->initialized.load()) {
        json_object_set_new(root, "state", json_string("not initialized"));
        return root;
    }
    json_t *clients = json_array();
    json_t *remote = json_object();
    {
        // One hold of clients_lock covers the client table and the four remote AV settings, so
        // those settings come from one consistent set.
        kv::ScopedLock guard(ks->clients_lock);
        for (int i = 0; i < KS_MAX_CLIENTS; ++i) {
            ConnClient_t *c = ks->clients[i];
            if (!c) continue;
            json_t *entry = json_object();
            json_object_set_new(entry, "channel", rchannel_json_dump(c->chan));
            json_object_set_new(entry, "state",
                                json_string(client_state_name[c->connection_state]));
            json_array_append_new(clients, entry);
        }
        json_object_set_new(remote, "video_jb_flags", json_integer(ks->av_settings.video_jb_flags));
        json_object_set_new(remote, "audio_jb_flags", json_integer(ks->av_settings.audio_jb_flags));
        json_object_set_new(remote, "buffer_period", json_integer(ks->av_settings.buffer_period));
        json_object_set_new(remote, "caps", json_integer(ks->av_settings.caps));
    }
    // Read before info_lock is taken; module names appear only while streaming is past RESET.
    const bool active = ks->streaming_state.load() != STREAMING_STATE_RESET;
    if (const char *path = ks->modules_path.load())
        json_object_set_new(root, "modules_path", json_string(path));
    {
        kv::ScopedLock info(ks->info_lock);
        // Empty names are left out rather than written as empty strings.
        auto add_name = [&](const char *key, const std::string &name) {
            if (!name.empty()) json_object_set_new(root, key, json_string(name.c_str()));
        };
        if (active) {
            add_name("video_capture_mod", ks->vid_capture_name);
            add_name("video_encode_mod", ks->vid_encode_name);
        }
        // Audio module names need both an active stream and the audio capability.
        if (active && (ks_get_caps() & KS_CAPS_AUDIO)) {
            add_name("audio_capture_mod", ks->aud_capture_name);
            add_name("audio_encode_mod", ks->aud_encode_name);
        }
        if (IMManager_t *imm = ks->intelligent_mode.load()) {
            // Written as the enum number, for example 1 for IM_MODE_WORK.
            json_object_set_new(root, "current_mode", json_integer(im_get_current_mode(imm)));
        }
        if (Queue_t *q = ks->video_network_out_queue.load()) {
            // A relaxed snapshot: the size may change as soon as it is read.
            json_object_set_new(root, "vid_queue_size",
                                json_integer(__atomic_load_n(&q->size, __ATOMIC_RELAXED)));
        }
        if (Queue_t *q = ks->audio_network_out_queue.load()) {
            json_object_set_new(root, "aud_queue_size",
                                json_integer(__atomic_load_n(&q->size, __ATOMIC_RELAXED)));
        }
    }
    json_object_set_new(root, "video_fps", json_integer(ks->video_fps.load()));
    json_object_set_new(root, "reliable_transport", json_integer(ks->reliable_transport.load()));
    // remote and clients were filled under their locks above; json_object_set_new takes over their
    // references here.
    json_object_set_new(root, "remote_settings", remote);
    json_object_set_new(root, "clients", clients);
    // No machine means no "streaming SM" key.
    if (StateMachine_t *sm = __atomic_load_n(&ks_strsm, __ATOMIC_ACQUIRE)) {
        json_object_set_new(root, "streaming SM", sm_json_dump(sm));
    }
    return root;
}

// Returns a malloc'd string the caller frees: "not initialized" before init, NULL if the final
// allocation fails.
extern "C" char *kelvane_server_dump_state(void) {
    if (!ks->initialized.load()) return strdup("not initialized");
    StateMachine_t *sm = __atomic_load_n(&ks_strsm, __ATOMIC_ACQUIRE);
    // An absent machine is written as an empty object.
    char *machine = sm ? sm_dump(sm) : strdup("{}");
    std::string list = "[";
    {
        kv::ScopedLock guard(ks->clients_lock);
        for (int i = 0; i < KS_MAX_CLIENTS; ++i) {
            ConnClient_t *c = ks->clients[i];
            if (!c) continue;
            char entry[128];
            // Every entry ends with ", " so entries can be appended without knowing which is last.
            snprintf(entry, sizeof(entry), "{\"ip\":\"%s\", \"state\":\"%s\"}, ", c->ip,
                     client_state_name[c->connection_state]);
            list += entry;
        }
    }
    // With no clients the list is "[" and becomes "[]"; with two it is "[{..}, {..}, " and becomes
    // "[{..}, {..}] ".
    if (list.size() > 1) {
        list[list.size() - 2] = ']';  // the last ", " becomes "] "
    } else {
        list += "]";
    }
    const char *fmt = "{\"clients\": %s, \"streaming_machine\":%s}";
    // strlen(fmt) counts both "%s", which the output replaces, so the buffer is four bytes larger
    // than needed; the +1 is the terminator.
    const size_t size = strlen(fmt) + list.size() + strlen(machine ? machine : "") + 1;
    char *out = (char *)malloc(size);
    // If the machine text could not be made, an empty string stands in its place.
    if (out) snprintf(out, size, fmt, list.c_str(), machine ? machine : "");
    free(machine);
    return out;
}

// Logs the session's figures for each enabled capability; always returns 0.
extern "C" int show_server_stats(void) {
    const int caps = ks_get_caps();
    FPSMetrics_t capture, encode;
    {
        // Both metrics are copied under metrics_lock so each rate comes from one snapshot.
        kv::ScopedLock guard(ks->metrics_lock);
        capture = ks->video_capture;
        encode = ks->video_encode;
    }
    if (caps & KS_CAPS_VIDEO) {
        klog_generic(ks->logger, KLOG_LEVEL_INFO,
                     "[PRF] Configured video capture rate: [conf_fps_rate: %d]",
                     ks->video_fps.load());
        // avgms 0 means no measurement yet and also keeps the division from dividing by zero; 40
        // ms logs 25.0.
        if (capture.avgms != 0) {
            klog_generic(ks->logger, KLOG_LEVEL_INFO,
                         "[PRF] Measured video capture rate: [measured_fps_rate: %f]",
                         1000.0 / capture.avgms);
        }
        if (encode.avgms != 0) {
            klog_generic(ks->logger, KLOG_LEVEL_INFO,
                         "[PRF] Measured video encoder rate: [measured_video_encode_rate: %f]",
                         1000.0 / encode.avgms);
        }
        // Kept by the capture thread: a capture waiting for the desktop holds its lock.
        klog_generic(ks->logger, KLOG_LEVEL_INFO,
                     "[PRF] Video capture max cb size: [vid_cap_max_cb_size: %u]!",
                     (unsigned)ks->vid_cap_max_occupancy.load());
        klog_generic(ks->logger, KLOG_LEVEL_INFO,
                     "[PRF] Max video queue size: [max_video_queue_size: %u]",
                     (unsigned)ks->vid_max_queue_size.load());
        const uint32_t frames = ks->total_video_frames.load();
        // Mean delay per frame: 500 over 20 frames logs 25.00; zero frames logs the "no packet"
        // line instead.
        if (frames != 0) {
            klog_generic(ks->logger, KLOG_LEVEL_INFO,
                         "[PRF] Video pipeline delay: [video_pipeline_delay: %3.2f]",
                         (double)ks->total_video_pipeline_delay.load() / (double)frames);
        } else {
            klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRF] No video packet is received!");
        }
    }
    if (caps & KS_CAPS_AUDIO) {
        int occupancy;
        {
            // The capture ring's peak is read under its stage lock.
            kv::ScopedLock<kv::Mutex> guard(ks->audio_capture_stage.lock);
            occupancy = cb_get_max_occupancy(&ks->audio_capture_stage.record.raw_frame.cb);
        }
        klog_generic(ks->logger, KLOG_LEVEL_INFO,
                     "[PRF] Audio capture max cb size: [aud_cap_max_cb_size: %u]!",
                     (unsigned)occupancy);
        klog_generic(ks->logger, KLOG_LEVEL_INFO,
                     "[PRF] Max audio queue size: [max_aud_queue_size: %u]",
                     (unsigned)ks->aud_max_queue_size.load());
        const uint32_t frames = ks->total_audio_frames.load();
        if (frames != 0) {
            klog_generic(ks->logger, KLOG_LEVEL_INFO,
                         "[PRF] Audio pipeline delay: [audio_pipeline_delay: %3.2f]",
                         (double)ks->total_audio_pipeline_delay.load() / (double)frames);
        } else {
            klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRF] No audio packet is received!");
        }
    }
    return 0;
}

// The rings are drained under the locks their reader and writer hold, so no frame is taken from
// under the encoder; the video ring by its own threads before the next stream's first frame.
extern "C" void reset_session_stats(void) {
    // The counters are zeroed before any lock is taken; the video ring is only flagged here.
    ks->aud_max_queue_size.store(0);
    ks->vid_max_queue_size.store(0);
    ks->total_video_frames.store(0);
    ks->total_video_pipeline_delay.store(0);
    ks->total_audio_frames.store(0);
    ks->total_audio_pipeline_delay.store(0);
    ks->vid_cap_max_occupancy.store(0);
    ks->vid_ring_reset_wanted.store(1);
    // Lock order here is lifecycle, then audio capture, then audio encode.
    kv::ScopedLock life(ks->lifecycle_lock);
    {
        kv::ScopedLock<kv::Mutex> cap(ks->audio_capture_stage.lock);
        kv::ScopedLock<kv::Mutex> enc(ks->audio_encode_stage.lock);
        ks_drain_ring(ks->audio_capture_stage, ks->audio_encode_stage);
        // Cleared under the same locks as the drained ring.
        ks->aud_last_capture_ts.store(0);
    }
}
