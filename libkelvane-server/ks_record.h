// The server record and the library's internal functions.
//
// Locks, in the order they are taken (the declarations state it with KV_ACQUIRED_AFTER; a thread
// never takes an earlier one while holding a later):
//   cb_lock (recursive): a receiver's state change together with its host callback, so that the
//     host sees every receiver's states in order. The only lock of ours held while a host
//     callback runs; the host may call back into the library from it (not destroy). Adding and
//     removing entries and changing connection_state hold it as well as clients_lock.
//   lifecycle_lock (recursive): building and tearing down the pipelines, the send queues and
//     the mode manager. Host queries and the network thread never take it: what they read of
//     those is published under info_lock.
//   capture_lock, then encoder_lock (recursive), then aud_capture_lock, then aud_encoder_lock:
//     the stages' locks (pipeline_stage.h), around their modules. The capture module may wait for
//     the desktop with capture_lock held, so the network thread, host queries and the end-of-stream
//     statistics never take these (they read copies; a key frame is asked for with a flag).
//   clients_lock: the receiver table and each entry. Sends to receivers are made under it, so a
//     channel is never closed while a send thread uses it.
//   the transport's own locks (host, then channel), inside the rchannel calls.
//   Leaves: info_lock, sizes_lock, metrics_lock, the idle gate, connect_lock, the packet queues'.
//   net_lock is held while the network thread is created or joined; that thread never takes it.
// Threads that the cleanup joins while it holds lifecycle_lock (capture, encoder, audio, send)
// never take it; the network thread is joined after it is released, with no lock held. The
// frame-rate adaptation on the encoder thread therefore goes through setters that need only
// encoder_lock.
#ifndef KELVANE_KS_RECORD_H
#define KELVANE_KS_RECORD_H

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "intelligent_mode.h"
#include "kelvane.h"
#include "kelvane_private.h"
#include "libkelvane-server.h"
#include "libks-sm.h"
#include "module_depr.h"
#include "pipeline_stage.h"
#include "pktqueue.h"
#include "protocol.h"
#include "protocol_gen.h"
#include "rchannel.h"
#include "utils/benchmark.h"
#include "utils/circular_buffer.h"
#include "utils/kelvane_math.h"
#include "utils/log.h"
#include "utils/mutex.h"
#include "utils/threading.h"
#include "utils/time.h"
#include "utils/wake.h"

#define KS_MAX_CLIENTS 50
#define KS_CLIENT_LIMIT 48  // a new connection is refused above this many entries
#define KS_SERVER_PORT 8001
#define KS_MAX_FRAGMENT 1280  // video bytes per NMVideoPayload
#define KS_NET_BUFFER 1500    // bytes offered to each service call
// Transport events the network thread handles in one pass before it sleeps: all that are
// queued, within a bound so that a flood cannot keep the thread from its other work.
#define KS_NET_EVENTS_PER_PASS 1024
// A receiver that has not finished the handshake this long after connecting is disconnected.
#define KS_HANDSHAKE_DEADLINE_MS 10000
// Connects not answered yet that may hold a transport slot at once; the transport ends each
// within RELNET_TIMEOUT_MAXIMUM.
#define KS_MAX_PENDING_CONNECTS 16
// Longest wait of kelvane_server_connect for the machine to handle its request.
#define KS_CONNECT_WAIT_MS 5000
// Largest encoded audio frame: 3 frame header + 7 payload header + data must fit the
// receivers' 1500-byte receive buffer.
#define KS_MAX_AUDIO_FRAME (KS_NET_BUFFER - NMESSAGE_HEADER_SIZE - NMAUDIOPAYLOAD_HEADER_SIZE)
#define KS_CAPS_VIDEO 1
#define KS_CAPS_AUDIO 2
// Key-frame requests closer together than this are served by one key frame.
#define KS_KEYFRAME_INTERVAL_MS 500
// keyframe_wanted's bits: a key frame is asked for; and only one encoded after the request
// serves it (the receivers dropped what they held, an earlier key frame among it).
#define KS_KEYFRAME_ASKED 1
#define KS_KEYFRAME_FRESH 2

