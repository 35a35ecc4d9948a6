// The network thread: one streamer at a time, the receiver's side of the handshake, the media
// fragments into the jitter buffers; and the network feedback.
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kc_record.h"
#include "nm_send.h"
#include "utils/log_budget.h"
#include "utils/time.h"
#include "utils/trace.h"

namespace {

constexpr int kServicePeriodMs = 5;
// How long a streamer has to acknowledge a disconnect the receiver asked for (the host's, or the
// end of the network thread). A streamer that is there does so within a round trip; one that
// stopped or vanished never does, and its connection is then given up, so that a local stop
// always ends.
constexpr uint32_t kFarewellMs = 1000;
// A streamer that has not sent both INIT and VERSION this long after it was accepted holds the
// one slot for nothing; the streamer keeps the same deadline for its receivers.
constexpr uint32_t kHandshakeDeadlineMs = 10000;
// A streamer sends a frame every capture period, of a still desktop too, and its own longest
// pause (re-creating its encoder after a display change) lasts a few seconds. Nothing for 15 s
// means it is gone or hostile, even while its transport still answers; the transport's own
// time-out of a vanished peer is the same order, so a real stream never meets this one first.
constexpr uint32_t kSilenceLimitMs = 15000;
// A refused streamer closes the connection on the busy answer; one that does not is
// disconnected after this, long enough for the answer to reach it.
constexpr uint32_t kRefusedGraceMs = 2000;
// How often the deadlines above are looked at.
constexpr uint32_t kWatchPeriodMs = 200;

// Lines a streamer can make the receiver write at will (the budgets lock for themselves).
KlogBudget g_bad_version{"Invalid version message dropped", "[PRO]"};
KlogBudget g_bad_video{"Invalid video message dropped", "[PRO]"};
KlogBudget g_bad_audio{"Invalid audio message dropped", "[PRO]"};
KlogBudget g_bad_settings{"Invalid AV settings dropped", "[PRO]"};
KlogBudget g_bad_envelope{"Message decode failed", "[PRO]"};
KlogBudget g_unknown_peer{"Received packet from unknown streamer", "[PRO]"};
KlogBudget g_unknown_type{"Unknown message type", "[PRO]"};
KlogBudget g_init_lines{"Got INIT packet from remote", "[PRO]"};
KlogBudget g_settings_lines{"Got AV settings", "[PRO]"};
KlogBudget g_video_params_lines{"Got video parasm from streamer", "[PRO]"};
KlogBudget g_busy_lines{"The client is busy", "[STA]"};

// Replies a streamer's message asks for: a burst of 5, then 5 a second; a streamer cannot make
// the receiver send (and log) without bound. What was left unanswered is told with the next
// reply. A newly accepted streamer starts with a full budget. Network thread only.
class ReplyBudget {
  public:
    explicit ReplyBudget(const char *what) : what_(what) {}
    bool take() {
        const uint32_t now = get_timestamp();
        tokens_ = std::min(kBurst, tokens_ + static_cast<double>(now - last_) * kPerMs);
        last_ = now;
        if (tokens_ < 1) {
            ++refused_;
            return false;
        }
        tokens_ -= 1;
        note_refused();
        return true;
    }
    void reset() {
        note_refused();
        tokens_ = kBurst;
        last_ = get_timestamp();
    }

  private:
    void note_refused() {
        if (refused_)
            klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRO] %u more %s messages not answered",
                         refused_, what_);
        refused_ = 0;
    }
    static constexpr double kBurst = 5;
    static constexpr double kPerMs = 5.0 / 1000.0;
    const char *const what_;
    double tokens_ = kBurst;
    uint32_t last_ = 0;
    uint32_t refused_ = 0;
};
ReplyBudget g_init_replies{"INIT"};
ReplyBudget g_version_replies{"VERSION"};

// The current streamer's progress, for its deadlines. Network thread only.
struct Watch {
    RChannel_t *chan = nullptr;
    uint32_t accepted_at = 0;
    uint32_t last_heard = 0;  // its last video, audio or keep-alive message, or its handshake
    bool got_init = false;
    bool got_version = false;
    bool leaving = false;       // a disconnect was asked for
    uint32_t leaving_seen = 0;  // when the watch first saw it
    // The newest video stamp handed to the video buffer, for the AV settings that follow it.
    bool handed_video = false;
    uint32_t newest_video = 0;
    bool handshaken() const { return got_init && got_version; }
};
Watch g_watch;

