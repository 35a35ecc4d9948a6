/*
 * Runs a message-driven state machine on its own thread. A queue carries three kinds of message:
 * transit requests, state messages and an exit request. run_machine takes them one at a time: a
 * transit calls the old state's exit and then the new state's enter, and a state message goes to
 * the current state's processMessage. The calls must come in this order: sm_create,
 * sm_start_machine (once), the posting calls, sm_finish, then sm_destroy. Fields read from other
 * threads use atomics, and the thread's lock and condition carry the finish handshake.
 */
#include "state-machine.h"

#include <cstdio>
#include <cstdlib>

namespace {

// machine_finished, current_state, last_msg and debug are read by other threads without a lock
// (posting checks and dumps), so every access goes through atomics.
int internal_finished(StateMachine_t *m) {
    return __atomic_load_n(&m->machine_finished, __ATOMIC_ACQUIRE);
}

State_t *internal_current(StateMachine_t *m) {
    return __atomic_load_n(&m->current_state, __ATOMIC_ACQUIRE);
}

void internal_set_current(StateMachine_t *m, State_t *s) {
    __atomic_store_n(&m->current_state, s, __ATOMIC_RELEASE);
}

const char *internal_name(const State_t *s) {
    return (s != nullptr && s->state_name != nullptr) ? s->state_name : "NULL";
}

// The debug logger is set before debug is raised, so a reader that sees debug sees the logger.
Logger_t *internal_dbg(StateMachine_t *m) {
    return __atomic_load_n(&m->debug, __ATOMIC_ACQUIRE) ? m->logger : nullptr;
}

// When allocation fails, the message is dropped silently. A state message's payload is freed here
// because it is the heap copy from sm_send_state_message and nothing else would own it. A transit
// payload is a caller's State_t and is left alone.
void internal_post(StateMachine_t *m, uint32_t type, void *data, int priority) {
    auto *msg = static_cast<SMachineMessage_t *>(std::malloc(sizeof(SMachineMessage_t)));
    if (msg == nullptr) {
        if (type == MSG_STATE_MESSAGE) std::free(data);
        return;
    }
    msg->message_type = type;
    msg->data = data;
    mq_enqueue_message(m->message_queue, priority, msg);
}

// Frees the payload only for state messages, since only those carry a copy allocated here. It also
// frees the queue node itself and tolerates a node with no message.
void internal_free_message(LList_t *node) {
    auto *msg = static_cast<SMachineMessage_t *>(node->data);
    if (msg != nullptr && msg->message_type == MSG_STATE_MESSAGE) std::free(msg->data);
    std::free(msg);
    std::free(node);
}

// The log line is written even for a null state, shown as "NULL". The enter handler runs only when
// both the state and its handler exist.
void internal_enter(StateMachine_t *m, State_t *s) {
    klog_generic(internal_dbg(m), KLOG_LEVEL_DEBUG, "[-] Entering [state: %s]", internal_name(s));
    if (s != nullptr && s->enter != nullptr) s->enter(m, s);
}

void internal_exit(StateMachine_t *m, State_t *s) {
    if (s == nullptr || s->exit == nullptr) return;
    klog_generic(internal_dbg(m), KLOG_LEVEL_DEBUG, "[-] Exiting [state: %s]", internal_name(s));
    s->exit(m, s);
}

}  // namespace