extern "C" {

typedef struct AVSettings_t {
    uint8_t mode_deprecated_do_not_use;
    uint8_t caps;
    uint16_t buffer_period;
    int16_t AVoffset;
    uint16_t video_jb_flags;
    uint16_t audio_jb_flags;
    int32_t jb_delay;
} AVSettings_t;

// One receiver. ip and port copy the channel's address when the entry is made, so that other
// threads never read the channel's own address while the network thread rewrites it.
typedef struct ConnClient_t {
    RChannel_t *chan;
    uint8_t primary;
    AVSettings_t av_settings;
    ClientConnectionState_t connection_state;
    char ip[22];
    int port;
    uint32_t connected_at;  // get_timestamp() at the connection's CONNECT event
    // Set as it becomes READY: no video goes to it until the next key frame begins, so that its
    // decoder can start at its first frame.
    uint8_t awaiting_key;
} ConnClient_t;

typedef struct KelVane_Server_t {
    std::atomic<StreamingState_t> streaming_state;
    std::atomic<Streamer_Callback_t *> callbacks;
    std::atomic<int> initialized;
    std::atomic<int> server_terminating;
    std::atomic<int> audio_shutdown;
    // The state the audio capture thread starts from, taken as its pipeline starts it: a thread
    // that runs late still meets the change to STREAMING that followed, and mutes.
    std::atomic<StreamingState_t> aud_start_state;
    char uuid[100] KV_GUARDED_BY(clients_lock);
    std::atomic<char *> modules_path;  // set by each start-up; host queries read it
    ConnClient_t *clients[KS_MAX_CLIENTS] KV_GUARDED_BY(clients_lock);
    int num_clients_connected KV_GUARDED_BY(clients_lock);
    Logger_t *logger;
    std::atomic<IMManager_t *> intelligent_mode;
    std::atomic<RelNet_t *> relnet;
    std::atomic<int> reliable_transport;
    char rcv_buffer[KS_NET_BUFFER + 1];
    // The two send threads; their `thread` members are video_network_thread and
    // audio_network_thread.
    kv::ThreadStage video_send_stage;
    kv::ThreadStage audio_send_stage;
    Thread_t incoming_network_thread KV_GUARDED_BY(net_lock);
    std::atomic<int> network_thread_running;
    std::atomic<Queue_t *> video_network_out_queue;
    std::atomic<Queue_t *> audio_network_out_queue;
    AVSettings_t av_settings KV_GUARDED_BY(clients_lock);
    // The four plug-in stages. Comments call their members (module, record, api, running,
    // thread, lock) by these names:
    //   video_capture_stage  vid_capture_module, vid_capture, vid_capture_api, capture_running,
    //                        vidcap_thread, capture_lock
    //   video_encode_stage   vid_encode_module, vid_encode, vid_encode_api, encoder_running,
    //                        videnc_thread, encoder_lock
    //   audio_capture_stage  aud_capture_module, aud_capture, aud_capture_api,
    //                        aud_capture_running, audcap_thread, aud_capture_lock
    //   audio_encode_stage   aud_encode_module, aud_encode, aud_encode_api, aud_encoder_running,
    //                        audenc_thread, aud_encoder_lock
    // The capture module may report a display change from inside get with capture_lock held,
    // which then takes it again: the two video locks are recursive.
    kv::PipelineStage<video_capture_api_t, VideoCapture_depr_t, kv::RecursiveMutex>
        video_capture_stage;
    kv::PipelineStage<video_encode_api_t, VideoEncode_depr_t, kv::RecursiveMutex>
        video_encode_stage;
    kv::PipelineStage<audio_capture_api_t, AudioCapture_depr_t> audio_capture_stage;
    kv::PipelineStage<audio_encode_api_t, AudioEncode_depr_t> audio_encode_stage;
    std::atomic<int> video_fps;
    std::atomic<int> video_fps_delay;
    FPSMetrics_t audio_stream KV_GUARDED_BY(metrics_lock);
    FPSMetrics_t video_capture KV_GUARDED_BY(metrics_lock);
    FPSMetrics_t video_encode KV_GUARDED_BY(metrics_lock);
    std::atomic<uint32_t> total_video_frames;
    std::atomic<uint32_t> total_video_pipeline_delay;
    std::atomic<uint32_t> total_audio_frames;
    std::atomic<uint32_t> total_audio_pipeline_delay;
    std::atomic<uint32_t> aud_max_queue_size;
    std::atomic<uint32_t> vid_max_queue_size;

    // Locks (order at the top of this file).
    kv::RecursiveMutex cb_lock;
    kv::RecursiveMutex lifecycle_lock KV_ACQUIRED_AFTER(cb_lock);
    // The stages' locks (above, in the stages) come after lifecycle_lock and before clients_lock.
    kv::Mutex clients_lock KV_ACQUIRED_AFTER(lifecycle_lock);
    kv::Mutex metrics_lock KV_ACQUIRED_AFTER(clients_lock);
    // Held while the network host and thread are created or the thread joined.
    kv::Mutex net_lock;
    kv::IdleGate idle;  // idle threads wake at once on a stop or a new pipeline
    // Each encoder thread's wake-up: the capture thread signals it after every capture call.
    kv::Waker vid_encode_wake;
    kv::Waker aud_encode_wake;

    std::atomic<int> video_shutdown;  // ends the video threads of one pipeline build
    // KS_KEYFRAME_* bits, set by the network thread and the host's setters; the encoder thread
    // asks its module for a key frame before its next frame, at most once per
    // KS_KEYFRAME_INTERVAL_MS unless the request is fresh.
    std::atomic<int> keyframe_wanted;
    uint32_t keyframe_last;  // encoder thread only
    // Counts the streams begun (entries into STREAMING): the first key frame of a stream is never
    // held back for one made in the stream before, which no receiver of this one shares.
    std::atomic<uint32_t> streams_begun;
    uint32_t keyframe_stream;  // encoder thread only: streams_begun at its last key frame
    // The capture and encode sizes of the newest build, for the SET_VIDEO_PARAMS reply.
    kv::Mutex sizes_lock KV_ACQUIRED_AFTER(clients_lock);
    struct {
        int width, height, enc_width, enc_height;
    } frame_sizes KV_GUARDED_BY(sizes_lock);
    // What host queries and the network thread read of the pipelines, published when they are
    // built and withdrawn before they are torn down.
    // Guards the names below, and the lifetime of intelligent_mode and the two send queues for
    // readers that do not hold lifecycle_lock.
    kv::Mutex info_lock KV_ACQUIRED_AFTER(clients_lock);
    std::string vid_capture_name KV_GUARDED_BY(info_lock);
    std::string vid_encode_name KV_GUARDED_BY(info_lock);
    std::string aud_capture_name KV_GUARDED_BY(info_lock);
    std::string aud_encode_name KV_GUARDED_BY(info_lock);
    // Largest occupancy of the video capture ring this stream, kept after each get.
    std::atomic<uint32_t> vid_cap_max_occupancy;
    // The video capture ring is reset and drained by the capture or encoder thread before the
    // next frame of a stream (the end of a stream must not wait for their locks).
    std::atomic<int> vid_ring_reset_wanted;
    // Raised by kelvane_server_cleanup until the machine handles its CLEANUP: a pipeline build
    // under way gives up waiting for the desktop.
    std::atomic<int> cleanup_pending;
    std::atomic<int> caps_now;  // mirror of av_settings.caps for the threads' polling
    // Newest capture time of each ring, taken after each get under that capture's lock.
    std::atomic<uint32_t> vid_last_capture_ts;
    std::atomic<uint32_t> aud_last_capture_ts;
    // Channels of entries removed before their connection came up; the network thread closes
    // them (it is the only thread that may, as it may hold one of its events).
    RChannel_t *doomed_channels[KS_MAX_CLIENTS] KV_GUARDED_BY(clients_lock);
    int num_doomed_channels KV_GUARDED_BY(clients_lock);
    // Connect requests are numbered as they are posted; the machine counts those it has
    // handled, in order, and leaves the outcome of the last, so that kelvane_server_connect
    // can answer with it.
    // One connect request from its post to its outcome.
    kv::Mutex connect_lock KV_ACQUIRED_AFTER(clients_lock);
    std::atomic<uint32_t> connects_posted;
    std::atomic<uint32_t> connects_handled;
    std::atomic<int> connect_started;  // 1: the last handled request has its entry
} KelVane_Server_t;

extern KelVane_Server_t internal_ks;
extern KelVane_Server_t *ks;
extern const char *client_state_name[6];
extern char kv_video_modules_capture[256];
extern char kv_video_modules_encode[256];
extern char kv_audio_modules_capture[256];
extern char kv_audio_modules_encode[256];
extern char kv_default_modules_path[256];

// Pipelines.
int ks_init_video_pipeline(char *modules_path);
int ks_init_audio_pipeline(char *modules_path);
int internal_server_set_av_caps(int caps);
int do_capture_notify(uint8_t flag);
int do_ks_video_cleanup(void);
int do_ks_audio_cleanup(void);
void video_capture_thread(void *user);
void video_encoder_thread(void *user);
void audio_capture_thread(void *user);
void audio_encoder_thread(void *user);
void load_test_modules(void);

// Receivers and handshake.
int add_current_client(KelVane_Server_t *server, RChannel_t *chan)
    KV_REQUIRES(server->clients_lock);
int remove_client(KelVane_Server_t *server, RChannel_t *chan) KV_REQUIRES(server->clients_lock);
ConnClient_t *find_client(const char *ip, int port) KV_REQUIRES(ks->clients_lock);
// Applies the event's state and reports it.
void update_receiver_state(ConnClient_t *client, RemoteClientEvent_t event) KV_REQUIRES(ks->cb_lock)
    KV_EXCLUDES(ks->clients_lock);
int avsettings_equals(AVSettings_t *a, AVSettings_t *b);
int broadcast_avsettings_packet(AVSettings_t *settings);
void broadcast_to_clients(KelVane_Server_t *server, char *buffer, int length, int channel_id);
void broadcast_to_clients_reliable(KelVane_Server_t *server, char *buffer, int length,
                                   int channel_id);
int send_init_packet(RChannel_t *chan);
int send_version_packet(RChannel_t *chan) KV_REQUIRES(ks->clients_lock);  // reads the uuid
int send_vidparams_packet(RChannel_t *chan, int width, int height, int enc_width, int enc_height);
int send_avsettings_packet(ConnClient_t *client) KV_REQUIRES(ks->clients_lock);
int send_ping_packet(RChannel_t *chan, NMPingPayload *ping);
void handle_incoming_network_msg(void *user);
void ks_manage_clients(RChannel_t *chan, RemoteClientEvent_t event);
void ks_packets_handle(RChannel_t *chan, char *packet, int length);
void handle_error(char *packet, int len, RChannel_t *chan);
void handle_feedback(char *packet, int len);

// Packetising and sending.
int send_video_nal(VideoEncode_depr_t *e);
int send_audio_packet(AudioEncode_depr_t *e);
int send_video_nal_fragment(EncodedNAL_t *nal);
void calculate_actual_fps_audio(FPSMetrics_t *m, char *name, uint32_t tstamp);
void video_pkt_deallocator(void *pkt);
void audio_pkt_deallocator(void *pkt);
void video_network_thread(void *user);
void audio_network_thread(void *user);

// Dumps and statistics.
int show_server_stats(void);
void reset_session_stats(void);

}  // extern "C"

