// The discovery add-on: the JavaScript class KELVANEDiscovery. Each started object runs its own
// discovery engine on a poll thread; what the engine hears is copied and handed to the JavaScript
// thread through one thread-safe function per start, where it becomes one plain object passed to
// the matching callback. Every event is delivered, in the order heard: receivers answer a search
// at once, so their answers arrive together, and each one is a receiver to find. What waits for
// the JavaScript thread is bounded; beyond the bound the oldest is dropped and counted.
#include <node_api.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "discovery-ssdp.h"

namespace {

using discovery::SSDP_Options_t;
using discovery::SSDP_t;

// A failed N-API call inside a method: the pending JavaScript exception, if any, stands.
struct NapiFailure {};

void check(napi_status status) {
    if (status != napi_ok) throw NapiFailure{};
}

// Seconds of the calendar clock when the last search and advertisement of the process went out.
std::atomic<int64_t> last_search_time{0};
std::atomic<int64_t> last_advertise_time{0};

// At most one call per calendar second: false when the clock still shows the second of the last
// call. A clock that went back lets the call through, so that a step back does not silence the
// process until the clock catches up.
bool take_second(std::atomic<int64_t> &last) {
    const int64_t now = static_cast<int64_t>(time(nullptr));
    int64_t prev = last.load();
    do {
        if (now == prev) return false;
    } while (!last.compare_exchange_weak(prev, now));
    return true;
}

enum EventKind { kResponse = 0, kNotify = 1, kNetworkChange = 2, kKinds = 3 };

// A copy of one parsed datagram with its own copy of the sender's address, and its kind.
struct Event {
    EventKind kind;
    SSDP_Options_t record;
    char ip[INET_ADDRSTRLEN];
};

// Events that wait for the JavaScript thread: far more than the receivers of one network
// answering a search at once, and a bounded memory (about 6 kB each) whatever a flood or a
// JavaScript thread held up does.
constexpr size_t kPendingEvents = 256;

// The events heard and not yet delivered, oldest first. Beyond kPendingEvents the oldest is
// dropped and counted; the count is handed on once the queue has run empty, one report per
// episode. The poll thread pushes, the JavaScript thread takes; neither holds the lock beyond a
// few moves.
class PendingEvents {
  public:
    // Poll thread. True when the queue was empty, so that the JavaScript thread needs a wake-up.
    bool push(std::unique_ptr<Event> event) {
        std::lock_guard<std::mutex> hold(lock_);
        const bool was_empty = count_ == 0;
        if (count_ == kPendingEvents) {
            ring_[head_] = std::move(event);  // the oldest goes
            head_ = (head_ + 1) % kPendingEvents;
            ++dropped_;
        } else {
            ring_[(head_ + count_) % kPendingEvents] = std::move(event);
            ++count_;
        }
        return was_empty;
    }
    // JavaScript thread. The oldest event (none when empty); *more tells whether others wait, and
    // *dropped is the number dropped, given (and reset) once the queue has run empty, else 0.
    std::unique_ptr<Event> take(bool *more, uint64_t *dropped) {
        std::lock_guard<std::mutex> hold(lock_);
        std::unique_ptr<Event> event;
        if (count_ > 0) {
            event = std::move(ring_[head_]);
            head_ = (head_ + 1) % kPendingEvents;
            --count_;
        }
        *more = count_ > 0;
        *dropped = 0;
        if (count_ == 0) std::swap(*dropped, dropped_);
        return event;
    }

  private:
    std::mutex lock_;  // guards everything below
    std::array<std::unique_ptr<Event>, kPendingEvents> ring_;
    size_t head_ = 0;
    size_t count_ = 0;
    uint64_t dropped_ = 0;
};

class KELVANEDiscovery;

// The hand-over of one start: the events that wait, and the thread-safe function that wakes the
// JavaScript thread. The function is called once when the queue stops being empty, and again by
// each delivery that leaves events behind, so that each event is delivered in a call of its own
// (an exception thrown by one callback leaves the next ones their turn). Owned by that function
// once created: released when it is finalized, after its last call.
struct Handover {
    KELVANEDiscovery *owner = nullptr;
    PendingEvents pending;
    napi_threadsafe_function tsfn = nullptr;
    bool closed = false;  // set by stop on the JavaScript thread: nothing more is delivered

