// Jitter buffer: fragments into frames (packet thread), frames out on the shared clock
// (maintenance thread), buffering and force flushes.
#include "jitterbuff.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <new>

#include "utils/log_budget.h"
#include "utils/time.h"
#include "utils/trace.h"

namespace {

constexpr int kInitialFrameTimeout = 100;
constexpr int kStatsPeriod = 10000;
constexpr int kDefaultMaxDelay = 200;
constexpr int kIdleSleepMs = 5;
constexpr int kStopBudgetMs = 200;
constexpr uint32_t kReleaseSlackMs = 5;
// Beyond the frame timeout and maximum delay, how long a complete frame waits behind an
// incomplete one before that one is given up.
constexpr int32_t kOvertakenSlackMs = 1000;
// A drop episode ends after this long without a drop of its kind.
constexpr int32_t kDropEpisodeQuietMs = 1000;

enum DropKind { kDropRoom = 0, kDropOversized = 1, kDropOvertaken = 2, kDropMalformed = 3 };

struct DropText {
    const char *start;  // after "[BUF] JB[X] "
    const char *end;
};
constexpr DropText kDropTexts[] = {
    {"is full, dropping the oldest frames", "has room again"},
    {"frame larger than any real frame, dropped", "frames within size again"},
    {"incomplete frame overtaken by complete ones, dropped", "no more overtaken frames"},
    {"frame with fragments past its end marker, dropped", "frames well formed again"},
};
static_assert(sizeof(kDropTexts) / sizeof(kDropTexts[0]) ==
                  sizeof(JB_t::drops) / sizeof(JB_t::drops[0]),
              "one text per drop kind");

// Resynchronisations a sender can cause at will: their lines are budgeted.
KlogBudget g_resync_lines("[BUF] JB time stamp jump", "[BUF]");

const char *type_letter(const JB_t *jb) {
    return jb->type == JITTERBUFFER_AUDIO ? "A" : "V";
}

size_t max_frame_bytes(const JB_t *jb) {
    return jb->type == JITTERBUFFER_AUDIO ? JB_MAX_AUDIO_FRAME_BYTES : JB_MAX_VIDEO_FRAME_BYTES;
}

size_t max_buffer_bytes(const JB_t *jb) {
    return jb->type == JITTERBUFFER_AUDIO ? JB_MAX_AUDIO_BUFFER_BYTES : JB_MAX_VIDEO_BUFFER_BYTES;
}

void zero_metrics(JB_metrics_t *m) {
    std::atomic<uint32_t> *all[] = {&m->packets_received,
                                    &m->frames_received,
                                    &m->last_buffered_tstamp,
                                    &m->last_packet_rx_timestamp,
                                    &m->last_frame_timestamp,
                                    &m->last_frame_rx_timestamp,
                                    &m->num_reorders,
                                    &m->num_duplicates,
                                    &m->num_packet_losses,
                                    &m->num_too_late_packets,
                                    &m->num_frames_completed,
                                    &m->num_frames_timed_out,
                                    &m->num_frames_force_flushed,
                                    &m->num_buffering_events,
                                    &m->total_buffering_time,
                                    &m->num_frames_overflowed,
                                    &m->num_frames_oversized,
                                    &m->num_frames_overtaken,
                                    &m->num_resyncs,
                                    &m->num_frames_malformed,
                                    &m->num_releases_woken,
                                    &m->num_releases_on_bound};
    for (auto *c : all)
        c->store(0);
}

std::atomic<uint32_t> &drop_counter(JB_t *jb, DropKind kind) {
    switch (kind) {
        case kDropOversized:
            return jb->metrics.num_frames_oversized;
        case kDropOvertaken:
            return jb->metrics.num_frames_overtaken;
        case kDropMalformed:
            return jb->metrics.num_frames_malformed;
        default:
            return jb->metrics.num_frames_overflowed;
    }
}

// Counts one drop; logs it when it starts an episode.
void note_drop(JB_t *jb, DropKind kind) KV_REQUIRES(jb->lock) {
    JB_drop_episode_t &e = jb->drops[kind];
    const uint32_t n = ++drop_counter(jb, kind);
    e.last_ms = get_timestamp();
    if (e.active) return;
    e.active = 1;
    klog_generic(jb->logger, KLOG_LEVEL_WARN, "[BUF] JB[%s] %s [dropped: %u]", type_letter(jb),
                 kDropTexts[kind].start, n);
}

// Ends the episodes that had no drop for a while, logging each end once.
void end_quiet_episodes(JB_t *jb, uint32_t now) KV_REQUIRES(jb->lock) {
    for (size_t k = 0; k < sizeof(jb->drops) / sizeof(jb->drops[0]); ++k) {
        JB_drop_episode_t &e = jb->drops[k];
        if (!e.active || static_cast<int32_t>(now - e.last_ms) < kDropEpisodeQuietMs) continue;
        e.active = 0;
        klog_generic(jb->logger, KLOG_LEVEL_INFO, "[BUF] JB[%s] %s [dropped: %u]", type_letter(jb),
                     kDropTexts[k].end, drop_counter(jb, static_cast<DropKind>(k)).load());
    }
}

// What the pair learnt about how the other buffer's clock can be followed: a new stream, or new
// roles, learn it afresh.
void forget_following(JB_t *jb) KV_REQUIRES(jb->lock) {
    jb->sound_alone = 0;
    jb->own_clock = 0;
    jb->out_of_reach_since = 0;
    jb->frame_interval = 0;
}

// The record of a buffer that was never initialised (or was cleaned up). No other thread uses it
// then: its threads have ended and its lock is not made yet or deleted.
void zero_record(JB_t *jb) KV_NO_THREAD_SAFETY_ANALYSIS {
    jb->frames = nullptr;
    jb->num_frames = 0;
    jb->type = JITTERBUFFER_VIDEO;
    jb->frame_timeout = 0;
    jb->stats_period = 0;
    jb->last_decoded_tstamp = 0;
    jb->last_decoded_local_tstamp = 0;
    jb->last_statistics_report = 0;
    jb->logger = nullptr;
    jb->callbacks = nullptr;
    zero_metrics(&jb->metrics);
    jb->inited = 0;
    jb->last_released_tstamp = 0;
    jb->last_released_capture_tstamp = 0;
    jb->last_added_frame_tstamp = 0;
    jb->sync = nullptr;
    jb->is_master = 0;
    jb->is_buffering = 0;
    jb->buffer_period_updated = 0;
    jb->running = 0;
    jb->should_run = 0;
    memset(&jb->thread_maintenance, 0, sizeof(jb->thread_maintenance));
    memset(&jb->thread_packet_handling, 0, sizeof(jb->thread_packet_handling));
    memset(&jb->lock, 0, sizeof(jb->lock));
    jb->queue = nullptr;
    jb->has_decoded = 0;
    memset(jb->drops, 0, sizeof(jb->drops));
    jb->held_bytes = 0;
    jb->last_found = nullptr;
    jb->has_newest = 0;
    jb->newest_tstamp = 0;
    jb->owns_sync = 0;
    jb->took_over = 0;
    jb->stepped_down = 0;
    forget_following(jb);
    jb->stop_pending = 0;
}

void reset_sync(JB_sync_t *s) {
    s->is_buffering = 0;
    s->is_flushing = 0;
    s->buffer_period = 0;
    s->max_delay = kDefaultMaxDelay;
    s->new_mastership = 0;
    s->master_heard = 0;
    s->master_stalled = 0;
    s->master_fed = 0;
    s->played_at = 0;
    s->master_filled = 0;
    s->period_updated = 0;
    s->pending_period = -1;
}

void free_packet(void *p) {
    auto *pkt = static_cast<JB_packet_t *>(p);
    if (!pkt) return;
    free(pkt->data);
    free(pkt);
}

size_t fragment_cost(const JB_packet_t *p) {
    return static_cast<size_t>(p->size) + JB_FRAGMENT_OVERHEAD;
}

// Frees the frame's fragments and takes their bytes off the buffer's count.
void free_fragments(JB_t *jb, JB_frame_t *f) KV_REQUIRES(jb->lock) {
    for (auto &kv : f->packets)
        free_packet(kv.second);
    f->packets.clear();
    jb->held_bytes -= f->held_bytes;
    f->held_bytes = 0;
}

// The head frame leaves the buffer (released or dropped).
void remove_head(JB_t *jb) KV_REQUIRES(jb->lock) {
    LList_t *node = jb->frames;
    if (!node) return;
    std::unique_ptr<JB_frame_t> f(static_cast<JB_frame_t *>(node->data));
    jb->frames = node->next;
    free(node);
    if (jb->last_found == f.get()) jb->last_found = nullptr;
    jb->last_decoded_tstamp = f->capture_tstamp;
    jb->last_decoded_local_tstamp = get_timestamp();
    jb->has_decoded = 1;
    jb->num_frames = jb->num_frames - 1;
    free_fragments(jb, f.get());
}

void drop_all_frames(JB_t *jb) KV_REQUIRES(jb->lock) {
    while (jb->frames)
        remove_head(jb);
}

// Drops the frames stamped at or before last; fragments of them still to come are late.
void drop_frames_through(JB_t *jb, uint32_t last) KV_REQUIRES(jb->lock) {
    while (jb->frames &&
           !jb_ts_after(static_cast<const JB_frame_t *>(jb->frames->data)->capture_tstamp, last))
        remove_head(jb);
    if (!jb->has_decoded || jb_ts_after(last, jb->last_decoded_tstamp)) {
        jb->last_decoded_tstamp = last;
        jb->has_decoded = 1;
    }
}

// Depth: capture time between the head frame and the newest frame created, never below 0.
uint32_t depth(const JB_t *jb) KV_REQUIRES(jb->lock) {
    if (!jb->frames) return 0;
    const auto *head = static_cast<const JB_frame_t *>(jb->frames->data);
    const int32_t d = static_cast<int32_t>(jb->last_added_frame_tstamp - head->capture_tstamp);
    return d > 0 ? static_cast<uint32_t>(d) : 0;
}

// Holds its most frames, or nearly its most bytes: waiting for more cannot work.
bool buffer_full(const JB_t *jb) {
    const size_t budget = max_buffer_bytes(jb);
    return jb->num_frames.load() >= JB_MAX_FRAMES || jb->held_bytes >= budget - budget / 8;
}

void start_buffering(JB_t *jb) {
    JB_sync_t *s = jb->sync;
    if (!s->is_buffering) {
        if (jb_notification n = s->notification_callback.load()) n(1);
        if (jb_audio_control a = s->audio_toggle_callback.load()) a(1);
    }
    jb->metrics.num_buffering_events++;
    jb->metrics.last_buffered_tstamp = get_timestamp();
    s->is_buffering = 1;
    jb->is_buffering = 1;
    jb->last_released_tstamp = 0;
    jb->last_released_capture_tstamp = 0;
    s->last_released_capture_tstamp = 0;
}

void end_buffering(JB_t *jb) {
    JB_sync_t *s = jb->sync;
    if (jb->is_buffering)
        jb->metrics.total_buffering_time += get_timestamp() - jb->metrics.last_buffered_tstamp;
    jb->is_buffering = 0;
    s->is_buffering = 0;
    // The master's silence is measured from here: it released nothing while buffering.
    s->master_heard = get_timestamp();
    if (jb_notification n = s->notification_callback.load()) n(0);
    if (jb_audio_control a = s->audio_toggle_callback.load()) a(0);
}

// Finds the frame with this time stamp, or inserts a new one in serial order.
JB_frame_t *find_or_create_frame(JB_t *jb, uint32_t tstamp, bool *created) KV_REQUIRES(jb->lock) {
    // Fragments come in runs of one frame: try the frame of the last fragment first.
    if (jb->last_found && jb->last_found->capture_tstamp == tstamp) {
        *created = false;
        return jb->last_found;
    }
    LList_t **link = &jb->frames;
    while (*link) {
        auto *f = static_cast<JB_frame_t *>((*link)->data);
        if (f->capture_tstamp == tstamp) {
            *created = false;
            jb->last_found = f;
            return f;
        }
        if (jb_ts_after(f->capture_tstamp, tstamp)) break;
        link = &(*link)->next;
    }
    auto *node = static_cast<LList_t *>(malloc(sizeof(LList_t)));
    if (!node) return nullptr;
    std::unique_ptr<JB_frame_t> f;
    try {
        f = std::make_unique<JB_frame_t>();
    } catch (const std::bad_alloc &) {
        free(node);
        return nullptr;
    }
    f->type = jb->type;
    f->capture_tstamp = tstamp;
    f->eof_id = -1;
    node->id = static_cast<int32_t>(tstamp);
    node->data = f.get();
    node->next = *link;
    *link = node;
    *created = true;
    jb->last_found = f.get();
    return f.release();
}

// Drops the oldest frames while the buffer holds more than its most frames or bytes; the frame
// just touched is never the one dropped.
void keep_bounded(JB_t *jb, JB_frame_t *touched) KV_REQUIRES(jb->lock) {
    while ((jb->num_frames.load() > JB_MAX_FRAMES || jb->held_bytes > max_buffer_bytes(jb)) &&
           jb->frames && jb->frames->data != touched) {
        remove_head(jb);
        note_drop(jb, kDropRoom);
    }
}

// The frame is given up (it holds more than any real frame, or is malformed): its fragments go
// now, and those still to come are dropped as they arrive.
void drop_frame(JB_t *jb, JB_frame_t *f, DropKind why) KV_REQUIRES(jb->lock) {
    free_fragments(jb, f);
    f->dropped = 1;
    f->is_complete = 0;
    note_drop(jb, why);
}

// Places a video fragment just filed against the frame's end marker, and completes the frame
// when every place up to the marker is filled. False when the frame is malformed: a second end
// marker, or a fragment past the marker; counting only places, such a frame would pass for
// complete with a hole where the fragment that does not belong took a place.
bool place_against_end(JB_frame_t *f, int id, uint32_t size) {
    if (size == 0) {
        if (f->eof_id != -1) return false;
        f->eof_id = id;
    }
    if (f->eof_id == -1) return true;
    if (f->packets.rbegin()->first > f->eof_id) return false;
    if (f->num_packets == f->eof_id + 1) f->is_complete = 1;
    return true;
}

// A stamp further than any real gap from the newest frame, forwards or backwards: the
// streamer's clock jumped (or it lies). Whatever is held belongs to the old timeline, and
// against the new one every frame would look late or far ahead: start afresh.
bool resync_on_jump(JB_t *jb, uint32_t tstamp) KV_REQUIRES(jb->lock) {
    uint32_t ref;
    if (jb->has_newest)
        ref = jb->newest_tstamp;
    else if (jb->has_decoded)
        ref = jb->last_decoded_tstamp;
    else
        return false;
    if (!jb_ts_jumped(tstamp, ref)) return false;
    jb->metrics.num_resyncs++;
    if (g_resync_lines.allow(jb->logger))
        klog_generic(jb->logger, KLOG_LEVEL_WARN,
                     "[BUF] JB[%s] time stamp jumped from %u to %u, starting afresh [frames "
                     "dropped: %d]",
                     type_letter(jb), ref, tstamp, jb->num_frames.load());
    drop_all_frames(jb);
    jb->has_decoded = 0;
    jb->last_decoded_tstamp = 0;
    jb->has_newest = 0;
    jb->last_released_tstamp = 0;
    jb->last_released_capture_tstamp = 0;
    if (jb->is_master) jb->sync->last_released_capture_tstamp = 0;
    return true;
}

// Handles one fragment; takes ownership of pkt.
void handle_packet(JB_t *jb, JB_packet_t *pkt) KV_REQUIRES(jb->lock) {
    const uint32_t now = get_timestamp();
    jb->metrics.packets_received++;
    jb->metrics.last_packet_rx_timestamp = now;
    if (jb->is_master) jb->sync->master_fed = now;
    end_quiet_episodes(jb, now);
    resync_on_jump(jb, pkt->tstamp);

    const uint32_t last = jb->last_decoded_tstamp;
    if (jb->has_decoded && !jb_ts_after(pkt->tstamp, last)) {
        klog_generic(jb->logger, KLOG_LEVEL_DEBUG,
                     "[-] JB[%s] packet %d arrived too late (%u <= %u)", type_letter(jb), pkt->id,
                     pkt->tstamp, last);
        jb->metrics.num_too_late_packets++;
        free_packet(pkt);
        return;
    }
    bool created = false;
    JB_frame_t *f = find_or_create_frame(jb, pkt->tstamp, &created);
    if (!f) {
        free_packet(pkt);
        return;
    }
    if (created) {
        jb->num_frames = jb->num_frames + 1;
        jb->metrics.frames_received++;
        jb->metrics.last_frame_rx_timestamp = now;
        jb->last_added_frame_tstamp = f->capture_tstamp;
        if (!jb->has_newest || jb_ts_after(f->capture_tstamp, jb->newest_tstamp)) {
            if (jb->has_newest) jb->frame_interval = f->capture_tstamp - jb->newest_tstamp;
            jb->newest_tstamp = f->capture_tstamp;
            jb->has_newest = 1;
        }
        keep_bounded(jb, f);
    }
    const int id = pkt->id;
    const uint32_t tstamp = pkt->tstamp;  // pkt may be freed below
    jb->metrics.last_frame_timestamp = tstamp;
    if (f->dropped) {
        free_packet(pkt);
        return;
    }
    if (f->packets.count(id)) {
        jb->metrics.num_duplicates++;
        free_packet(pkt);
    } else {
        try {
            f->packets.emplace(id, pkt);
        } catch (const std::bad_alloc &) {
            free_packet(pkt);
            return;
        }
        const size_t cost = fragment_cost(pkt);
        f->held_bytes += cost;
        jb->held_bytes += cost;
        f->last_packet_rxtstamp = now;
        f->num_packets++;
        f->total_frame_size += pkt->size;
        if (f->held_bytes > max_frame_bytes(jb)) {
            drop_frame(jb, f, kDropOversized);
            return;
        }
        if (jb->type == JITTERBUFFER_AUDIO) {
            f->is_complete = 1;
        } else if (!place_against_end(f, id, pkt->size)) {
            drop_frame(jb, f, kDropMalformed);
            return;
        }
        keep_bounded(jb, f);
    }
    // Duplicates count here too.
    if (f->last_packet_id > id)
        jb->metrics.num_reorders++;
    else if (f->last_packet_id < id)
        f->last_packet_id = id;
}

void packet_thread(void *user) {
    auto *jb = static_cast<JB_t *>(user);
    klog_generic(jb->logger, KLOG_LEVEL_INFO,
                 "[Starting the JB internal packet handling thread.] ");
    bool took = false;  // fragments taken in since the maintenance thread was last woken
    while (jb->should_run.load()) {
        threading_lock(&jb->lock);
        LList_t *node = pktqueue_dequeue(jb->queue);
        if (!node) {
            threading_unlock(&jb->lock);
            // Once per burst, so that a frame's fragments wake the release pass once.
            if (took) jb->wake.signal();
            took = false;
            // Only the network thread's next fragment or a stop gives it work, and each ends
            // the wait at once.
            pktqueue_wait(jb->queue, kv::kWakeIdleMs);
            continue;
        }
        took = true;
        auto *pkt = static_cast<JB_packet_t *>(node->data);
        const bool end_record = jb->type == JITTERBUFFER_VIDEO && pkt->size == 0;
        const uint32_t tstamp = pkt->tstamp;
        handle_packet(jb, pkt);
        free(node);
        threading_unlock(&jb->lock);
        if (end_record) kv_trace_stamp(KV_TRACE_COMPLETE, tstamp);
    }
    klog_generic(jb->logger, KLOG_LEVEL_INFO,
                 "[Finished the JB internal packet handling thread.] ");
    jb->running--;
    jb->ended.signal();
}

enum class Decision { kEnd, kComplete, kTimedOut, kForceFlush, kDrop };

// An incomplete head that a complete newer frame has overtaken: that frame has waited behind it
// a second longer than the frame timeout and the maximum delay together would hold it (room for
// a sender late on a loaded machine), so what the head lacks is not coming.
bool overtaken(const JB_t *jb, const JB_frame_t *head) KV_REQUIRES(jb->lock) {
    const int timeout = jb->frame_timeout;
    if (timeout < 0 || head->is_complete) return false;
    const int32_t patience = timeout + jb->sync->max_delay.load() + kOvertakenSlackMs;
    const uint32_t now = get_timestamp();
    for (LList_t *n = jb->frames->next; n; n = n->next) {
        const auto *f = static_cast<const JB_frame_t *>(n->data);
        if (f->is_complete && static_cast<int32_t>(now - f->last_packet_rxtstamp) > patience)
            return true;
    }
    return false;
}

// Capture time the buffer can hold at the pace its frames come: its most frames, or as many
// frames of the size of those it holds as its bytes allow. Unknown (the most there is) until
// two frames told the pace.
uint32_t reach_ms(const JB_t *jb) KV_REQUIRES(jb->lock) {
    if (jb->frame_interval == 0) return UINT32_MAX;
    uint64_t frames = JB_MAX_FRAMES;
    const int n = jb->num_frames;
    const size_t held = jb->held_bytes;
    if (n > 0 && held > 0) frames = std::min<uint64_t>(frames, max_buffer_bytes(jb) * n / held);
    return static_cast<uint32_t>(std::min<uint64_t>(frames * jb->frame_interval, UINT32_MAX));
}

// The video slave follows the master's position, unless that lies further behind its frames
// than the buffer can hold: waiting would overflow the buffer, which drops frame after frame
// and shows none (sound stamped a minute behind the video). Then it runs on its own clock, as
// it does while the master is quiet, until the position comes within half that reach. A
// position not yet reported this stream lies anywhere: only one out of reach for a while
// counts. Answers true while the slave runs on its own clock.
bool runs_own_clock(JB_t *jb, const JB_frame_t *head, uint32_t now) KV_REQUIRES(jb->lock) {
    const int32_t behind =
        static_cast<int32_t>(head->capture_tstamp - jb->sync->reference_ts.load());
    const uint32_t reach = reach_ms(jb);
    const bool beyond = behind > 0 && static_cast<uint32_t>(behind) > reach;
    if (jb->own_clock) {
        if (behind > 0 && static_cast<uint32_t>(behind) > reach / 2) return true;
        jb->own_clock = 0;
        klog_generic(jb->logger, KLOG_LEVEL_INFO, "[BUF] JB[%s] follows the master's clock again",
                     type_letter(jb));
        return false;
    }
    if (!beyond) {
        jb->out_of_reach_since = 0;
        return false;
    }
    if (jb->out_of_reach_since == 0) jb->out_of_reach_since = now ? now : 1;
    if (static_cast<int32_t>(now - jb->out_of_reach_since) <= JB_MASTER_QUIET_MS) return false;
    jb->own_clock = 1;
    jb->out_of_reach_since = 0;
    jb->last_released_tstamp = 0;
    jb->last_released_capture_tstamp = 0;
    klog_generic(jb->logger, KLOG_LEVEL_INFO,
                 "[BUF] JB[%s] master's position out of reach (%d ms behind, the buffer holds "
                 "%u ms), running on its own clock",
                 type_letter(jb), behind, reach);
    return true;
}

Decision ready_test(JB_t *jb, JB_frame_t *f, bool released_before, uint32_t r)
    KV_REQUIRES(jb->lock) {
    JB_sync_t *s = jb->sync;
    const uint32_t now = get_timestamp();
    if (s->buffer_period <= 0) {
        // The period went away meanwhile: a frame that is not ready falls to the timeout rule.
        if (f->is_complete) return Decision::kComplete;
        if (released_before &&
            static_cast<int32_t>(f->last_packet_rxtstamp - r) > jb->frame_timeout.load())
            return Decision::kTimedOut;
        return Decision::kEnd;
    }
    if (f->type == JITTERBUFFER_AUDIO) return Decision::kComplete;
    if (jb->is_master || runs_own_clock(jb, f, now)) {
        if (jb->last_released_tstamp == 0) {
            jb->last_released_tstamp = now;
            jb->last_released_capture_tstamp = f->capture_tstamp;
            return Decision::kComplete;
        }
        const int32_t d =
            static_cast<int32_t>(f->capture_tstamp - jb->last_released_capture_tstamp);
        const int32_t elapsed = static_cast<int32_t>(now - jb->last_released_tstamp);
        if (d <= elapsed + static_cast<int32_t>(kReleaseSlackMs)) {
            jb->last_released_capture_tstamp = f->capture_tstamp;
            // The local anchor advances by the capture interval, not to now.
            jb->last_released_tstamp += static_cast<uint32_t>(d);
            return Decision::kComplete;
        }
        return Decision::kEnd;
    }
    if (static_cast<int32_t>(f->capture_tstamp - s->reference_ts.load()) <=
        static_cast<int32_t>(kReleaseSlackMs)) {
        jb->last_released_capture_tstamp = f->capture_tstamp;
        jb->last_released_tstamp = now;
        return Decision::kComplete;
    }
    return Decision::kEnd;
}

Decision decide(JB_t *jb, JB_frame_t *f, bool released_before, uint32_t r) KV_REQUIRES(jb->lock) {
    JB_sync_t *s = jb->sync;
    const int period = s->buffer_period;
    const uint32_t dep = depth(jb);
    if (f->dropped) return Decision::kDrop;
    if (period <= 0) {
        if (dep >= static_cast<uint32_t>(s->max_delay.load())) return Decision::kForceFlush;
        if (f->is_complete) return Decision::kComplete;
        // A negative timeout never fires.
        const int timeout = jb->frame_timeout;
        if (released_before && timeout >= 0 &&
            static_cast<int32_t>(f->last_packet_rxtstamp - r) > timeout)
            return Decision::kTimedOut;
        if (overtaken(jb, f)) return Decision::kDrop;
        return Decision::kEnd;
    }
    if (jb->is_master) {
        if (s->is_flushing) {
            if (dep >= static_cast<uint32_t>(period)) return Decision::kForceFlush;
            s->is_flushing = 0;
            return ready_test(jb, f, released_before, r);
        }
        if (dep >= static_cast<uint32_t>(s->max_delay.load())) {
            s->is_flushing = 1;
            return Decision::kForceFlush;
        }
        return ready_test(jb, f, released_before, r);
    }
    if (s->is_flushing) return Decision::kForceFlush;
    return ready_test(jb, f, released_before, r);
}

bool lately(uint32_t at, uint32_t now) {
    return at != 0 && static_cast<int32_t>(now - at) <= JB_MASTER_QUIET_MS;
}

// The sound has come lately (the master took in a fragment), or what came still plays (the
// playback reported its position lately): sound that stopped coming is played out first.
bool sound_flowing(const JB_sync_t *s, uint32_t now) {
    return lately(s->master_fed, now) || lately(s->played_at, now);
}

// No video has come for a while, or none at all this stream.
bool video_quiet(const JB_t *jb, uint32_t now) KV_REQUIRES(jb->lock) {
    return !jb->has_newest ||
           static_cast<int32_t>(now - jb->metrics.last_packet_rx_timestamp.load()) >
               JB_MASTER_QUIET_MS;
}

// Video absent while the sound goes on. The streamer stops sending video for seconds while it
// rebuilds its encoder after a display change; the video buffer, following the sound's clock,
// then runs empty. That is no underrun of the stream: buffering for it would pause the sound
// and drop what came meanwhile, and would never end for a stream of sound alone. So once no
// video has come for a while (or none at all) and the sound still comes, the sound does not
// wait for video: an empty buffer starts no buffering (the sound plays alone), and a buffering
// ends once the sound holds its period. Video that comes back follows the sound's clock at
// once; a new period, or the sound going quiet too (none coming, none left to play), buffers
// as before: a buffering pauses the playback, which would hold back the sound that came. (With a
// period shorter than that while, the sound may pause for the rest of it when the video stops.)
// Answers true while the sound plays alone.
bool sound_plays_alone(JB_t *jb, bool period_updated) KV_REQUIRES(jb->lock) {
    JB_sync_t *s = jb->sync;
    const uint32_t now = get_timestamp();
    const bool sound_only = !jb->is_master && s->buffer_period > 0 && !period_updated &&
                            sound_flowing(s, now) && video_quiet(jb, now);
    if (!sound_only || jb->frames) {
        if (jb->sound_alone && jb->frames)
            klog_generic(jb->logger, KLOG_LEVEL_INFO,
                         "[BUF] JB[%s] video back, following the sound's clock", type_letter(jb));
        jb->sound_alone = 0;
        // Video held from before it stopped coming will not fill the period.
        if (sound_only && s->is_buffering && s->master_filled) end_buffering(jb);
        return false;
    }
    if (jb->sound_alone) return true;
    if (s->is_buffering) {
        if (!s->master_filled) return false;
        end_buffering(jb);
    }
    jb->sound_alone = 1;
    klog_generic(jb->logger, KLOG_LEVEL_INFO,
                 "[BUF] JB[%s] no video while the sound goes on, the sound plays alone",
                 type_letter(jb));
    return true;
}

void buffering_control(JB_t *jb) KV_REQUIRES(jb->lock) {
    JB_sync_t *s = jb->sync;
    // A new period reaches this buffer whichever buffer is master.
    const bool updated =
        (jb->buffer_period_updated.exchange(0) | s->period_updated.exchange(0)) != 0;
    // The period went to 0 while buffering (a mode switch soon after connecting): nothing would
    // ever end this buffering, and nothing is released while it lasts.
    if ((jb->is_buffering || s->is_buffering) && s->buffer_period <= 0) {
        end_buffering(jb);
        return;
    }
    if (sound_plays_alone(jb, updated)) return;
    if (!jb->frames || updated) {
        if (!jb->is_buffering && s->buffer_period > 0) {
            start_buffering(jb);
            // The master's position stands still while buffering: its reach is measured afresh.
            jb->out_of_reach_since = 0;
        }
    } else if (s->is_buffering) {
        jb->last_released_tstamp = 0;
        s->last_released_capture_tstamp = 0;
        // A full buffer ends buffering too: a period longer than the buffer can hold would
        // otherwise never be reached.
        if (jb->is_buffering && s->buffer_period > 0 &&
            (depth(jb) >= static_cast<uint32_t>(s->buffer_period.load()) || buffer_full(jb)))
            end_buffering(jb);
    }
}

// Anchors of the release pacing start again after a change of role, and so does the measure of
// the master's reach.
void clear_anchors(JB_t *jb) KV_REQUIRES(jb->lock) {
    jb->last_released_tstamp = 0;
    jb->last_released_capture_tstamp = 0;
    jb->sync->last_released_capture_tstamp = 0;
    jb->own_clock = 0;
    jb->out_of_reach_since = 0;
}

// When the master goes quiet (the sound stops while video goes on), the video slave would wait
// for a playback position that no longer moves: it takes the master's role and runs on its own
// clock, the quiet master steps down, and takes the role back as soon as its frames return,
// when the slave steps down again.
void mastership_control(JB_t *jb) KV_REQUIRES(jb->lock) {
    JB_sync_t *s = jb->sync;
    const uint32_t now = get_timestamp();
    if (jb->is_master) {
        if (jb->took_over && !s->master_stalled) {
            jb->took_over = 0;
            jb->is_master = 0;
            clear_anchors(jb);
            klog_generic(jb->logger, KLOG_LEVEL_INFO,
                         "[BUF] JB[%s] follows the master's clock again", type_letter(jb));
        } else if (!jb->took_over && s->master_stalled) {
            jb->stepped_down = 1;
            jb->is_master = 0;
            clear_anchors(jb);
        }
        return;
    }
    if (jb->stepped_down) {
        if (!jb->frames) return;
        jb->stepped_down = 0;
        jb->is_master = 1;
        clear_anchors(jb);
        s->master_heard = now;
        s->master_stalled = 0;
        s->new_mastership = 1;
        klog_generic(jb->logger, KLOG_LEVEL_INFO, "[BUF] JB[%s] is master again", type_letter(jb));
        return;
    }
    if (jb->type != JITTERBUFFER_VIDEO || !jb->frames || s->buffer_period <= 0 || s->is_buffering ||
        s->master_stalled)
        return;
    const int32_t quiet = static_cast<int32_t>(now - s->master_heard.load());
    if (quiet <= JB_MASTER_QUIET_MS) return;
    jb->took_over = 1;
    jb->is_master = 1;
    clear_anchors(jb);
    s->master_stalled = 1;
    s->new_mastership = 1;
    klog_generic(jb->logger, KLOG_LEVEL_INFO,
                 "[BUF] JB[%s] master quiet for %d ms, running on its own clock", type_letter(jb),
                 quiet);
}

// How the wait before a pass ended: a hand-off woke it, its bound ran out, or there was none.
enum class Resumed { kStraight, kWoken, kOnBound };

Resumed wait_for_work(JB_t *jb, int bound_ms) {
    return jb->wake.wait(bound_ms) ? Resumed::kWoken : Resumed::kOnBound;
}

// What the master's buffer holds, for a slave whose video cannot end a buffering.
void publish_fill(JB_t *jb) KV_REQUIRES(jb->lock) {
    JB_sync_t *s = jb->sync;
    const int period = s->buffer_period;
    s->master_filled =
        period > 0 && (depth(jb) >= static_cast<uint32_t>(period) || buffer_full(jb));
}

// One maintenance pass, after a wait that ended as `resumed` says. Answers true when the pass
// emptied the buffer.
bool maintenance_pass(JB_t *jb, Resumed resumed) KV_REQUIRES(jb->lock) {
    JB_sync_t *s = jb->sync;
    uint32_t r = 0;
    bool released = false;
    while (jb->frames) {
        if (s->new_mastership) {
            if (!jb->is_master) return false;
            s->new_mastership = 0;
        }
        if (s->is_buffering || s->pending_period >= 0) return false;
        auto *f = static_cast<JB_frame_t *>(jb->frames->data);
        const Decision d = decide(jb, f, released, r);
        switch (d) {
            case Decision::kEnd:
                return false;
            case Decision::kDrop:
                // Given up or overtaken: leaves without reaching the decoder.
                if (!f->dropped) note_drop(jb, kDropOvertaken);
                if (jb->is_master) s->master_heard = get_timestamp();
                remove_head(jb);
                continue;
            case Decision::kComplete:
                jb->metrics.num_frames_completed++;
                break;
            case Decision::kTimedOut:
                klog_generic(jb->logger, KLOG_LEVEL_DEBUG,
                             "[-] [%u] Timed out. Prev rx: %u Current rxts: %u diff: %d\n",
                             f->capture_tstamp, r, f->last_packet_rxtstamp,
                             static_cast<int>(f->last_packet_rxtstamp - r));
                if (f->num_packets != f->last_packet_id + 1)
                    klog_generic(jb->logger, KLOG_LEVEL_DEBUG,
                                 "[-] [%p] Still missing packets? %d != %d\n",
                                 static_cast<void *>(f), f->num_packets, f->last_packet_id + 1);
                jb->metrics.num_frames_timed_out++;
                break;
            case Decision::kForceFlush:
                jb->metrics.num_frames_force_flushed++;
                jb->last_released_capture_tstamp = f->capture_tstamp;
                break;
        }
        r = f->last_packet_rxtstamp;
        released = true;
        if (resumed == Resumed::kWoken)
            jb->metrics.num_releases_woken++;
        else if (resumed == Resumed::kOnBound)
            jb->metrics.num_releases_on_bound++;
        if (jb->is_master) {
            s->last_released_capture_tstamp = f->capture_tstamp;
            s->master_heard = get_timestamp();
        }
        // Force-flushed audio is dropped; everything else goes to the decoder.
        const bool deliver = !(d == Decision::kForceFlush && jb->type == JITTERBUFFER_AUDIO);
        if (deliver && jb->callbacks->frame_ready) jb->callbacks->frame_ready(jb, f);
        remove_head(jb);
    }
    return true;
}

void maintenance_thread(void *user) {
    auto *jb = static_cast<JB_t *>(user);
    klog_generic(jb->logger, KLOG_LEVEL_INFO, "[Starting the JB internal maintenance thread.] ");
    // Every wait below is an idle bound; the packet thread ends it at once when fragments came
    // in. Without a buffering period nothing in an empty buffer is due until they do, so the
    // bound is then the long kv::kWakeIdleMs.
    Resumed resumed = Resumed::kStraight;
    while (jb->should_run.load()) {
        threading_lock(&jb->lock);
        if (!jb->inited || !jb->callbacks || !jb->sync) {
            threading_unlock(&jb->lock);
            resumed = wait_for_work(jb, kIdleSleepMs);
            continue;
        }
        mastership_control(jb);
        if (jb->is_master) publish_fill(jb);
        if (jb->type == JITTERBUFFER_VIDEO) buffering_control(jb);
        if (!jb->frames) {
            const int bound = jb->sync->buffer_period > 0 ? kIdleSleepMs : kv::kWakeIdleMs;
            threading_unlock(&jb->lock);
            resumed = wait_for_work(jb, bound);
            continue;
        }
        const bool emptied = maintenance_pass(jb, resumed);
        if (!emptied) {
            threading_unlock(&jb->lock);
            resumed = wait_for_work(jb, kIdleSleepMs);
            continue;
        }
        const uint32_t now = get_timestamp();
        if (now - jb->last_statistics_report > static_cast<uint32_t>(jb->stats_period)) {
            if (jb->callbacks->statistics) jb->callbacks->statistics(jb);
            jb->last_statistics_report = now;
        }
        const bool paced = jb->sync->buffer_period > 0;
        threading_unlock(&jb->lock);
        resumed = paced ? Resumed::kStraight : wait_for_work(jb, kv::kWakeIdleMs);
    }
    klog_generic(jb->logger, KLOG_LEVEL_INFO, "[Finished the JB internal maintenance thread.] ");
    jb->running--;
    jb->ended.signal();
}

// Tells both threads to end and wakes them from their idle waits.
void stop_threads(JB_t *jb) {
    jb->should_run = 0;
    pktqueue_wake(jb->queue);
    jb->wake.signal();
}

// Joins the threads of an earlier start, whether or not jb_stop waited for them.
void join_threads(JB_t *jb) {
    stop_threads(jb);
    threading_cleanup_thread(&jb->thread_maintenance);
    threading_cleanup_thread(&jb->thread_packet_handling);
}

void log_statistics(JB_t *jb) {
    char text[5000];
    const JB_metrics_t &m = jb->metrics;
    snprintf(text, sizeof(text),
             "JB Statistics[jb_type: %s] [jb_num_frames: %d][jb_max_delay: %d] "
             "[jb_frame_timeout: %d] [jb_last_decoded_tstamp: %u][jb_packets_received: %d] "
             "[jb_last_packet_rx_timestamp: %u][jb_frames_received: %d] "
             "[jb_last_frame_rx_timestamp: %u][jb_last_frame_tstamp: %u][jb_num_reorders: %d] "
             "[jb_num_packet_losses: %d] [jb_num_late_packets: %d][jb_num_duplicates: %d]"
             "[jb_num_frames_completed: %u] [jb_num_frames_timed_out: %u]"
             "[jb_num_frames_force_flushed: %u][num_buffering_events: %u] "
             "[total_buffering_time: %u][num_frames_overflowed: %u]"
             "[num_frames_oversized: %u][num_frames_overtaken: %u][num_resyncs: %u]"
             "[num_frames_malformed: %u][num_releases_woken: %u][num_releases_on_bound: %u]",
             jb->type == JITTERBUFFER_AUDIO ? "Audio" : "Video", jb->num_frames.load(),
             jb->sync ? jb->sync->max_delay.load() : 0, jb->frame_timeout.load(),
             jb->last_decoded_tstamp.load(), static_cast<int>(m.packets_received.load()),
             m.last_packet_rx_timestamp.load(), static_cast<int>(m.frames_received.load()),
             m.last_frame_rx_timestamp.load(), m.last_frame_timestamp.load(),
             static_cast<int>(m.num_reorders.load()), static_cast<int>(m.num_packet_losses.load()),
             static_cast<int>(m.num_too_late_packets.load()),
             static_cast<int>(m.num_duplicates.load()), m.num_frames_completed.load(),
             m.num_frames_timed_out.load(), m.num_frames_force_flushed.load(),
             m.num_buffering_events.load(), m.total_buffering_time.load(),
             m.num_frames_overflowed.load(), m.num_frames_oversized.load(),
             m.num_frames_overtaken.load(), m.num_resyncs.load(), m.num_frames_malformed.load(),
             m.num_releases_woken.load(), m.num_releases_on_bound.load());
    klog_generic(jb->logger, KLOG_LEVEL_INFO, "[-] %s", text);
}

// Fragments still queued belong to the stream that ended; the next one must not see them.
void flush_queue(JB_t *jb) {
    if (jb->queue) pktqueue_flush(jb->queue, free_packet);
}

// What a stop leaves once the threads are joined: the statistics line, then a clean buffer for
// the next stream (nothing of this one may make its frames late or hold its release).
void finish_stop(JB_t *jb) {
    log_statistics(jb);
    threading_lock(&jb->lock);
    drop_all_frames(jb);
    jb->num_frames = 0;
    jb->held_bytes = 0;
    jb->last_decoded_tstamp = 0;
    jb->has_decoded = 0;
    jb->has_newest = 0;
    jb->last_added_frame_tstamp = 0;
    memset(jb->drops, 0, sizeof(jb->drops));
    jb->last_released_tstamp = 0;
    jb->last_released_capture_tstamp = 0;
    jb->is_buffering = 0;
    jb->buffer_period_updated = 0;
    // Roles taken for a quiet master are given back: the next stream starts with the usual ones.
    if (jb->took_over) jb->is_master = 0;
    if (jb->stepped_down) jb->is_master = 1;
    jb->took_over = 0;
    jb->stepped_down = 0;
    forget_following(jb);
    if (jb->is_master && jb->sync) reset_sync(jb->sync);
    zero_metrics(&jb->metrics);
    threading_unlock(&jb->lock);
}

}  // namespace

