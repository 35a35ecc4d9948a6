// The client's streaming state machine: start-up, connect and disconnect, the jitter buffers
// around a stream, cleanup; and the work the network thread hands over to it.
#include "libkc-sm.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "kc_record.h"
#include "ssdp_uuid.h"

StateMachine_t *kc_strsm = nullptr;

STRSM_DEFINE_STATES();

const StrsmSlot_t kc_strsm_slot = {&kc_strsm, []() KV_ACQUIRE(ks->kc_lock) { ks->kc_lock.lock(); },
                                   []() KV_RELEASE(ks->kc_lock) { ks->kc_lock.unlock(); }};

namespace {

// The AV settings waiting for the machine, in one word so that they are taken whole: caps in
// bits 0-7, the period in bits 8-23, bit 24 set when video came before them, and the newest
// video stamp handed before them in bits 32-63. Written by the network thread, taken by the
// machine thread; `settings_queued` says a message for them is in the queue.
constexpr uint64_t kVideoBefore = uint64_t{1} << 24;
constexpr uint64_t kBeforeBits = kVideoBefore | (uint64_t{0xffffffff} << 32);
std::atomic<uint64_t> latest_settings{0};
std::atomic<bool> settings_queued{false};
// Connection states and stream starts the network thread handed over and the machine has not
// taken yet. The network thread starts no stream while any are left, so a peer that comes and
// goes in a loop has at most one stream's hand-overs queued at a time.
std::atomic<int> handovers_pending{0};

void log_unknown(StateMachine_t *sm, State_t *st, StateMessage_t *msg) {
    strsm_log_unknown(ks->logger, KLOG_LEVEL_DEBUG, sm, st, msg);
}

// Handover messages from the network thread, valid in every state. Every state's message
// function starts here, so each hand-over is counted as taken whatever the state does with it.
bool handle_common(StateMessage_t *msg) {
    if (msg->message_type == STRSM_MSG_CONNECTION_STATE ||
        msg->message_type == STRSM_MSG_START_STREAMING)
        handovers_pending--;
    switch (msg->message_type) {
        case STRSM_MSG_CONNECTION_STATE:
            kc_apply_connection_state(msg->val1, msg->val2);
            return true;
        case STRSM_MSG_AV_SETTINGS: {
            // Cleared before the read: settings stored after it post a message of their own.
            settings_queued = false;
            const uint64_t s = latest_settings.load();
            kc_apply_av_settings(static_cast<int>(s & 0xff), static_cast<int>((s >> 8) & 0xffff),
                                 (s & kVideoBefore) != 0, static_cast<uint32_t>(s >> 32));
            return true;
        }
        default:
            return false;
    }
}

void flush_rings_logged() {
    // The rings are read by the pipeline threads: each is drained under its reader's lock.
    flush_circular_buffers();
}

}  // namespace

extern "C" void libkc_sm_init(void) {
    // Messages a destroyed machine never took.
    settings_queued = false;
    handovers_pending = 0;
    strsm_machine_init(&kc_strsm_slot, "kc-streaming-sm");
}

extern "C" void libkc_sm_start(void) {
    strsm_machine_start(&kc_strsm_slot, strsm_RESET);
}

extern "C" void libkc_sm_destroy(void) {
    strsm_machine_destroy(&kc_strsm_slot);
}

extern "C" int kc_post_av_settings(int caps, int buffer_period, int video_before,
                                   uint32_t last_video) {
    uint64_t word =
        (static_cast<uint64_t>(caps) & 0xff) | (static_cast<uint64_t>(buffer_period & 0xffff) << 8);
    // Settings still waiting keep the stamp of the first of them: video handed after that came
    // after settings the machine has not applied yet, and belongs to the new period. (Should the
    // machine take the earlier ones meanwhile, these carry their stamp: an earlier stamp only
    // keeps more.)
    if (settings_queued.load())
        word |= latest_settings.load() & kBeforeBits;
    else if (video_before)
        word |= kVideoBefore | (static_cast<uint64_t>(last_video) << 32);
    latest_settings = word;
    if (!settings_queued.exchange(true) && !kc_post(STRSM_MSG_AV_SETTINGS, 0, 0, nullptr)) {
        settings_queued = false;
        return 0;
    }
    return 1;
}

