/*
 * Reads a received datagram together with its sender, decides whether a search concerns an engine,
 * sends the unicast search response and rations answers. ssdp_may_answer keeps one counter per
 * recent searcher in SSDP_ANSWER_SLOTS slots plus one counter for all searchers. Each counter
 * starts again whenever its stored second differs from the `now` taken from
 * ssdp_monotonic_seconds.
 */
#include "ssdp-answer.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "ssdp-message.h"

extern "C" int32_t ssdp_monotonic_seconds(void) {
    // Zero-initialised, so a failing clock_gettime yields second 0 rather than garbage.
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int32_t>(ts.tv_sec);
}

extern "C" void ssdp_parse_from(const char *text, size_t size, const struct sockaddr_in *from,
                                char ip[INET_ADDRSTRLEN], SSDP_Options_t *options) {
    ssdp_parse(text, size, options);
    // Emptied first so that ip holds an empty text if inet_ntop fails.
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
    // client is rebuilt on each call; the searcher's own source port plays no part, and the answer
    // always goes to SSDP_UNICAST_PORT.
    memset(&uni->client, 0, sizeof(uni->client));
    uni->client.sin_family = AF_INET;
    uni->client.sin_addr = searcher;
    uni->client.sin_port = htons(SSDP_UNICAST_PORT);
    return channel_send(uni, msg, len);
}

namespace {

// The slot of the searcher: its own, else a free one, else the least recent one.
SSDP_AnswerSlot_t *slot_of(SSDP_AnswerSlot_t slots[SSDP_ANSWER_SLOTS], struct in_addr searcher) {
    // A slot counts as taken while its count is above 0. Once a free slot is the victim it stays
    // so; otherwise the taken slot with the smallest second is reused, with its count zeroed.
    SSDP_AnswerSlot_t *victim = &slots[0];
    for (int i = 0; i < SSDP_ANSWER_SLOTS; ++i) {
        SSDP_AnswerSlot_t &a = slots[i];
        if (a.count > 0 && a.addr == searcher.s_addr) return &a;
        if (victim->count == 0) continue;
        if (a.count == 0 || a.second < victim->second) victim = &a;
    }
    victim->addr = searcher.s_addr;
    victim->count = 0;
    return victim;
}

void start_second(SSDP_AnswerSlot_t *slot, int32_t now) {
    if (slot->second == now) return;
    slot->second = now;
    slot->count = 0;
}

}  // namespace

extern "C" int ssdp_may_answer(SSDP_AnswerLimit_t *limit, struct in_addr searcher, int32_t now) {
    // At the first call of a new second, the previous second's refusals decide whether the
    // overload episode ends. E.g. 60 searchers in second 100 get 50 answers and 10 refusals. In
    // second 101 over stays set, and only the first call after a refusal-free second prints and
    // clears it.
    if (limit->all.second != now) {
        // A second without refusals (or several without searches) ends the episode.
        if (limit->over && (limit->refused == 0 || now - limit->all.second > 1)) {
            dprintf(STDOUT_FILENO,
                    "SSDP answers within their budget again; %u searches were left unanswered\n",
                    limit->left_out);
            limit->over = 0;
            limit->left_out = 0;
        }
        start_second(&limit->all, now);
        limit->refused = 0;
    }
    SSDP_AnswerSlot_t *slot = slot_of(limit->slots, searcher);
    start_second(slot, now);
    // A searcher over its own budget is refused without counting toward refused or left_out.
    if (slot->count >= SSDP_ANSWERS_PER_SECOND) return 0;
    if (limit->all.count >= SSDP_ANSWERS_PER_SECOND_ALL) {
        if (!limit->over)
            dprintf(STDOUT_FILENO,
                    "SSDP answers over their budget of %d a second; searches are left unanswered\n",
                    SSDP_ANSWERS_PER_SECOND_ALL);
        limit->over = 1;
        ++limit->refused;
        ++limit->left_out;
        return 0;
    }
    ++slot->count;
    ++limit->all.count;
    return 1;
}
