// The connection to the sound server, its bounded waits and queries, and the marker of what this
// process changed on the server.
#include "kvpulse_connection.h"

#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <sstream>

#include "kvpulse_marker.h"

namespace kvp {

namespace {

// Longest wait for one answer of the server; a server that takes longer counts as lost.
constexpr pa_usec_t kAnswerTimeoutUs = 3 * PA_USEC_PER_SEC;

// Set by OnTimer when the answer time-out passes; c is the connection to wake so that the waiting
// loop sees the flag.
struct Timer {
    Connection *c;
    bool expired = false;
};

// Runs on the main-loop thread once the deadline in WaitFor is reached; it only marks the timer
// and wakes the waiter, which then gives up.
void OnTimer(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *user) {
    auto *t = static_cast<Timer *>(user);
    t->expired = true;
    t->c->Signal();
}

// Waits on the main loop until done() holds, the server is lost or the answer time-out passes.
template <class Done>
bool WaitFor(Connection &c, pa_threaded_mainloop *ml, Done done) {
    // The timer lives on this stack frame and its time event is freed before return, so OnTimer
    // never touches it afterwards. The caller must hold the main-loop lock, as
    // pa_threaded_mainloop_wait requires.
    Timer timer{&c};
    pa_time_event *ev =
        pa_context_rttime_new(c.context(), pa_rtclock_now() + kAnswerTimeoutUs, OnTimer, &timer);
    // A loop because every callback of the connection signals the same loop: a sink removal wakes
    // this wait as well, finds done() still false and waits again.
    while (!done() && c.Alive() && !timer.expired)
        pa_threaded_mainloop_wait(ml);
    if (ev) pa_threaded_mainloop_get_api(ml)->time_free(ev);
    // done() is asked once more, so an answer that came together with the time-out or the loss of
    // the server still counts.
    return done();
}

// Lives on the caller's stack for one request; the callbacks fill items and clear ok, and
// WaitOperation cancels the request before the query goes out of scope.
template <class T>
struct Query {
    explicit Query(Connection *conn) : c(conn) {}
    Connection *c;
    std::vector<T> items;
    bool ok = true;
};

// Callbacks run inside the C library: an item that cannot be kept fails the query instead of
// throwing through it.
template <class T, class U>
void Keep(Query<T> *q, U &&item) {
    // push_back may throw (out of memory), which must not unwind through the C library.
    try {
        q->items.push_back(std::forward<U>(item));
    } catch (const std::exception &) {
        q->ok = false;
    }
}

// The server's success flag decides the result; a request that ends without this callback leaves
// ok true, so callers also check WaitOperation.
void OnSuccess(pa_context *, int success, void *user) {
    auto *q = static_cast<Query<int> *>(user);
    q->ok = success != 0;
    q->c->Signal();
}

// PA_INVALID_INDEX marks a failed load; the index is kept anyway, so LoadModule checks ok as well
// as items.
void OnIndex(pa_context *, uint32_t index, void *user) {
    auto *q = static_cast<Query<uint32_t> *>(user);
    q->ok = index != PA_INVALID_INDEX;
    Keep(q, index);
    q->c->Signal();
}

// A null info is a failed query: no item is kept, and DefaultSink then reports failure. A server
// without a default sink yields an empty name.
void OnServerInfo(pa_context *, const pa_server_info *i, void *user) {
    auto *q = static_cast<Query<std::string> *>(user);
    if (i) Keep(q, std::string(i->default_sink_name ? i->default_sink_name : ""));
    q->c->Signal();
}

// Called once per sink with eol 0, then once with eol 1 at the end or negative on error; only that
// last call wakes the waiter.
void OnSinkInfo(pa_context *, const pa_sink_info *i, int eol, void *user) {
    auto *q = static_cast<Query<SinkInfo> *>(user);
    if (eol < 0) q->ok = false;
    if (i && eol == 0) {
        // Building the strings may throw as well, hence a second catch around the copies.
        try {
            SinkInfo s;
            s.index = i->index;
            s.name = i->name ? i->name : "";
            // A sink without a description is shown by its name.
            s.description = i->description ? i->description : s.name;
            s.rate = i->sample_spec.rate;
            s.muted = i->mute != 0;
            Keep(q, std::move(s));
        } catch (const std::exception &) {
            q->ok = false;
        }
    }
    if (eol) q->c->Signal();
}

void OnModuleInfo(pa_context *, const pa_module_info *i, int eol, void *user) {
    auto *q = static_cast<Query<ModuleInfo> *>(user);
    if (eol < 0) q->ok = false;
    if (i && eol == 0) {
        try {
            Keep(q, ModuleInfo{i->index, i->name ? i->name : "", i->argument ? i->argument : ""});
        } catch (const std::exception &) {
            q->ok = false;
        }
    }
    if (eol) q->c->Signal();
}

void OnSinkInputInfo(pa_context *, const pa_sink_input_info *i, int eol, void *user) {
    auto *q = static_cast<Query<SinkInputInfo> *>(user);
    if (eol < 0) q->ok = false;
    // Only the index, the sink it plays to and the module that owns it are kept.
    if (i && eol == 0) Keep(q, SinkInputInfo{i->index, i->sink, i->owner_module});
    if (eol) q->c->Signal();
}

// ---- the marker --------------------------------------------------------------------------------

std::mutex g_record_mutex;  // guards g_record, g_marker_path and the marker file
// What this process has changed on the server; written to the marker on each change.
RestoreRecord g_record;
// Where this process wrote its record last, so that it is removed there; empty when nowhere.
std::string g_marker_path;

// Each value goes on a line of its own in the marker, so a CR or LF in it would turn into an extra
// line that ReadRecord reads as another key.
bool Usable(const std::string &value) {
    return value.find_first_of("\r\n") == std::string::npos;
}

// True when the marker names the record (or is gone with nothing to name); *tried: the path.
bool SaveRecordLocked(std::string *tried = nullptr) {
    if (g_record.tapped_sink.empty() && g_record.muted_sink.empty()) {
        if (!g_marker_path.empty()) unlink(g_marker_path.c_str());
        g_marker_path.clear();
        return true;
    }
    // A marker written before is rewritten in the same place, so that a later removal finds it.
    const std::string path = g_marker_path.empty() ? RestoreMarkerPath(true) : g_marker_path;
    // Set before the checks below, so a caller can name the path even when the write is refused.
    if (tried) *tried = path;
    if (!Usable(g_record.server) || !Usable(g_record.tapped_sink) ||
        !Usable(g_record.previous_default) || !Usable(g_record.muted_sink))
        return false;
    // No path means no marker can be kept, and the change it would guard is then not made.
    if (path.empty()) return false;
    std::ostringstream out;
    out << "server " << g_record.server << "\n"
        << "pid " << g_record.pid << "\n"
        << "started " << g_record.started << "\n"
        << "tapped " << g_record.tapped_sink << "\n"
        << "default " << g_record.previous_default << "\n"
        << "muted " << g_record.muted_sink << "\n";
    // The path is remembered only after a successful write.
    if (!WriteMarker(path, out.str())) return false;
    g_marker_path = path;
    return true;
}

// The marker holds lines of "key value"; unknown keys are ignored, and only a server line makes
// the record count. pid and started are parsed with strtol and strtoull, so "pid 1234" gives 1234
// and a value that is not a number gives 0.
bool ReadRecord(const std::string &path, RestoreRecord *r) {
    std::string text;
    if (path.empty() || !ReadMarker(path, &text)) return false;
    std::istringstream in(text);
    std::string line;
    bool any = false;
    while (std::getline(in, line)) {
        // A line without a space is all key with an empty value.
        const size_t sp = line.find(' ');
        const std::string key = line.substr(0, sp);
        const std::string value = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (key == "server") {
            r->server = value, any = true;
        } else if (key == "pid") {
            r->pid = strtol(value.c_str(), nullptr, 10);
        } else if (key == "started") {
            r->started = strtoull(value.c_str(), nullptr, 10);
        } else if (key == "tapped") {
            r->tapped_sink = value;
        } else if (key == "default") {
            r->previous_default = value;
        } else if (key == "muted") {
            r->muted_sink = value;
        }
    }
    return any;
}

}  // namespace

namespace {

// Applies the change, then stamps this process's id and start time, so that a later process can
// tell with ProcessGone whether the writer has ended.
bool ChangeRecordLocked(const std::function<void(RestoreRecord &)> &change, std::string *tried) {
    change(g_record);
    // Looked up once per process, on its first change.
    static const uint64_t started = ProcessStartTime(static_cast<long>(getpid()));
    g_record.pid = static_cast<long>(getpid());
    g_record.started = started;
    return SaveRecordLocked(tried);
}

}  // namespace

// For changes whose marker write may fail without consequence: the result is not checked.
void UpdateRestoreRecord(const std::function<void(RestoreRecord &)> &change) {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    ChangeRecordLocked(change, nullptr);
}

// For changes about to be made on the server: false means the marker does not name them, and the
// caller must not make them; marker receives the path tried.
bool NoteRestoreRecord(const std::function<void(RestoreRecord &)> &change, std::string *marker) {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    const RestoreRecord before = g_record;
    if (ChangeRecordLocked(change, marker)) return true;
    // A failed write leaves the file as it was: the record goes back to what it names.
    g_record = before;
    return false;
}

// Empty when this process taps nothing, or its record is of another server.
std::string TappedSink(const std::string &server) {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    return g_record.server == server ? g_record.tapped_sink : std::string();
}

// ---- the connection ----------------------------------------------------------------------------

Result Connection::Open(Logger_t *logger, std::shared_ptr<Connection> *out) {
    // Each early return drops c; the destructor copes with a missing loop or context.
    auto c = std::make_shared<Connection>(logger);
    c->ml_ = pa_threaded_mainloop_new();
    if (!c->ml_) return kOutOfMemory;
    c->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(c->ml_), "kelvane-audio-capture");
    if (!c->ctx_) return kOutOfMemory;
    // Both callbacks get the raw pointer; the destructor clears them before the connection goes
    // away.
    pa_context_set_state_callback(c->ctx_, OnContextState, c.get());
    pa_context_set_subscribe_callback(c->ctx_, OnSubscription, c.get());
    if (pa_threaded_mainloop_start(c->ml_) < 0) return kFail;
    {
        Guard g(*c);
        // PA_CONTEXT_NOAUTOSPAWN: no server is started when none runs, so a missing server ends
        // here as kServiceNotRunning.
        if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return kServiceNotRunning;
        // Done once ready or in a failed or terminated state, so a refused connection does not
        // wait out the full time-out.
        const bool ready = WaitFor(*c, c->ml_, [&c] {
            const pa_context_state_t s = pa_context_get_state(c->ctx_);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        });
        if (!ready || pa_context_get_state(c->ctx_) != PA_CONTEXT_READY) return kServiceNotRunning;
        const char *server = pa_context_get_server(c->ctx_);
        c->server_ = server ? server : "";
        Query<int> q(c.get());
        // Sink events feed OnSubscription, which notes removed sinks.
        if (!c->WaitOperation(
                pa_context_subscribe(c->ctx_, PA_SUBSCRIPTION_MASK_SINK, OnSuccess, &q)) ||
            !q.ok)
            return kServiceNotRunning;
        // Every new connection first puts back what a lost connection or an ended process left,
        // still under the main-loop lock.
        c->RestoreEarlierRun();
    }
    *out = std::move(c);
    return kOk;
}