    void wake() { napi_call_threadsafe_function(tsfn, nullptr, napi_tsfn_nonblocking); }
    // Poll thread.
    void post(std::unique_ptr<Event> event) {
        if (pending.push(std::move(event))) wake();
    }
};

class KELVANEDiscovery {
  public:
    static napi_value Init(napi_env env, napi_value exports);
    ~KELVANEDiscovery();

  private:
    explicit KELVANEDiscovery(napi_env env) : env_(env) { discovery::ssdp_prepare(&ssdp_); }

    static napi_value New(napi_env env, napi_callback_info info);
    static napi_value Start(napi_env env, napi_callback_info info);
    static napi_value Stop(napi_env env, napi_callback_info info);
    static napi_value Search(napi_env env, napi_callback_info info);
    static napi_value Advertise(napi_env env, napi_callback_info info);
    static void finalize(napi_env env, void *data, void *hint);

    int start_service();
    int stop_service();
    // Stops the poll thread and the network and closes the hand-over; no JavaScript is touched.
    void halt();
    static void halt_at_teardown(void *self) { static_cast<KELVANEDiscovery *>(self)->halt(); }

    static void ssdp_poll_thread(KELVANEDiscovery *self);
    static void queue_notify_event(SSDP_t *ssdp, void *record);
    static void queue_response_event(SSDP_t *ssdp, void *record);
    static void queue_network_change_event(SSDP_t *ssdp, void *record);
    static void queue(SSDP_t *ssdp, EventKind kind, const void *record);
    static void deliver(napi_env env, napi_value js_cb, void *context, void *data);
    static void release_handover(napi_env env, void *data, void *hint);

