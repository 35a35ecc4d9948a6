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
#include <map>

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

// One frame being collected; owned by the buffer, which owns its fragments too.
typedef struct JB_frame_t {
    int state = 0;  // JB_state_t; stays 0
    JB_type_t type = JITTERBUFFER_VIDEO;
    // By fragment id, ascending: a frame may hold thousands, and each lookup stays cheap.
    std::map<int, JB_packet_t *> packets;
    int num_packets = 0;
    int last_packet_id = 0;
    int is_complete = 0;
    int eof_id = -1;  // -1 until the end marker arrives
    uint32_t total_frame_size = 0;
    uint32_t capture_tstamp = 0;
    uint32_t last_packet_rxtstamp = 0;
    size_t held_bytes = 0;  // payloads plus their bookkeeping, counted against the budgets
    // Given up (it grew past the most a frame may hold, or is malformed): its fragments were
    // freed, later ones are dropped on arrival, and the frame leaves the buffer without reaching
    // the decoder.
    int dropped = 0;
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
    // Frames dropped because the buffer held its most frames or bytes.
    std::atomic<uint32_t> num_frames_overflowed;
    // Frames dropped for holding more bytes than any real encoded frame.
    std::atomic<uint32_t> num_frames_oversized;
    // Incomplete frames dropped because complete newer frames overtook them.
    std::atomic<uint32_t> num_frames_overtaken;
    // Time stamp jumps beyond any real gap, after which the buffer started afresh.
    std::atomic<uint32_t> num_resyncs;
    // Frames dropped for a fragment past their end marker (or a second end marker).
    std::atomic<uint32_t> num_frames_malformed;
    // Frames released in a pass that a hand-off woke, and in one that began when an idle wait
    // ran out: frames that complete should leave on the wake of the fragment that completed
    // them, and the bound is only a backstop.
    std::atomic<uint32_t> num_releases_woken;
    std::atomic<uint32_t> num_releases_on_bound;
} JB_metrics_t;

// Drops of one kind: logged when they start, and once more after a second without any.
typedef struct JB_drop_episode_t {
    int active;
    uint32_t last_ms;  // local time of the latest drop
} JB_drop_episode_t;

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
    jb_statistics statistics;        // may be null
    jb_flush_buffers flush_buffers;  // under the master's lock, at a new buffering period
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
    // Local time the master last released a frame (or buffering ended, or the roles changed).
    std::atomic<uint32_t> master_heard;
    // 1 while the slave runs on its own clock because the master went quiet; the quiet master
    // steps down, and takes the role back when its frames return.
    std::atomic<uint8_t> master_stalled;
    // Local time the master last took in a fragment (0: not in this stream).
    std::atomic<uint32_t> master_fed;
    // Local time the playback last reported its position (0: not in this stream).
    std::atomic<uint32_t> played_at;
    // The master holds a buffering period's worth, or all it can (written by the master).
    std::atomic<uint8_t> master_filled;
    // Set by jb_set_buffer_period, taken by the video buffer's buffering control whichever
    // buffer is master.
    std::atomic<uint8_t> period_updated;
    // The period of settings that came in and that their owner has not applied yet (-1: none).
    // The frames that came after them belong to that period: nothing is released meanwhile.
    std::atomic<int> pending_period;
} JB_sync_t;

typedef struct JB_s {
    LList_t *frames KV_GUARDED_BY(lock);  // ordered by capture time stamp (serial order)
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
    Lock_t lock;     // guards frames, the counters' updates and the release anchors
    Queue_t *queue;  // packets from jb_enqueue (locked by itself)
    kv::Waker wake;  // the maintenance thread's: signalled when the packet thread took a burst in
    // A stop's: signalled by each thread as it leaves its loop.
    kv::Waker ended;
    int has_decoded KV_GUARDED_BY(lock);  // a frame has left the buffer since the last stop
    // Episodes of drops, one per kind (room, oversized, overtaken and malformed frames): the
    // first drop of an episode and its end are logged.
    JB_drop_episode_t drops[4] KV_GUARDED_BY(lock);
    std::atomic<size_t> held_bytes;  // what the frames hold (written under lock)
    // The frame the last fragment went to, or null.
    JB_frame_t *last_found KV_GUARDED_BY(lock);
    int has_newest KV_GUARDED_BY(lock);  // newest_tstamp holds a stamp of this stream
    // Stamp of the newest frame made; jumps are measured from it.
    uint32_t newest_tstamp KV_GUARDED_BY(lock);
    int owns_sync;  // this buffer made the sync record and frees it
    // Master only because the usual master went quiet.
    uint8_t took_over KV_GUARDED_BY(lock);
    // Slave only because it went quiet as master.
    uint8_t stepped_down KV_GUARDED_BY(lock);
    // Video slave: no video comes while the sound does, and the sound plays without waiting.
    uint8_t sound_alone KV_GUARDED_BY(lock);
    // Video slave on its own clock: the master's position lies further behind its frames than
    // the buffer can hold.
    uint8_t own_clock KV_GUARDED_BY(lock);
    uint32_t out_of_reach_since KV_GUARDED_BY(lock);  // local time, 0 when within reach
    // Capture time between the newest frame and the one before it: the pace frames come at.
    uint32_t frame_interval KV_GUARDED_BY(lock);
    std::atomic<int> stop_pending;  // a stop gave up waiting; the next start finishes it
} JB_t;

