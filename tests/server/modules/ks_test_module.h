// Helpers of the server test plug-ins.
#pragma once

#include <dlfcn.h>

#include "../ks_test_control.h"

// The test program's control record, or a private default one when the program has none.
static inline KsTestControl *ks_ctl() {
    static KsTestControl fallback;
    static KsTestControl *found = [] {
        void *p = dlsym(RTLD_DEFAULT, "ks_test_control");
        return p ? static_cast<KsTestControl *>(p) : &fallback;
    }();
    return found;
}
