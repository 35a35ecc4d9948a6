// The receiver record and the library's internal functions.
//
// Threads and what they own:
//   - state-machine thread: start-up, cleanup, connect/disconnect, jitter-buffer start/stop, and
//     everything the network thread hands over (display side effects of connection states, the
//     host's connection-state callback, AV settings). The network thread never calls a module or
//     takes a pipeline lock: it posts STRSM_MSG_CONNECTION_STATE / STRSM_MSG_AV_SETTINGS.
//   - network thread: the transport, `channel`, `client_state`, the arrival counters, enqueueing.
//   - maintenance threads: releases into the decode rings, the network feedback.
//   - pipeline threads: the four modules' put.
// Locks, in the order they may nest:
//   1. a jitter buffer's lock (held for a maintenance pass, including its callbacks);
//   2. the video decode stage's lock, then the display stage's lock; the audio decode /
//      playback stages' locks around their put and the ring flushes;
//   3. kc_lock: `channel` changes and every send on it outside the network thread, the
//      `pipelines_live` flag with the enqueues it permits, module unloads and modules_path
//      against the dump, and kc_strsm against the dump and the posts to it. Held only briefly,
//      never while joining a thread.
//   4. the transport's own locks.
#ifndef KELVANE_KC_RECORD_H
#define KELVANE_KC_RECORD_H

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "jitterbuff.h"
#include "kelvane.h"
#include "kelvane_private.h"
#include "libkc-sm.h"
#include "libkelvane-client.h"
#include "module_depr.h"
#include "pipeline_stage.h"
#include "protocol.h"
#include "protocol_gen.h"
#include "rchannel.h"
#include "utils/log.h"
#include "utils/mutex.h"
#include "utils/threading.h"
#include "utils/wake.h"

#define KC_CLIENT_PORT 8002
#define KC_NET_BUFFER 1500
#define KC_CAPS_VIDEO 1
#define KC_CAPS_AUDIO 2
#define KC_DEFAULT_JB_TIMEOUT 250
#define KC_AUDIO_JB_TIMEOUT 50

