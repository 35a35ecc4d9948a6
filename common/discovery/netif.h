/* The computer's network adapters as the discovery channels see them: one record per interface,
   chained by Next, with its interface type as an IANA ifType number, its name, its interface index
   and the dotted text of its first IPv4 address. Plain C and POSIX only, so that the discovery
   add-on can link it. */
#ifndef KELVANE_NETIF_H
#define KELVANE_NETIF_H

#include <net/if.h>
#include <netinet/in.h>

#ifdef __cplusplus
extern "C" {
#endif

/* IANA ifType numbers the channels tell apart. */
enum {
    NETIF_TYPE_OTHER = 1,
    NETIF_TYPE_ETHERNET = 6,
    NETIF_TYPE_PPP = 23,
    NETIF_TYPE_LOOPBACK = 24,
    NETIF_TYPE_TUNNEL = 131,
};

typedef struct AdapterInfo_t {
    struct AdapterInfo_t *Next;
    int Type;                        /* IANA ifType */
    char AdapterName[IF_NAMESIZE];   /* for messages */
    char IpAddress[INET_ADDRSTRLEN]; /* first IPv4 address, "0.0.0.0" when it has none */
    unsigned Index; /* the kernel's interface index: memberships and the outgoing multicast
                       interface are tied to it, and a link made again gets a new one */
} AdapterInfo_t;

/* Builds the current list into *list (owned by the caller, released with netif_free_list):
   interfaces in index order, loopback ones last, so that a real adapter owns the bound socket.
   0 on success; otherwise the errno of the failed query, *list null. */
int netif_query(AdapterInfo_t **list);

/* Releases a list; null does nothing. */
void netif_free_list(AdapterInfo_t *list);

/* 1 when the channels use the adapter: Ethernet, other or software loopback, tested in that
   order. */
int netif_is_suitable(const AdapterInfo_t *adapter);

/* 1 when the adapter has an IPv4 address; the channels give no socket to one without. */
int netif_has_ipv4(const AdapterInfo_t *adapter);

/* 1 when an address of `now` is missing from `before`, or addresses come back in another order:
   a second cursor walks `before` and never moves back. An address counts as the same only on the
   same interface index, so a link deleted and made again with its old address is a change. An
   adapter that only disappeared is no change. */
int netif_changed(const AdapterInfo_t *before, const AdapterInfo_t *now);

#ifdef __cplusplus
}
#endif

#endif