extern "C" int jb_init(JB_t *jb, Logger_t *logger, JB_callbacks_t *cb, JB_type_t type,
                       JB_sync_t *sync) {
    zero_record(jb);
    jb->frame_timeout = kInitialFrameTimeout;
    jb->stats_period = kStatsPeriod;
    jb->logger = logger;
    jb->callbacks = cb;
    jb->type = type;
    if (sync) {
        jb->is_master = 0;
        jb->sync = sync;
    } else {
        jb->is_master = 1;
        jb->owns_sync = 1;
        jb->sync = new JB_sync_t();
        jb->sync->reference_ts = 0;
        jb->sync->last_released_capture_tstamp = 0;
        jb->sync->notification_callback = nullptr;
        jb->sync->audio_toggle_callback = nullptr;
        reset_sync(jb->sync);
    }
    threading_create_lock(&jb->lock);
    if (jb->sync->buffer_period > 0 && (type == JITTERBUFFER_VIDEO || jb->is_master))
        start_buffering(jb);
    jb->inited = 1;
    jb->queue = pktqueue_init(nullptr);
    return 0;
}

extern "C" int jb_start(JB_t *jb) {
    if (!jb->inited) return 1;
    join_threads(jb);
    if (jb->stop_pending.exchange(0)) finish_stop(jb);
    // Raised before the threads exist, so that a stop right after this start cannot be undone
    // by a thread that starts late.
    jb->should_run = 1;
    jb->running = 1;
    if (threading_create_thread(&jb->thread_maintenance, maintenance_thread, jb)) {
        jb->running = 0;
        jb->should_run = 0;
        return 1;
    }
    jb->running++;
    if (threading_create_thread(&jb->thread_packet_handling, packet_thread, jb)) {
        jb->running--;
        return 1;
    }
    return 0;
}

