#include "discovery-ssdp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "ssdp-engine-shared.h"

namespace discovery {

namespace {

int64_t now_seconds() {
    return ssdp_monotonic_seconds();
}

constexpr int64_t kMonitorInterval = 2;  // checked when more than this many seconds passed

void count(uint64_t *stats, int which, int result) {
    if (stats && result > 0) stats[which] += static_cast<uint64_t>(result);
}

void not_sent() {
    dprintf(STDOUT_FILENO, "SSDP message does not fit its buffer, not sent\n");
}

// The search response goes from the unicast socket to port 1901 of the datagram's own sender,
// captured when it was received.
void reply(SSDP_t *s, struct in_addr searcher) {
    Channel_t *uni = &s->sockets[1];
    std::lock_guard<std::mutex> hold(s->lock);
    count(uni->stats, 0,
          ssdp_send_response(uni, searcher, s->service, s->location, s->usn, s->name, s->security));
}

void shut_and_close(Channel_t *ch) {
    ::channel_disconnect(ch);
    ::channel_close(ch);
}

}  // namespace

int channel_init(Channel_t *ch) {
    ::channel_init(ch);
    ch->stats = nullptr;
    ch->owner = nullptr;
    return 1;
}

int channel_bind(Channel_t *ch) {
    return ::channel_bind(ch, SSDP_UNICAST_PORT);
}

int channel_multicast_bind(Channel_t *ch) {
    return ::channel_multicast_bind(ch, SSDP_MULTICAST_PORT);
}

int channel_multicast_join(Channel_t *ch) {
    return ::channel_multicast_join(ch, SSDP_GROUP);
}

int channel_multicast_leave(Channel_t *ch) {
    return ::channel_multicast_leave(ch, SSDP_GROUP);
}

int channel_multicast_send(Channel_t *ch, const void *data, int size) {
    const int r = ::channel_multicast_send(ch, SSDP_GROUP, SSDP_MULTICAST_PORT, data, size);
    count(ch->stats, 0, r);
    return r;
}

int channel_wait_dispatch(Channel_t channels[2]) {
    struct pollfd set[2];
    int n = 0;
    for (int i = 0; i < 2; ++i) {
        const int fd = channels[i].fd;
        if (fd == CHANNEL_NO_SOCKET || (n == 1 && set[0].fd == fd)) continue;
        set[n++] = {fd, POLLIN, 0};
    }
    const int r = poll(set, static_cast<nfds_t>(n), CHANNEL_WAIT_MS);
    if (r <= 0) return r;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < n; ++j) {
            if (set[j].fd == channels[i].fd && (set[j].revents & (POLLIN | POLLERR))) {
                // Drained, so that what a peer really sent is not queued behind junk; bounded,
                // so that a flood on one channel leaves the other and the adapter check their turn.
                for (int k = 0; k < kDrainPerStep && ssdp_handle_channel(&channels[i]) == 0; ++k) {
                }
                break;
            }
        }
    }
    return r;
}

void ssdp_prepare(SSDP_t *s) {
    channel_init(&s->sockets[0]);
    channel_init(&s->sockets[1]);
}

int internal_ssdp_net_init(SSDP_t *s) {
    Channel_t *multi = &s->sockets[0];
    Channel_t *uni = &s->sockets[1];
    channel_init(multi);
    channel_init(uni);
    multi->owner = s;
    uni->owner = s;
    if (channel_bind(uni)) {
        if (channel_multicast_bind(multi) && channel_multicast_join(multi)) return 0;
        channel_multicast_leave(multi);
        ::channel_multicast_close(multi);
    }
    // Every socket is closed once and marked none, so that a descriptor number that another
    // thread of the process has meanwhile been given is never closed here.
    shut_and_close(uni);
    shut_and_close(multi);
    return 1;
}

int internal_ssdp_net_cleanup(SSDP_t *s) {
    channel_multicast_leave(&s->sockets[0]);
    ::channel_multicast_close(&s->sockets[0]);
    ::channel_close(&s->sockets[0]);
    shut_and_close(&s->sockets[1]);
    return 0;
}

