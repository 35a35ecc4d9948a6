/*
 * Sends a built frame on one sub-channel, choosing the reliable or the unsequenced transport call
 * by delivery.
 */
#include "nm_send.h"

int nm_send_frame(RChannel_t *chan, const char *frame, int len, int sub_channel,
                  NMDelivery delivery) {
    return delivery == NM_RELIABLE ? rchannel_send_reliable(chan, frame, len, sub_channel)
                                   : rchannel_send(chan, frame, len, sub_channel);
}