extern "C" int jb_enqueue(JB_t *jb, JB_packet_t *packet) {
    if (!jb->queue) {
        free_packet(packet);
        return 1;
    }
    pktqueue_enqueue(jb->queue, packet, sizeof(*packet));
    return 0;
}

extern "C" int jb_set_frame_timeout(JB_t *jb, int timeout) {
    jb->frame_timeout = timeout;
    return 0;
}

extern "C" int jb_get_data(JB_t *jb, JB_frame_t *frame, char *data, uint32_t *len) {
    const int missing = frame->last_packet_id + 1 - frame->num_packets;
    if (missing > 0) jb->metrics.num_packet_losses += static_cast<uint32_t>(missing);
    uint32_t copied = 0;
    int expected = 0;
    for (auto &kv : frame->packets) {
        const JB_packet_t *p = kv.second;
        if (static_cast<uint64_t>(copied) + p->size > *len) return 1;
        if (p->id != expected && p->id != 0)
            klog_generic(jb->logger, KLOG_LEVEL_DEBUG, "[-] Missing packet: %d != %d\n", expected,
                         p->id);
        if (p->size) memcpy(data + copied, p->data, p->size);
        copied += p->size;
        expected = p->id + 1;
    }
    *len = copied;
    return 0;
}

extern "C" int jb_stop(JB_t *jb) {
    const bool was_running = jb->running.load() > 0;
    stop_threads(jb);
    if (was_running) {
        // The threads were woken from their idle waits and say when they have left their loops:
        // a stop costs what they take to finish, not a poll.
        const uint32_t start = get_timestamp();
        while (jb->running.load() > 0) {
            const int left = kStopBudgetMs - static_cast<int>(get_timestamp() - start);
            if (left <= 0) {
                // The rest is done by the next start, once the threads are joined; the queue
                // is emptied now, as the next stream's first fragments may come before that.
                flush_queue(jb);
                jb->stop_pending = 1;
                return 2;
            }
            jb->ended.wait(left);
        }
    }
    join_threads(jb);
    jb->stop_pending = 0;
    flush_queue(jb);
    finish_stop(jb);
    return 0;
}