int ssdp_init(SSDP_t *s, ssdp_callback_f notify_callback, ssdp_callback_f resp_callback) {
    std::lock_guard<std::mutex> hold(s->lock);
    const int r = internal_ssdp_net_init(s);
    s->broadcast_enabled = 0;
    s->last_multicast_msg = now_seconds();
    // The adapter check is not timed here: the first step checks at once. A restart empties the
    // advertised service, location and USN, while name and security stay.
    s->service[0] = s->location[0] = s->usn[0] = '\0';
    s->notify_callback = notify_callback;
    s->resp_callback = resp_callback;
    s->monitor_failing = 0;
    return r;
}

int ssdp_register_net_change_callback(SSDP_t *s, ssdp_callback_f callback) {
    s->network_notify_callback = callback;
    return 0;
}

int ssdp_advertise(SSDP_t *s, const char *service, const char *location, const char *usn,
                   const char *name, const char *security) {
    char msg[SSDP_MESSAGE_SIZE];
    const int len =
        ssdp_format_notify(msg, ssdp_nts_text[0], service, location, usn, name, security);
    std::lock_guard<std::mutex> hold(s->lock);
    if (len < 0)
        not_sent();
    else
        channel_multicast_send(&s->sockets[0], msg, len);
    ssdp_keep_advertised(s, service, location, usn, name, security);
    return 0;
}

int ssdp_search(SSDP_t *s, const char *st) {
    char msg[SSDP_MESSAGE_SIZE];
    const int len = ssdp_format_search(msg, st);
    if (len < 0) {
        not_sent();
        return 0;
    }
    std::lock_guard<std::mutex> hold(s->lock);
    channel_multicast_send(&s->sockets[0], msg, len);
    return 0;
}

int ssdp_handle_channel(Channel_t *ch) {
    SSDP_t *s = ch->owner;
    char text[SSDP_RECEIVE_SIZE + 1] = {0};
    struct sockaddr_in from {};
    int n;
    {
        // Channel 0's client address is also written by the sends of search and advertise.
        std::lock_guard<std::mutex> hold(s->lock);
        n = ::channel_recv(ch, text, SSDP_RECEIVE_SIZE);
        from = ch->client;
    }
    count(ch->stats, 1, n);
    if (n < 1) return 2;

    SSDP_Options_t record;
    char ip[INET_ADDRSTRLEN];
    ssdp_parse_from(text, static_cast<size_t>(n), &from, ip, &record);
    record.user = s->user;
    ssdp_dispatch(s, &record, [&] {
        bool match;
        {
            std::lock_guard<std::mutex> hold(s->lock);
            match = ssdp_search_wanted(record.st, s->service);
        }
        if (match &&
            ssdp_may_answer(&s->answered, from.sin_addr, static_cast<int32_t>(now_seconds())))
            reply(s, from.sin_addr);
    });
    return 0;
}

int ssdp_handle(SSDP_t *s) {
    SSDP_Options_t record;
    memset(static_cast<::SSDP_Options_t *>(&record), 0, sizeof(::SSDP_Options_t));
    record.user = s->user;

    const int64_t now = now_seconds();
    if (s->last_monitor_handle == 0 || now - s->last_monitor_handle > kMonitorInterval) {
        int changed = 0;
        if (channel_multicast_monitor_ifs(&s->sockets[0], &changed) != 0) {
            // Nothing is received in this step and the next step checks again.
            if (!s->monitor_failing)
                dprintf(STDOUT_FILENO, "An error occured in monitoring ifs!\n");
            s->monitor_failing = 1;
            return 1;
        }
        s->monitor_failing = 0;
        if (changed) {
            dprintf(STDOUT_FILENO,
                    "Change in network configuration detected! Reinitalizing discovery...\n");
            {
                std::lock_guard<std::mutex> hold(s->lock);
                internal_ssdp_net_cleanup(s);
                internal_ssdp_net_init(s);
            }
            if (s->network_notify_callback) s->network_notify_callback(s, &record);
        }
        s->last_monitor_handle = now;
    }
    return channel_wait_dispatch(s->sockets) < 0 ? 2 : 0;
}

}  // namespace discovery