Connection::~Connection() {
    if (!ml_) return;
    if (ctx_) {
        {
            Guard g(*this);
            // Cleared first so that the disconnect does not call back into a connection being
            // destroyed.
            pa_context_set_state_callback(ctx_, nullptr, nullptr);
            pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
            pa_context_disconnect(ctx_);
        }
        // Stopped before the context goes, so that no callback runs on a freed connection.
        pa_threaded_mainloop_stop(ml_);
        pa_context_unref(ctx_);
    } else {
        // Only the loop exists when creating the context failed.
        pa_threaded_mainloop_stop(ml_);
    }
    pa_threaded_mainloop_free(ml_);
}

// Any state that is not good marks the connection lost; the signal wakes every wait so that its
// loop ends on Alive().
void Connection::OnContextState(pa_context *ctx, void *user) {
    auto *c = static_cast<Connection *>(user);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) c->dead_ = true;
    c->Signal();
}

void Connection::OnSubscription(pa_context *, pa_subscription_event_type_t t, uint32_t index,
                                void *user) {
    auto *c = static_cast<Connection *>(user);
    // Only sink removals are noted, by their index.
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SINK &&
        (t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
        try {
            c->removed_sinks_.insert(index);
        } catch (const std::exception &) {
            // The removal cannot be noted, so the connection is treated as lost.
            c->dead_ = true;  // a removal it cannot note: start over on a new connection
        }
        c->Signal();
    }
}

