/*
 * Runs a fixed ring of size slots, each owning a buffsize-byte payload and its own lock; writers
 * move end and readers move start. The ring is empty when the two indices match and full when end
 * is one behind start, so it holds at most size - 1 elements. The copying calls take the slot's
 * lock themselves. The direct calls hand out the payload and belong between the matching _lock and
 * _unlock, so the slot's lock keeps the other side off a payload still in use. On a ring of size
 * 0, as a failed cb_init leaves it, the copying calls, cb_drain and the occupancy and fullness
 * checks return at once.
 */
#include "utils/circular_buffer.h"

#include <cstdlib>
#include <cstring>

// start and end move by compare-and-swap; the statistics fields are single stores by one
// side, read by any thread without a lock, so they go through relaxed atomics too.
namespace {

int load_index(const int *p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

// Steps the index forward with wrap-around. A failed compare-and-swap loads the current value into
// cur and the loop retries from there; with size 4, an index of 3 becomes 0.
void advance(int *index, int size) {
    int cur = __atomic_load_n(index, __ATOMIC_ACQUIRE);
    for (;;) {
        const int next = cur + 1 < size ? cur + 1 : 0;
        if (__atomic_compare_exchange_n(index, &cur, next, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return;
    }
}

template <typename T>
void store_stat(T *p, T v) {
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

template <typename T>
T load_stat(const T *p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// Counts stored elements from the gap between the indices; with size 4, start 3 and end 1 it gives
// (1 + 4 - 3) % 4 = 2.
int occupancy(const CircularBuffer_t *cb) {
    if (cb->size < 1) return 0;
    return (load_index(&cb->end) + cb->size - load_index(&cb->start)) % cb->size;
}

// Only ever raises the high-water mark; cb_reset is what brings it back to 0.
void update_max_occupancy(CircularBuffer_t *cb) {
    const int occ = occupancy(cb);
    if (occ > load_stat(&cb->max_occupancy)) store_stat(&cb->max_occupancy, occ);
}

bool empty(const CircularBuffer_t *cb) {
    return load_index(&cb->end) == load_index(&cb->start);
}

}  // namespace

extern "C" void cb_init(CircularBuffer_t *cb, int size, int buffsize) {
    // Bad sizes return with the record untouched; a failed allocation leaves elems null and size
    // 0.
    if (size < 1 || buffsize < 1) return;
    cb->max_occupancy = 0;
    cb->start = 0;
    cb->end = 0;
    cb->buffsize = buffsize;
    cb->size = size;
    cb->elems = static_cast<Element_t *>(calloc(static_cast<size_t>(size), sizeof(Element_t)));
    if (!cb->elems) {
        cb->size = 0;
        cb->buffsize = 0;
        return;
    }
    for (int i = 0; i < size; ++i) {
        Element_t *e = &cb->elems[i];
        e->payload = static_cast<uint8_t *>(malloc(static_cast<size_t>(buffsize)));
        if (!e->payload) {
            // Give back what was taken; the caller sees a ring of zero slots.
            for (int j = 0; j < i; ++j) {
                free(cb->elems[j].payload);
                threading_cleanup_lock(&cb->elems[j].lock);
            }
            free(cb->elems);
            cb->elems = nullptr;
            cb->size = 0;
            cb->buffsize = 0;
            return;
        }
        e->len = 0;
        e->user = nullptr;
        threading_create_lock(&e->lock);
    }
}

extern "C" void cb_cleanup(CircularBuffer_t *cb) {
    if (cb->elems) {
        for (int i = 0; i < cb->size; ++i) {
            free(cb->elems[i].payload);
            threading_cleanup_lock(&cb->elems[i].lock);
        }
        free(cb->elems);
    }
    // Zeroing the whole record leaves elems null, so a second cleanup does nothing.
    memset(cb, 0, sizeof(*cb));
}

extern "C" int cb_is_full(const CircularBuffer_t *cb) {
    if (cb->size < 1) return 0;
    return (load_index(&cb->end) + 1) % cb->size == load_index(&cb->start) ? 1 : 0;
}

extern "C" int cb_is_empty(const CircularBuffer_t *cb) {
    return empty(cb) ? 1 : 0;
}

extern "C" void cb_write(CircularBuffer_t *cb, const void *data, uint32_t len, uint32_t tstamp) {
    if (cb->size < 1 || len > static_cast<uint32_t>(cb->buffsize))
        return;  // would overflow the slot
    // Fills the slot at end under its lock and moves end only after len and tstamp are set, so a
    // reader blocked on this slot finds a complete element.
    const int idx = load_index(&cb->end);
    Element_t *e = &cb->elems[idx];
    threading_lock(&e->lock);
    if (len) memcpy(e->payload, data, len);
    e->tstamp = tstamp;
    e->len = len;
    store_stat(&cb->last_tstamp, tstamp);
    advance(&cb->end, cb->size);
    update_max_occupancy(cb);
    threading_unlock(&e->lock);
}

extern "C" void cb_read(CircularBuffer_t *cb, void *dest, uint32_t *len, uint32_t *tstamp) {
    if (cb->size < 1) {
        if (len) *len = 0;
        return;
    }
    const int idx = load_index(&cb->start);
    Element_t *e = &cb->elems[idx];
    threading_lock(&e->lock);
    // Checked again under the lock: a reader that waited on a writer filling this slot finds end
    // already moved past it.
    if (empty(cb)) {
        // Nothing to hand back; the indices stay.
        threading_unlock(&e->lock);
        if (len) *len = 0;
        if (tstamp) *tstamp = 0;
        return;
    }
    if (e->len) memcpy(dest, e->payload, e->len);
    if (len) *len = e->len;
    if (tstamp) *tstamp = e->tstamp;
    store_stat(&cb->first_tstamp, e->tstamp);
    advance(&cb->start, cb->size);
    threading_unlock(&e->lock);
}

// The element's lock passes to the caller by index, which the compiler's checks cannot follow.
extern "C" int cb_write_lock(CircularBuffer_t *cb) KV_NO_THREAD_SAFETY_ANALYSIS {
    // Locks the slot at end and returns its index, which the caller hands back to cb_write_unlock.
    const int idx = load_index(&cb->end);
    threading_lock(&cb->elems[idx].lock);
    return idx;
}

extern "C" uint8_t *cb_write_direct(CircularBuffer_t *cb, uint32_t *capacity, uint32_t tstamp) {
    // Reads end again, so this is the slot cb_write_lock locked only if end has not moved between
    // the calls. end moves at once, but len is set only in cb_write_unlock, while the lock still
    // keeps readers off the slot.
    Element_t *e = &cb->elems[load_index(&cb->end)];
    e->tstamp = tstamp;
    store_stat(&cb->last_tstamp, tstamp);
    if (capacity) *capacity = static_cast<uint32_t>(cb->buffsize);
    advance(&cb->end, cb->size);
    update_max_occupancy(cb);
    return e->payload;
}

extern "C" void cb_write_unlock(CircularBuffer_t *cb, int idx,
                                uint32_t len) KV_NO_THREAD_SAFETY_ANALYSIS {
    if (idx < 0 || idx >= cb->size) return;
    Element_t *e = &cb->elems[idx];
    // A length past the slot's capacity is cut to buffsize, e.g. 5000 with buffsize 4096 stores
    // 4096.
    e->len = len > static_cast<uint32_t>(cb->buffsize) ? static_cast<uint32_t>(cb->buffsize) : len;
    threading_unlock(&e->lock);
}

extern "C" int cb_read_lock(CircularBuffer_t *cb) KV_NO_THREAD_SAFETY_ANALYSIS {
    const int idx = load_index(&cb->start);
    threading_lock(&cb->elems[idx].lock);
    return idx;
}

extern "C" uint8_t *cb_read_direct(CircularBuffer_t *cb, uint32_t *len, uint32_t *tstamp) {
    if (empty(cb)) {
        if (len) *len = 0;
        if (tstamp) *tstamp = 0;
        return nullptr;
    }
    // No lock is taken here. The payload stays usable until cb_read_unlock, since a writer
    // reaching this slot waits on its lock.
    Element_t *e = &cb->elems[load_index(&cb->start)];
    if (len) *len = e->len;
    if (tstamp) *tstamp = e->tstamp;
    store_stat(&cb->first_tstamp, e->tstamp);
    advance(&cb->start, cb->size);
    return e->payload;
}

extern "C" void cb_read_unlock(CircularBuffer_t *cb, int idx) KV_NO_THREAD_SAFETY_ANALYSIS {
    if (idx < 0 || idx >= cb->size) return;
    threading_unlock(&cb->elems[idx].lock);
}

extern "C" int cb_get_occupancy(const CircularBuffer_t *cb) {
    return occupancy(cb);
}

extern "C" int cb_get_size(const CircularBuffer_t *cb) {
    return cb->size;
}

extern "C" int cb_get_max_occupancy(const CircularBuffer_t *cb) {
    return load_stat(&cb->max_occupancy);
}

extern "C" uint32_t cb_get_most_recent_tstamp(const CircularBuffer_t *cb) {
    return load_stat(&cb->last_tstamp);
}

extern "C" uint32_t cb_get_least_recent_tstamp(const CircularBuffer_t *cb) {
    return load_stat(&cb->first_tstamp);
}

// Clears only the statistics; the indices and stored elements stay.
extern "C" void cb_reset(CircularBuffer_t *cb) {
    store_stat(&cb->first_tstamp, 0u);
    store_stat(&cb->last_tstamp, 0u);
    store_stat(&cb->max_occupancy, 0);
}

extern "C" void cb_drain(CircularBuffer_t *cb) {
    if (cb->size < 1) return;
    // Drops elements one at a time by moving start, leaving first_tstamp at the last one dropped;
    // emptiness is checked again under each slot's lock.
    while (!empty(cb)) {
        const int idx = load_index(&cb->start);
        Element_t *e = &cb->elems[idx];
        threading_lock(&e->lock);
        if (empty(cb)) {
            threading_unlock(&e->lock);
            return;
        }
        store_stat(&cb->first_tstamp, e->tstamp);
        advance(&cb->start, cb->size);
        threading_unlock(&e->lock);
    }
}
