// Budgets for log lines an outside sender can cause at will (a peer, a JSON-RPC client, a
// datagram): the first few lines of a kind each second, then one line saying how many were left
// out when the next second begins.
#pragma once

#include <stdint.h>

#include "utils/mutex.h"

#include "utils/log.h"

class KlogBudget {
  public:
    // what: the kind, named in the "left out" line; tag: the bracketed tag of that line.
    // Both must outlive the budget (string literals).
    explicit KlogBudget(const char *what, const char *tag = "[-]", int per_second = 10)
        : what_(what), tag_(tag), per_second_(per_second) {}

    // True when one more line of this kind may be written now. Any thread.
    bool allow(Logger_t *logger);

  private:
    const char *const what_;
    const char *const tag_;
    const int per_second_;
    kv::Mutex lock_;
    // get_timestamp() at the start of the current second.
    uint32_t window_ KV_GUARDED_BY(lock_) = 0;
    int used_ KV_GUARDED_BY(lock_) = 0;
    int dropped_ KV_GUARDED_BY(lock_) = 0;
};