// Helpers private to the library (C++ linkage).
// Posts a message to the state machine; false when there is no machine.
bool ks_post(uint32_t type, uint32_t val1, void *obj);
bool ks_is_running();  // initialised, not RESET and no cleanup under way
void ks_report_receiver(const char *ip, ClientConnectionState_t state, const char *reason);
void ks_report_streaming(StreamingState_t state);
int ks_start_network();
void ks_stop_network();
void ks_free_queues_and_modes() KV_REQUIRES(ks->lifecycle_lock);  // send threads ended
// Wakes every idle pipeline and send thread: the idle gate and both encoders' wakes. A send
// thread waiting on its queue is woken by ks_stop_sender.
void ks_wake_idle();
// Wakes a send thread told to end (server_terminating) and waits for it; the queue stays (its
// release takes the same lock).
void ks_stop_sender(kv::ThreadStage &stage, std::atomic<Queue_t *> &queue)
    KV_REQUIRES(ks->lifecycle_lock);
int ks_get_caps();
void ks_set_caps(int caps);
// Removes an entry whose connection never came up and hands its channel to the network thread.
// Reports DISCONNECTED and may post STOP_STREAMING.
void ks_drop_unconnected_client(ConnClient_t *client, bool post_stop) KV_REQUIRES(ks->cb_lock);
// Closes every channel left in the table as the network host goes away (network thread).
void ks_release_all_clients();
void ks_close_doomed_channels();
// Registers the server's setter pairs with a manager (before other threads can see it).
void ks_register_modifiers(IMManager_t *imm);
// Pushes the record's av_settings to every entry whose copy differs; true when a READY
// receiver was among them.
bool ks_push_avsettings();
// Asks for a key frame and wakes the encoder thread; never waits (that thread applies it).
// Requests within KS_KEYFRAME_INTERVAL_MS of a stream's last key frame wait for its end.
void ks_request_keyframe();
// The same, for a request that no key frame made before it serves: it is applied to the next
// frame, whenever the last key frame was made.
void ks_request_fresh_keyframe();
// Queues the mark that the next video frame is a key frame (or that none can be asked for):
// the send thread lets the receivers waiting for one have video from there on.
void ks_queue_key_mark();
// Lets every READY receiver that waits for a key frame have video (send thread, at the mark).
void ks_release_key_waiters();
// Asks for a key frame again when a READY receiver still waits for one (its mark was flushed).
void ks_rerequest_awaited_keyframe();
// Keeps the capture and encode sizes for the SET_VIDEO_PARAMS reply; called with encoder_lock
// held (capture and encode records do not change meanwhile).
void ks_keep_frame_sizes() KV_REQUIRES(ks->video_encode_stage.lock);
// Empties the ring a capture stage fills and the next stage reads, with the locks of both held; a
// ring never made is left alone.
template <typename Writer, typename Reader>
void ks_drain_ring(Writer &writer, [[maybe_unused]] Reader &reader)
    KV_REQUIRES(writer.lock, reader.lock) {
    CircularBuffer_t *ring = &writer.record.raw_frame.cb;
    if (ring->size < 1) return;
    cb_reset(ring);
    cb_drain(ring);
}
// Module name kept for the dumps (under info_lock): the loaded module's name, or none for null.
void ks_set_module_name(std::string *slot, Module_depr_t *module) KV_EXCLUDES(ks->info_lock);

#endif  // KELVANE_KS_RECORD_H
