/* The discovery messages of the system: NOTIFY, M-SEARCH and the "HTTP/1.1 200 OK" search
   response, and the parser of received datagrams. Plain C and POSIX only, so that the
   discovery add-on can link it. */
#ifndef KELVANE_SSDP_MESSAGE_H
#define KELVANE_SSDP_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SSDP_GROUP "239.255.255.250"
#define SSDP_MULTICAST_PORT 1900
#define SSDP_UNICAST_PORT 1901 /* also where search responses go */
#define SSDP_MAX_AGE 100
#define SSDP_MX 5
#define SSDP_PRODUCT "Dummy/1.0 UPnP/1.1 KelVane-SSDP/1.0"
#define SSDP_VALUE_SIZE 500 /* a value holds at most 499 characters and its NUL */
#define SSDP_MESSAGE_SIZE 1000
#define SSDP_RECEIVE_SIZE 1500

enum { SSDP_REQ_NONE = 0, SSDP_REQ_NOTIFY = 1, SSDP_REQ_SEARCH = 2, SSDP_REQ_RESPONSE = 3 };

/* NTS texts by index. */
extern const char *const ssdp_nts_text[3];

/* One parsed datagram. Every value but name is lower-case; an absent header leaves it empty. */
typedef struct SSDP_Options_t {
    char req;       /* SSDP_REQ_* */
    const char *ip; /* sender's dotted address (set by the receiving engine, not the parser) */
    uint16_t port;  /* sender's port, host order (likewise) */
    char cache[SSDP_VALUE_SIZE];
    char location[SSDP_VALUE_SIZE];
    char server[SSDP_VALUE_SIZE];
    char usn[SSDP_VALUE_SIZE];
    char nts[SSDP_VALUE_SIZE];
    char nt[SSDP_VALUE_SIZE];
    char st[SSDP_VALUE_SIZE];
    char man[SSDP_VALUE_SIZE];
    char name[SSDP_VALUE_SIZE]; /* KELVANE-NAME, in the case it was received in */
    char security[SSDP_VALUE_SIZE];
} SSDP_Options_t;

/* Clears the record and parses at most size bytes of text (less when a NUL comes first) into
   it. Only lines ended by LF count; a line is cut to 499 characters. Always 0. */
int ssdp_parse(const char *text, size_t size, SSDP_Options_t *options);

/* Copies a value to be sent: at most 499 characters, CR, LF and NUL become blanks so that a value
   cannot end its header line. Null gives an empty text. */
void ssdp_copy_value(char dst[SSDP_VALUE_SIZE], const char *src);

/* Each formatter writes the message (no NUL counted) into buf of SSDP_MESSAGE_SIZE bytes and
   answers its length, or -1 when it would not fit (then nothing is to be sent). Values are
   bounded and cleaned as by ssdp_copy_value. */
int ssdp_format_notify(char *buf, const char *nts, const char *service, const char *location,
                       const char *usn, const char *name, const char *security);
int ssdp_format_search(char *buf, const char *st);
int ssdp_format_response(char *buf, const char *st, const char *location, const char *usn,
                         const char *name, const char *security);

#ifdef __cplusplus
}
#endif

#endif
