/*
 * Declares the ring that passes fixed-size payloads between threads, and its calls: set-up and
 * release, copying reads and writes, lock-and-direct access to a slot's payload, and occupancy and
 * timestamp statistics.
 */
#ifndef KELVANE_UTILS_CIRCULAR_BUFFER_H
#define KELVANE_UTILS_CIRCULAR_BUFFER_H

#include <stdint.h>

#include "utils/threading.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Element_t {
    uint8_t *payload; /* buffsize bytes */
    uint32_t len;
    uint32_t tstamp;
    void *user;
    Lock_t lock;
} Element_t;

/* start is the next slot to read and end the next to write; first_tstamp holds the last timestamp
   read or dropped and last_tstamp the last one written. */
typedef struct CircularBuffer_t {
    int size;
    int max_occupancy;
    int start;
    int end;
    int buffsize;
    uint32_t first_tstamp;
    uint32_t last_tstamp;
    Element_t *elems;
} CircularBuffer_t;

void cb_init(CircularBuffer_t *cb, int size, int buffsize);
void cb_cleanup(CircularBuffer_t *cb);
int cb_is_full(const CircularBuffer_t *cb);
int cb_is_empty(const CircularBuffer_t *cb);

/* A write longer than buffsize is refused; a write into a full ring empties it. */
void cb_write(CircularBuffer_t *cb, const void *data, uint32_t len, uint32_t tstamp);
/* On an empty ring: *len = 0, nothing moves. */
void cb_read(CircularBuffer_t *cb, void *dest, uint32_t *len, uint32_t *tstamp);

/* Direct writes run in this order: idx = cb_write_lock, cb_write_direct, fill the payload, then
   cb_write_unlock with idx and the length used. */
int cb_write_lock(CircularBuffer_t *cb);
uint8_t *cb_write_direct(CircularBuffer_t *cb, uint32_t *capacity, uint32_t tstamp);
void cb_write_unlock(CircularBuffer_t *cb, int idx, uint32_t len);

/* Direct reads follow the same order: cb_read_lock, cb_read_direct, then cb_read_unlock with the
   index. */
int cb_read_lock(CircularBuffer_t *cb);
/* Null with *len = 0 on an empty ring. */
uint8_t *cb_read_direct(CircularBuffer_t *cb, uint32_t *len, uint32_t *tstamp);
void cb_read_unlock(CircularBuffer_t *cb, int idx);

int cb_get_occupancy(const CircularBuffer_t *cb);
int cb_get_size(const CircularBuffer_t *cb);
int cb_get_max_occupancy(const CircularBuffer_t *cb);
uint32_t cb_get_most_recent_tstamp(const CircularBuffer_t *cb);
uint32_t cb_get_least_recent_tstamp(const CircularBuffer_t *cb);
void cb_reset(CircularBuffer_t *cb);
void cb_drain(CircularBuffer_t *cb);

#ifdef __cplusplus
}
#endif

#endif
