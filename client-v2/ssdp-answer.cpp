/*
 * Helpers for answering SSDP searches: a monotonic seconds clock, parsing a datagram together with
 * its sender's address text, the search-target test, sending a formatted unicast response, and a
 * per-searcher limit of answers per second over a fixed table of slots.
 */
#include "ssdp-answer.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "ssdp-message.h"

extern "C" int32_t ssdp_monotonic_seconds(void) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int32_t>(ts.tv_sec);
}

extern "C" void ssdp_parse_from(const char *text, size_t size, const struct sockaddr_in *from,
                                char ip[INET_ADDRSTRLEN], SSDP_Options_t *options) {
    ssdp_parse(text, size, options);
    // Emptied first so that a failed inet_ntop leaves empty text; options->ip then points into the
    // caller's buffer, which must outlive options.
    ip[0] = '\0';
    inet_ntop(AF_INET, &from->sin_addr, ip, INET_ADDRSTRLEN);
    options->ip = ip;
    options->port = ntohs(from->sin_port);
}

extern "C" int ssdp_search_wanted(const char *st, const char *service) {
    return strcmp(st, service) == 0 || strcmp(st, "ssdp:all") == 0;
}

extern "C" int ssdp_send_response(Channel_t *uni, struct in_addr searcher, const char *st,
                                  const char *location, const char *usn, const char *name,
                                  const char *security) {
    char msg[SSDP_MESSAGE_SIZE];
    const int len = ssdp_format_response(msg, st, location, usn, name, security);
    if (len < 0) {
        dprintf(STDOUT_FILENO, "SSDP message does not fit its buffer, not sent\n");
        return -1;
    }
    memset(&uni->client, 0, sizeof(uni->client));
    uni->client.sin_family = AF_INET;
    uni->client.sin_addr = searcher;
    // The answer always goes to SSDP_UNICAST_PORT at the searcher's address, not to the port the
    // search came from.
    uni->client.sin_port = htons(SSDP_UNICAST_PORT);
    return channel_send(uni, msg, len);
}

extern "C" int ssdp_may_answer(SSDP_AnswerSlot_t slots[SSDP_ANSWER_SLOTS], struct in_addr searcher,
                               int32_t now) {
    SSDP_AnswerSlot_t *slot = nullptr;
    SSDP_AnswerSlot_t *victim = &slots[0];  // a free slot, else the least recent one
    // A match ends the search. Otherwise victim becomes the first free slot, or, with all 32 in
    // use, the one with the oldest second, the earliest index on a tie: with seconds 5, 3, 3 in
    // slots 0 to 2 and all others newer, slot 1 is taken.
    for (int i = 0; i < SSDP_ANSWER_SLOTS; ++i) {
        SSDP_AnswerSlot_t &a = slots[i];
        if (a.count > 0 && a.addr == searcher.s_addr) {
            slot = &a;
            break;
        }
        if (victim->count == 0) continue;
        if (a.count == 0 || a.second < victim->second) victim = &a;
    }
    if (!slot) {
        slot = victim;
        slot->addr = searcher.s_addr;
        slot->second = now;
        slot->count = 0;
    }
    // A new second restarts the count: the eleventh search in second 7 gets 0, and a search in
    // second 8 gets 1.
    if (slot->second != now) {
        slot->second = now;
        slot->count = 0;
    }
    if (slot->count >= SSDP_ANSWERS_PER_SECOND) return 0;
    ++slot->count;
    return 1;
}
