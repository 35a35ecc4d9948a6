// Packetising of encoded video and audio, and the two send threads.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "ks_record.h"
#include "nm_send.h"
#include "utils/trace.h"

// Library-wide timing of the audio path ("audio pipeline").
static FPSMetrics_t audio_pipeline_metrics;

static void queue_video_record(uint16_t part, uint32_t tstamp, const uint8_t *data, int size) {
    NMVideoPayload *rec = (NMVideoPayload *)calloc(1, sizeof(NMVideoPayload));
    if (!rec) return;
    rec->encoding = NM_ENCODING_VIDEO;
    rec->totsize = 0;
    rec->totpart = 0;
    rec->currpart = part;
    rec->tstamp = tstamp;
    rec->size = (uint16_t)size;
    rec->payload = nullptr;
    if (size > 0) {
        rec->payload = (char *)malloc((size_t)size);
        if (!rec->payload) {
            free(rec);
            return;
        }
        memcpy(rec->payload, data, (size_t)size);
    }
    Queue_t *q = ks->video_network_out_queue.load();
    if (!q) {
        video_pkt_deallocator(rec);
        return;
    }
    pktqueue_enqueue(q, rec, sizeof(*rec));
    if (size == 0) kv_trace_stamp(KV_TRACE_QUEUED, tstamp);
}

// The key-frame mark's `encoding`: a record of the video queue that is never sent.
constexpr uint8_t kKeyMarkEncoding = 0;
static_assert(kKeyMarkEncoding != NM_ENCODING_VIDEO, "the mark must not pass for video");

void ks_queue_key_mark() {
    NMVideoPayload *mark = (NMVideoPayload *)calloc(1, sizeof(NMVideoPayload));
    if (!mark) return;
    mark->encoding = kKeyMarkEncoding;
    Queue_t *q = ks->video_network_out_queue.load();
    if (!q) {
        video_pkt_deallocator(mark);
        return;
    }
    pktqueue_enqueue(q, mark, sizeof(*mark));
}

extern "C" int send_video_nal(VideoEncode_depr_t *e) {
    // Only the encoder thread calls this (a new encoder thread starts after the old one ended).
    static uint32_t frame_tstamp = 0xffffffffu;  // the capture stamp of the frame being sent
    static uint32_t wire_tstamp = 0;             // the stamp that frame goes out with
    static bool sent_any = false;
    static uint32_t part = 0xffffffffu;
    EncodedNAL_t *nal = &e->encoded_nal;
    if (nal->tstamp != frame_tstamp || (nal->type == NAL_FRAME_START && part != 0)) {
        // Receivers tell frames apart by their stamp, but two frames captured within one
        // millisecond carry the same one: the later goes out just after the stamp before it, so
        // that it is not taken for more of the first. A stamp that went back goes out as it is.
        const bool held_back = sent_any && (int32_t)(nal->tstamp - frame_tstamp) >= 0 &&
                               (int32_t)(nal->tstamp - wire_tstamp) <= 0;
        wire_tstamp = held_back ? wire_tstamp + 1 : nal->tstamp;
        frame_tstamp = nal->tstamp;
        sent_any = true;
        part = 0;
    }
    // The end record carries no data whatever size it is left with; its number is written back
    // into the module's record, as for a chunk sent whole, but not for one cut into pieces.
    if (nal->size <= KS_MAX_FRAGMENT || nal->type == NAL_FRAME_END) {
        nal->id = (int)part;
        if (nal->type == NAL_FRAME_END) {
            queue_video_record((uint16_t)part, wire_tstamp, nullptr, 0);
        } else {
            queue_video_record((uint16_t)part, wire_tstamp, nal->data,
                               nal->size < 0 ? 0 : nal->size);
        }
        part++;
        return 0;
    }
    for (int offset = 0; offset < nal->size; offset += KS_MAX_FRAGMENT) {
        const int piece = k_min(KS_MAX_FRAGMENT, nal->size - offset);
        queue_video_record((uint16_t)part, wire_tstamp, nal->data + offset, piece);
        part++;
    }
    return 0;
}

