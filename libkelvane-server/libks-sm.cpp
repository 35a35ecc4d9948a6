// The server's streaming state machine, start-up and cleanup.
#include "libks-sm.h"

#include <stdlib.h>
#include <string.h>

#include "ks_record.h"
#include "ssdp_uuid.h"

StateMachine_t *ks_strsm = nullptr;

STRSM_DEFINE_STATES();

namespace {

// Public calls and the network thread read the machine without a lock.
const StrsmSlot_t machine_slot = {&ks_strsm, nullptr, nullptr};

}  // namespace

extern "C" void libks_sm_init(void) {
    strsm_machine_init(&machine_slot, "ks-streaming-sm");
}

extern "C" void libks_sm_start(void) {
    strsm_machine_start(&machine_slot, strsm_RESET);
}

extern "C" void libks_sm_destroy(void) {
    strsm_machine_destroy(&machine_slot);
}

bool ks_post(uint32_t type, uint32_t val1, void *obj) {
    return strsm_machine_post(&machine_slot, type, val1, 0, obj) != 0;
}

extern "C" void ks_post_address_message(STRSM_MSG_t type, const char *ip, int port) {
    char *copy = strdup(ip ? ip : "");
    if (!ks_post(type, (uint32_t)port, copy)) free(copy);
}

extern "C" void ks_post_message(STRSM_MSG_t type) {
    ks_post(type, 0, nullptr);
}

// ---- states -------------------------------------------------------------------------------------

static void enter_state(StateMachine_t *sm, State_t *st, StreamingState_t state) {
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] SM enter state [SM name: %s][state: %s]",
                 sm->machine_name, st->state_name);
    if (state == STREAMING_STATE_STREAMING) ks->streams_begun.fetch_add(1);
    ks->streaming_state.store(state);
    // Idle threads look at the state at once: entering STREAMING gives capture, encoding and
    // sending work. A receiver's first video is still a key frame, as it gets none before one.
    ks_wake_idle();
    ks_report_streaming(state);
}

static void unknown_message(StateMachine_t *sm, State_t *st, StateMessage_t *msg) {
    strsm_log_unknown(ks->logger, KLOG_LEVEL_INFO, sm, st, msg);
    // A message that carries an address copy owns it.
    switch (msg->message_type) {
        case STRSM_MSG_CONNECT:
            ks->connect_started.store(0);  // not made: its caller answers an error
            ks->connects_handled.fetch_add(1);
            free(msg->obj);
            msg->obj = nullptr;
            break;
        case STRSM_MSG_DISCONNECT:
        case STRSM_MSG_DISCONNECT_BUSY:
        case STRSM_MSG_DISCONNECT_MISMATCH:
            free(msg->obj);
            msg->obj = nullptr;
            break;
        default:
            break;
    }
}

extern "C" void strsm_RESET_e(StateMachine_t *sm, State_t *st) {
    enter_state(sm, st, STREAMING_STATE_RESET);
}

extern "C" void strsm_RESET_m(StateMachine_t *sm, State_t *st, StateMessage_t *msg) {
    if (msg->message_type == STRSM_MSG_INIT) {
        if (do_init_all((int)msg->val1, (Streamer_Callback_t *)msg->obj) == 0) {
            sm_transit_to(sm, strsm_INIT);
        } else {
            klog_generic(ks->logger, KLOG_LEVEL_ERROR,
                         "[STA] Error on initializing the A/V pipelines. Going back to RESET "
                         "state");
            sm_transit_to(sm, strsm_RESET);
        }
        return;
    }
    // Nothing to clean up in RESET (a start-up that failed, or gave up at the host's cleanup).
    if (msg->message_type == STRSM_MSG_CLEANUP) ks->cleanup_pending.store(0);
    unknown_message(sm, st, msg);
}

