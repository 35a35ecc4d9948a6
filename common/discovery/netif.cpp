/*
 * Lists the host's network interfaces as a linked list of AdapterInfo_t records built from
 * getifaddrs. There is one record per link entry, carrying its type, name, index and first IPv4
 * address, sorted by index with loopback last. The channel code filters the records with
 * netif_is_suitable and netif_has_ipv4, and compares successive lists with netif_changed. Lists
 * are heap-allocated and released with netif_free_list.
 */
#include "netif.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <stdlib.h>
#include <string.h>

namespace {

int iana_type(unsigned short arphrd) {
    switch (arphrd) {
        case ARPHRD_ETHER:
            return NETIF_TYPE_ETHERNET;
        case ARPHRD_LOOPBACK:
            return NETIF_TYPE_LOOPBACK;
        case ARPHRD_PPP:
            return NETIF_TYPE_PPP;
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
            return NETIF_TYPE_TUNNEL;
        default:
            return NETIF_TYPE_OTHER;
    }
}

}  // namespace

extern "C" int netif_query(AdapterInfo_t **list) {
    *list = nullptr;
    struct ifaddrs *all = nullptr;
    // A failure that leaves errno at 0 still answers EIO, so 0 always means success.
    if (getifaddrs(&all) != 0) return errno ? errno : EIO;

    // One record per interface, from its link entry; then its first IPv4 address.
    size_t count = 0;
    for (struct ifaddrs *a = all; a; a = a->ifa_next)
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_PACKET) ++count;
    auto **entries =
        static_cast<AdapterInfo_t **>(calloc(count ? count : 1, sizeof(AdapterInfo_t *)));
    if (!entries) {
        freeifaddrs(all);
        return ENOMEM;
    }
    size_t n = 0;
    int failed = 0;
    for (struct ifaddrs *a = all; a && n < count; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
        auto *ll = reinterpret_cast<const struct sockaddr_ll *>(a->ifa_addr);
        auto *info = static_cast<AdapterInfo_t *>(calloc(1, sizeof(AdapterInfo_t)));
        if (!info) {
            failed = ENOMEM;
            break;
        }
        info->Type = iana_type(ll->sll_hatype);
        strncpy(info->AdapterName, a->ifa_name, sizeof(info->AdapterName) - 1);
        strcpy(info->IpAddress, "0.0.0.0");
        for (struct ifaddrs *b = all; b; b = b->ifa_next) {
            if (!b->ifa_addr || b->ifa_addr->sa_family != AF_INET) continue;
            if (strcmp(b->ifa_name, a->ifa_name) != 0) continue;
            auto *in = reinterpret_cast<const struct sockaddr_in *>(b->ifa_addr);
            inet_ntop(AF_INET, &in->sin_addr, info->IpAddress, sizeof(info->IpAddress));
            break;
        }
        info->Index = static_cast<unsigned>(ll->sll_ifindex);
        entries[n] = info;
        ++n;
    }
    freeifaddrs(all);

    // Index order, loopback last (getifaddrs lists links in index order already; sort anyway).
    qsort(entries, n, sizeof(AdapterInfo_t *), [](const void *l, const void *r) {
        auto *a = *static_cast<AdapterInfo_t *const *>(l);
        auto *b = *static_cast<AdapterInfo_t *const *>(r);
        const int la = a->Type == NETIF_TYPE_LOOPBACK;
        const int lb = b->Type == NETIF_TYPE_LOOPBACK;
        if (la != lb) return la - lb;
        return (a->Index > b->Index) - (a->Index < b->Index);
    });
    AdapterInfo_t *head = nullptr;
    AdapterInfo_t **tail = &head;
    for (size_t i = 0; i < n; ++i) {
        *tail = entries[i];
        tail = &entries[i]->Next;
    }
    free(entries);
    // A record that could not be allocated stops the walk. The records made so far are linked only
    // so they can be freed, and *list stays null.
    if (failed) {
        netif_free_list(head);
        return failed;
    }
    *list = head;
    return 0;
}

extern "C" void netif_free_list(AdapterInfo_t *list) {
    while (list) {
        AdapterInfo_t *next = list->Next;
        free(list);
        list = next;
    }
}

extern "C" int netif_is_suitable(const AdapterInfo_t *adapter) {
    // PPP and tunnel links are never given a multicast socket.
    return adapter->Type == NETIF_TYPE_ETHERNET || adapter->Type == NETIF_TYPE_OTHER ||
           adapter->Type == NETIF_TYPE_LOOPBACK;
}

extern "C" int netif_has_ipv4(const AdapterInfo_t *adapter) {
    return strcmp(adapter->IpAddress, "0.0.0.0") != 0;
}

extern "C" int netif_changed(const AdapterInfo_t *before, const AdapterInfo_t *now) {
    // The cursor over the old list only moves forward, so a reordering counts as a change.
    const AdapterInfo_t *cursor = before;
    for (const AdapterInfo_t *a = now; a; a = a->Next) {
        while (cursor &&
               (cursor->Index != a->Index || strcmp(cursor->IpAddress, a->IpAddress) != 0))
            cursor = cursor->Next;
        if (!cursor) return 1;
    }
    return 0;
}