// Notes a video stamp handed to the video buffer. A stamp further from the newest than any real
// gap is a new timeline, as the buffer itself takes it.
void note_handed_video(uint32_t tstamp) {
    if (!g_watch.handed_video || jb_ts_after(tstamp, g_watch.newest_video) ||
        jb_ts_jumped(tstamp, g_watch.newest_video)) {
        g_watch.newest_video = tstamp;
        g_watch.handed_video = true;
    }
}

// A streamer that connected while the machine still had the last stream to take down: it is
// accepted once the machine has (within milliseconds), and what it sent meanwhile (its INIT and
// settings, sent once at its connect) is handled then. Another streamer connecting meanwhile is
// refused as busy. Network thread only.
constexpr size_t kWaitingMessages = 16;
RChannel_t *g_waiting = nullptr;
std::vector<std::string> g_waiting_messages;
KlogBudget g_waiting_overflow{"Message of a waiting streamer dropped", "[PRO]"};

void forget_waiting() {
    g_waiting = nullptr;
    g_waiting_messages.clear();
}

// Streamers refused as busy whose connection is still up. Network thread only; bounded by the
// transport's channel count.
struct Refused {
    RChannel_t *chan;
    uint32_t at;
};
std::vector<Refused> g_refused;

void forget_refused(RChannel_t *c) {
    g_refused.erase(std::remove_if(g_refused.begin(), g_refused.end(),
                                   [c](const Refused &r) { return r.chan == c; }),
                    g_refused.end());
}

uint32_t ipv4_of(const char *text) {
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) return 0;
    return a.s_addr;
}

// Hands a connection state to the state-machine thread, which applies its display side effects
// and tells the host; the network thread itself only records it.
void report_state(RChannel_t *chan, ClientConnectionState_t state) {
    ks->client_state = state;
    kc_post_handover(STRSM_MSG_CONNECTION_STATE, kc_state_port_pack(state, chan->address.port),
                     ipv4_of(chan->address.ip));
}

bool accepting() {
    const StreamingState_t s = ks->streaming_state.load();
    return ks->pipelines_live.load() &&
           (s == STREAMING_STATE_INIT || s == STREAMING_STATE_STREAMING);
}

// The machine has taken everything handed over and ended the last stream: a new one may start.
bool machine_caught_up() {
    return kc_handovers_pending() == 0 && ks->streaming_state.load() == STREAMING_STATE_INIT;
}

void accept_streamer(RChannel_t *c) {
    {
        kv::ScopedLock guard(ks->kc_lock);
        ks->channel = c;
    }
    g_watch = Watch{};
    g_watch.chan = c;
    g_watch.accepted_at = get_timestamp();
    g_init_replies.reset();
    g_version_replies.reset();
    report_state(c, CLIENT_STATE_CONNECTED);
    send_init_packet(c);
    report_state(c, CLIENT_STATE_HANDSHAKING);
    kc_post_handover(STRSM_MSG_START_STREAMING, 0, 0);
}

void handle_connect(RChannel_t *c) {
    std::vector<std::string> early;
    if (c == g_waiting) {
        early.swap(g_waiting_messages);
        forget_waiting();
    }
    RChannel_t *cur = ks->channel.load();
    if (!accepting() && cur != c) {
        // Nothing to stream into (before start-up, during or after cleanup).
        rchannel_disconnect(c);
        return;
    }
    if (cur == c || (!cur && !g_waiting && machine_caught_up())) {
        accept_streamer(c);
        for (std::string &m : early)
            kc_packet_handle(c, m.data(), static_cast<int>(m.size()));
        return;
    }
    if (!cur && !g_waiting) {
        g_waiting = c;
        g_waiting_messages.swap(early);
        return;
    }
    send_busy_packet(c);
    forget_refused(c);
    g_refused.push_back({c, get_timestamp()});
    if (!g_busy_lines.allow(ks->logger)) return;
    klog_generic(ks->logger, KLOG_LEVEL_WARN,
                 "[STA] The client is busy. Send busy message to [IP: %s]", c->address.ip);
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Disconnecting to [IP: %s][port: %d]",
                 c->address.ip, static_cast<int16_t>(c->address.port));
    // The machine disconnects only the current streamer, so this ends in its warning line; the
    // refused streamer closes the connection on the busy answer. No address travels with it:
    // the refused channel may be gone before the machine looks.
    kc_post(STRSM_MSG_DISCONNECT, static_cast<uint16_t>(c->address.port), 0, nullptr);
}

