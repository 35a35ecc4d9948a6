// The receiver table, the network thread and the streamer's side of the handshake.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ks_record.h"
#include "nm_send.h"
#include "utils/log_budget.h"

// ---- table (callers hold clients_lock) ----------------------------------------------------------

// The channel's address: the network thread may be rewriting it as the connection comes up.
static RChannelAddress_t chan_address(RChannel_t *chan) {
    // A channel with no lock is read as it stands. Otherwise the whole address is copied under the
    // channel's lock, so the ip and port returned come from the same write.
    if (!chan->lock) return chan->address;
    threading_lock(chan->lock);
    const RChannelAddress_t address = chan->address;
    threading_unlock(chan->lock);
    return address;
}

// Fills the first empty slot. The entry is marked primary only when that slot is 0, so primary
// follows the slot and not the order of joining. When no slot is free or calloc fails, it logs,
// returns 1 and leaves chan->user unset.
extern "C" int add_current_client(KelVane_Server_t *server, RChannel_t *chan) {
    for (int i = 0; i < KS_MAX_CLIENTS; ++i) {
        if (server->clients[i]) continue;
        ConnClient_t *c = (ConnClient_t *)calloc(1, sizeof(ConnClient_t));
        if (!c) break;
        c->chan = chan;
        c->primary = i == 0 ? 1 : 0;
        c->connection_state = CLIENT_STATE_CONNECTED;
        // The entry keeps its own copy of the address, truncated to fit c->ip. find_client
        // compares against this copy.
        const RChannelAddress_t address = chan_address(chan);
        snprintf(c->ip, sizeof(c->ip), "%s", address.ip);
        c->port = address.port;
        // chan->user links the channel back to its entry. The handlers below use it to find the
        // entry, and they compare it with an entry they hold to tell whether that entry still owns
        // the channel.
        chan->user = c;
        server->clients[i] = c;
        server->num_clients_connected++;
        return 0;
    }
    klog_generic(server->logger, KLOG_LEVEL_ERROR,
                 "[STA] Maximum number of clients reached. Cannot add client [IP: %s]",
                 chan_address(chan).ip);
    return 1;
}

// Matches by channel, not by address. It frees the entry and clears chan->user only if that still
// points at this entry. It returns 1 when no entry owns the channel, and the caller must not touch
// the entry after a 0.
extern "C" int remove_client(KelVane_Server_t *server, RChannel_t *chan) {
    for (int i = 0; i < KS_MAX_CLIENTS; ++i) {
        ConnClient_t *c = server->clients[i];
        if (!c || c->chan != chan) continue;
        c->primary = 0;
        if (chan->user == c) chan->user = nullptr;
        free(c);
        server->clients[i] = nullptr;
        server->num_clients_connected--;
        return 0;
    }
    return 1;
}

// Needs an exact match on both ip and port, and a null ip finds nothing. It reads ks->clients
// without locking, so the result stays usable only while the caller holds clients_lock.
extern "C" ConnClient_t *find_client(const char *ip, int port) {
    if (!ip) return nullptr;
    for (int i = 0; i < KS_MAX_CLIENTS; ++i) {
        ConnClient_t *c = ks->clients[i];
        if (c && c->port == port && strcmp(c->ip, ip) == 0) return c;
    }
    return nullptr;
}

