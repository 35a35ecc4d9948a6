/* Sending a wire message: a record framed in its NMessage, sent on one sub-channel of a channel,
 * reliably or unsequenced. Both streaming libraries send every message this way.
 *
 * Frames are built on the caller's stack, never on the heap: the record is packed in place
 * behind the frame header, so its bytes are copied once. */
#ifndef KELVANE_NM_SEND_H
#define KELVANE_NM_SEND_H

#include <stdint.h>

#include "protocol_gen.h"
#include "rchannel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Largest frame sent: the 1500 bytes either side offers each receive. */
#define NM_FRAME_MAX 1500

typedef enum NMDelivery { NM_UNSEQUENCED = 0, NM_RELIABLE = 1 } NMDelivery;

/* Sends len bytes of a built frame on sub_channel of chan (rchannel_send_reliable or
   rchannel_send). The bytes stay the caller's. 0 queued, 1 refused. Any thread; the transport
   takes its own locks. */
int nm_send_frame(RChannel_t *chan, const char *frame, int len, int sub_channel,
                  NMDelivery delivery);

#ifdef __cplusplus
}

/* Packs rec with pack behind an NMessage header of type into frame; answers the frame's length
   (the bytes cp_NMessage writes for that payload), or -1 with nothing written when the frame
   would exceed NM_FRAME_MAX. */
template <typename Rec>
int nm_frame(char (&frame)[NM_FRAME_MAX], uint8_t type, const Rec *rec,
             int (*pack)(const Rec *, char *)) {
    const int size = nm_encoded_size(rec);
    if (size > NM_FRAME_MAX - NMESSAGE_HEADER_SIZE) return -1;
    pack(rec, frame + NMESSAGE_HEADER_SIZE);
    NMessage header{type, static_cast<uint16_t>(size), nullptr};
    return cp_NMessageHeader(&header, frame);
}

/* Frames rec (as nm_frame) and sends it on sub_channel of chan. 0 queued; 1 refused, also when
   the frame would be too large. */
template <typename Rec>
int nm_send(RChannel_t *chan, int sub_channel, NMDelivery delivery, uint8_t type, const Rec *rec,
            int (*pack)(const Rec *, char *)) {
    char frame[NM_FRAME_MAX];
    const int len = nm_frame(frame, type, rec, pack);
    return len < 0 ? 1 : nm_send_frame(chan, frame, len, sub_channel, delivery);
}

/* A message without payload (INIT). */
inline int nm_send(RChannel_t *chan, int sub_channel, NMDelivery delivery, uint8_t type) {
    char frame[NMESSAGE_HEADER_SIZE];
    NMessage header{type, 0, nullptr};
    return nm_send_frame(chan, frame, cp_NMessageHeader(&header, frame), sub_channel, delivery);
}
#endif

#endif