// Ends the current streamer's stream as its loss does and frees the slot at once; its channel
// is closed when the transport reports the end of the disconnect asked for here (or at the end
// of the network thread), so a peer that never acknowledges cannot hold the slot meanwhile.
void release_slot(RChannel_t *c) {
    report_state(c, CLIENT_STATE_DISCONNECTED);
    {
        kv::ScopedLock guard(ks->kc_lock);
        ks->channel = nullptr;
    }
    g_watch = Watch{};
    rchannel_disconnect(c);
}

// The current streamer missed one of its deadlines: one line, then its slot is freed.
void give_up(RChannel_t *c, const char *what, const char *bound, uint32_t ms) {
    klog_generic(ks->logger, KLOG_LEVEL_WARN, "[STA] %s [IP: %s][port: %d][%s: %u ms]", what,
                 c->address.ip, static_cast<uint16_t>(c->address.port), bound, ms);
    release_slot(c);
}

int channel_state(RChannel_t *c) {
    threading_lock(c->lock);
    const int state = c->state;
    threading_unlock(c->lock);
    return state;
}

// A waiting streamer is let in once the machine has caught up (or sent away if the receiver
// stopped accepting meanwhile).
void admit_waiting() {
    if (g_waiting && (machine_caught_up() || !accepting())) handle_connect(g_waiting);
}

// What a waiting streamer sends is kept for when it is let in, up to kWaitingMessages.
void keep_waiting_message(const char *data, int len) {
    if (g_waiting_messages.size() < kWaitingMessages) {
        g_waiting_messages.emplace_back(data, static_cast<size_t>(len));
        return;
    }
    if (g_waiting_overflow.allow(ks->logger))
        klog_generic(ks->logger, KLOG_LEVEL_WARN,
                     "[PRO] Message of a waiting streamer dropped [IP: %s][kept: %zu]",
                     g_waiting->address.ip, kWaitingMessages);
}

// The deadlines of the current streamer and of refused ones (network thread).
void watch_streamers() {
    const uint32_t now = get_timestamp();
    auto due = [now](const Refused &r) { return now - r.at >= kRefusedGraceMs; };
    for (const Refused &r : g_refused)
        if (due(r)) rchannel_disconnect(r.chan);
    g_refused.erase(std::remove_if(g_refused.begin(), g_refused.end(), due), g_refused.end());
    RChannel_t *c = ks->channel.load();
    if (!c || c != g_watch.chan) return;
    if (channel_state(c) == RCHANNEL_STATE_DISCONNECTING) {
        // The state machine asked for the disconnect (the host's, or its cleanup). A streamer
        // that does not acknowledge it in time has stopped or gone: the stream ends as at its
        // loss, without waiting for the transport's time-out, and the channel goes when the
        // transport gives it up.
        if (!g_watch.leaving) {
            g_watch.leaving = true;
            g_watch.leaving_seen = now;
        }
        if (now - g_watch.leaving_seen >= kFarewellMs)
            give_up(c, "The streamer did not acknowledge the disconnect in time", "limit",
                    kFarewellMs);
        return;
    }
    if (!g_watch.handshaken()) {
        if (now - g_watch.accepted_at >= kHandshakeDeadlineMs)
            give_up(c, "Handshake not completed in time. Disconnecting", "deadline",
                    kHandshakeDeadlineMs);
        return;
    }
    if (now - g_watch.last_heard >= kSilenceLimitMs)
        give_up(c, "Nothing heard from the streamer in time. Disconnecting", "limit",
                kSilenceLimitMs);
}