extern "C" {

// calloc leaves thread_id null and machine_finished, debug, last_msg and logger all zero, so the
// start and finish checks see a machine that was never started. The name pointer is stored, not
// copied.
StateMachine_t *sm_create(const char *name) {
    auto *m = static_cast<StateMachine_t *>(std::calloc(1, sizeof(StateMachine_t)));
    if (m == nullptr) return nullptr;
    m->machine_name = name;
    m->message_queue = mq_create();
    if (m->message_queue == nullptr) {
        std::free(m);
        return nullptr;
    }
    threading_create_lock(&m->machine_thread.lock);
    threading_create_conditional(&m->machine_thread.cond);
    return m;
}

void run_machine(void *user) {
    auto *m = static_cast<StateMachine_t *>(user);
    // Clears the finished flag and enters the initial state on the machine thread, before any
    // queued message is handled.
    __atomic_store_n(&m->machine_finished, 0, __ATOMIC_RELEASE);
    internal_set_current(m, m->init_state);
    internal_enter(m, m->init_state);
    klog_generic(internal_dbg(m), KLOG_LEVEL_DEBUG, "[-] Starting machine main loop");

    LList_t *node = nullptr;
    for (;;) {
        node = mq_dequeue_message(m->message_queue);
        auto *msg = static_cast<SMachineMessage_t *>(node->data);
        klog_generic(internal_dbg(m), KLOG_LEVEL_DEBUG, "[-] Dequeued message:");
        // A node with no message is discarded, and the loop goes on to the next one.
        if (msg == nullptr) {
            std::free(node);
            continue;
        }
        if (msg->message_type == MSG_MACHINE_EXIT) {
            klog_generic(internal_dbg(m), KLOG_LEVEL_DEBUG,
                         "[-] Got MSG_MACHINE_EXIT. Machine current [state: %s]",
                         internal_name(internal_current(m)));
            // The node is kept, not freed, and is released below after the exit handler has run
            // under the lock.
            break;
        }
        if (msg->message_type == MSG_STATE_TRANSIT) {
            auto *next = static_cast<State_t *>(msg->data);
            klog_generic(internal_dbg(m), KLOG_LEVEL_DEBUG,
                         "[-] Got MSG_STATE_TRANSIT. Next [state: %s]", internal_name(next));
            // The old state's exit runs while current_state still names it, and only then does the
            // new state become current. For example, a transit to null exits the old state and
            // leaves no current state, and later state messages are then logged as undeliverable.
            internal_exit(m, internal_current(m));
            internal_set_current(m, next);
            internal_enter(m, next);
        } else if (msg->message_type == MSG_STATE_MESSAGE) {
            auto *sm = static_cast<StateMessage_t *>(msg->data);
            State_t *cur = internal_current(m);
            klog_generic(internal_dbg(m), KLOG_LEVEL_DEBUG, "[-] Got MSG_STATE_MESSAGE.");
            // Recorded before delivery, so dumps show the last type received even when no handler
            // took it.
            __atomic_store_n(&m->last_msg, static_cast<int>(sm->message_type), __ATOMIC_RELAXED);
            if (cur != nullptr && cur->processMessage != nullptr) {
                klog_generic(internal_dbg(m), KLOG_LEVEL_DEBUG,
                             "[-] Delivering [message: %d] to [state: %s]",
                             static_cast<int>(sm->message_type), internal_name(cur));
                // The handler gets the queued copy, which is freed right after it returns, so it
                // must not keep the pointer.
                cur->processMessage(m, cur, sm);
            } else {
                klog_generic(internal_dbg(m), KLOG_LEVEL_DEBUG,
                             "[-] Cannot process any messages in [state: %s]", internal_name(cur));
            }
        }
        internal_free_message(node);
    }

    // sm_finish holds this lock while it checks the flag, so it cannot miss the end.
    threading_lock_thread(&m->machine_thread);
    // The flag is raised before the final exit handler runs. New posts are refused from this
    // point, while sm_finish's waiter is woken only after the unlock below.
    __atomic_store_n(&m->machine_finished, 1, __ATOMIC_RELEASE);
    internal_exit(m, internal_current(m));
    internal_free_message(node);
    threading_unlock_thread(&m->machine_thread);
    threading_signal_wake(&m->machine_thread.cond);
    klog_generic(internal_dbg(m), KLOG_LEVEL_DEBUG, "[-] Main loop of the machine finished.");
}

void sm_start_machine(StateMachine_t *m, State_t *init_state) {
    if (m == nullptr) return;
    // A machine runs once: not again while running, and not after it has finished.
    if (m->machine_thread.thread_id != nullptr || internal_finished(m)) return;
    // Also stores a null init_state, even though the start is then refused.
    m->init_state = init_state;
    if (init_state == nullptr) {
        klog_generic(internal_dbg(m), KLOG_LEVEL_DEBUG,
                     "[-] Machine doesn't have a initial state, cannot start");
        return;
    }
    // Set before the thread starts, so dumps show the initial state at once.
    internal_set_current(m, init_state);
    // threading_create_thread initialises the thread lock afresh; end the one made at creation.
    threading_cleanup_lock(&m->machine_thread.lock);
    threading_create_thread(&m->machine_thread, run_machine, m);
}

void sm_send_state_message(StateMachine_t *m, StateMessage_t *message) {
    // Finished machines drop the message. The message is copied by struct assignment, so the
    // caller's may live on the stack, but any pointers inside it are shared, not duplicated.
    if (m == nullptr || message == nullptr || internal_finished(m)) return;
    auto *copy = static_cast<StateMessage_t *>(std::malloc(sizeof(StateMessage_t)));
    if (copy == nullptr) return;
    *copy = *message;
    internal_post(m, MSG_STATE_MESSAGE, copy, 1);
    klog_generic(internal_dbg(m), KLOG_LEVEL_DEBUG,
                 "[-] [message: %d] posted on [state_messages: %d]",
                 static_cast<int>(message->message_type), mq_size(m->message_queue));
}

void sm_transit_to(StateMachine_t *m, State_t *state) {
    if (m == nullptr || internal_finished(m)) return;
    // Posted with priority 0, while state messages use priority 1. The state itself is not copied
    // and must outlive the machine's use of it.
    internal_post(m, MSG_STATE_TRANSIT, state, 0);
    klog_generic(internal_dbg(m), KLOG_LEVEL_DEBUG,
                 "[-] [state: <transit_to %s>] message posted on [num_messages: %d]",
                 internal_name(state), mq_size(m->message_queue));
}

void sm_finish(StateMachine_t *m) {
    if (m == nullptr || internal_finished(m)) return;
    klog_generic(internal_dbg(m), KLOG_LEVEL_DEBUG, "[-] Finishing the state machine.");
    threading_lock_thread(&m->machine_thread);
    if (m->machine_thread.thread_id == nullptr) {
        // Never started: nothing will handle an exit, so end it here.
        __atomic_store_n(&m->machine_finished, 1, __ATOMIC_RELEASE);
        threading_unlock_thread(&m->machine_thread);
        return;
    }
    internal_post(m, MSG_MACHINE_EXIT, nullptr, 0);
    klog_generic(internal_dbg(m), KLOG_LEVEL_DEBUG, "[-] Waiting for the machine to finish");
    // Waits in a loop, so a wake that comes before the flag is set only sends it back to waiting.
    while (!internal_finished(m)) {
        threading_signal_wait(&m->machine_thread.cond, &m->machine_thread.lock);
    }
    threading_unlock_thread(&m->machine_thread);
    // The machine wakes one waiter; pass the wake on to any other thread finishing it too.
    threading_signal_wake(&m->machine_thread.cond);
    klog_generic(internal_dbg(m), KLOG_LEVEL_DEBUG, "[-] Machine finshed execution!");
}

void sm_destroy(StateMachine_t *m) {
    if (m == nullptr) return;
    // Join first: the machine thread still touches the lock and condition after its last flag.
    if (m->machine_thread.thread_id != nullptr) {
        // Blocks until the thread has run its last exit handler, then joins it.
        sm_finish(m);
        threading_cleanup_thread(&m->machine_thread);
    }
    // The queue may still hold messages; state messages own a copy that mq_destroy would miss.
    while (mq_size(m->message_queue) > 0) {
        internal_free_message(mq_dequeue_message(m->message_queue));
    }
    mq_destroy(m->message_queue);
    threading_cleanup_conditional(&m->machine_thread.cond);
    threading_cleanup_lock(&m->machine_thread.lock);
    klog_logger_close(m->logger);
    std::free(m);
}

// Returns a 200-byte buffer that the caller frees. It is empty when m is null and null only when
// allocation fails. snprintf cuts long state names short instead of overrunning.
char *sm_dump(StateMachine_t *m) {
    auto *text = static_cast<char *>(std::malloc(200));
    if (text == nullptr || m == nullptr) {
        if (text != nullptr) text[0] = '\0';
        return text;
    }
    std::snprintf(text, 200,
                  "{\"current_state\":\"%s\", \"num_queue_messages\":%d, \"last_received_msg\":%d}",
                  internal_name(internal_current(m)), mq_size(m->message_queue),
                  __atomic_load_n(&m->last_msg, __ATOMIC_RELAXED));
    return text;
}

json_t *sm_json_dump(StateMachine_t *m) {
    json_t *obj = json_object();
    // Returns the new object, empty when m is null. The caller owns its reference.
    if (obj == nullptr || m == nullptr) return obj;
    json_object_set_new(obj, "current_state", json_string(internal_name(internal_current(m))));
    json_object_set_new(obj, "num_queue_messages", json_integer(mq_size(m->message_queue)));
    json_object_set_new(obj, "last_msg_rcv",
                        json_integer(__atomic_load_n(&m->last_msg, __ATOMIC_RELAXED)));
    return obj;
}

void sm_debug(StateMachine_t *m, int flag) {
    // A zero flag is ignored, so debugging cannot be turned off once on. The logger is made once
    // and closed by sm_destroy.
    if (m == nullptr || flag == 0) return;
    if (m->logger == nullptr) m->logger = klog_logger_create(m->machine_name);
    __atomic_store_n(&m->debug, flag, __ATOMIC_RELEASE);
}

}  // extern "C"
