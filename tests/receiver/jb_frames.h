// Frames handed straight to a jitter buffer of a test's own, as the network thread hands them.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include "jitterbuff.h"
#include "utils/time.h"

namespace receivertest {

// Queues one complete video frame: a one-byte fragment 0 and the end marker 1.
inline void jb_enqueue_frame(JB_t *jb, uint32_t tstamp) {
    for (int part = 0; part < 2; ++part) {
        auto *pkt = static_cast<JB_packet_t *>(calloc(1, sizeof(JB_packet_t)));
        pkt->tstamp = tstamp;
        pkt->id = part;
        pkt->size = part == 0 ? 1 : 0;
        pkt->data = calloc(1, 1);
        pkt->rxtstamp = get_timestamp();
        jb_enqueue(jb, pkt);
    }
}

}  // namespace receivertest