extern "C" int jb_cleanup(JB_t *jb) {
    if (!jb->inited) return 1;
    if (jb->running.load() > 0) jb_stop(jb);
    join_threads(jb);
    threading_lock(&jb->lock);
    drop_all_frames(jb);
    threading_unlock(&jb->lock);
    // Freed by its maker (the usual master, cleaned up last), whatever the roles are now.
    if (jb->owns_sync) delete jb->sync;
    jb->sync = nullptr;
    // Fragments handed over after the stop's flush own their payloads: the queue's own
    // cleanup frees only the packets.
    flush_queue(jb);
    if (jb->queue) pktqueue_cleanup(jb->queue);
    jb->queue = nullptr;
    threading_cleanup_lock(&jb->lock);
    zero_record(jb);
    return 0;
}

extern "C" json_t *jb_dump_json_stats(JB_t *jb) {
    const JB_metrics_t &m = jb->metrics;
    json_t *o = json_object();
    json_object_set_new(o, "jb_type", json_integer(jb->type));
    json_object_set_new(o, "num_frames", json_integer(jb->num_frames.load()));
    json_object_set_new(o, "frames_timeout", json_integer(jb->frame_timeout.load()));
    json_object_set_new(o, "last_decoded_timestamp", json_integer(jb->last_decoded_tstamp.load()));
    json_object_set_new(o, "packets_received", json_integer(m.packets_received.load()));
    json_object_set_new(o, "last_packet_received_timestamp",
                        json_integer(m.last_packet_rx_timestamp.load()));
    json_object_set_new(o, "frames_received", json_integer(m.frames_received.load()));
    json_object_set_new(o, "last_frame_received_timestamp",
                        json_integer(m.last_frame_rx_timestamp.load()));
    json_object_set_new(o, "last_frame_timestamp", json_integer(m.last_frame_timestamp.load()));
    json_object_set_new(o, "num_reorders", json_integer(m.num_reorders.load()));
    json_object_set_new(o, "num_packet_losses", json_integer(m.num_packet_losses.load()));
    json_object_set_new(o, "num_late_packets", json_integer(m.num_too_late_packets.load()));
    json_object_set_new(o, "num_frames_completed", json_integer(m.num_frames_completed.load()));
    json_object_set_new(o, "num_frames_timed_out", json_integer(m.num_frames_timed_out.load()));
    json_object_set_new(o, "num_frames_force_flushed",
                        json_integer(m.num_frames_force_flushed.load()));
    return o;
}

