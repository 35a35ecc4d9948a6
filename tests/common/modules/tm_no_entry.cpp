// A shared object with no entry point at all.
#include "module_depr.h"

namespace {
int unused_state;
}

int tm_no_entry_touch() {
    return ++unused_state;
}