extern "C" void strsm_INIT_e(StateMachine_t *sm, State_t *st) {
    enter_state(sm, st, STREAMING_STATE_INIT);
    kv::ScopedLock life(ks->lifecycle_lock);
    if (Queue_t *q = ks->video_network_out_queue.load()) {
        klog_generic(ks->logger, KLOG_LEVEL_DEBUG, "[STA] Flushing packets from video queue.");
        pktqueue_flush(q, video_pkt_deallocator);
        // A key-frame mark may have gone with the packets.
        ks_rerequest_awaited_keyframe();
    }
    if (ks->audio_capture_stage.running.load()) {
        if (Queue_t *q = ks->audio_network_out_queue.load()) {
            klog_generic(ks->logger, KLOG_LEVEL_DEBUG, "[STA] Flushing packets from audio queue.");
            pktqueue_flush(q, audio_pkt_deallocator);
        }
    }
}

// Messages handled alike in INIT and STREAMING.
static bool common_message(StateMachine_t *sm, StateMessage_t *msg) {
    char *ip = (char *)msg->obj;
    int port = (int)msg->val1;
    switch (msg->message_type) {
        case STRSM_MSG_CONNECT:
            internal_connect(ip, port);
            return true;
        case STRSM_MSG_DISCONNECT:
            internal_disconnect(ip, port, CLIENT_EVENT_CMD_DISCONNECT);
            return true;
        case STRSM_MSG_DISCONNECT_BUSY:
            internal_disconnect(ip, port, CLIENT_EVENT_DISCONNECTED_BUSY);
            return true;
        case STRSM_MSG_DISCONNECT_MISMATCH:
            internal_disconnect(ip, port, CLIENT_EVENT_DISCONNECTED_VERSION_MISMATCH);
            return true;
        case STRSM_MSG_STOP_STREAMING:
            sm_transit_to(sm, strsm_INIT);
            return true;
        case STRSM_MSG_CLEANUP:
            ks->server_terminating.store(1);
            ks_wake_idle();
            do_server_cleanup();
            ks->cleanup_pending.store(0);
            sm_transit_to(sm, strsm_RESET);
            return true;
        default:
            return false;
    }
}

extern "C" void strsm_INIT_m(StateMachine_t *sm, State_t *st, StateMessage_t *msg) {
    if (msg->message_type == STRSM_MSG_READY_TO_STREAM) {
        sm_transit_to(sm, strsm_STREAMING);
        return;
    }
    if (!common_message(sm, msg)) unknown_message(sm, st, msg);
}

extern "C" void strsm_STREAMING_e(StateMachine_t *sm, State_t *st) {
    enter_state(sm, st, STREAMING_STATE_STREAMING);
}

extern "C" void strsm_STREAMING_m(StateMachine_t *sm, State_t *st, StateMessage_t *msg) {
    if (!common_message(sm, msg)) unknown_message(sm, st, msg);
}

extern "C" void strsm_STREAMING_x(StateMachine_t *sm, State_t *st) {
    (void)sm;
    (void)st;
    show_server_stats();
    reset_session_stats();
}

// ---- start-up -----------------------------------------------------------------------------------

static void load_uuid() {
    char uuid[100] = {0};
    int len = 0;
    const int made = kelvane_load_or_create_uuid(uuid, &len);
    if (made != 0) {
        klog_generic(ks->logger, KLOG_LEVEL_INFO,
                     "[STA] Could not find saved UUID. Generating a new one [UUID: %s],", uuid);
        if (made == 2) {
            klog_generic(ks->logger, KLOG_LEVEL_ERROR, "[STA] Failed to save the UUID to a file!");
        }
    }
    kv::ScopedLock guard(ks->clients_lock);
    memcpy(ks->uuid, uuid, sizeof(ks->uuid));
    ks->uuid[sizeof(ks->uuid) - 1] = '\0';
}

// Makes the queue (or empties the one left by an earlier start-up) and starts its send thread
// unless it still runs from an earlier start-up, so that one queue never has two senders.
static int start_sender(std::atomic<Queue_t *> &queue, kv::ThreadStage &stage,
                        ThreadRoutine_t routine, void (*release)(void *)) {
    Queue_t *q = queue.load();
    if (!q) {
        queue.store(pktqueue_init(nullptr));
    } else {
        pktqueue_flush(q, release);
    }
    if (stage.thread.thread_id) return 0;
    return stage.start(routine, ks);
}