// Maps the event to a state and a reason. Events not listed return before any change or report.
// For example, CLIENT_EVENT_DISCONNECTED_BUSY sets DISCONNECTING with the reason "busy".
extern "C" void update_receiver_state(ConnClient_t *client, RemoteClientEvent_t event) {
    ClientConnectionState_t state;
    const char *reason = "ok";
    switch (event) {
        case CLIENT_EVENT_CMD_CONNECT:
            state = CLIENT_STATE_CONNECTING;
            break;
        case CLIENT_EVENT_CMD_DISCONNECT:
            state = CLIENT_STATE_DISCONNECTING;
            break;
        case CLIENT_EVENT_NET_CONNECTED:
            state = CLIENT_STATE_CONNECTED;
            break;
        case CLIENT_EVENT_PROTOCOL_DONE_HANDSHAKING:
            state = CLIENT_STATE_READY;
            break;
        case CLIENT_EVENT_NET_DISCONNECTED:
            state = CLIENT_STATE_DISCONNECTED;
            break;
        case CLIENT_EVENT_NET_DISCONNECTED_TIMEOUT:
            state = CLIENT_STATE_DISCONNECTED;
            reason = "timeout";
            break;
        case CLIENT_EVENT_DISCONNECTED_BUSY:
            state = CLIENT_STATE_DISCONNECTING;
            reason = "busy";
            break;
        case CLIENT_EVENT_DISCONNECTED_VERSION_MISMATCH:
            state = CLIENT_STATE_DISCONNECTING;
            reason = "version_mismatch";
            break;
        default:
            return;
    }
    // The ip is copied under the lock, so ks_report_receiver runs with no table lock held and
    // still has the address if the entry is removed after.
    char ip[sizeof(client->ip)];
    {
        kv::ScopedLock guard(ks->clients_lock);
        client->connection_state = state;
        memcpy(ip, client->ip, sizeof(ip));
    }
    ks_report_receiver(ip, state, reason);
}

// Compares the six fields that the settings packet carries. A difference in any one of them makes
// push_locked resend the settings to that receiver.
extern "C" int avsettings_equals(AVSettings_t *a, AVSettings_t *b) {
    return a->AVoffset == b->AVoffset && a->audio_jb_flags == b->audio_jb_flags &&
           a->buffer_period == b->buffer_period && a->caps == b->caps &&
           a->jb_delay == b->jb_delay && a->video_jb_flags == b->video_jb_flags;
}

// Settings go to a receiver from the moment its channel connects, through the handshake, up to
// READY. CONNECTING, DISCONNECTING and DISCONNECTED entries are skipped.
static bool pushable(ClientConnectionState_t s) {
    return s == CLIENT_STATE_CONNECTED || s == CLIENT_STATE_HANDSHAKING || s == CLIENT_STATE_READY;
}

// True when a READY receiver was sent the settings.
static bool push_locked(AVSettings_t *settings) KV_REQUIRES(ks->clients_lock) {
    // Each receiver's own copy is updated before the send, so a second push with the same values
    // sends nothing. The result is true only if at least one READY receiver got a change, and
    // handshaking receivers do not count toward it.
    bool ready = false;
    for (int i = 0; i < KS_MAX_CLIENTS; ++i) {
        ConnClient_t *c = ks->clients[i];
        if (!c || !pushable(c->connection_state)) continue;
        if (avsettings_equals(&c->av_settings, settings)) continue;
        c->av_settings = *settings;
        send_avsettings_packet(c);
        ready |= c->connection_state == CLIENT_STATE_READY;
    }
    return ready;
}

extern "C" int broadcast_avsettings_packet(AVSettings_t *settings) {
    kv::ScopedLock guard(ks->clients_lock);
    // The caller's settings are copied first, and the walk and every send then read that copy. The
    // push_locked result is dropped, and this always returns 0.
    AVSettings_t copy = *settings;
    push_locked(&copy);
    return 0;
}

// The record's settings are read under the same lock as the walk, so the last push always
// carries the newest values.
bool ks_push_avsettings() {
    kv::ScopedLock guard(ks->clients_lock);
    AVSettings_t copy = ks->av_settings;
    return push_locked(&copy);
}

// Media goes only to READY receivers. A video packet also skips any receiver still awaiting a key
// frame. reliable picks NM_RELIABLE, and otherwise the packet goes NM_UNSEQUENCED.
static void broadcast(KelVane_Server_t *server, char *buffer, int length, int channel_id,
                      bool reliable) {
    kv::ScopedLock guard(server->clients_lock);
    for (int i = 0; i < KS_MAX_CLIENTS; ++i) {
        ConnClient_t *c = server->clients[i];
        if (!c || c->connection_state != CLIENT_STATE_READY) continue;
        if (channel_id == NM_SUBCHANNEL_VIDEO && c->awaiting_key) continue;
        nm_send_frame(c->chan, buffer, length, channel_id, reliable ? NM_RELIABLE : NM_UNSEQUENCED);
    }
}