// A null operation means the request could not be sent.
bool Connection::WaitOperation(pa_operation *op) {
    if (!op) return false;
    const bool done =
        WaitFor(*this, ml_, [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) {
        // Cancelling stops the callbacks, which would otherwise write to a Query whose stack frame
        // is about to end.
        pa_operation_cancel(op);
        // An unanswered request leaves the connection in an unknown state: treat it as lost.
        if (!dead_) dead_ = true;
    }
    // A cancelled or unanswered request counts as failed.
    const bool ok = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return ok;
}

bool Connection::WaitStreamReady(pa_stream *s) {
    const bool done = WaitFor(*this, ml_, [s] {
        const pa_stream_state_t st = pa_stream_get_state(s);
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    // A stream that failed or ended early answers false.
    return done && pa_stream_get_state(s) == PA_STREAM_READY;
}

bool Connection::DefaultSink(std::string *name) {
    Query<std::string> q(this);
    if (!WaitOperation(pa_context_get_server_info(ctx_, OnServerInfo, &q)) || q.items.empty())
        return false;
    *name = q.items.front();
    return true;
}

bool Connection::Sink(const std::string &name, SinkInfo *info) {
    Query<SinkInfo> q(this);
    // A missing sink ends the list with no item: false, as for a failed request.
    if (!WaitOperation(pa_context_get_sink_info_by_name(ctx_, name.c_str(), OnSinkInfo, &q)) ||
        q.items.empty())
        return false;
    *info = q.items.front();
    return true;
}

bool Connection::Modules(std::vector<ModuleInfo> *out) {
    Query<ModuleInfo> q(this);
    if (!WaitOperation(pa_context_get_module_info_list(ctx_, OnModuleInfo, &q)) || !q.ok)
        return false;
    *out = std::move(q.items);
    return true;
}

bool Connection::SinkInputs(std::vector<SinkInputInfo> *out) {
    Query<SinkInputInfo> q(this);
    if (!WaitOperation(pa_context_get_sink_input_info_list(ctx_, OnSinkInputInfo, &q)) || !q.ok)
        return false;
    *out = std::move(q.items);
    return true;
}

bool Connection::LoadModule(const std::string &name, const std::string &args, uint32_t *index) {
    Query<uint32_t> q(this);
    if (!WaitOperation(pa_context_load_module(ctx_, name.c_str(), args.c_str(), OnIndex, &q)) ||
        !q.ok || q.items.empty())
        return false;
    *index = q.items.front();
    return true;
}

bool Connection::UnloadModule(uint32_t index) {
    Query<int> q(this);
    return WaitOperation(pa_context_unload_module(ctx_, index, OnSuccess, &q)) && q.ok;
}

bool Connection::SetDefaultSink(const std::string &name) {
    Query<int> q(this);
    return WaitOperation(pa_context_set_default_sink(ctx_, name.c_str(), OnSuccess, &q)) && q.ok;
}

bool Connection::SetSinkMute(const std::string &name, bool mute) {
    Query<int> q(this);
    return WaitOperation(
               pa_context_set_sink_mute_by_name(ctx_, name.c_str(), mute, OnSuccess, &q)) &&
           q.ok;
}

bool Connection::SuspendSink(const std::string &name, bool suspend) {
    Query<int> q(this);
    return WaitOperation(
               pa_context_suspend_sink_by_name(ctx_, name.c_str(), suspend, OnSuccess, &q)) &&
           q.ok;
}

bool Connection::MoveSinkInput(uint32_t input, uint32_t sink) {
    Query<int> q(this);
    return WaitOperation(pa_context_move_sink_input_by_index(ctx_, input, sink, OnSuccess, &q)) &&
           q.ok;
}

// Two sources: this process's own record, kept when an earlier connection to the same server was
// lost, or the marker of another process, used only when it names this server and its writer has
// ended. Each step is best effort and its failure is ignored.
void Connection::RestoreEarlierRun() {
    RestoreRecord r;
    bool own = false;
    std::string marker;
    {
        std::lock_guard<std::mutex> lock(g_record_mutex);
        own = g_record.left_behind && g_record.server == server_;
        if (own) {
            r = g_record;
        } else {
            marker = RestoreMarkerPath(false);
            if (!ReadRecord(marker, &r) || r.server != server_ || !ProcessGone(r.pid, r.started))
                return;
        }
    }
    // The mute is undone first, before any module is touched.
    if (!r.muted_sink.empty()) SetSinkMute(r.muted_sink, false);
    std::vector<ModuleInfo> modules;
    Modules(&modules);
    // The tap is found by its arguments: loopbacks reading the tap's monitor and the null sink
    // named kTapSinkName, matched as substrings.
    const std::string tap_source = std::string("source=") + kTapSinkName + ".monitor";
    const std::string tap_sink = std::string("sink_name=") + kTapSinkName;
    uint32_t tap_module = PA_INVALID_INDEX;
    for (const ModuleInfo &m : modules) {
        if (m.name == "module-loopback" && m.argument.find(tap_source) != std::string::npos)
            UnloadModule(m.index);
        else if (m.name == "module-null-sink" && m.argument.find(tap_sink) != std::string::npos)
            tap_module = m.index;
    }
    SinkInfo tap;
    // Routing is touched only while the tap's module and sink both still exist.
    if (tap_module != PA_INVALID_INDEX && Sink(kTapSinkName, &tap)) {
        SinkInfo target;
        // The default from before the tap is preferred; the tapped sink is used when that one is
        // gone.
        if (Sink(r.previous_default, &target) || Sink(r.tapped_sink, &target)) {
            std::string current;
            // Only when the tap is still the default, so a default the user picked meanwhile
            // stays.
            if (DefaultSink(&current) && current == kTapSinkName) SetDefaultSink(target.name);
            std::vector<SinkInputInfo> inputs;
            SinkInputs(&inputs);
            // Streams still playing into the tap are moved to the target before the tap is
            // unloaded.
            for (const SinkInputInfo &i : inputs)
                if (i.sink == tap.index) MoveSinkInput(i.index, target.index);
        }
        // Unloaded even when no target sink was found.
        UnloadModule(tap_module);
    }
    {
        std::lock_guard<std::mutex> lock(g_record_mutex);
        if (own) {
            // Kept for the next connection when this one was lost as well on the way.
            if (dead_) return;
            // Cleared to nothing, so SaveRecordLocked removes this process's marker.
            g_record.tapped_sink.clear();
            g_record.previous_default.clear();
            g_record.muted_sink.clear();
            g_record.left_behind = false;
            SaveRecordLocked();
        } else if (g_record.tapped_sink.empty() && g_record.muted_sink.empty()) {
            // Removed only when nothing of this process is in it yet.
            unlink(marker.c_str());
        }
    }
    // r.tapped_sink may be empty when only a mute was left.
    klog_generic(
        logger_, KLOG_LEVEL_INFO,
        own ? "[MOD] Restored the sound routing left by a lost connection [sink: %s] "
              "[unmuted: %s]"
            : "[MOD] Restored the sound routing of an earlier run [sink: %s] [unmuted: %s]",
        r.tapped_sink.c_str(), r.muted_sink.empty() ? "no" : r.muted_sink.c_str());
}

// The marker is read under g_record_mutex only to decide whether the server is needed; without one
// the answer is kOk with no server contacted.
Result RepairEarlierRun(Logger_t *logger) {
    {
        std::lock_guard<std::mutex> lock(g_record_mutex);
        RestoreRecord r;
        if (!ReadRecord(RestoreMarkerPath(false), &r)) return kOk;
    }
    // Connecting puts back what the marker names, when it is this server's and its writer ended.
    std::shared_ptr<Connection> c;
    // The connection lives only for this call; Open itself runs the restore, and the connection is
    // closed on return.
    const Result result = Connection::Open(logger, &c);
    // Any failure of Open is logged and answered, not only a missing server; the marker is left
    // for a later start.
    if (failed(result))
        klog_generic(logger, KLOG_LEVEL_WARN,
                     "[MOD] No sound server answers: the sound routing of an earlier run is put "
                     "back once one does [result: %08X]",
                     static_cast<unsigned>(result));
    return result;
}

}  // namespace kvp
