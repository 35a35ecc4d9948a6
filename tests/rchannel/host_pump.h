// Hosts serviced in turn from the test thread, for in-process tests that need a fixed order.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "net_thread.h"
#include "rchannel.h"

namespace rctest {

struct Host {
    RelNet_t *rn = nullptr;
    std::vector<testsupport::NetEvent> got;

    explicit Host(int port) : rn(relnet_create(port)) {}
    ~Host() {
        if (rn) relnet_destroy(rn);
    }
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    void step() {
        testsupport::NetEvent e;
        if (testsupport::service_once(rn, 5, &e)) got.push_back(std::move(e));
    }

    int count(RelNetEventType_t type, RChannel_t *ch = nullptr) const {
        int n = 0;
        for (const auto &e : got)
            if (e.type == type && (!ch || e.channel == ch)) ++n;
        return n;
    }

    RChannel_t *last(RelNetEventType_t type) const {
        for (auto it = got.rbegin(); it != got.rend(); ++it)
            if (it->type == type) return it->channel;
        return nullptr;
    }
};

// Services every host in turn until pred() holds; false after timeout_ms.
inline bool pump(std::initializer_list<Host *> hosts, const std::function<bool()> &pred,
                 int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        for (Host *h : hosts)
            h->step();
    }
    return true;
}

}  // namespace rctest