// Clears the wait on every entry, whatever its state. Video then reaches each READY receiver from
// the next broadcast on.
void ks_release_key_waiters() {
    kv::ScopedLock guard(ks->clients_lock);
    for (int i = 0; i < KS_MAX_CLIENTS; ++i)
        if (ConnClient_t *c = ks->clients[i]) c->awaiting_key = 0;
}

// The table is scanned under the lock, but the key frame is asked for after the lock is released.
// The request is an ordinary one, so apply_keyframe_request may hold it back within the key-frame
// interval.
void ks_rerequest_awaited_keyframe() {
    bool awaited = false;
    {
        kv::ScopedLock guard(ks->clients_lock);
        for (int i = 0; i < KS_MAX_CLIENTS; ++i)
            awaited |= ks->clients[i] && ks->clients[i]->awaiting_key;
    }
    if (awaited) ks_request_keyframe();
}

// Unreliable delivery for media. The reliable variant below differs only in the delivery flag it
// passes.
extern "C" void broadcast_to_clients(KelVane_Server_t *server, char *buffer, int length,
                                     int channel_id) {
    broadcast(server, buffer, length, channel_id, false);
}

extern "C" void broadcast_to_clients_reliable(KelVane_Server_t *server, char *buffer, int length,
                                              int channel_id) {
    broadcast(server, buffer, length, channel_id, true);
}

// ---- messages sent on the control sub-channel --------------------------------------------------

// Sent reliably: a lost INIT would stall the receiver's handshake for good (same bytes).
extern "C" int send_init_packet(RChannel_t *chan) {
    // The type alone is the message: no payload is attached.
    return nm_send(chan, NM_SUBCHANNEL_CONTROL, NM_RELIABLE, NM_TYPE_INIT);
}

extern "C" int send_version_packet(RChannel_t *chan) {
    NMVersion v;
    // A failed fill is only logged. The version packet is still sent with v as the call left it.
    if (nm_version_fill(&v, ks->uuid) != 0) {
        klog_generic(ks->logger, KLOG_LEVEL_DEBUG, "[STA] An encoding error occured");
    }
    return nm_send(chan, NM_SUBCHANNEL_CONTROL, NM_RELIABLE, NM_TYPE_VERSION, &v, cp_NMVersion);
}

extern "C" int send_vidparams_packet(RChannel_t *chan, int width, int height, int enc_width,
                                     int enc_height) {
    // Sizes go out as unsigned 32-bit values, and flags is always 0.
    NMSetVideoParamsPayload p;
    p.width = (uint32_t)width;
    p.height = (uint32_t)height;
    p.enc_width = (uint32_t)enc_width;
    p.enc_height = (uint32_t)enc_height;
    p.flags = 0;
    return nm_send(chan, NM_SUBCHANNEL_CONTROL, NM_RELIABLE, NM_TYPE_SET_VIDEO_PARAMS, &p,
                   cp_NMSetVideoParamsPayload);
}

extern "C" int send_avsettings_packet(ConnClient_t *client) {
    NMAVSettings s;
    // Zeroed first, so any field not set below goes out as 0. jb_delay travels as jb_maxdelay, and
    // no extra data is attached. The result of nm_send is not passed back.
    memset(&s, 0, sizeof(s));
    s.mode_deprecated_do_not_use = 0;
    s.caps = client->av_settings.caps;
    s.buffer_period = client->av_settings.buffer_period;
    s.AVoffset = client->av_settings.AVoffset;
    s.video_jb_flags = client->av_settings.video_jb_flags;
    s.audio_jb_flags = client->av_settings.audio_jb_flags;
    s.jb_maxdelay = client->av_settings.jb_delay;
    s.data_size = 0;
    s.data_ptr = nullptr;
    klog_generic(ks->logger, KLOG_LEVEL_DEBUG,
                 "[INT] Sending settings to client [IP: %s][caps: %d][buffer: %d][jb_maxdelay: "
                 "%d][video_jb_flags: %d][audio_jb_flags: %d]",
                 client->ip, s.caps, s.buffer_period, s.jb_maxdelay, s.video_jb_flags,
                 s.audio_jb_flags);
    nm_send(client->chan, NM_SUBCHANNEL_CONTROL, NM_RELIABLE, NM_TYPE_AV_SETTINGS, &s,
            cp_NMAVSettings);
    return 0;
}

