// What both discovery engines do alike, whatever their records: keep the values they advertise,
// and hand a parsed datagram on. C++ only.
#pragma once

#include "ssdp-answer.h"
#include "ssdp-message.h"

// Keeps the values last advertised, which search answers carry (cut and cleaned as by
// ssdp_copy_value).
template <typename Engine>
void ssdp_keep_advertised(Engine *s, const char *service, const char *location, const char *usn,
                          const char *name, const char *security) {
    ssdp_copy_value(s->service, service);
    ssdp_copy_value(s->location, location);
    ssdp_copy_value(s->usn, usn);
    ssdp_copy_value(s->name, name);
    ssdp_copy_value(s->security, security);
}

// Announcements and search responses go to the engine's callbacks, searches to the engine's own
// answer; then the time of the last message is noted.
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
