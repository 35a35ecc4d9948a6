// Jitter buffer: groups received fragments into frames keyed by the streamer's capture time
// stamp, decides when a frame is complete, and releases frames towards the decoder on a clock
// shared between the video and the audio buffer (one master, one slave).
//
// Each buffer runs two threads while the receiver streams: the packet thread, which moves
// fragments from the queue into frames, and the maintenance thread, which releases frames.
// Time stamps are compared by their signed 32-bit difference so that ordering survives the
// wrap of the 32-bit millisecond clock.
#ifndef KELVANE_JITTERBUFF_H
#define KELVANE_JITTERBUFF_H

#include <stdint.h>

#include <atomic>

#include <jansson.h>

#include "llist.h"
#include "pktqueue.h"
#include "utils/log.h"
#include "utils/threading.h"
#include "utils/wake.h"

extern "C" {

typedef enum JB_type_t { JITTERBUFFER_VIDEO = 0, JITTERBUFFER_AUDIO = 1 } JB_type_t;

typedef enum JB_state_t {
    JB_STATE_COLLECTING = 0,
    JB_STATE_COMPLETE = 1,
    JB_STATE_TIMED_OUT = 2,
    JB_STATE_FORCED_FLUSH = 3,
} JB_state_t;

// One fragment. Made (with calloc) by the network thread; owned by the buffer from jb_enqueue
// on, which frees data and the record with free.
typedef struct JB_packet_t {
    void *data;
    uint32_t size;  // a video fragment of size 0 marks the end of its frame
    int id;         // fragment number within the frame (audio: 0)
    uint32_t tstamp;
    uint32_t rxtstamp;
} JB_packet_t;

// One frame being collected; owned by the buffer.
typedef struct JB_frame_t {
    int state;  // JB_state_t; stays 0
    JB_type_t type;
    LList_t *packets;  // key = fragment id, ascending
    int num_packets;
    int last_packet_id;
    int is_complete;
    int eof_id;  // -1 until the end marker arrives
    uint32_t total_frame_size;
    uint32_t capture_tstamp;
    uint32_t last_packet_rxtstamp;
} JB_frame_t;

// Counters; written under the buffer's lock, read without it by the dumps.
typedef struct JB_metrics_t {
    std::atomic<uint32_t> packets_received;
    std::atomic<uint32_t> frames_received;
    std::atomic<uint32_t> last_buffered_tstamp;
    std::atomic<uint32_t> last_packet_rx_timestamp;
    std::atomic<uint32_t> last_frame_timestamp;
    std::atomic<uint32_t> last_frame_rx_timestamp;
    std::atomic<uint32_t> num_reorders;
    std::atomic<uint32_t> num_duplicates;
    std::atomic<uint32_t> num_packet_losses;
    std::atomic<uint32_t> num_too_late_packets;
    std::atomic<uint32_t> num_frames_completed;
    std::atomic<uint32_t> num_frames_timed_out;
    std::atomic<uint32_t> num_frames_force_flushed;
    std::atomic<uint32_t> num_buffering_events;
    std::atomic<uint32_t> total_buffering_time;
    // Frames dropped because the buffer held its most (a slave whose clock stopped).
    std::atomic<uint32_t> num_frames_overflowed;
} JB_metrics_t;

struct JB_s;
typedef void (*jb_frame_ready)(struct JB_s *jb, JB_frame_t *frame);
typedef void (*jb_frame_timedout)(struct JB_s *jb);
typedef void (*jb_statistics)(struct JB_s *jb);
typedef void (*jb_flush_buffers)(void);
typedef void (*jb_notification)(int action);
typedef void (*jb_audio_control)(int pause);

// The owner's table; not copied.
typedef struct JB_callbacks_t {
    jb_frame_ready frame_ready;  // under the buffer's lock, for each released frame
    jb_frame_timedout frame_timedout;
    jb_statistics statistics;  // may be null
    jb_flush_buffers flush_buffers;
} JB_callbacks_t;

// Shared by the two buffers; made by the master's jb_init, freed by the buffer that is master
// at jb_cleanup. Its fields are written by several threads; every decision reads them afresh.
typedef struct JB_sync_t {
    std::atomic<uint32_t> reference_ts;  // playback position on the streamer's capture clock
    std::atomic<uint32_t> last_released_capture_tstamp;
    std::atomic<uint8_t> is_buffering;
    std::atomic<uint8_t> is_flushing;
    std::atomic<uint8_t> new_mastership;
    std::atomic<int> buffer_period;
    std::atomic<int> max_delay;
    std::atomic<jb_notification> notification_callback;
    std::atomic<jb_audio_control> audio_toggle_callback;
} JB_sync_t;

typedef struct JB_s {
    LList_t *frames;  // ordered by capture time stamp (serial order)
    std::atomic<int> num_frames;
    JB_type_t type;
    std::atomic<int> frame_timeout;
    int stats_period;
    std::atomic<uint32_t> last_decoded_tstamp;
    uint32_t last_decoded_local_tstamp;
    uint32_t last_statistics_report;
    Logger_t *logger;
    JB_callbacks_t *callbacks;
    JB_metrics_t metrics;
    std::atomic<int> inited;
    uint32_t last_released_tstamp;
    std::atomic<uint32_t> last_released_capture_tstamp;
    uint32_t last_added_frame_tstamp;
    JB_sync_t *sync;
    std::atomic<uint8_t> is_master;
    std::atomic<uint8_t> is_buffering;
    std::atomic<uint8_t> buffer_period_updated;
    std::atomic<int> running;     // threads of this buffer still in their loops
    std::atomic<int> should_run;  // 1 while the threads should loop
    Thread_t thread_maintenance;
    Thread_t thread_packet_handling;
    Lock_t lock;      // guards frames, the counters' updates and the release anchors
    Queue_t *queue;   // packets from jb_enqueue (locked by itself)
    kv::Waker wake;   // the maintenance thread's: signalled when the packet thread took a burst in
    int has_decoded;  // a frame has left the buffer since the last stop (guarded by lock)
    int overflowing;  // dropping frames for want of room; logged once per episode (lock)
} JB_t;

// Most frames a buffer holds: a slave whose clock stops releases nothing, and must not grow
// without bound. Over this, the oldest frame is dropped (counted, logged once per episode).
#define JB_MAX_FRAMES 512

// Every function takes a buffer owned by the caller. Results as documented per function.
int jb_init(JB_t *jb, Logger_t *logger, JB_callbacks_t *cb, JB_type_t type, JB_sync_t *sync);
// 1 when a thread cannot be started.
int jb_start(JB_t *jb);
// 0, or 2 when the threads did not stop within 200 ms (they are joined by jb_start/jb_cleanup).
int jb_stop(JB_t *jb);
// 1 when not initialised. Joins any thread still running, frees what the buffer holds.
int jb_cleanup(JB_t *jb);
// Takes ownership of packet (and its data). 1 when the buffer has no queue (packet freed).
int jb_enqueue(JB_t *jb, JB_packet_t *packet);
int jb_set_frame_timeout(JB_t *jb, int timeout);
// Copies the frame's fragments in id order into data; 1 when they do not fit *len.
int jb_get_data(JB_t *jb, JB_frame_t *frame, char *data, uint32_t *len);
// A new object the caller releases.
json_t *jb_dump_json_stats(JB_t *jb);

int jb_set_buffer_period(JB_t *jb, int buffer_period);
int jb_set_max_delay(JB_t *jb, int delay);
int jb_set_mastership(JB_t *jb, int is_master);
void jb_switch_mastership(JB_t *new_master, JB_t *new_slave);
JB_t *jb_get_master(void);
void jb_update_audio_ref(JB_t *jb, uint32_t ts);
int internal_should_force_flush_frames(JB_t *jb);

}  // extern "C"

// a is after b on the wrapping 32-bit clock.
inline bool jb_ts_after(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) > 0;
}

#endif  // KELVANE_JITTERBUFF_H