extern "C" int send_ping_packet(RChannel_t *chan, NMPingPayload *ping) {
    // Sent unsequenced, unlike the other control messages, which go reliably.
    return nm_send(chan, NM_SUBCHANNEL_CONTROL, NM_UNSEQUENCED, NM_TYPE_PING, ping,
                   cp_NMPingPayload);
}

// ---- connection events (network thread) ---------------------------------------------------------

static bool is_doomed(RChannel_t *chan) KV_REQUIRES(ks->clients_lock) {
    // A linear search of the doomed list. A channel on that list has already lost its entry and
    // waits for the network thread to close it, so its events are ignored.
    for (int i = 0; i < ks->num_doomed_channels; ++i) {
        if (ks->doomed_channels[i] == chan) return true;
    }
    return false;
}

// Runs at the start of each pass of the network thread, so channels queued by
// ks_drop_unconnected_client are closed there. The count is reset, so each queued channel is
// closed once.
void ks_close_doomed_channels() {
    kv::ScopedLock guard(ks->clients_lock);
    for (int i = 0; i < ks->num_doomed_channels; ++i)
        rchannel_close(ks->doomed_channels[i]);
    ks->num_doomed_channels = 0;
}

// Removes the entry and queues its channel for closing, but only while the doomed list has room.
// The report goes out after the lock is released. With post_stop set, the last receiver gone posts
// a stop-streaming message.
void ks_drop_unconnected_client(ConnClient_t *client, bool post_stop) {
    char ip[sizeof(client->ip)];
    int left;
    {
        kv::ScopedLock guard(ks->clients_lock);
        // ip is copied before remove_client frees the entry. client must not be used after this
        // block.
        memcpy(ip, client->ip, sizeof(ip));
        client->connection_state = CLIENT_STATE_DISCONNECTED;
        RChannel_t *chan = client->chan;
        remove_client(ks, chan);
        if (ks->num_doomed_channels < KS_MAX_CLIENTS) {
            ks->doomed_channels[ks->num_doomed_channels++] = chan;
        }
        left = ks->num_clients_connected;
    }
    ks_report_receiver(ip, CLIENT_STATE_DISCONNECTED, "ok");
    if (post_stop && left <= 0) ks_post_message(STRSM_MSG_STOP_STREAMING);
}

// Empties the table and closes every channel, the doomed ones included. cb_lock is taken before
// clients_lock, the same order the event handlers use, and the reports go out after clients_lock
// is released.
void ks_release_all_clients() {
    kv::ScopedLock order(ks->cb_lock);
    // One ip slot per possible entry, so n never exceeds KS_MAX_CLIENTS.
    char ips[KS_MAX_CLIENTS][sizeof(((ConnClient_t *)nullptr)->ip)];
    int n = 0;
    {
        kv::ScopedLock guard(ks->clients_lock);
        for (int i = 0; i < KS_MAX_CLIENTS; ++i) {
            ConnClient_t *c = ks->clients[i];
            if (!c) continue;
            memcpy(ips[n++], c->ip, sizeof(ips[0]));
            RChannel_t *chan = c->chan;
            remove_client(ks, chan);
            rchannel_close(chan);
        }
        for (int i = 0; i < ks->num_doomed_channels; ++i)
            rchannel_close(ks->doomed_channels[i]);
        ks->num_doomed_channels = 0;
    }
    for (int i = 0; i < n; ++i)
        ks_report_receiver(ips[i], CLIENT_STATE_DISCONNECTED, "ok");
}

