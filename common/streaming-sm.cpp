#include "streaming-sm.h"

namespace {

StateMachine_t *load(const StrsmSlot_t *slot) {
    return __atomic_load_n(slot->machine, __ATOMIC_ACQUIRE);
}

void store(const StrsmSlot_t *slot, StateMachine_t *sm) {
    if (slot->lock) slot->lock();
    __atomic_store_n(slot->machine, sm, __ATOMIC_RELEASE);
    if (slot->unlock) slot->unlock();
}

}  // namespace

extern "C" void strsm_machine_init(const StrsmSlot_t *slot, const char *name) {
    store(slot, sm_create(name));
}

extern "C" void strsm_machine_start(const StrsmSlot_t *slot, State_t *initial) {
    sm_start_machine(load(slot), initial);
}

extern "C" void strsm_machine_destroy(const StrsmSlot_t *slot) {
    StateMachine_t *sm = load(slot);
    if (!sm) return;
    sm_finish(sm);
    // Emptied before the free, so that a reader of the slot never finds a freed machine.
    store(slot, nullptr);
    sm_destroy(sm);
}

extern "C" int strsm_machine_post(const StrsmSlot_t *slot, uint32_t type, uint32_t val1,
                                  uint32_t val2, void *obj) {
    // Under the slot's lock, when there is one: destroy empties the slot under it before the
    // free, so a post that found the machine has finished with it by then.
    if (slot->lock) slot->lock();
    StateMachine_t *sm = load(slot);
    if (sm) {
        StateMessage_t msg{type, val1, val2, obj};
        sm_send_state_message(sm, &msg);
    }
    if (slot->unlock) slot->unlock();
    return sm ? 1 : 0;
}

extern "C" void strsm_log_unknown(Logger_t *logger, int level, StateMachine_t *sm, State_t *st,
                                  StateMessage_t *msg) {
    klog_generic(logger, level,
                 "[STA] [SM name: %s][state: %s] received unknown message [msg_id: %d]",
                 sm->machine_name, st->state_name, static_cast<int>(msg->message_type));
}
