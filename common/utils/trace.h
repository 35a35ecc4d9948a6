/* Stamps of each frame's way through a process, for the latency bench. With KELVANE_TRACE_FILE
 * set, every stamp (a point, the frame's capture time stamp, the monotonic clock in microseconds)
 * goes into memory taken once, and the whole list is written to that file when the process ends,
 * with the process's CPU time; measuring costs no I/O on the path. Without it, a stamp costs one
 * load. Any thread may stamp. */
#ifndef KELVANE_UTILS_TRACE_H
#define KELVANE_UTILS_TRACE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where a frame is seen; written to the file by name. */
typedef enum KvTracePoint_t {
    KV_TRACE_ENCODE_TAKEN = 0, /* streamer: the encode call that took the frame began */
    KV_TRACE_QUEUED = 1,       /* streamer: the frame's end record went onto the send queue */
    KV_TRACE_HANDED = 2,    /* streamer: the send thread handed the end record to the transport */
    KV_TRACE_RECEIVED = 3,  /* receiver: the end record came off the network */
    KV_TRACE_COMPLETE = 4,  /* receiver: the packet thread took the end record into its frame */
    KV_TRACE_RELEASED = 5,  /* receiver: the jitter buffer released the frame to its decoder */
    KV_TRACE_DECODED = 6,   /* receiver: a decode call that took the frame returned */
    KV_TRACE_DISPLAYED = 7, /* receiver: a display call that took the frame returned */
    KV_TRACE_POINTS = 8
} KvTracePoint_t;

/* Stamps now. */
void kv_trace_stamp(KvTracePoint_t point, uint32_t frame_tstamp);
/* Stamps a moment taken earlier with kv_trace_now_us. */
void kv_trace_stamp_at(KvTracePoint_t point, uint32_t frame_tstamp, int64_t when_us);
/* The monotonic clock in microseconds; 0 when tracing is off. */
int64_t kv_trace_now_us(void);

#ifdef __cplusplus
}
#endif

#endif