// Most frames a buffer holds: a slave whose clock stops releases nothing, and must not grow
// without bound. Over this, the oldest frame is dropped (counted, logged once per episode).
#define JB_MAX_FRAMES 512
// Most bytes one video frame may hold. An uncompressed 3840x2160 4:2:0 picture is 12.4 MB, and
// an H.264 encoder never needs more than that for a frame (it can code every macroblock raw), so
// no real frame, not even a 4K key frame at the highest bit rate, comes near 16 MiB.
#define JB_MAX_VIDEO_FRAME_BYTES (16u << 20)
// Most bytes the video buffer holds: the longest it buffers by default is the maximum delay of a
// 2500 ms period (3125 ms), which at 80 Mbit/s is 31 MB.
#define JB_MAX_VIDEO_BUFFER_BYTES (32u << 20)
// One sound element is a few KB (10 ms of 48 kHz stereo is 1920 bytes even uncompressed).
#define JB_MAX_AUDIO_FRAME_BYTES (64u << 10)
// 512 elements of the largest compressed kind with room to spare.
#define JB_MAX_AUDIO_BUFFER_BYTES (4u << 20)
// What a fragment costs beyond its payload (its record, its index entry, the allocator's
// headers): counted so that a flood of tiny fragments is bounded too.
#define JB_FRAGMENT_OVERHEAD 128
// A time stamp this far from the newest frame, either way, is no gap a real stream makes: more
// than the longest buffering period and its maximum delay (65535 ms, 81918 ms).
#define JB_MAX_TSTAMP_JUMP_MS 120000
// The master is quiet when it has released nothing for this long; the slave then runs on its
// own clock until the master's frames return. The same span tells video that stopped coming
// from video that is merely released at once, and a master position that stays out of reach
// from one not yet reported.
#define JB_MASTER_QUIET_MS 300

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
// jb_set_buffer_period for a buffer whose owner hands fragments over in order with the settings:
// a new period drops only what came before it, the frames stamped at or before last_before and
// such fragments still queued; with any_before 0 nothing did, and no frame is dropped. Frames
// that came after the settings stay, to be released under the new period.
int jb_set_buffer_period_after(JB_t *jb, int buffer_period, int any_before, uint32_t last_before);
// The owner received a period it will apply later (jb_set_buffer_period or _after): while it is
// pending, neither buffer releases a frame. jb_period_taken, once the owner has dealt with the
// settings that carried buffer_period, ends the wait unless a later period was announced since;
// it wakes the buffer it is given (the caller gives each).
void jb_period_announced(JB_t *jb, int buffer_period);
void jb_period_taken(JB_t *jb, int buffer_period);
int jb_set_max_delay(JB_t *jb, int delay);
int jb_set_mastership(JB_t *jb, int is_master);
void jb_switch_mastership(JB_t *new_master, JB_t *new_slave);
JB_t *jb_get_master(void);
void jb_update_audio_ref(JB_t *jb, uint32_t ts);
int internal_should_force_flush_frames(JB_t *jb) KV_REQUIRES(jb->lock);

}  // extern "C"

// a is after b on the wrapping 32-bit clock.
inline bool jb_ts_after(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) > 0;
}

// Stamp a is further from ref, forwards or backwards, than any real gap: a new timeline.
inline bool jb_ts_jumped(uint32_t a, uint32_t ref) {
    const int32_t d = static_cast<int32_t>(a - ref);
    return d > JB_MAX_TSTAMP_JUMP_MS || d < -JB_MAX_TSTAMP_JUMP_MS;
}

#endif  // KELVANE_JITTERBUFF_H
