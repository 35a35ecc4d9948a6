/* The receiver's discovery engine: announces a service on the SSDP group, answers searches for
   it, and hands received announcements and search responses to callbacks. It keeps a multicast
   channel on port 1900 and a unicast channel on port 1901, and rebuilds both when an adapter
   address appears. One thread drives it, one step per ssdp_handle; callbacks run inside it. */
#ifndef KELVANE_SSDP_H
#define KELVANE_SSDP_H

#include <stdint.h>

#include "ssdp-answer.h"
#include "channel.h"
#include "ssdp-message.h"

#ifdef __cplusplus
extern "C" {
#endif

struct SSDP_s;
/* arg: the parsed SSDP_Options_t (valid during the call), or null for a network change. */
typedef void (*ssdp_callback_f)(struct SSDP_s *ssdp, void *arg);

typedef struct SSDP_s {
    ssdp_callback_f notify_callback;
    ssdp_callback_f resp_callback;
    ssdp_callback_f network_notify_callback;
    char service[SSDP_VALUE_SIZE];
    char location[SSDP_VALUE_SIZE];
    char usn[SSDP_VALUE_SIZE];
    char name[SSDP_VALUE_SIZE];
    char security[SSDP_VALUE_SIZE];
    Channel_t sockets[2];        /* [0] multicast on 1900, [1] unicast on 1901 */
    int32_t last_multicast_msg;  /* monotonic seconds */
    int32_t last_monitor_handle; /* monotonic seconds */
    char broadcast_enabled;
    void *user;
    SSDP_AnswerLimit_t answered; /* answers per searcher and overall */
    int monitor_failing;         /* the monitoring failure is printed once until it recovers */
} SSDP_t;

/* Opens the channels and joins the group; channel failures are printed, not answered. 0. */
int ssdp_init(SSDP_t *ssdp, ssdp_callback_f notify_callback, ssdp_callback_f resp_callback);
int ssdp_register_net_change_callback(SSDP_t *ssdp, ssdp_callback_f callback);
/* Sends a NOTIFY from every interface socket, then keeps the five values for search answers.
   Values longer than 499 characters are cut; CR and LF become blanks. 0. */
int ssdp_advertise(SSDP_t *ssdp, char nts, const char *service, const char *location,
                   const char *usn, const char *name, const char *security);
int ssdp_search(SSDP_t *ssdp, const char *st);
/* Sends a search response to the last multicast sender at port 1901. 0. */
int ssdp_reply(SSDP_t *ssdp, const char *st, const char *location, const char *usn,
               const char *name, const char *security);
/* One step: the adapter check when it is due (about every three seconds, whatever arrives), then
   at most one datagram. 0 a datagram was handled, 2 nothing was received (at most about 5 ms). */
int ssdp_handle(SSDP_t *ssdp);
int ssdp_cleanup(SSDP_t *ssdp);

int internal_ssdp_net_init(SSDP_t *ssdp);
int internal_ssdp_net_cleanup(SSDP_t *ssdp);

#ifdef __cplusplus
}
#endif

#endif