void handle_disconnect(RChannel_t *c) {
    forget_refused(c);
    if (c == g_waiting) forget_waiting();
    if (c != ks->channel.load()) {
        // A refused, released or never-accepted streamer: its record is closed so that its
        // slot is free.
        rchannel_close(c);
        return;
    }
    g_watch = Watch{};
    report_state(c, CLIENT_STATE_DISCONNECTED);
    {
        kv::ScopedLock guard(ks->kc_lock);
        ks->channel = nullptr;
    }
    rchannel_close(c);
    // The DISCONNECTED hand-over ends the stream on the machine (it stands for STOP_STREAMING),
    // so that a cleanup the host posts from its callback finds the machine in INIT.
}

// A message that shows the current streamer is alive (network thread).
void heard_from(RChannel_t *c) {
    if (c == g_watch.chan) g_watch.last_heard = get_timestamp();
}

void enqueue(JB_t *jb, JB_packet_t *pkt) {
    kv::ScopedLock guard(ks->kc_lock);
    if (ks->pipelines_live.load() && jb->queue)
        jb_enqueue(jb, pkt);
    else {
        free(pkt->data);
        free(pkt);
    }
}

void handle_version(RChannel_t *chan, const NMessage &m) {
    if (!g_version_replies.take()) return;  // a flood of VERSION: neither answered nor logged
    NMVersion v{};
    if (dp_NMVersion(&v, m.payload, m.size) < 0) {
        if (g_bad_version.allow(ks->logger))
            klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRO] Invalid version message dropped");
        return;
    }
    char uuid[37] = {0};
    char version[40] = {0};
    char fmt[32];
    snprintf(fmt, sizeof(fmt), "%%%us\n%%%us", 36u, 39u);
    const int got = sscanf(v.uuid, fmt, uuid, version);
    if (got >= 1)
        klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRO] Got streamer uuid [uuid: %s]", uuid);
    if (got == 2)
        klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRO] Stremer sw version [sw version: %s]",
                     version);
    klog_generic(ks->logger, KLOG_LEVEL_INFO,
                 "[PRO] Got streamer protocol version packet [version: %d.%d]", v.major, v.minor);
    if (v.major != NM_PROTOCOL_VERSION_MAJOR || v.minor != NM_PROTOCOL_VERSION_MINOR) {
        Callback_t *cb = ks->callbacks.load();
        if (cb && cb->protocol_mismatch)
            cb->protocol_mismatch(v.major, v.minor, NM_PROTOCOL_VERSION_MAJOR,
                                  NM_PROTOCOL_VERSION_MINOR, chan->address.ip);
        klog_generic(ks->logger, KLOG_LEVEL_WARN,
                     "[PRO] Protocol version mismatch. [remote: %d.%d][local: %d.%d]", v.major,
                     v.minor, NM_PROTOCOL_VERSION_MAJOR, NM_PROTOCOL_VERSION_MINOR);
    }
    // Answered whatever the version: the streamer decides about a mismatch.
    NMSetVideoParamsPayload p{640, 480, 640, 480, 0};
    nm_send(chan, NM_SUBCHANNEL_CONTROL, NM_RELIABLE, NM_TYPE_SET_VIDEO_PARAMS, &p,
            cp_NMSetVideoParamsPayload);
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRO] Sent video settings[IP: %s]",
                 chan->address.ip);
}

void handle_video(RChannel_t *chan, const NMessage &m) {
    // The first video message makes the receiver READY, even when its payload is bad.
    if (ks->client_state.load() != CLIENT_STATE_READY) report_state(chan, CLIENT_STATE_READY);
    NMVideoPayload v{};
    if (dp_NMVideoPayload(&v, m.payload, m.size) < 0) {
        if (g_bad_video.allow(ks->logger))
            klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRO] Invalid video message dropped");
        return;
    }
    auto *pkt = static_cast<JB_packet_t *>(calloc(1, sizeof(JB_packet_t)));
    if (!pkt) {
        free(v.payload);
        return;
    }
    const uint32_t now = get_timestamp();
    pkt->data = v.payload;
    pkt->size = v.size;
    pkt->id = v.currpart;
    pkt->tstamp = v.tstamp;
    pkt->rxtstamp = now;
    if (v.size == 0) kv_trace_stamp(KV_TRACE_RECEIVED, v.tstamp);
    if (!ks->first_rx_vid_pkt.load()) {
        ks->first_rx_vid_pkt_tstamp = now;
        ks->first_rx_vid_pkt = 1;
    }
    if (ks->first_frame_disp.load() && v.size == 0) {
        ks->total_vid_frames_received++;
        ks->total_video_pipeline_delay +=
            v.tstamp - cb_get_least_recent_tstamp(&ks->video_decode_stage.record.raw_frame.cb);
    }
    note_handed_video(v.tstamp);
    enqueue(&ks->jb_vid, pkt);
}