namespace {

enum class PeriodDrop { kAll, kThrough, kNone };

int set_buffer_period(JB_t *jb, int buffer_period, PeriodDrop drop, uint32_t last_before) {
    JB_sync_t *s = jb->sync;
    if (!s) return 1;
    if (buffer_period == s->buffer_period) return 0;
    if (!jb->is_master) return 1;
    // Under the buffer's lock, and the period published once the rings behind the buffer are
    // flushed: a frame that stays and left under the new period before that flush would be
    // drained by it (the first frames of the new period, its key frame among them).
    threading_lock(&jb->lock);
    if (drop == PeriodDrop::kAll)
        drop_all_frames(jb);
    else if (drop == PeriodDrop::kThrough)
        drop_frames_through(jb, last_before);
    if (jb->callbacks && jb->callbacks->flush_buffers) jb->callbacks->flush_buffers();
    s->buffer_period = buffer_period;
    s->max_delay = buffer_period != 0 ? buffer_period + buffer_period / 4 : kDefaultMaxDelay;
    jb->buffer_period_updated = 1;
    s->period_updated = 1;
    threading_unlock(&jb->lock);
    return 0;
}

}  // namespace

extern "C" int jb_set_buffer_period(JB_t *jb, int buffer_period) {
    return set_buffer_period(jb, buffer_period, PeriodDrop::kAll, 0);
}