extern "C" int kc_post_handover(uint32_t type, uint32_t val1, uint32_t val2) {
    handovers_pending++;
    if (kc_post(type, val1, val2, nullptr)) return 1;
    handovers_pending--;
    return 0;
}

extern "C" int kc_handovers_pending(void) {
    return handovers_pending.load();
}

extern "C" void update_streaming_state(StreamingState_t state) {
    ks->streaming_state = state;
    kc_wake_outputs();
    Callback_t *cb = ks->callbacks.load();
    if (cb && cb->streaming_state) cb->streaming_state(state);
}

// ---- start-up -----------------------------------------------------------------------------------

extern "C" int kc_init_network(void) {
    RelNet_t *relnet = relnet_create(KC_CLIENT_PORT);
    if (!relnet) {
        klog_generic(ks->logger, KLOG_LEVEL_ERROR,
                     "[STA] Fatal error! Cannot initialize the network stack [port: %d]",
                     KC_CLIENT_PORT);
        return 1;
    }
    ks->relnet = relnet;
    // Raised here, so that a destroy right after start-up cannot be undone by the thread.
    ks->network_thread_running = 1;
    if (threading_create_thread(&ks->incoming_network_thread, handle_incoming_network_msg,
                                nullptr)) {
        klog_generic(ks->logger, KLOG_LEVEL_ERROR, "[STA] Unable to start networking thread");
        ks->network_thread_running = 0;
        ks->relnet = nullptr;
        relnet_destroy(relnet);
        return 1;
    }
    return 0;
}

extern "C" int do_kc_init(void) {
    ks->dont_stop = 1;
    char *path = module_depr_search_path(ks->logger, kv_default_modules_path);
    {
        kv::ScopedLock guard(ks->kc_lock);  // the dump reads it
        ks->modules_path = path;
    }

    // The process's identity: the host's own when it made one it could not save.
    int uuid_len = 0;
    const int made = kelvane_load_or_create_uuid(ks->uuid, &uuid_len);
    if (made != 0)
        klog_generic(ks->logger, KLOG_LEVEL_INFO,
                     "[STA] Could not find saved UUID. Generating a new one [uuid: %s]", ks->uuid);
    if (made == 2)
        klog_generic(ks->logger, KLOG_LEVEL_ERROR, "[STA] Failed to save the UUID to a file!");

    ks->caps = KC_CAPS_VIDEO | KC_CAPS_AUDIO;
    ks->vid_decode_inited = 0;
    ks->aud_decode_inited = 0;
    ks->channel = nullptr;
    memset(ks->prev_packet_id, 0, sizeof(ks->prev_packet_id));
    ks->prev_total_packets = ks->total_received_packets = ks->total_lost_packets = 0;

    if (kc_init_audio_pipeline(path)) {
        ks->caps = ks->caps.load() & ~KC_CAPS_AUDIO;
        klog_generic(ks->logger, KLOG_LEVEL_ERROR, "[STA] Audio not supported.");
    }
    bool failed = false;
    if (kc_video_on() && kc_init_video_pipeline(path)) failed = true;
    if (!failed && !ks->relnet.load() && kc_init_network()) failed = true;
    if (failed) {
        // Whatever was built is taken down again: nothing else would ever stop its threads.
        ks->dont_stop = 0;
        kc_wake_outputs();
        do_kc_video_cleanup();
        do_kc_audio_cleanup();
        return 1;
    }

    hide_stream();
    JB_t *master = kc_master_jb();
    if (master->sync) {
        master->sync->notification_callback = buffering_notification;
        master->sync->audio_toggle_callback = audio_pause;
    }
    ks->pipelines_live = 1;
    return 0;
}

// ---- cleanup ------------------------------------------------------------------------------------

