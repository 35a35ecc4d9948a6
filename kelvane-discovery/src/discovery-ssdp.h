// The add-on's discovery engine and channels: the receiver's channel layer and messages with the
// add-on's own behaviour. The network start checks every step and closes what it opened when one
// fails; every step checks the adapters first (about every three seconds, whatever the traffic)
// and then drains every ready channel (bounded); each parsed datagram reaches its callback with the
// engine's user word. A poll thread steps the engine; search and advertise may come from one
// other thread at the same time (see SSDP_s::lock).
#ifndef KELVANE_DISCOVERY_SSDP_H
#define KELVANE_DISCOVERY_SSDP_H

#include <stdint.h>

#include <mutex>

#include "channel.h"
#include "ssdp-answer.h"
#include "ssdp-message.h"

namespace discovery {

struct SSDP_s;

// The receiver's channel and then the add-on's two fields.
struct Channel_t : ::Channel_t {
    uint64_t *stats;  // bytes sent, bytes received, or null (nothing sets it by default)
    SSDP_s *owner;    // the engine that owns the channel
};

// The receiver's parsed record and then the owner's word.
struct SSDP_Options_t : ::SSDP_Options_t {
    void *user;
};

// arg: the parsed SSDP_Options_t (valid during the call); for a network change, the engine's
// cleared record with only user set.
typedef void (*ssdp_callback_f)(SSDP_s *ssdp, void *arg);

struct SSDP_s {
    ssdp_callback_f notify_callback = nullptr;
    ssdp_callback_f resp_callback = nullptr;
    ssdp_callback_f network_notify_callback = nullptr;
    char service[SSDP_VALUE_SIZE] = {0};  // the values last advertised, carried by answers
    char location[SSDP_VALUE_SIZE] = {0};
    char usn[SSDP_VALUE_SIZE] = {0};
    char name[SSDP_VALUE_SIZE] = {0};
    char security[SSDP_VALUE_SIZE] = {0};
    Channel_t sockets[2] = {};        // [0] multicast on 1900, [1] unicast on 1901
    int64_t last_multicast_msg = 0;   // monotonic seconds
    int64_t last_monitor_handle = 0;  // monotonic seconds; 0: never checked
    char broadcast_enabled = 0;
    void *user = nullptr;
    // Guards the advertised values and channel 0's interface sockets and client address, which
    // search and advertise use from another thread than the poll thread. Held only around
    // non-blocking socket calls and copies.
    std::mutex lock;
    int monitor_failing = 0;           // the monitoring failure is printed once until it recovers
    SSDP_AnswerLimit_t answered = {};  // answers per searcher and overall (poll thread)
};
using SSDP_t = SSDP_s;

// Channel operations (the receiver's, with fixed ports and group). 1 success, 0 failure.
int channel_init(Channel_t *ch);
int channel_bind(Channel_t *ch);            // port 1901
int channel_multicast_bind(Channel_t *ch);  // port 1900
int channel_multicast_join(Channel_t *ch);
int channel_multicast_leave(Channel_t *ch);
// To the group at 1900 from every interface socket; the last send's result, 0 with none.
int channel_multicast_send(Channel_t *ch, const void *data, int size);
// Datagrams one step takes at most from one channel.
constexpr int kDrainPerStep = 64;
// Waits at most 5 ms on both channels and handles every ready one, channel 0 first, each until it
// is empty or kDrainPerStep datagrams were taken. The wait's result: 0 when nothing was ready,
// negative on a wait error.
int channel_wait_dispatch(Channel_t channels[2]);

// Makes every channel socket of a fresh engine "none"; the engine starts stopped.
void ssdp_prepare(SSDP_t *ssdp);
// Starts the network; the advertised service, location and USN become empty (name and security
// stay). 0 started, 1 the network start failed (nothing stays open).
int ssdp_init(SSDP_t *ssdp, ssdp_callback_f notify_callback, ssdp_callback_f resp_callback);
int ssdp_register_net_change_callback(SSDP_t *ssdp, ssdp_callback_f callback);
// Sends an "ssdp:alive" NOTIFY, then keeps the values for answers (cut to 499 characters; CR and
// LF become blanks). 0.
int ssdp_advertise(SSDP_t *ssdp, const char *service, const char *location, const char *usn,
                   const char *name, const char *security);
// Sends one M-SEARCH for st. 0.
int ssdp_search(SSDP_t *ssdp, const char *st);
// One step: 0 done, 1 the adapter check failed (nothing received), 2 the wait failed.
int ssdp_handle(SSDP_t *ssdp);
// Receives and dispatches one datagram of one channel: 0, or 2 when nothing came.
int ssdp_handle_channel(Channel_t *ch);

// 0 started, 1 failed with every socket it opened closed again.
int internal_ssdp_net_init(SSDP_t *ssdp);
int internal_ssdp_net_cleanup(SSDP_t *ssdp);

}  // namespace discovery

#endif
