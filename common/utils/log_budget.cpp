/*
 * Lets at most per_second_ lines of one kind through each second, then reports the count dropped
 * when the next second begins.
 */
#include "utils/log_budget.h"

#include "utils/time.h"

bool KlogBudget::allow(Logger_t *logger) {
    const uint32_t now = get_timestamp();
    int left_out = 0;
    bool ok;
    {
        kv::ScopedLock hold(lock_);
        // Unsigned subtraction keeps this one-second test right across a wrap of the timestamp.
        if (now - window_ >= 1000) {
            left_out = dropped_;
            window_ = now;
            used_ = 0;
            dropped_ = 0;
        }
        ok = used_ < per_second_;
        if (ok)
            ++used_;
        else
            ++dropped_;
    }
    if (left_out > 0)
        klog_generic(logger, KLOG_LEVEL_WARN, "%s %d more lines of \"%s\" left out", tag_, left_out,
                     what_);
    return ok;
}