void handle_audio(const NMessage &m) {
    if (!kc_audio_on()) return;
    NMAudioPayload a{};
    if (dp_NMAudioPayload(&a, m.payload, m.size) < 0) {
        if (g_bad_audio.allow(ks->logger))
            klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRO] Invalid audio message dropped");
        return;
    }
    auto *pkt = static_cast<JB_packet_t *>(calloc(1, sizeof(JB_packet_t)));
    if (!pkt) {
        free(a.payload);
        return;
    }
    pkt->data = a.payload;
    pkt->size = a.size;
    pkt->id = 0;
    pkt->tstamp = a.tstamp;
    pkt->rxtstamp = get_timestamp();
    if (ks->first_audio_frame_playback.load()) {
        ks->total_aud_frames_received++;
        ks->total_audio_pipeline_delay +=
            a.tstamp - cb_get_least_recent_tstamp(&ks->audio_decode_stage.record.raw_frame.cb);
    }
    enqueue(&ks->jb_aud, pkt);
}

// Marks a period as received (on) or as dealt with (off) in the buffers (network thread).
void announce_period(int buffer_period, bool on) {
    kv::ScopedLock guard(ks->kc_lock);
    if (!ks->pipelines_live.load()) return;
    if (on) {
        jb_period_announced(&ks->jb_vid, buffer_period);
    } else {
        jb_period_taken(&ks->jb_vid, buffer_period);
        jb_period_taken(&ks->jb_aud, buffer_period);
    }
}

void handle_av_settings(const NMessage &m) {
    NMAVSettings s{};
    if (dp_NMAVSettings(&s, m.payload, m.size) < 0) {
        if (g_bad_settings.allow(ks->logger))
            klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRO] Invalid AV settings dropped");
        return;
    }
    if (g_settings_lines.allow(ks->logger))
        klog_generic(ks->logger, KLOG_LEVEL_INFO,
                     "[PRO] Got AV settings with [caps: %d][buffer_period: %d][avoffset: %d]"
                     "[jb_video_flags: %d]",
                     s.caps, static_cast<int>(s.buffer_period), s.AVoffset, s.video_jb_flags);
    free(s.data_ptr);
    // A burst of settings leaves one message in the machine's queue, which applies the last.
    // What was handed to the video buffer before them was sent under the settings before: a
    // new period drops that, and only that.
    // The period holds for the video handed over from now on, though the machine applies it
    // later: the buffers release nothing until it has (announced before the settings are
    // stored, so the machine's taking of them always follows).
    announce_period(static_cast<int>(s.buffer_period) & 0xffff, true);
    if (!kc_post_av_settings(s.caps, s.buffer_period, g_watch.handed_video, g_watch.newest_video))
        announce_period(static_cast<int>(s.buffer_period) & 0xffff, false);
}

}  // namespace

// ---- handed over to the state-machine thread ----------------------------------------------------

void kc_apply_connection_state(uint32_t val1, uint32_t val2) {
    in_addr a{};
    a.s_addr = val2;
    char ip[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a, ip, sizeof(ip));
    ClientConnectionState_t state;
    int port;
    kc_state_port_unpack(val1, &state, &port);
    update_client_connection_state(ip, port, state);
}