extern "C" int do_init_all(int caps, Streamer_Callback_t *callbacks) {
    kv::ScopedLock life(ks->lifecycle_lock);
    {
        kv::ScopedLock guard(ks->clients_lock);
        memset(&ks->av_settings, 0, sizeof(ks->av_settings));
        ks->av_settings.caps = (uint8_t)caps;
        if (caps & KS_CAPS_AUDIO) ks->av_settings.buffer_period = 100;
        ks->caps_now.store(caps & 0xff);
    }
    ks->server_terminating.store(0);
    ks->callbacks.store(callbacks);
    ks->video_fps.store(30);
    ks->video_fps_delay.store(33);

    load_uuid();

    // A host may post INIT while a cleanup is still ending the network host.
    if (ks_start_network()) return 1;

    if (start_sender(ks->video_network_out_queue, ks->video_send_stage, video_network_thread,
                     video_pkt_deallocator)) {
        klog_generic(ks->logger, KLOG_LEVEL_ERROR,
                     "[STA] Failed to start up the video network thread!");
        return 1;
    }
    if (start_sender(ks->audio_network_out_queue, ks->audio_send_stage, audio_network_thread,
                     audio_pkt_deallocator)) {
        klog_generic(ks->logger, KLOG_LEVEL_ERROR,
                     "[STA] Failed to start up the audio network thread!");
        return 1;
    }

    char *path = module_depr_search_path(ks->logger, kv_default_modules_path);
    ks->modules_path = path;

    if ((caps & KS_CAPS_VIDEO) && ks_init_video_pipeline(path) != 0) return 1;
    if ((caps & KS_CAPS_AUDIO) && ks_init_audio_pipeline(path) != 0) {
        // Leave no half-built start-up behind: a later INIT builds everything again.
        do_ks_video_cleanup();
        return 1;
    }

    // Complete before the encoder thread's adaptation and the host can see it.
    IMManager_t *imm = im_init();
    ks_register_modifiers(imm);
    // Selected while the state is still RESET, so the setters the mode calls refuse and only its
    // buffering period takes effect: frame rate 30 and unreliable transport stay until the host
    // picks a mode in INIT.
    im_set_mode(imm, IM_MODE_WORK);
    ks->intelligent_mode.store(imm);
    return 0;
}

// ---- cleanup ------------------------------------------------------------------------------------

// Logs the disconnection, finds the receiver and closes its channel (marking it DISCONNECTING
// when asked); null, with an error line, when it is not in the table. *unconnected tells whether
// it was still connecting. cb_lock keeps the entry valid after return.
static ConnClient_t *close_receiver(const char *ip, int port, bool mark_disconnecting,
                                    bool *unconnected) KV_REQUIRES(ks->cb_lock) {
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Disconnecting from [IP: %s][port: %d]", ip,
                 port);
    ConnClient_t *c;
    {
        kv::ScopedLock guard(ks->clients_lock);
        c = find_client(ip, port);
        if (c) {
            *unconnected = c->connection_state == CLIENT_STATE_CONNECTING;
            rchannel_disconnect(c->chan);
            if (mark_disconnecting) c->connection_state = CLIENT_STATE_DISCONNECTING;
        }
    }
    if (!c)
        klog_generic(ks->logger, KLOG_LEVEL_ERROR,
                     "[STA] Cannot disconnect from [IP: %s][port :%d]", ip, port);
    return c;
}