    napi_env env_;
    std::atomic<bool> running_{false};  // cleared by the JavaScript thread, read by the poll thread
    std::thread poll_thread_;
    SSDP_t ssdp_;
    Handover *handover_ = nullptr;              // the current start's, while started
    std::array<napi_ref, kKinds> callbacks_{};  // on_response, on_notify, on_network_change
    napi_ref wrapper_ = nullptr;                // weak while stopped, strong while started
};

KELVANEDiscovery::~KELVANEDiscovery() {
    halt();
}

void KELVANEDiscovery::halt() {
    if (!running_.exchange(false)) return;
    if (poll_thread_.joinable()) poll_thread_.join();
    discovery::internal_ssdp_net_cleanup(&ssdp_);
    if (handover_) {
        handover_->closed = true;
        napi_release_threadsafe_function(handover_->tsfn, napi_tsfn_abort);
        handover_ = nullptr;
    }
}

void KELVANEDiscovery::ssdp_poll_thread(KELVANEDiscovery *self) {
    while (self->running_.load()) {
        discovery::ssdp_handle(&self->ssdp_);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void KELVANEDiscovery::queue(SSDP_t *ssdp, EventKind kind, const void *record) {
    auto *self = static_cast<KELVANEDiscovery *>(ssdp->user);
    auto *given = static_cast<const SSDP_Options_t *>(record);
    std::unique_ptr<Event> event(new (std::nothrow) Event);
    if (!event) return;  // the event is dropped; the engine goes on
    event->kind = kind;
    event->record = *given;
    snprintf(event->ip, sizeof(event->ip), "%s", given->ip ? given->ip : "");
    event->record.ip = event->ip;
    self->handover_->post(std::move(event));
}

void KELVANEDiscovery::queue_notify_event(SSDP_t *ssdp, void *record) {
    queue(ssdp, kNotify, record);
}
void KELVANEDiscovery::queue_response_event(SSDP_t *ssdp, void *record) {
    queue(ssdp, kResponse, record);
}
void KELVANEDiscovery::queue_network_change_event(SSDP_t *ssdp, void *record) {
    queue(ssdp, kNetworkChange, record);
}

void KELVANEDiscovery::release_handover(napi_env, void *data, void *) {
    delete static_cast<Handover *>(data);
}

napi_value make_string(napi_env env, const char *text) {
    napi_value v;
    check(napi_create_string_utf8(env, text, NAPI_AUTO_LENGTH, &v));
    return v;
}

// The event object: its keys in this order, every value but port a string.
napi_value make_event(napi_env env, const Event &e) {
    const SSDP_Options_t &r = e.record;
    napi_value obj, port;
    check(napi_create_object(env, &obj));
    check(napi_create_uint32(env, r.port, &port));
    const std::pair<const char *, napi_value> members[] = {
        {"name", make_string(env, r.name)},
        {"ip", make_string(env, e.ip)},
        {"port", port},
        {"cache", make_string(env, r.cache)},
        {"location", make_string(env, r.location)},
        {"server", make_string(env, r.server)},
        {"usn", make_string(env, r.usn)},
        {"nts", make_string(env, r.nts)},
        {"nt", make_string(env, r.nt)},
        {"st", make_string(env, r.st)},
        {"man", make_string(env, r.man)},
        {"security", make_string(env, r.security)},
    };
    for (const auto &m : members)
        check(napi_set_named_property(env, obj, m.first, m.second));
    return obj;
}

void KELVANEDiscovery::deliver(napi_env env, napi_value, void *context, void *) {
    if (!env) return;  // the hand-over is being torn down; its finalizer frees what is pending
    auto *h = static_cast<Handover *>(context);
    if (h->closed) return;
    bool more = false;
    uint64_t dropped = 0;
    std::unique_ptr<Event> event = h->pending.take(&more, &dropped);
    if (more) h->wake();
    if (dropped)
        dprintf(STDOUT_FILENO,
                "%llu discovery events dropped: JavaScript did not take them in time\n",
                static_cast<unsigned long long>(dropped));
    if (!event) return;
    const EventKind kind = event->kind;
    try {
        napi_value cb, global, arg, result;
        check(napi_get_reference_value(env, h->owner->callbacks_[kind], &cb));
        if (!cb) return;  // no callback of this kind was given
        if (kind == kNetworkChange)
            check(napi_create_object(env, &arg));
        else
            arg = make_event(env, *event);
        event.reset();
        check(napi_get_global(env, &global));
        // An exception thrown by the callback goes on as the host's uncaught exception.
        napi_call_function(env, global, cb, 1, &arg, &result);
    } catch (const NapiFailure &) {
    } catch (const std::exception &) {
    }
}

int KELVANEDiscovery::start_service() {
    if (running_.load()) return -1;
    auto handover = std::make_unique<Handover>();
    handover->owner = this;
    napi_value name = make_string(env_, "kelvanediscovery");
    check(napi_create_threadsafe_function(env_, nullptr, nullptr, name, 0, 1, handover.get(),
                                          release_handover, handover.get(), deliver,
                                          &handover->tsfn));
    handover_ = handover.release();

    running_ = true;
    ssdp_.user = this;
    const int result = discovery::ssdp_init(&ssdp_, queue_notify_event, queue_response_event);
    discovery::ssdp_register_net_change_callback(&ssdp_, queue_network_change_event);
    try {
        poll_thread_ = std::thread(ssdp_poll_thread, this);
    } catch (...) {
        halt();
        throw;
    }
    // A started object is not collected; at the host's teardown it is stopped first (hooks run
    // in reverse order, so this one runs before the hand-over's own).
    napi_reference_ref(env_, wrapper_, nullptr);
    napi_add_env_cleanup_hook(env_, halt_at_teardown, this);
    return result;
}

int KELVANEDiscovery::stop_service() {
    if (!running_.load()) return -1;
    halt();
    napi_remove_env_cleanup_hook(env_, halt_at_teardown, this);
    napi_reference_unref(env_, wrapper_, nullptr);
    return 0;
}

// Reads the call's arguments and its object.
struct Call {
    size_t argc = 6;
    napi_value argv[6] = {};
    napi_value self = nullptr;
    Call(napi_env env, napi_callback_info info) {
        check(napi_get_cb_info(env, info, &argc, argv, &self, nullptr));
    }
};

KELVANEDiscovery *unwrap(napi_env env, napi_value self) {
    void *p = nullptr;
    if (napi_unwrap(env, self, &p) != napi_ok || !p) {
        napi_throw_type_error(env, nullptr, "Not a KELVANEDiscovery object");
        throw NapiFailure{};
    }
    return static_cast<KELVANEDiscovery *>(p);
}

// The value converted to text by the host's string conversion (undefined for a missing one).
std::string text_of(napi_env env, napi_value value) {
    napi_value str;
    if (!value) check(napi_get_undefined(env, &value));
    check(napi_coerce_to_string(env, value, &str));
    size_t len = 0;
    check(napi_get_value_string_utf8(env, str, nullptr, 0, &len));
    std::string out(len, '\0');
    check(napi_get_value_string_utf8(env, str, out.data(), len + 1, &len));
    return out;
}

napi_value number(napi_env env, int n) {
    napi_value v;
    check(napi_create_int32(env, n, &v));
    return v;
}

// Runs a method body; N-API failures leave their exception pending, C++ ones become errors.
template <typename Body>
napi_value guarded(napi_env env, Body body) {
    try {
        return body();
    } catch (const NapiFailure &) {
    } catch (const std::exception &e) {
        bool pending = false;
        napi_is_exception_pending(env, &pending);
        if (!pending) napi_throw_error(env, nullptr, e.what());
    }
    return nullptr;
}

napi_value KELVANEDiscovery::New(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        napi_value target = nullptr;
        check(napi_get_new_target(env, info, &target));
        if (!target) return nullptr;  // called without new: nothing is made
        Call call(env, info);
        std::array<napi_value, kKinds> given{};
        for (size_t i = 0; i < kKinds; ++i) {
            napi_valuetype type = napi_undefined;
            if (i < call.argc) check(napi_typeof(env, call.argv[i], &type));
            if (type != napi_function && type != napi_undefined && type != napi_null) {
                napi_throw_type_error(env, nullptr, "Callbacks must be functions");
                return nullptr;
            }
            if (type == napi_function) given[i] = call.argv[i];
        }
        std::unique_ptr<KELVANEDiscovery> obj(new KELVANEDiscovery(env));
        for (size_t i = 0; i < kKinds; ++i)
            if (given[i]) check(napi_create_reference(env, given[i], 1, &obj->callbacks_[i]));
        check(napi_wrap(env, call.self, obj.get(), finalize, nullptr, &obj->wrapper_));
        obj.release();  // owned by the JavaScript object from here on
        return call.self;
    });
}

void KELVANEDiscovery::finalize(napi_env env, void *data, void *) {
    auto *obj = static_cast<KELVANEDiscovery *>(data);
    obj->halt();
    for (napi_ref &r : obj->callbacks_)
        if (r) napi_delete_reference(env, r);
    if (obj->wrapper_) napi_delete_reference(env, obj->wrapper_);
    delete obj;
}

napi_value KELVANEDiscovery::Start(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        Call call(env, info);
        return number(env, unwrap(env, call.self)->start_service());
    });
}

