// State machines that run on a thread of their own and take their work from a priority queue:
// transitions and the exit are handled before any waiting state message.
#ifndef KELVANE_STATE_MACHINE_H
#define KELVANE_STATE_MACHINE_H

#include <stdint.h>

#include <jansson.h>

#include "message-queue.h"
#include "utils/log.h"
#include "utils/threading.h"

#ifdef __cplusplus
extern "C" {
#endif

// SMachineMessage_t.message_type
#define MSG_STATE_TRANSIT 0
#define MSG_STATE_MESSAGE 1
#define MSG_MACHINE_EXIT 2

typedef struct SMachineMessage_t {
    uint32_t message_type;
    void *data;  // transit: State_t* (not owned); state message: owned StateMessage_t*; exit: null
} SMachineMessage_t;

// What a state's message function receives; the meaning of the fields belongs to the user.
typedef struct StateMessage_t {
    uint32_t message_type;
    uint32_t val1;
    uint32_t val2;
    void *obj;
} StateMessage_t;

typedef struct StateMachine_t StateMachine_t;
typedef struct State_t State_t;

typedef void (*StateEnterFunction_T)(StateMachine_t *machine, State_t *state);
typedef void (*StateProcessMessageFunction_T)(StateMachine_t *machine, State_t *state,
                                              StateMessage_t *message);
typedef void (*StateExitFunction_T)(StateMachine_t *machine, State_t *state);

// A static record of the machine's user; every member may be null.
struct State_t {
    StateEnterFunction_T enter;
    StateProcessMessageFunction_T processMessage;
    StateExitFunction_T exit;
    const char *state_name;
};

struct StateMachine_t {
    const char *machine_name;  // not copied
    PriorityMsgQueue_t *message_queue;
    Thread_t machine_thread;  // its lock and cond serve the end of the machine
    // Set on the machine thread when it handles the exit; never cleared.
    int machine_finished KV_GUARDED_BY(machine_thread.lock);
    State_t *init_state;
    Logger_t *logger;  // null unless debug lines are on
    int last_msg;      // message_type of the last state message taken
    State_t *current_state;
    int debug;
};

StateMachine_t *sm_create(const char *name);
// Starts the machine thread in the given state; a null state leaves the machine not running.
void sm_start_machine(StateMachine_t *machine, State_t *init_state);
// Posts a copy of the message (obj is copied as a pointer).
void sm_send_state_message(StateMachine_t *machine, StateMessage_t *message);
void sm_transit_to(StateMachine_t *machine, State_t *state);
// Posts the exit and waits until the machine has finished. Not for the machine's own thread.
void sm_finish(StateMachine_t *machine);
// Frees the machine and what is still queued; finishes a running machine first.
void sm_destroy(StateMachine_t *machine);
// A new 200-byte text the caller frees with free.
char *sm_dump(StateMachine_t *machine);
// A new JSON object the caller releases.
json_t *sm_json_dump(StateMachine_t *machine);
void sm_debug(StateMachine_t *machine, int flag);
// The machine thread's routine (user pointer: the machine).
void run_machine(void *machine);

#ifdef __cplusplus
}
#endif

#endif  // KELVANE_STATE_MACHINE_H