// Only the connect event and the two disconnect events are handled. Any other event returns
// without taking a lock.
extern "C" void ks_manage_clients(RChannel_t *chan, RemoteClientEvent_t event) {
    if (event == CLIENT_EVENT_NET_CONNECTED) {
        // No key frame is asked for here: frames go to a receiver only once it is READY, and
        // that asks for one.
        {
            kv::ScopedLock order(ks->cb_lock);
            ConnClient_t *c;
            {
                kv::ScopedLock guard(ks->clients_lock);
                // A doomed channel's connect is ignored, because its entry is already gone.
                if (is_doomed(chan)) return;
                klog_generic(ks->logger, KLOG_LEVEL_INFO,
                             "[STA] Got new client. Adding it to the list [clients: %d]",
                             ks->num_clients_connected);
                c = (ConnClient_t *)chan->user;
                // A repeated connect reuses its entry. A new entry is refused only when more than
                // KS_CLIENT_LIMIT receivers are connected. For example, with a limit of 2, a third
                // receiver is still added (2 > 2 is false) and a fourth is dropped.
                if (!c && ks->num_clients_connected > KS_CLIENT_LIMIT) {
                    klog_generic(ks->logger, KLOG_LEVEL_ERROR,
                                 "[STA] Exceeded client limit. Dropping!");
                    return;
                }
                if (!c) {
                    if (add_current_client(ks, chan) != 0) return;
                    c = (ConnClient_t *)chan->user;
                }
            }
            {
                kv::ScopedLock guard(ks->clients_lock);
                // connected_at starts the handshake deadline that drop_stalled_handshakes checks.
                c->connected_at = get_timestamp();
            }
            // Called with only cb_lock held, because update_receiver_state takes clients_lock
            // itself.
            update_receiver_state(c, CLIENT_EVENT_NET_CONNECTED);
            kv::ScopedLock guard(ks->clients_lock);
            // Checked again after the lock is retaken. The INIT and the current settings go out
            // only if the entry still owns the channel.
            if (chan->user == c) {
                send_init_packet(chan);
                AVSettings_t copy = ks->av_settings;
                push_locked(&copy);
            }
        }
        return;
    }

    if (event != CLIENT_EVENT_NET_DISCONNECTED && event != CLIENT_EVENT_NET_DISCONNECTED_TIMEOUT) {
        return;
    }
    kv::ScopedLock order(ks->cb_lock);
    char ip[sizeof(((ConnClient_t *)nullptr)->ip)];
    bool had_entry = false;
    int left;
    {
        kv::ScopedLock guard(ks->clients_lock);
        if (is_doomed(chan)) return;  // closed by the network thread's next pass
        ConnClient_t *c = (ConnClient_t *)chan->user;
        // A channel with no entry, such as one refused at connect, is still closed, but no
        // receiver is reported for it.
        if (c) {
            had_entry = true;
            memcpy(ip, c->ip, sizeof(ip));
            c->connection_state = CLIENT_STATE_DISCONNECTED;
            remove_client(ks, chan);
        }
        rchannel_close(chan);
        // Read under the lock, so the count used below matches the table after this removal.
        left = ks->num_clients_connected;
    }
    if (had_entry) {
        ks_report_receiver(ip, CLIENT_STATE_DISCONNECTED,
                           event == CLIENT_EVENT_NET_DISCONNECTED_TIMEOUT ? "timeout" : "ok");
    }
    // The stop message is posted whenever no receiver is left, even when this channel had no
    // entry.
    if (left <= 0) ks_post_message(STRSM_MSG_STOP_STREAMING);
}

// ---- received messages (network thread) ---------------------------------------------------------