void kc_apply_av_settings(int caps, int buffer_period, int video_before, uint32_t last_video) {
    if (!ks->pipelines_live.load()) return;
    if (kc_audio_on()) {
        if (caps & KC_CAPS_AUDIO) {
            kc_playback_pause("0");
            jb_set_mastership(&ks->jb_vid, 0);
            jb_set_mastership(&ks->jb_aud, 1);
        } else {
            kc_playback_pause("1");
            jb_set_mastership(&ks->jb_aud, 0);
            jb_set_mastership(&ks->jb_vid, 1);
        }
    }
    // Video that came after the settings stays: the streamer begins it with a key frame for
    // the new period, which the network thread may have handed over before this runs. (Sound
    // has no such frames: the sound buffer as master drops all it holds.)
    JB_t *master = kc_master_jb();
    if (master == &ks->jb_vid)
        jb_set_buffer_period_after(master, buffer_period, video_before, last_video);
    else
        jb_set_buffer_period(master, buffer_period);
    jb_period_taken(&ks->jb_vid, buffer_period);
    jb_period_taken(&ks->jb_aud, buffer_period);
}

// The display side effects of a state, then the host's callback (state-machine thread). The
// state itself was recorded by the network thread when it happened.
extern "C" void update_client_connection_state(char *ip, int port, ClientConnectionState_t state) {
    switch (state) {
        case CLIENT_STATE_CONNECTED: {
            kv::ScopedLock<kv::Mutex> guard(ks->video_display_stage.lock);
            if (video_display_api_t *d = ks->video_display_stage.api.load())
                d->set_param(ks->video_display_stage.rec(), "show", "");
            break;
        }
        case CLIENT_STATE_READY:
            ks->splash_shown = 1;
            show_stream();
            break;
        case CLIENT_STATE_DISCONNECTED:
            if (ks->splash_shown.exchange(0)) hide_stream();
            break;
        default:
            break;
    }
    klog_generic(ks->logger, KLOG_LEVEL_DEBUG,
                 "[STA] Client [IP: %s][Port: %d] changed state to [State: %d]", ip, port, state);
    Callback_t *cb = ks->callbacks.load();
    if (cb && cb->client_connection_state) cb->client_connection_state(ip, port, state);
}

extern "C" void manage_streamers(RChannel_t *channel, RemoteClientEvent_t event) {
    switch (event) {
        case CLIENT_EVENT_NET_CONNECTED:
            handle_connect(channel);
            break;
        case CLIENT_EVENT_NET_DISCONNECTED:
        case CLIENT_EVENT_NET_DISCONNECTED_TIMEOUT:
            handle_disconnect(channel);
            break;
        default:
            break;
    }
}

// ---- network thread -----------------------------------------------------------------------------

namespace {

// A streamer still connected when the host goes (its own disconnect was never asked for, or not
// yet acknowledged) is disconnected in order, so that it learns at once rather than from its
// peer time-out. The acknowledgement is awaited for a bounded time; what else arrives meanwhile
// is dropped. Then every channel left goes, before the host.
void close_channels_at_end(RelNet_t *relnet) {
    RChannel_t *cur = ks->channel.load();
    const int state = cur ? channel_state(cur) : RCHANNEL_STATE_RESET;
    if (state == RCHANNEL_STATE_CONNECTED || state == RCHANNEL_STATE_DISCONNECTING) {
        klog_generic(ks->logger, KLOG_LEVEL_INFO,
                     "[STA] Disconnecting the streamer before the network stops [IP: %s]",
                     cur->address.ip);
        rchannel_disconnect(cur);
        const uint32_t start = get_timestamp();
        while (get_timestamp() - start < kFarewellMs) {
            int len = KC_NET_BUFFER;
            relnet_service(relnet, kServicePeriodMs, ks->int_buff, &len);
            const RelNetEvent_t ev = *relnet->event;
            if ((ev.type == RELNET_EVENT_DISCONNECT ||
                 ev.type == RELNET_EVENT_DISCONNECT_TIMEOUT) &&
                ev.channel == cur)
                break;
        }
    }
    {
        kv::ScopedLock guard(ks->kc_lock);
        ks->channel = nullptr;
    }
    for (int i = 0; i < RELNET_MAX_CHANNELS; ++i) {
        if (RChannel_t *c = relnet->channels[i]) rchannel_close(c);
    }
}

}  // namespace