extern "C" int send_video_nal_fragment(EncodedNAL_t *nal) {
    if (nal->type != NAL_FRAME_END && (nal->size < 0 || nal->size > KS_MAX_FRAGMENT)) {
        klog_generic(ks->logger, KLOG_LEVEL_WARN,
                     "[STA] Video chunk too large for one fragment dropped [size: %d]", nal->size);
        return 1;
    }
    if (nal->type == NAL_FRAME_END) {
        queue_video_record((uint16_t)nal->id, nal->tstamp, nullptr, 0);
    } else {
        queue_video_record((uint16_t)nal->id, nal->tstamp, nal->data, nal->size);
    }
    return 0;
}

extern "C" void calculate_actual_fps_audio(FPSMetrics_t *m, char *name, uint32_t tstamp) {
    const uint32_t prev = m->user;
    benchmark_update_complex(m, (long)(uint32_t)(tstamp - prev), ks->logger, name);
    m->user = tstamp;
}

extern "C" int send_audio_packet(AudioEncode_depr_t *e) {
    EncodedAudio_t *f = &e->encoded_frame;
    // A larger frame would not fit the receivers' 1500-byte buffers, nor ours.
    if (f->size > KS_MAX_AUDIO_FRAME) {
        klog_generic(ks->logger, KLOG_LEVEL_WARN,
                     "[STA] Encoded audio frame too large, dropped [size: %u][max: %d]",
                     (unsigned)f->size, KS_MAX_AUDIO_FRAME);
        return 0;
    }
    NMAudioPayload *rec = (NMAudioPayload *)calloc(1, sizeof(NMAudioPayload));
    if (!rec) return 0;
    rec->encoding = NM_ENCODING_AUDIO;
    rec->size = (uint16_t)(f->size & 0xffff);
    rec->tstamp = f->tstamp;
    rec->payload = (char *)malloc(rec->size ? rec->size : 1);
    if (!rec->payload) {
        free(rec);
        return 0;
    }
    if (rec->size) memcpy(rec->payload, f->data, rec->size);
    {
        kv::ScopedLock guard(ks->metrics_lock);
        const uint32_t prev = ks->audio_stream.user;
        benchmark_update_complex(&audio_pipeline_metrics, (long)(uint32_t)(get_timestamp() - prev),
                                 ks->logger, "audio pipeline");
        calculate_actual_fps_audio(&ks->audio_stream, (char *)"audio stream", f->tstamp);
    }
    Queue_t *q = ks->audio_network_out_queue.load();
    if (!q) {
        audio_pkt_deallocator(rec);
        return 0;
    }
    pktqueue_enqueue(q, rec, sizeof(*rec));
    return 0;
}

extern "C" void video_pkt_deallocator(void *pkt) {
    NMVideoPayload *rec = (NMVideoPayload *)pkt;
    if (!rec) return;
    if (rec->size) free(rec->payload);
    free(rec);
}

extern "C" void audio_pkt_deallocator(void *pkt) {
    NMAudioPayload *rec = (NMAudioPayload *)pkt;
    if (!rec) return;
    free(rec->payload);
    free(rec);
}

// Frames a record and sends it on a sub-channel to every READY receiver, reliably or not as the
// setting is now, so a change applies from the next frame on; answers the frame's bytes. The
// frame is built once in the send thread's buffer, whatever the number of receivers.
template <typename Rec>
static uint32_t send_to_all(char (&frame)[NM_FRAME_MAX], uint8_t type, const Rec *rec,
                            int (*pack)(const Rec *, char *), int sub_channel) {
    const int len = nm_frame(frame, type, rec, pack);
    if (len < 0) return 0;
    if (ks->reliable_transport.load() != 0) {
        broadcast_to_clients_reliable(ks, frame, len, sub_channel);
    } else {
        broadcast_to_clients(ks, frame, len, sub_channel);
    }
    return (uint32_t)len;
}

static uint32_t queue_length(Queue_t *q) {
    return __atomic_load_n(&q->size, __ATOMIC_RELAXED);
}

static void note_max(std::atomic<uint32_t> &max, uint32_t value) {
    uint32_t seen = max.load();
    while (value > seen && !max.compare_exchange_weak(seen, value)) {
    }
}