napi_value KELVANEDiscovery::Stop(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        Call call(env, info);
        return number(env, unwrap(env, call.self)->stop_service());
    });
}

napi_value KELVANEDiscovery::Search(napi_env env, napi_callback_info info) {
    return guarded(env, [&] {
        Call call(env, info);
        KELVANEDiscovery *obj = unwrap(env, call.self);
        const std::string target = text_of(env, call.argc > 0 ? call.argv[0] : nullptr);
        if (!take_second(last_search_time)) return number(env, -1);
        return number(env, discovery::ssdp_search(&obj->ssdp_, target.c_str()));
    });
}

napi_value KELVANEDiscovery::Advertise(napi_env env, napi_callback_info info) {
    return guarded(env, [&]() -> napi_value {
        Call call(env, info);
        KELVANEDiscovery *obj = unwrap(env, call.self);
        if (call.argc < 5) {
            napi_throw_type_error(env, nullptr, "Wrong number of arguments");
            return nullptr;
        }
        std::string v[5];
        for (int i = 0; i < 5; ++i)
            v[i] = text_of(env, call.argv[i]);
        if (!take_second(last_advertise_time)) return number(env, -1);
        return number(env, discovery::ssdp_advertise(&obj->ssdp_, v[0].c_str(), v[1].c_str(),
                                                     v[2].c_str(), v[3].c_str(), v[4].c_str()));
    });
}

napi_value KELVANEDiscovery::Init(napi_env env, napi_value exports) {
    return guarded(env, [&] {
        const napi_property_descriptor methods[] = {
            {"start", nullptr, Start, nullptr, nullptr, nullptr, napi_default, nullptr},
            {"stop", nullptr, Stop, nullptr, nullptr, nullptr, napi_default, nullptr},
            {"search", nullptr, Search, nullptr, nullptr, nullptr, napi_default, nullptr},
            {"advertise", nullptr, Advertise, nullptr, nullptr, nullptr, napi_default, nullptr},
        };
        napi_value cls;
        check(napi_define_class(env, "KELVANEDiscovery", NAPI_AUTO_LENGTH, New, nullptr,
                                sizeof(methods) / sizeof(methods[0]), methods, &cls));
        check(napi_set_named_property(env, exports, "KELVANEDiscovery", cls));
        return exports;
    });
}

}  // namespace

NAPI_MODULE_INIT() {
    return KELVANEDiscovery::Init(env, exports);
}