static void handle_version(RChannel_t *chan, ConnClient_t *c, const char *payload, int size) {
    NMVersion v;
    memset(&v, 0, sizeof(v));
    if (dp_NMVersion(&v, payload, size) < 0) return;
    char fmt[32];
    // Builds "%36s\n%39s". The widths leave room for the NUL in uuid[37] and version[40], so
    // sscanf cannot write past either buffer. The newline in the format matches any run of
    // whitespace.
    snprintf(fmt, sizeof(fmt), "%%%us\n%%%us", 36u, 39u);
    char uuid[37] = {0};
    char version[40] = {0};
    // fields is the number of items sscanf filled. With 1 only the uuid is logged, with 2 both
    // are, and with 0 or EOF neither is.
    const int fields = sscanf(v.uuid, fmt, uuid, version);
    if (fields >= 1) {
        klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRO] Got client uuid [uuid: %s]", uuid);
    }
    if (fields == 2) {
        klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRO] Client sw version [sw version: %s]",
                     version);
    }
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRO] Got client [version: %d.%d]", v.major,
                 v.minor);
    // Only an exact major and minor match is accepted. The ready message is posted before the
    // reply, and the reply goes only if the entry still owns the channel.
    if (v.major == NM_PROTOCOL_VERSION_MAJOR && v.minor == NM_PROTOCOL_VERSION_MINOR) {
        ks_post_message(STRSM_MSG_READY_TO_STREAM);
        kv::ScopedLock guard(ks->clients_lock);
        if (chan->user == c) send_version_packet(chan);
    } else {
        klog_generic(ks->logger, KLOG_LEVEL_WARN,
                     "[PRO] Protocol version mismatch [remote: %d.%d][local: %d.%d]", v.major,
                     v.minor, NM_PROTOCOL_VERSION_MAJOR, NM_PROTOCOL_VERSION_MINOR);
        // A mismatch is not answered here. The disconnect is posted by address for the state
        // machine to carry out.
        ks_post_address_message(STRSM_MSG_DISCONNECT_MISMATCH, c->ip, c->port);
    }
}

static void handle_vidparams(RChannel_t *chan, ConnClient_t *c, const char *payload, int size)
    KV_REQUIRES(ks->cb_lock) {
    NMSetVideoParamsPayload p;
    if (dp_NMSetVideoParamsPayload(&p, payload, size) < 0) return;
    klog_generic(ks->logger, KLOG_LEVEL_INFO,
                 "[PRO] Client requested: [screen_resolution: %dx%d][encoding_resolution: %dx%d]",
                 (int)p.width, (int)p.height, (int)p.enc_width, (int)p.enc_height);
    // The request's sizes are only logged: the reply always carries our own sizes.
    int width, height, enc_width, enc_height;
    {
        // Copies: the pipeline locks may be held for as long as a display change waits for the
        // desktop.
        kv::ScopedLock sizes(ks->sizes_lock);
        width = ks->frame_sizes.width;
        height = ks->frame_sizes.height;
        enc_width = ks->frame_sizes.enc_width;
        enc_height = ks->frame_sizes.enc_height;
    }
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRO] Local [encode_resolution: %dx%d]", enc_width,
                 enc_height);
    bool was_ready;
    {
        kv::ScopedLock guard(ks->clients_lock);
        // Nothing is sent, and the state is left as it is, if the entry no longer owns the
        // channel.
        if (chan->user != c) return;
        send_vidparams_packet(chan, width, height, enc_width, enc_height);
        was_ready = c->connection_state == CLIENT_STATE_READY;
        // Only a receiver that was not yet READY is made to wait. broadcast withholds video from
        // it until the wait is cleared.
        if (!was_ready) c->awaiting_key = 1;
    }
    // Made after clients_lock is released, since update_receiver_state takes it. A repeated
    // request also reports READY.
    update_receiver_state(c, CLIENT_EVENT_PROTOCOL_DONE_HANDSHAKING);
    // Its first frame must be decodable: it gets video from the key frame asked for here on. A
    // repeated request from a receiver that is already READY asks for nothing more.
    if (!was_ready) ks_request_keyframe();
}

extern "C" void handle_error(char *packet, int len, RChannel_t *chan) {
    ConnClient_t *c = (ConnClient_t *)chan->user;
    NMError e;
    // The entry is looked up before decoding so the log can name the receiver's stored ip. It
    // falls back to the channel's address when there is no entry.
    if (dp_NMError(&e, packet, len) < 0) {
        klog_generic(ks->logger, KLOG_LEVEL_ERROR,
                     "[PRO] Invalid error packet [len: %d] from [IP: %s]", len,
                     c ? c->ip : chan->address.ip);
        return;
    }
    // Only decoding is checked: any valid error packet from a known receiver posts a busy
    // disconnect for its address.
    if (c) ks_post_address_message(STRSM_MSG_DISCONNECT_BUSY, c->ip, c->port);
}

