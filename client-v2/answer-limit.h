/* Answers sent to one searcher address within one second are limited, so that a flood of
   searches (or ones with a forged source) cannot turn a discovery engine into a sender of
   floods. Plain C and POSIX only, so that other programs can compile it in. */
#ifndef KELVANE_ANSWER_LIMIT_H
#define KELVANE_ANSWER_LIMIT_H

#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SSDP_ANSWER_SLOTS 32
#define SSDP_ANSWERS_PER_SECOND 10
typedef struct SSDP_AnswerSlot_t {
    uint32_t addr;  /* network order */
    int32_t second; /* monotonic second of the count */
    int32_t count;
} SSDP_AnswerSlot_t;

/* 1 while the searcher has answers left in second `now` (and counts this one), else 0. */
int ssdp_may_answer(SSDP_AnswerSlot_t slots[SSDP_ANSWER_SLOTS], struct in_addr searcher,
                    int32_t now);

#ifdef __cplusplus
}
#endif

#endif
