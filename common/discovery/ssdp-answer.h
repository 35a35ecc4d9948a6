/* The receiving and answering side that both discovery engines share: a received datagram read
   with its sender, which searches an engine answers, the search response sent from the unicast
   channel, the limits on answers per searcher and overall, and the seconds clock of their
   intervals. Plain C and POSIX only, so that the discovery add-on can link it. */
#ifndef KELVANE_SSDP_ANSWER_H
#define KELVANE_SSDP_ANSWER_H

#include <netinet/in.h>
#include <stdint.h>

#include "channel.h"
#include "ssdp-message.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Seconds of the monotonic clock: a step of the wall clock neither stops nor hurries what is
   timed by it. */
int32_t ssdp_monotonic_seconds(void);

/* Parses at most size bytes of a received datagram into options (as ssdp_parse) and records its
   sender: the dotted address, written into ip (which must outlive options), and the port. */
void ssdp_parse_from(const char *text, size_t size, const struct sockaddr_in *from,
                     char ip[INET_ADDRSTRLEN], SSDP_Options_t *options);

/* 1 when an engine that advertises service answers a search for st: its own service or
   "ssdp:all". ST arrives lower-cased, so a service advertised with capitals never matches. */
int ssdp_search_wanted(const char *st, const char *service);

/* Sends a search response from the unicast channel (source port 1901) to port 1901 of the
   searcher, which becomes the channel's client. The send's result; -1 when the message does not
   fit its buffer (printed, nothing sent). Values are bounded and cleaned as by ssdp_copy_value. */
int ssdp_send_response(Channel_t *unicast, struct in_addr searcher, const char *st,
                       const char *location, const char *usn, const char *name,
                       const char *security);

/* Answers sent to one searcher address within one second are limited, so that a flood of
   searches (or ones with a forged source) cannot turn an engine into a sender of floods; and
   since a sender can forge many source addresses, so are the answers to all searchers together. */
#define SSDP_ANSWER_SLOTS 32
#define SSDP_ANSWERS_PER_SECOND 10
#define SSDP_ANSWERS_PER_SECOND_ALL 50
typedef struct SSDP_AnswerSlot_t {
    uint32_t addr;  /* network order */
    int32_t second; /* monotonic second of the count */
    int32_t count;
} SSDP_AnswerSlot_t;

typedef struct SSDP_AnswerLimit_t {
    SSDP_AnswerSlot_t slots[SSDP_ANSWER_SLOTS]; /* per searcher */
    SSDP_AnswerSlot_t all;                      /* every searcher together (addr unused) */
    int32_t refused;   /* searches the overall budget left unanswered in all.second */
    uint32_t left_out; /* searches left unanswered since the budget ran out */
    int over;          /* 1 from the first refusal until a second without one */
} SSDP_AnswerLimit_t;

/* 1 while the searcher, and all searchers together, have answers left in second `now` (and
   counts this one), else 0. The overall budget running out is printed once, and so is its end. */
int ssdp_may_answer(SSDP_AnswerLimit_t *limit, struct in_addr searcher, int32_t now);

#ifdef __cplusplus
}
#endif

#endif