extern "C" void handle_feedback(char *packet, int len) {
    NMNetFeedback f;
    // A packet that does not decode is dropped without a log.
    if (dp_NMNetFeedback(&f, packet, len) < 0) return;
    klog_generic(ks->logger, KLOG_LEVEL_DEBUG,
                 "[INT] Network conditions: [delay: %d] [loss: %d] [throughput: %d]", (int)f.delay,
                 (int)f.lost, (int)f.throughput);
    // The cleanup frees the manager while this thread still runs. The manager ignores network
    // feedback, so nothing under this leaf lock waits for a pipeline.
    kv::ScopedLock info(ks->info_lock);
    if (IMManager_t *imm = ks->intelligent_mode.load()) {
        im_push_feedback(imm, IM_INPUT_NETWORK_FEEDBACK, &f);
    }
}

// Runs on the network thread, the only thread that removes entries and closes channels, so the
// entry found here stays valid for the whole handling; cb_lock keeps the state changes ordered.
extern "C" void ks_packets_handle(RChannel_t *chan, char *packet, int length) {
    kv::ScopedLock order(ks->cb_lock);
    ConnClient_t *c;
    {
        kv::ScopedLock guard(ks->clients_lock);
        if (is_doomed(chan)) return;
        c = (ConnClient_t *)chan->user;
    }
    // Function-static budgets are shared across calls, and each one limits how often its kind of
    // error is logged.
    static KlogBudget unknown_client{"Receiving data from unknown client", "[PRO]"};
    static KlogBudget invalid_packet{"Invalid packet received", "[PRO]"};
    static KlogBudget unknown_type{"Unknown message type from remote", "[PRO]"};
    if (!c) {
        if (unknown_client.allow(ks->logger))
            klog_generic(ks->logger, KLOG_LEVEL_ERROR,
                         "[PRO] Receiving data from unknown client [IP: %s]", chan->address.ip);
        return;
    }
    NMessage msg;
    memset(&msg, 0, sizeof(msg));
    // A negative length is refused before the decoder sees it.
    if (length < 0 || dp_NMessage(&msg, packet, length) < 0) {
        if (invalid_packet.allow(ks->logger))
            klog_generic(ks->logger, KLOG_LEVEL_ERROR,
                         "[PRO] Invalid packet received [IP: %s][pkt_len: %d]!", c->ip, length);
        return;
    }
    // The type is read from the first raw byte of the packet, not from the decoded message.
    switch ((uint8_t)packet[0]) {
        case NM_TYPE_VERSION:
            handle_version(chan, c, msg.payload, msg.size);
            break;
        case NM_TYPE_SET_VIDEO_PARAMS:
            handle_vidparams(chan, c, msg.payload, msg.size);
            break;
        case NM_TYPE_RESERVED_14:  // dropped without a word
            break;
        case NM_TYPE_NET_FEEDBACK:
            handle_feedback(msg.payload, msg.size);
            break;
        case NM_TYPE_ERROR:
            handle_error(msg.payload, msg.size, chan);
            break;
        default:  // a receiver's INIT (type 1) lands here too: it means nothing to us
            if (unknown_type.allow(ks->logger))
                klog_generic(ks->logger, KLOG_LEVEL_WARN,
                             "[PRO] Unknown message type from remote [IP: %s][msg_type: %d]", c->ip,
                             (int)(uint8_t)packet[0]);
            break;
    }
    // Freed on every path past a successful decode, so the handlers above must not keep the
    // payload.
    free(msg.payload);
}