// Stops the pipelines' writers into the rings before their modules go away.
static void quiesce_jb(JB_t *jb) {
    if (!jb->inited) return;
    jb->should_run = 0;
    threading_cleanup_thread(&jb->thread_maintenance);
    threading_cleanup_thread(&jb->thread_packet_handling);
}

// The stages' module cleanup and unload, under kc_lock against the dump.
template <typename Stage>
static void unload_stage(Stage &stage, const kv::StageTexts &texts) {
    kv::ScopedLock guard(ks->kc_lock);
    stage.unload(ks->logger, texts);
}

// Also the undo of a video build that failed part-way: whatever it got to is taken down.
extern "C" void do_kc_video_cleanup(void) {
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Start video cleanup.");
    quiesce_jb(&ks->jb_vid);
    kc_wake_outputs();
    ks->video_display_stage.stop();
    ks->video_decode_stage.stop();
    if (kc_video_on() && ks->vid_decode_inited) {
        klog_generic(ks->logger, KLOG_LEVEL_DEBUG, "[STA] Flushing video CBs");
        cb_reset(&ks->video_decode_stage.record.encoded_frames);
        cb_drain(&ks->video_decode_stage.record.encoded_frames);
        cb_reset(&ks->video_decode_stage.record.raw_frame.cb);
        cb_drain(&ks->video_decode_stage.record.raw_frame.cb);
    }
    ks->video_display_stage.unpublish();
    ks->video_decode_stage.unpublish();
    unload_stage(ks->video_display_stage, kc_video_display_texts);
    unload_stage(ks->video_decode_stage, kc_video_decode_texts);
    ks->vid_decode_inited = 0;
    {
        kv::ScopedLock guard(ks->kc_lock);
        ks->jb_dumpable = ks->jb_dumpable.load() & ~KC_CAPS_VIDEO;
    }
    jb_cleanup(&ks->jb_vid);
}

extern "C" void do_kc_audio_cleanup(void) {
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Audio cleanup.");
    if (!kc_audio_on() || !ks->aud_decode_inited) return;
    klog_generic(ks->logger, KLOG_LEVEL_DEBUG, "[STA] Cleanup audio pipeline");
    quiesce_jb(&ks->jb_aud);
    kc_wake_outputs();
    ks->audio_playback_stage.stop();
    ks->audio_decode_stage.stop();
    klog_generic(ks->logger, KLOG_LEVEL_DEBUG, "[STA] Flushing audio CBs");
    cb_reset(&ks->audio_decode_stage.record.encoded_frames);
    cb_drain(&ks->audio_decode_stage.record.encoded_frames);
    cb_reset(&ks->audio_decode_stage.record.raw_frame.cb);
    cb_drain(&ks->audio_decode_stage.record.raw_frame.cb);
    {
        kv::ScopedLock guard(ks->kc_lock);
        ks->jb_dumpable = ks->jb_dumpable.load() & ~KC_CAPS_AUDIO;
    }
    jb_cleanup(&ks->jb_aud);
    ks->audio_playback_stage.unpublish();
    ks->audio_decode_stage.unpublish();
    unload_stage(ks->audio_playback_stage, kc_audio_playback_texts);
    unload_stage(ks->audio_decode_stage, kc_audio_decode_texts);
    ks->aud_decode_inited = 0;
}

extern "C" void do_kc_client_cleanup(void) {
    {
        kv::ScopedLock guard(ks->kc_lock);
        ks->pipelines_live = 0;
        if (RChannel_t *c = ks->channel.load()) rchannel_disconnect(c);
    }
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Client cleanup.");
    ks->dont_stop = 0;
    kc_wake_outputs();
    do_kc_video_cleanup();
    do_kc_audio_cleanup();
}

extern "C" int do_client_disconnect(char *ip, int port) {
    kv::ScopedLock guard(ks->kc_lock);
    RChannel_t *c = ks->channel.load();
    if (!c) return 1;
    // Ports compare on their 16 bits, as they travel in the message.
    if (ip && strcmp(c->address.ip, ip) == 0 &&
        static_cast<uint16_t>(c->address.port) == static_cast<uint16_t>(port)) {
        rchannel_disconnect(c);
        return 0;
    }
    klog_generic(ks->logger, KLOG_LEVEL_WARN,
                 "[STA] Trying to disconnect from an unknown remote streamer [IP: %s]",
                 c->address.ip);
    return 1;
}

