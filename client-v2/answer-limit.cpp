/*
 * Limits how often each searcher address is answered: each of 32 slots holds an address and its
 * count for one second; an unknown address takes a free slot, else the one with the oldest second,
 * and a new second resets the count.
 */
#include "answer-limit.h"

extern "C" int ssdp_may_answer(SSDP_AnswerSlot_t slots[SSDP_ANSWER_SLOTS], struct in_addr searcher,
                               int32_t now) {
    SSDP_AnswerSlot_t *slot = nullptr;
    SSDP_AnswerSlot_t *victim = &slots[0];  // a free slot, else the least recent one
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
    if (slot->second != now) {
        slot->second = now;
        slot->count = 0;
    }
    if (slot->count >= SSDP_ANSWERS_PER_SECOND) return 0;
    ++slot->count;
    return 1;
}