void ks_stop_sender(kv::ThreadStage &stage, std::atomic<Queue_t *> &queue) {
    pktqueue_wake(queue.load());
    stage.stop();
}

// What both send threads do: while streaming, drain the queue, handing each element to send_one
// (which frees it and answers the bytes it sent), and report the queue every 10 s.
template <typename SendOne>
static void run_send_queue(std::atomic<Queue_t *> &queue, std::atomic<uint32_t> &max_size,
                           const char *report_format, const char *done_text, SendOne send_one) {
    time_t last_report = time(nullptr);
    uint32_t transmitted = 0;
    for (;;) {
        const uint32_t idle = ks->idle.ticket();
        if (ks->server_terminating.load()) {
            if (done_text) klog_generic(ks->logger, KLOG_LEVEL_INFO, "%s", done_text);
            return;
        }
        if (ks->streaming_state.load() != STREAMING_STATE_STREAMING) {
            ks->idle.wait(idle, 100);
            continue;
        }
        Queue_t *q = queue.load();
        const time_t now = time(nullptr);
        if (now - last_report > 10) {
            klog_generic(ks->logger, KLOG_LEVEL_DEBUG, report_format, (int)queue_length(q),
                         (int)(transmitted / 1024));
            transmitted = 0;
            last_report = now;
        }
        note_max(max_size, queue_length(q));
        LList_t *node = pktqueue_dequeue(q);
        if (!node) {
            // Only the next enqueue or a stop (ks_stop_sender) gives it work, and each ends the
            // wait at once.
            pktqueue_wait(q, kv::kWakeIdleMs);
            continue;
        }
        while (node) {
            transmitted += send_one(node->data);
            free(node);
            node = pktqueue_dequeue(q);
        }
    }
}

extern "C" void video_network_thread(void *user) {
    (void)user;
    char frame[NM_FRAME_MAX];
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Video network dequeuing thread created");
    run_send_queue(
        ks->video_network_out_queue, ks->vid_max_queue_size,
        "[BUF] Video network queue [elements: %d] [transmitted: %d KB]", nullptr, [&](void *data) {
            NMVideoPayload *rec = (NMVideoPayload *)data;
            uint32_t sent = 0;
            if (rec->encoding == kKeyMarkEncoding) {
                ks_release_key_waiters();
            } else if (rec->size <= KS_MAX_FRAGMENT) {
                if (rec->size == 0) {
                    ks->total_video_pipeline_delay.fetch_add(ks->vid_last_capture_ts.load() -
                                                             rec->tstamp);
                    ks->total_video_frames.fetch_add(1);
                }
                sent =
                    send_to_all(frame, NM_TYPE_VIDEO, rec, cp_NMVideoPayload, NM_SUBCHANNEL_VIDEO);
                if (rec->size == 0) kv_trace_stamp(KV_TRACE_HANDED, rec->tstamp);
            }
            video_pkt_deallocator(rec);
            return sent;
        });
}

extern "C" void audio_network_thread(void *user) {
    (void)user;
    char frame[NM_FRAME_MAX];
    klog_generic(ks->logger, KLOG_LEVEL_INFO, "[STA] Audio network dequeuing thread created.");
    run_send_queue(ks->audio_network_out_queue, ks->aud_max_queue_size,
                   "[BUF] Audio network queue [elements: %d] [transmitted: %d KB]",
                   "[STA] Audio network loop done!", [&](void *data) {
                       NMAudioPayload *rec = (NMAudioPayload *)data;
                       uint32_t sent = 0;
                       if (rec->size <= KS_MAX_AUDIO_FRAME) {
                           ks->total_audio_pipeline_delay.fetch_add(ks->aud_last_capture_ts.load() -
                                                                    rec->tstamp);
                           ks->total_audio_frames.fetch_add(1);
                           sent = send_to_all(frame, NM_TYPE_AUDIO, rec, cp_NMAudioPayload,
                                              NM_SUBCHANNEL_AUDIO);
                       }
                       audio_pkt_deallocator(rec);
                       return sent;
                   });
}