extern "C" int do_server_cleanup(void) {
    // 1. Disconnect every receiver.
    for (int i = 0; i < KS_MAX_CLIENTS; ++i) {
        kv::ScopedLock order(ks->cb_lock);
        char ip[sizeof(((ConnClient_t *)nullptr)->ip)];
        int port;
        {
            kv::ScopedLock guard(ks->clients_lock);
            ConnClient_t *c = ks->clients[i];
            if (!c) continue;
            memcpy(ip, c->ip, sizeof(ip));
            port = c->port;
        }
        bool unconnected = false;
        ConnClient_t *c = close_receiver(ip, port, true, &unconnected);
        if (!c) continue;
        ks_report_receiver(ip, CLIENT_STATE_DISCONNECTING, "ok");
        // No event will come for a connection that never came up.
        if (unconnected) ks_drop_unconnected_client(c, false);
    }

    // 2. Give the network thread up to 1000 ms to see the disconnections.
    for (int i = 0; i < 100; ++i) {
        {
            kv::ScopedLock guard(ks->clients_lock);
            if (ks->num_clients_connected == 0) break;
        }
        sleep_ms(10);
    }

    {
        kv::ScopedLock life(ks->lifecycle_lock);
        klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Starting the cleanup");
        // 4. and 5.
        do_ks_video_cleanup();
        ks_stop_sender(ks->video_send_stage, ks->video_network_out_queue);
        do_ks_audio_cleanup();
        ks_stop_sender(ks->audio_send_stage, ks->audio_network_out_queue);
        // 6. and 7.
        ks_free_queues_and_modes();
    }

    // 8. The network thread closes what is left and destroys the host as it ends.
    ks_stop_network();
    return 0;
}

// ---- connections --------------------------------------------------------------------------------

// Entries whose connection has not come up yet.
static int pending_connects() KV_REQUIRES(ks->clients_lock) {
    int n = 0;
    for (int i = 0; i < KS_MAX_CLIENTS; ++i)
        if (ks->clients[i] && ks->clients[i]->connection_state == CLIENT_STATE_CONNECTING) ++n;
    return n;
}

extern "C" void internal_connect(char *ip, int port) {
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Initiating connection to [IP: %s][port: %d]",
                 ip, port);
    // The entry is made in the same step as the channel, so that the network thread cannot see
    // the connection come up before it has an entry, and the host sees CONNECTING first.
    kv::ScopedLock order(ks->cb_lock);
    char addr[sizeof(((ConnClient_t *)nullptr)->ip)];
    int result = 0;  // 0 added, 1 no channel, 2 table full, 3 already there
    {
        kv::ScopedLock guard(ks->clients_lock);
        RelNet_t *relnet = ks->relnet.load();
        if (find_client(ip, port)) {
            result = 3;
        } else if (pending_connects() >= KS_MAX_PENDING_CONNECTS) {
            // Connects to addresses that do not answer would otherwise take every transport
            // slot until they time out.
            result = 2;
        } else if (!relnet) {
            result = 1;
        } else {
            RChannel_t *chan = relnet_connect(relnet, ip, port);
            if (!chan) {
                result = 1;
            } else if (add_current_client(ks, chan) != 0) {
                // Nothing will own this channel; close it before its connection comes up.
                rchannel_disconnect(chan);
                if (ks->num_doomed_channels < KS_MAX_CLIENTS) {
                    ks->doomed_channels[ks->num_doomed_channels++] = chan;
                }
                result = 2;
            } else {
                ConnClient_t *c = (ConnClient_t *)chan->user;
                c->connection_state = CLIENT_STATE_CONNECTING;
                memcpy(addr, c->ip, sizeof(addr));
            }
        }
    }
    if (result == 0) {
        ks_report_receiver(addr, CLIENT_STATE_CONNECTING, "ok");
    } else if (result != 3) {
        klog_generic(ks->logger, KLOG_LEVEL_ERROR,
                     "[STA] Cannot initiate connection to [IP: %s][port :%d]", ip, port);
    }
    free(ip);
    ks->connect_started.store(result == 0 || result == 3);
    ks->connects_handled.fetch_add(1);
}

extern "C" void internal_disconnect(char *ip, int port, RemoteClientEvent_t event) {
    kv::ScopedLock order(ks->cb_lock);
    bool unconnected = false;
    ConnClient_t *c = close_receiver(ip, port, false, &unconnected);
    if (!c) {
        free(ip);
        return;
    }
    update_receiver_state(c, event);
    // The transport drops a peer that is not connected yet without an event: finish here, so
    // that the entry does not stay and block a later connect to the same address.
    if (unconnected) ks_drop_unconnected_client(c, true);
    free(ip);
}