extern "C" {

typedef struct KelVane_Receiver_t {
    std::atomic<StreamingState_t> streaming_state;
    std::atomic<int> dont_stop;
    std::atomic<int> caps;
    // Written by the machine thread, read by the dump.
    char *modules_path KV_GUARDED_BY(kc_lock);
    std::atomic<RChannel_t *> channel;  // written under kc_lock
    std::atomic<ClientConnectionState_t> client_state;
    std::atomic<RelNet_t *> relnet;
    char int_buff[KC_NET_BUFFER];
    Thread_t incoming_network_thread;
    std::atomic<int> network_thread_running;
    JB_callbacks_t jb_vid_callbacks;
    JB_callbacks_t jb_aud_callbacks;
    JB_t jb_vid;
    JB_t jb_aud;
    int32_t last_keepalive, curr_keepalive;
    Logger_t *logger;
    uint32_t prev_packet_id[14];
    uint32_t prev_total_packets, total_received_packets, total_lost_packets;
    std::atomic<uint32_t> total_audio_pipeline_delay;
    std::atomic<uint32_t> total_video_pipeline_delay;
    // The four output stages. Comments call their members (module, record, api, thread) by these
    // names:
    //   video_decode_stage    vid_decode_module, vid_decode, vid_decode_api, viddec_thread
    //   video_display_stage   vid_display_module, vid_display, vid_display_api, viddisp_thread
    //   audio_decode_stage    aud_decode_module, aud_decode, aud_decode_api, auddec_thread
    //   audio_playback_stage  aud_playback_module, aud_playback, aud_playback_api, audplay_thread
    // Each stage's lock guards its module's put and set_param, and the draining of the ring its
    // thread reads.
    kv::PipelineStage<video_decode_api_t, VideoDecode_depr_t> video_decode_stage;
    kv::PipelineStage<video_display_api_t, VideoDisplay_depr_t> video_display_stage;
    kv::PipelineStage<audio_decode_api_t, AudioDecode_depr_t> audio_decode_stage;
    kv::PipelineStage<audio_playback_api_t, AudioPlayback_depr_t> audio_playback_stage;
    std::atomic<int> vid_decode_inited;
    std::atomic<int> aud_decode_inited;
    // Where the output threads wait while idle; woken (kc_wake_outputs) when the streaming state
    // or dont_stop changes.
    kv::IdleGate idle;
    // Each output thread's wake-up, signalled by the stage that feeds its ring.
    kv::Waker vid_decode_wake;
    kv::Waker vid_display_wake;
    kv::Waker aud_decode_wake;
    kv::Waker aud_play_wake;
    Thread_t rpc_server_thread;
    char uuid[100];
    std::atomic<Callback_t *> callbacks;
    Feedback_Stats_t feedback_stats;  // last_packet_delay: network thread; the rest: feedback
    std::atomic<uint32_t> first_rx_vid_pkt_tstamp;
    std::atomic<uint32_t> total_vid_frames_received;
    std::atomic<uint32_t> total_aud_frames_received;
    std::atomic<uint32_t> first_frame_disp_tstamp;
    std::atomic<uint32_t> start_streaming_tstamp;
    std::atomic<int> first_rx_vid_pkt;
    std::atomic<int> first_frame_disp;
    std::atomic<int> first_audio_frame_playback;

    // Additions of this build.
    kv::Mutex kc_lock;                // see the list at the top of this file
    std::atomic<int> pipelines_live;  // 1 from a good start-up to the start of cleanup
    std::atomic<int> splash_shown;
    // Which jitter buffers the state dump may read (bit 1 video, 2 audio); changed under kc_lock
    // before a buffer is torn down, so that the dump never reads one being zeroed.
    std::atomic<int> jb_dumpable;
    // The feedback's arrival counters, written by the network thread and taken by the video
    // maintenance thread (feedback_stats.total_packet_delay / total_packets are not used).
    std::atomic<uint32_t> arrival_delay_sum, arrival_count;
} KelVane_Receiver_t;

extern KelVane_Receiver_t internal_ks_recv;
extern KelVane_Receiver_t *ks;
extern const char *client_state_name[6];
extern char kv_default_modules_path[256];
extern char kv_video_module_decode[256];
extern char kv_video_module_display[256];
extern char kv_audio_module_decode[256];
extern char kv_audio_module_playback[256];

// Pipelines.
int kc_init_audio_pipeline(char *modules_path);
int kc_init_video_pipeline(char *modules_path);
void load_test_modules(void);
// Ends the idle wait of every output thread: the streaming state or dont_stop changed.
void kc_wake_outputs(void);
void video_decode_thread(void *user);
void video_display_thread(void *user);
void audio_decode_thread(void *user);
void audio_playback_thread(void *user);
void video_frame_ready(JB_t *jb, JB_frame_t *frame);
void audio_frame_ready(JB_t *jb, JB_frame_t *frame);
int video_decode_frame_ready(VideoDecode_depr_t *rec);
void buffering_notification(int action);
void audio_pause(int flag);
void flush_circular_buffers(void);
void flush_video_circular_buffers(void);
void flush_audio_circular_buffers(void);
void show_stream(void);
void hide_stream(void);

// Streamer connection and messages.
void handle_incoming_network_msg(void *user);
void manage_streamers(RChannel_t *channel, RemoteClientEvent_t event);
void update_client_connection_state(char *ip, int port, ClientConnectionState_t state);
int kc_packet_handle(RChannel_t *channel, char *packet, int length);
void send_init_packet(RChannel_t *channel);
void send_busy_packet(RChannel_t *channel);
int protocol_mismatch(int streamer_major, int streamer_minor, int client_major, int client_minor,
                      char *ip);
void video_jb_stats(JB_t *jb);
void update_stats(JB_t *jb);
void send_feedback(uint32_t throughput, uint32_t lost, int delay, uint32_t duration);

// Dumps and statistics.
int show_client_stats(void);
void reset_session_stats(void);

}  // extern "C"

// Helpers private to the library (C++ linkage).
bool kc_post(uint32_t type, uint32_t val1, uint32_t val2, void *obj);
// Applies a connection state handed over by the network thread (state-machine thread).
void kc_apply_connection_state(uint32_t val1, uint32_t val2);
// Applies AV settings handed over by the network thread (state-machine thread). last_video is
// the newest video stamp handed to the video buffer before them, when video_before is set.
void kc_apply_av_settings(int caps, int buffer_period, int video_before, uint32_t last_video);
// The master buffer of the two (audio when it is master).
JB_t *kc_master_jb();
bool kc_audio_on();
bool kc_video_on();
// Sets the playback module's pause flag (no lock, as the module is told to expect).
void kc_playback_pause(const char *value);
// The log lines of the four output stages.
extern const kv::StageTexts kc_video_decode_texts;
extern const kv::StageTexts kc_video_display_texts;
extern const kv::StageTexts kc_audio_decode_texts;
extern const kv::StageTexts kc_audio_playback_texts;

#endif  // KELVANE_KC_RECORD_H