extern "C" int jb_set_buffer_period_after(JB_t *jb, int buffer_period, int any_before,
                                          uint32_t last_before) {
    return set_buffer_period(jb, buffer_period,
                             any_before ? PeriodDrop::kThrough : PeriodDrop::kNone, last_before);
}

extern "C" void jb_period_announced(JB_t *jb, int buffer_period) {
    if (jb->sync) jb->sync->pending_period = buffer_period;
}

extern "C" void jb_period_taken(JB_t *jb, int buffer_period) {
    if (!jb->sync) return;
    jb->sync->pending_period.compare_exchange_strong(buffer_period, -1);
    // Frames held meanwhile may be due now.
    jb->wake.signal();
}

extern "C" int jb_set_max_delay(JB_t *jb, int delay) {
    if (!jb->sync || !jb->is_master) return 1;
    jb->sync->max_delay = delay;
    return 0;
}

extern "C" int jb_set_mastership(JB_t *jb, int is_master) {
    if (!jb->sync || (is_master != 0) == (jb->is_master != 0)) return 0;
    // Under the buffer's lock, so that a pass never sees half a change of role.
    threading_lock(&jb->lock);
    // The owner's choice of roles ends any take-over for a quiet master.
    jb->took_over = 0;
    jb->stepped_down = 0;
    forget_following(jb);
    jb->sync->master_stalled = 0;
    jb->sync->master_heard = get_timestamp();
    if (is_master) {
        jb->is_buffering = 0;
        jb->sync->is_buffering = 0;
        if (jb_notification n = jb->sync->notification_callback.load()) n(0);
        jb->last_released_tstamp = 0;
        jb->last_released_capture_tstamp = 0;
        jb->is_master = 1;
        jb->sync->new_mastership = 1;
        jb->sync->last_released_capture_tstamp = 0;
    } else {
        jb->is_master = 0;
        jb->last_released_tstamp = 0;
        jb->last_released_capture_tstamp = 0;
        jb->sync->new_mastership = 1;
    }
    threading_unlock(&jb->lock);
    return 0;
}

extern "C" void jb_switch_mastership(JB_t *new_master, JB_t *new_slave) {
    jb_set_mastership(new_slave, 0);
    jb_set_mastership(new_master, 1);
}

extern "C" void jb_update_audio_ref(JB_t *jb, uint32_t ts) {
    if (!jb->sync) return;
    jb->sync->reference_ts = ts;
    const uint32_t now = get_timestamp();
    jb->sync->played_at = now ? now : 1;
}

extern "C" int internal_should_force_flush_frames(JB_t *jb) {
    JB_sync_t *s = jb->sync;
    if (!s) return 0;
    const uint32_t dep = depth(jb);
    if (s->buffer_period <= 0) return dep >= static_cast<uint32_t>(s->max_delay.load()) ? 1 : 0;
    if (jb->is_master) {
        if (s->is_flushing) {
            if (dep < static_cast<uint32_t>(s->buffer_period.load())) s->is_flushing = 0;
        } else if (dep >= static_cast<uint32_t>(s->max_delay.load())) {
            s->is_flushing = 1;
        }
    }
    return s->is_flushing;
}