// Receivers that connected but have not finished the handshake in time hold a transport slot
// for nothing: they are disconnected, and their entry goes with the DISCONNECT event.
static void drop_stalled_handshakes() {
    const uint32_t now = get_timestamp();
    kv::ScopedLock order(ks->cb_lock);
    ConnClient_t *stalled[KS_MAX_CLIENTS];
    int n = 0;
    {
        kv::ScopedLock guard(ks->clients_lock);
        for (int i = 0; i < KS_MAX_CLIENTS; ++i) {
            ConnClient_t *c = ks->clients[i];
            // Only entries still CONNECTED, whose handshake has not begun, are checked. Unsigned
            // subtraction keeps the age right across a timestamp wrap. For example, connected_at
            // 4294967000 and now 500 give an age of 796 ms.
            if (!c || c->connection_state != CLIENT_STATE_CONNECTED ||
                now - c->connected_at < KS_HANDSHAKE_DEADLINE_MS)
                continue;
            klog_generic(ks->logger, KLOG_LEVEL_WARN,
                         "[STA] Handshake not completed in time. Disconnecting [IP: %s][port: "
                         "%d][deadline: %d ms]",
                         c->ip, c->port, KS_HANDSHAKE_DEADLINE_MS);
            // Only the disconnect is started, and the entry stays in the table. The pointers kept
            // in stalled therefore remain valid for the loop below.
            rchannel_disconnect(c->chan);
            // No overflow: at most one pointer is added per slot, so n never exceeds
            // KS_MAX_CLIENTS.
            stalled[n++] = c;
        }
    }
    // cb_lock keeps the entries valid: only this thread removes connected entries.
    for (int i = 0; i < n; ++i)
        update_receiver_state(stalled[i], CLIENT_EVENT_CMD_DISCONNECT);
}

// Acts on one event of the host; false when there was none to act on.
static bool handle_network_event(RelNet_t *relnet, int size) {
    RelNetEvent_t *ev = relnet->event;
    // Read before the switch. For NONE and ERROR events the channel is never used.
    RChannel_t *chan = ev->channel;
    switch (ev->type) {
        case RELNET_EVENT_CONNECT:
            klog_generic(ks->logger, KLOG_LEVEL_INFO,
                         "[STA] Got event CONNECT from network channel [IP: %s].",
                         chan->address.ip);
            ks_manage_clients(chan, CLIENT_EVENT_NET_CONNECTED);
            return true;
        case RELNET_EVENT_DISCONNECT:
            klog_generic(ks->logger, KLOG_LEVEL_INFO,
                         "[STA] Got event DISCONNECT from network channel [IP: %s].",
                         chan->address.ip);
            ks_manage_clients(chan, CLIENT_EVENT_NET_DISCONNECTED);
            return true;
        case RELNET_EVENT_DISCONNECT_TIMEOUT:
            klog_generic(ks->logger, KLOG_LEVEL_INFO,
                         "[STA] Got event TIMEOUT DISCONNECT from network channel [IP: %s].",
                         chan->address.ip);
            ks_manage_clients(chan, CLIENT_EVENT_NET_DISCONNECTED_TIMEOUT);
            return true;
        case RELNET_EVENT_RECEIVE:
            // size is the received length that relnet_service wrote back for this event.
            ks_packets_handle(chan, ks->rcv_buffer, size);
            return true;
        default:
            return false;  // NONE, or ERROR (a failed step or an event of no channel)
    }
}

extern "C" void handle_incoming_network_msg(void *user) {
    (void)user;
    // Loaded once. This thread keeps the host until it destroys it at exit.
    RelNet_t *relnet = ks->relnet.load();
    uint32_t deadline_check = get_timestamp();
    while (ks->network_thread_running.load()) {
        ks_close_doomed_channels();
        // Handshake deadlines are checked about every 200 ms, not on every pass.
        if (get_timestamp() - deadline_check >= 200) {
            deadline_check = get_timestamp();
            drop_stalled_handshakes();
        }
        // One pass: every queued event, each service step without the period's sleep (a step
        // that finds nothing has waited its 5 ms on the socket); then the rest of the period.
        for (int handled = 0; handled < KS_NET_EVENTS_PER_PASS; ++handled) {
            // Reset to KS_NET_BUFFER before each step, because relnet_service is given its address
            // and writes the received length into it.
            int size = KS_NET_BUFFER;
            relnet_service(relnet, 5, ks->rcv_buffer, &size);
            // A step with no event ends the pass early. A pass also ends after
            // KS_NET_EVENTS_PER_PASS events, so doomed channels and deadlines are served between
            // bursts.
            if (!handle_network_event(relnet, size)) break;
            if (!ks->network_thread_running.load()) break;
        }
        sleep_ms(5);
    }
    // Receivers still in the table lose their channels with the host: release them first.
    ks_release_all_clients();
    // Cleared before relnet_destroy, so any later load of ks->relnet sees null rather than a host
    // being destroyed.
    ks->relnet.store(nullptr);
    relnet_destroy(relnet);
}
