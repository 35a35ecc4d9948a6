#include "ssdp.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "ssdp-engine-shared.h"

namespace {

int32_t now_seconds() {
    return ssdp_monotonic_seconds();
}

constexpr int32_t kMonitorInterval = 2;  // checked when more than this many seconds passed

void send_to_group(SSDP_t *s, const char *msg, int len) {
    if (len < 0) {
        dprintf(STDOUT_FILENO, "SSDP message does not fit its buffer, not sent\n");
        return;
    }
    channel_multicast_send(&s->sockets[0], SSDP_GROUP, SSDP_MULTICAST_PORT, msg, len);
}

// The response goes from the unicast socket (source port 1901) to port 1901 of the searcher.
void send_response(SSDP_t *s, struct in_addr searcher, const char *st, const char *location,
                   const char *usn, const char *name, const char *security) {
    ssdp_send_response(&s->sockets[1], searcher, st, location, usn, name, security);
}

void check_adapters(SSDP_t *s) {
    int changed = 0;
    if (channel_multicast_monitor_ifs(&s->sockets[0], &changed) != 0) {
        if (!s->monitor_failing) dprintf(STDOUT_FILENO, "An error occured in monitoring ifs!\n");
        s->monitor_failing = 1;
        changed = 0;
    } else {
        s->monitor_failing = 0;
    }
    if (changed) {
        dprintf(STDOUT_FILENO,
                "Change in network configuration detected! Reinitalizing discovery...\n");
        internal_ssdp_net_cleanup(s);
        internal_ssdp_net_init(s);
        if (s->network_notify_callback) s->network_notify_callback(s, nullptr);
    }
}

}  // namespace

extern "C" int internal_ssdp_net_init(SSDP_t *s) {
    channel_init(&s->sockets[0]);
    channel_init(&s->sockets[1]);
    channel_multicast_bind(&s->sockets[0], SSDP_MULTICAST_PORT);
    channel_bind(&s->sockets[1], SSDP_UNICAST_PORT);
    channel_multicast_join(&s->sockets[0], SSDP_GROUP);
    return 0;
}

extern "C" int internal_ssdp_net_cleanup(SSDP_t *s) {
    channel_multicast_leave(&s->sockets[0], SSDP_GROUP);
    channel_multicast_close(&s->sockets[0]);
    // A bind that failed half way leaves the main socket outside the interface sockets.
    channel_close(&s->sockets[0]);
    channel_disconnect(&s->sockets[1]);
    channel_close(&s->sockets[1]);
    return 0;
}

extern "C" int ssdp_init(SSDP_t *s, ssdp_callback_f notify_callback,
                         ssdp_callback_f resp_callback) {
    memset(s, 0, sizeof(*s));
    internal_ssdp_net_init(s);
    s->broadcast_enabled = 0;
    s->last_multicast_msg = now_seconds();
    s->last_monitor_handle = s->last_multicast_msg;
    // Until the first advertisement, answers carry a blank service, location and USN.
    strcpy(s->service, " ");
    strcpy(s->location, " ");
    strcpy(s->usn, " ");
    s->notify_callback = notify_callback;
    s->resp_callback = resp_callback;
    return 0;
}

extern "C" int ssdp_register_net_change_callback(SSDP_t *s, ssdp_callback_f callback) {
    s->network_notify_callback = callback;
    return 0;
}

extern "C" int ssdp_advertise(SSDP_t *s, char nts, const char *service, const char *location,
                              const char *usn, const char *name, const char *security) {
    const int index = (nts >= 0 && nts <= 2) ? nts : 0;
    char msg[SSDP_MESSAGE_SIZE];
    send_to_group(
        s, msg,
        ssdp_format_notify(msg, ssdp_nts_text[index], service, location, usn, name, security));
    ssdp_keep_advertised(s, service, location, usn, name, security);
    return 0;
}

extern "C" int ssdp_search(SSDP_t *s, const char *st) {
    char msg[SSDP_MESSAGE_SIZE];
    send_to_group(s, msg, ssdp_format_search(msg, st));
    return 0;
}

extern "C" int ssdp_reply(SSDP_t *s, const char *st, const char *location, const char *usn,
                          const char *name, const char *security) {
    send_response(s, s->sockets[0].client.sin_addr, st, location, usn, name, security);
    return 0;
}

extern "C" int ssdp_handle(SSDP_t *s) {
    // The adapters are checked on their own schedule, not only when the wait times out: a sender
    // that keeps the wait from ever timing out must not hide a network change.
    const int32_t now = now_seconds();
    if (now - s->last_monitor_handle > kMonitorInterval) {
        check_adapters(s);
        s->last_monitor_handle = now;
    }
    const int ready = channel_wait_all(s->sockets, 2);
    if (ready < 0) return 2;
    Channel_t *ch = &s->sockets[ready];
    char text[SSDP_RECEIVE_SIZE + 1] = {0};
    const int n = channel_recv(ch, text, SSDP_RECEIVE_SIZE);
    if (n <= 0) return 2;

    SSDP_Options_t options;
    char ip[INET_ADDRSTRLEN];
    ssdp_parse_from(text, static_cast<size_t>(n), &ch->client, ip, &options);
    // The answer goes to the datagram's own sender, whichever channel it came on.
    ssdp_dispatch(s, &options, [&] {
        if (ssdp_search_wanted(options.st, s->service) &&
            ssdp_may_answer(&s->answered, ch->client.sin_addr, now_seconds()))
            send_response(s, ch->client.sin_addr, s->service, s->location, s->usn, s->name,
                          s->security);
    });
    return 0;
}

extern "C" int ssdp_cleanup(SSDP_t *s) {
    internal_ssdp_net_cleanup(s);
    return 0;
}
