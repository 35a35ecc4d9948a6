#include "ssdp-answer.h"

#include <string.h>

extern "C" int ssdp_search_matches(const char *st, const char *service) {
    return strcmp(st, service) == 0 || strcmp(st, "ssdp:all") == 0;
}

extern "C" int ssdp_answer_allowed(SSDP_AnswerLimit_t *limit, struct in_addr searcher,
                                   int64_t now) {
    SSDP_AnswerSlot_t *slot = nullptr;
    SSDP_AnswerSlot_t *victim = &limit->slots[0];  // a free slot, else the least recent one
    for (SSDP_AnswerSlot_t &a : limit->slots) {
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
    if (slot->second != now) {
        slot->second = now;
        slot->count = 0;
    }
    if (slot->count >= SSDP_ANSWERS_PER_SECOND) return 0;
    ++slot->count;
    return 1;
}