extern "C" void handle_incoming_network_msg(void *) {
    klog_generic(ks->logger, KLOG_LEVEL_DEBUG, "[STA] Network thread started");
    RelNet_t *relnet = ks->relnet.load();
    uint32_t watched_at = get_timestamp();
    while (ks->network_thread_running.load()) {
        if (get_timestamp() - watched_at >= kWatchPeriodMs) {
            watched_at = get_timestamp();
            watch_streamers();
        }
        admit_waiting();
        int len = KC_NET_BUFFER;
        relnet_service(relnet, kServicePeriodMs, ks->int_buff, &len);
        const RelNetEvent_t ev = *relnet->event;
        switch (ev.type) {
            case RELNET_EVENT_NONE:
                break;
            case RELNET_EVENT_ERROR:
                klog_generic(ks->logger, KLOG_LEVEL_WARN,
                             "[STA] Got error when doing networking service..");
                break;
            case RELNET_EVENT_CONNECT:
                klog_generic(ks->logger, KLOG_LEVEL_DEBUG,
                             "[STA] Got event CONNECT from network channel.");
                manage_streamers(ev.channel, CLIENT_EVENT_NET_CONNECTED);
                break;
            case RELNET_EVENT_DISCONNECT:
                klog_generic(ks->logger, KLOG_LEVEL_DEBUG,
                             "[STA] Got event DISCONNECT from network channel.");
                manage_streamers(ev.channel, CLIENT_EVENT_NET_DISCONNECTED);
                break;
            case RELNET_EVENT_DISCONNECT_TIMEOUT:
                klog_generic(ks->logger, KLOG_LEVEL_DEBUG,
                             "[STA] Got event TIMEOUT_DISCONNECT from network channel.");
                manage_streamers(ev.channel, CLIENT_EVENT_NET_DISCONNECTED_TIMEOUT);
                break;
            case RELNET_EVENT_RECEIVE:
                if (g_waiting && ev.channel == g_waiting) {
                    keep_waiting_message(ks->int_buff, len);
                    break;
                }
                if (!ks->channel.load()) break;
                kc_packet_handle(ev.channel, ks->int_buff, len);
                break;
        }
    }
    close_channels_at_end(relnet);
    g_watch = Watch{};
    g_refused.clear();
    forget_waiting();
    ks->relnet = nullptr;
    relnet_destroy(relnet);
    klog_generic(ks->logger, KLOG_LEVEL_DEBUG, "[STA] Network thread done");
}

extern "C" int kc_packet_handle(RChannel_t *channel, char *packet, int length) {
    if (channel != ks->channel.load()) {
        if (g_unknown_peer.allow(ks->logger))
            klog_generic(ks->logger, KLOG_LEVEL_WARN,
                         "[PRO] Received packet from unknown streamer [IP: %s]",
                         channel ? channel->address.ip : "?");
        return 0;
    }
    const uint32_t now = get_timestamp();
    ks->arrival_delay_sum += now - ks->feedback_stats.last_packet_delay;
    ks->feedback_stats.last_packet_delay = get_timestamp();
    ks->arrival_count++;

    NMessage m{};
    if (dp_NMessage(&m, packet, length) < 0) {
        if (g_bad_envelope.allow(ks->logger))
            klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRO] Message decode failed");
        return 1;
    }
    int result = 0;
    switch (m.type) {
        case NM_TYPE_INIT:
            g_watch.got_init = true;
            if (g_watch.handshaken()) heard_from(channel);
            if (!g_init_replies.take()) break;  // a flood of INIT: neither answered nor logged
            if (g_init_lines.allow(ks->logger))
                klog_generic(ks->logger, KLOG_LEVEL_DEBUG,
                             "[PRO] Got INIT packet from remote. Sending version.");
            kelvane_send_version();
            break;
        case NM_TYPE_VERSION:
            g_watch.got_version = true;
            if (g_watch.handshaken()) heard_from(channel);
            handle_version(channel, m);
            break;
        case NM_TYPE_RESERVED_3:
            break;  // ignored silently
        case NM_TYPE_SET_VIDEO_PARAMS: {
            NMSetVideoParamsPayload p{};
            if (dp_NMSetVideoParamsPayload(&p, m.payload, m.size) < 0) {
                result = 1;
                break;
            }
            if (g_video_params_lines.allow(ks->logger))
                klog_generic(
                    ks->logger, KLOG_LEVEL_INFO,
                    "[PRO] Got video parasm from streamer: [cap_res: %dx%d][str_res: %dx%d]",
                    static_cast<int>(p.width), static_cast<int>(p.height),
                    static_cast<int>(p.enc_width), static_cast<int>(p.enc_height));
            break;
        }
        case NM_TYPE_VIDEO:
            heard_from(channel);
            handle_video(channel, m);
            break;
        case NM_TYPE_AUDIO:
            heard_from(channel);
            handle_audio(m);
            break;
        case NM_TYPE_PING:
            heard_from(channel);  // the protocol's keep-alive: nothing else to do
            break;
        case NM_TYPE_AV_SETTINGS:
            handle_av_settings(m);
            break;
        default:
            if (g_unknown_type.allow(ks->logger))
                klog_generic(ks->logger, KLOG_LEVEL_WARN, "[PRO] Unknown message type [type: %d]",
                             m.type);
    }
    free(m.payload);
    return result;
}

