/* Whether a received search gets an answer: the search target must be the advertised service or
   "ssdp:all", and one searcher address gets a bounded number of answers per second, so that a
   flood of searches (or ones with a forged source) cannot turn an engine into a sender of floods.
   Plain C and POSIX only, so that other programs can compile it in. */
#ifndef KELVANE_SSDP_ANSWER_H
#define KELVANE_SSDP_ANSWER_H

#include <netinet/in.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SSDP_ANSWER_SLOTS 32
#define SSDP_ANSWERS_PER_SECOND 10

typedef struct SSDP_AnswerSlot_t {
    uint32_t addr;  /* network order */
    int64_t second; /* monotonic second of the count */
    int32_t count;
} SSDP_AnswerSlot_t;

/* Answers to recent searchers; must start zeroed. */
typedef struct SSDP_AnswerLimit_t {
    SSDP_AnswerSlot_t slots[SSDP_ANSWER_SLOTS];
} SSDP_AnswerLimit_t;

/* 1 when a search for st (lower-cased, as parsed) matches the advertised service. A service
   advertised with capitals therefore never matches but for "ssdp:all". */
int ssdp_search_matches(const char *st, const char *service);

/* 1 and counted when the searcher has answers left in this second (now: monotonic seconds). */
int ssdp_answer_allowed(SSDP_AnswerLimit_t *limit, struct in_addr searcher, int64_t now);

#ifdef __cplusplus
}
#endif

#endif
