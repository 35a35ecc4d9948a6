// The streaming state machine each streaming library runs on the engine (state-machine.h): the
// three states RESET, INIT and STREAMING under the same names in every such library, and the
// life cycle of the one machine a library keeps. Each library defines its own state records
// (STRSM_DEFINE_STATES) and state functions; this library defines none of them.
#ifndef KELVANE_STREAMING_SM_H
#define KELVANE_STREAMING_SM_H

#include <stddef.h>
#include <stdint.h>

#include "state-machine.h"
#include "utils/log.h"

#ifdef __cplusplus
extern "C" {
#endif

// The including library's state records and the pointers to them.
extern State_t _strsm_RESET, _strsm_INIT, _strsm_STREAMING;
extern State_t *strsm_RESET, *strsm_INIT, *strsm_STREAMING;

// The including library's state functions: entries, message functions and STREAMING's exit.
void strsm_RESET_e(StateMachine_t *sm, State_t *st);
void strsm_RESET_m(StateMachine_t *sm, State_t *st, StateMessage_t *msg);
void strsm_INIT_e(StateMachine_t *sm, State_t *st);
void strsm_INIT_m(StateMachine_t *sm, State_t *st, StateMessage_t *msg);
void strsm_STREAMING_e(StateMachine_t *sm, State_t *st);
void strsm_STREAMING_m(StateMachine_t *sm, State_t *st, StateMessage_t *msg);
void strsm_STREAMING_x(StateMachine_t *sm, State_t *st);

// Defines the including library's state records and pointers; used once in each library.
#define STRSM_DEFINE_STATES()                                                            \
    State_t _strsm_RESET = {strsm_RESET_e, strsm_RESET_m, NULL, "STRSM_RESET"};          \
    State_t _strsm_INIT = {strsm_INIT_e, strsm_INIT_m, NULL, "STRSM_INIT"};              \
    State_t _strsm_STREAMING = {strsm_STREAMING_e, strsm_STREAMING_m, strsm_STREAMING_x, \
                                "STRSM_STREAMING"};                                      \
    State_t *strsm_RESET = &_strsm_RESET;                                                \
    State_t *strsm_INIT = &_strsm_INIT;                                                  \
    State_t *strsm_STREAMING = &_strsm_STREAMING

// Where a library keeps its machine. The slot is always written with a release store and read
// with an acquire load. A library whose other readers (a dump) read the slot under a lock of its
// own, or whose threads may still post while the machine is destroyed, names that lock here:
// each change of the slot, and each post, is then made while it is held, so that no post uses a
// freed machine. Both hooks null: no such lock (nothing posts once destroy has begun).
typedef struct StrsmSlot_t {
    StateMachine_t **machine;
    void (*lock)(void);
    void (*unlock)(void);
} StrsmSlot_t;

// Creates the machine (not started) and puts it in the slot.
void strsm_machine_init(const StrsmSlot_t *slot, const char *name);
// Starts the slot's machine thread in initial, whose entry runs on that thread.
void strsm_machine_start(const StrsmSlot_t *slot, State_t *initial);
// Finishes the slot's machine (its thread has ended on return), empties the slot, then frees
// the machine. Nothing happens when the slot is empty. Not for the machine's own thread.
void strsm_machine_destroy(const StrsmSlot_t *slot);
// Posts a message to the slot's machine: 1 posted, 0 no machine (obj stays the caller's).
int strsm_machine_post(const StrsmSlot_t *slot, uint32_t type, uint32_t val1, uint32_t val2,
                       void *obj);
// The line for a message the current state does not handle, at the library's level.
void strsm_log_unknown(Logger_t *logger, int level, StateMachine_t *sm, State_t *st,
                       StateMessage_t *msg);

#ifdef __cplusplus
}
#endif

#endif  // KELVANE_STREAMING_SM_H