// ---- messages -----------------------------------------------------------------------------------

extern "C" void kelvane_send_version(void) {
    // A host may call this too: the channel is closed only after it has been taken out under
    // kc_lock, so it stays open while the lock is held.
    kv::ScopedLock guard(ks->kc_lock);
    RChannel_t *chan = ks->channel.load();
    if (!chan) return;
    NMVersion v;
    if (nm_version_fill(&v, ks->uuid) != 0) {
        klog_generic(ks->logger, KLOG_LEVEL_DEBUG, "[STA] An encoding error occured");
    }
    nm_send(chan, NM_SUBCHANNEL_CONTROL, NM_RELIABLE, NM_TYPE_VERSION, &v, cp_NMVersion);
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRO] Sent version [IP: %s]", chan->address.ip);
}

extern "C" void send_init_packet(RChannel_t *channel) {
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[PRO] Sent INIT packet [IP: %s]",
                 channel->address.ip);
    nm_send(channel, NM_SUBCHANNEL_CONTROL, NM_RELIABLE, NM_TYPE_INIT);
}

extern "C" void send_busy_packet(RChannel_t *channel) {
    NMError e{};
    e.error_code = NM_ERROR_BUSY;
    nm_send(channel, NM_SUBCHANNEL_CONTROL, NM_RELIABLE, NM_TYPE_ERROR, &e, cp_NMError);
}

extern "C" int protocol_mismatch(int streamer_major, int streamer_minor, int client_major,
                                 int client_minor, char *ip) {
    Callback_t *cb = ks->callbacks.load();
    if (cb && cb->protocol_mismatch)
        cb->protocol_mismatch(streamer_major, streamer_minor, client_major, client_minor, ip);
    return 0;
}

// ---- network feedback (video maintenance thread, its buffer's lock held) ------------------------

extern "C" void send_feedback(uint32_t throughput, uint32_t lost, int delay, uint32_t duration) {
    if (ks->client_state.load() != CLIENT_STATE_READY) return;
    NMNetFeedback f{throughput, lost, static_cast<uint32_t>(delay), duration, 0, 0};
    kv::ScopedLock guard(ks->kc_lock);
    RChannel_t *chan = ks->channel.load();
    // The transport refuses a channel that is not connected.
    if (chan)
        nm_send(chan, NM_SUBCHANNEL_CONTROL, NM_UNSEQUENCED, NM_TYPE_NET_FEEDBACK, &f,
                cp_NMNetFeedback);
}

extern "C" void video_jb_stats(JB_t *jb) {
    Feedback_Stats_t &fs = ks->feedback_stats;
    const uint32_t losses = jb->metrics.num_packet_losses.load();
    const uint32_t lost = losses - fs.lost_old;
    fs.lost_old = losses;
    const uint32_t now = get_timestamp();
    const uint32_t duration = now - fs.last_time;
    fs.last_time = get_timestamp();
    const uint32_t packets = ks->arrival_count.exchange(0);
    const uint32_t delay_sum = ks->arrival_delay_sum.exchange(0);
    const uint32_t delay = packets ? delay_sum / packets : 0;
    if (ks->client_state.load() == CLIENT_STATE_READY) {
        const uint32_t throughput = duration ? fs.total_frame_size / duration : 0;
        send_feedback(throughput, lost, static_cast<int>(delay), duration);
    }
    fs.total_frame_size = 0;
}

extern "C" void update_stats(JB_t *jb) {
    video_jb_stats(jb);
}
