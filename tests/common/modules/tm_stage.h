// What the stage tests' plug-in does with the record it is given: it counts its init and cleanup
// calls in the record's user word, which the test points at one of these.
#pragma once

struct TmStageCalls {
    int inits;
    int cleanups;
    int fail_init;  // non-zero: init answers 1
};
