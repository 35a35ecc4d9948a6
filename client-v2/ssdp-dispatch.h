// What both discovery engines do with a parsed datagram, whatever their records: announcements
// and search responses go to the engine's callbacks, searches to the engine's own answer; then
// the time of the last message is noted. C++ only.
#pragma once

#include "ssdp-answer.h"
#include "ssdp-message.h"

template <typename Engine, typename Options, typename Answer>
void ssdp_dispatch(Engine *s, Options *options, Answer answer_search) {
    switch (options->req) {
        case SSDP_REQ_NOTIFY:
            if (s->notify_callback) s->notify_callback(s, options);
            break;
        case SSDP_REQ_SEARCH:
            answer_search();
            break;
        case SSDP_REQ_RESPONSE:
            if (s->resp_callback) s->resp_callback(s, options);
            break;
        default:
            break;
    }
    s->last_multicast_msg = ssdp_monotonic_seconds();
}