// ---- states -------------------------------------------------------------------------------------

extern "C" void strsm_RESET_e(StateMachine_t *, State_t *) {
    update_streaming_state(STREAMING_STATE_RESET);
}

extern "C" void strsm_RESET_m(StateMachine_t *sm, State_t *st, StateMessage_t *msg) {
    if (handle_common(msg)) return;
    if (msg->message_type != STRSM_MSG_INIT) {
        log_unknown(sm, st, msg);
        return;
    }
    if (do_kc_init() == 0) {
        sm_transit_to(sm, strsm_INIT);
    } else {
        klog_generic(ks->logger, KLOG_LEVEL_ERROR, "[STA] Error initializing the pipeline");
        sm_transit_to(sm, strsm_RESET);
    }
}

extern "C" void strsm_INIT_e(StateMachine_t *, State_t *) {
    update_streaming_state(STREAMING_STATE_INIT);
}

extern "C" void strsm_INIT_m(StateMachine_t *sm, State_t *st, StateMessage_t *msg) {
    if (handle_common(msg)) return;
    switch (msg->message_type) {
        case STRSM_MSG_CONNECT: {
            char *ip = static_cast<char *>(msg->obj);
            const int port = static_cast<uint16_t>(msg->val1);
            ks->client_state = CLIENT_STATE_CONNECTING;
            Callback_t *cb = ks->callbacks.load();
            if (cb && cb->client_connection_state)
                cb->client_connection_state(ip, port, CLIENT_STATE_CONNECTING);
            RelNet_t *relnet = ks->relnet.load();
            if (!ip || !relnet) return;
            RChannel_t *c = relnet_connect(relnet, ip, port);
            kv::ScopedLock guard(ks->kc_lock);
            // The connection may already have come up and been taken as the current streamer.
            if (c && !ks->channel.load()) ks->channel = c;
            return;
        }
        case STRSM_MSG_START_STREAMING:
            sm_transit_to(sm, strsm_STREAMING);
            return;
        case STRSM_MSG_CLEANUP:
            do_kc_client_cleanup();
            sm_transit_to(sm, strsm_RESET);
            return;
        default:
            log_unknown(sm, st, msg);
    }
}

extern "C" void strsm_STREAMING_e(StateMachine_t *, State_t *) {
    jb_start(&ks->jb_vid);
    if (kc_audio_on()) jb_start(&ks->jb_aud);
    update_streaming_state(STREAMING_STATE_STREAMING);
}

extern "C" void strsm_STREAMING_m(StateMachine_t *sm, State_t *st, StateMessage_t *msg) {
    if (handle_common(msg)) {
        // The loss of the streamer ends the stream here, before anything the host posts from its
        // DISCONNECTED callback (a cleanup) is handled: the transition overtakes it.
        if (msg->message_type == STRSM_MSG_CONNECTION_STATE) {
            ClientConnectionState_t state;
            int port;
            kc_state_port_unpack(msg->val1, &state, &port);
            if (state == CLIENT_STATE_DISCONNECTED) sm_transit_to(sm, strsm_INIT);
        }
        return;
    }
    switch (msg->message_type) {
        case STRSM_MSG_DISCONNECT:
            do_client_disconnect(static_cast<char *>(msg->obj), static_cast<uint16_t>(msg->val1));
            return;
        case STRSM_MSG_STOP_STREAMING:
            sm_transit_to(sm, strsm_INIT);
            return;
        default:
            log_unknown(sm, st, msg);
    }
}

extern "C" void strsm_STREAMING_x(StateMachine_t *, State_t *) {
    jb_stop(&ks->jb_vid);
    if (kc_audio_on()) jb_stop(&ks->jb_aud);
    // The next stream's first feedback counts its losses from 0.
    ks->feedback_stats.lost_old = 0;
    show_client_stats();
    reset_session_stats();
    flush_rings_logged();
}
