// The connection to the sound server behind the endpoint layer: one threaded main loop and one
// context, bounded waits for the server's answers, and the queries and changes the layer needs.
#ifndef KELVANE_PLATFORM_PULSE_KVPULSE_CONNECTION_H
#define KELVANE_PLATFORM_PULSE_KVPULSE_CONNECTION_H

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kvpulse.h"

namespace kvp {

struct SinkInfo {
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string description;
    uint32_t rate = 0;
    bool muted = false;
};

struct ModuleInfo {
    uint32_t index = PA_INVALID_INDEX;
    std::string name;
    std::string argument;
};

struct SinkInputInfo {
    uint32_t index = PA_INVALID_INDEX;
    uint32_t sink = PA_INVALID_INDEX;
    uint32_t owner_module = PA_INVALID_INDEX;
};

class Connection {
  public:
    // Connects without starting a server. kServiceNotRunning when none answers.
    static Result Open(Logger_t *logger, std::shared_ptr<Connection> *out);
    // Use Open; the connection is made there.
    explicit Connection(Logger_t *logger) : logger_(logger) {}
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Holds the main-loop lock, which guards the context, every stream and the fields below.
    class Guard {
      public:
        explicit Guard(Connection &c) : ml_(c.ml_) { pa_threaded_mainloop_lock(ml_); }
        ~Guard() { pa_threaded_mainloop_unlock(ml_); }
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

      private:
        pa_threaded_mainloop *ml_;
    };

    // The rest is called with the lock held.
    bool Alive() const { return !dead_; }
    bool SinkRemoved(uint32_t index) const { return removed_sinks_.count(index) != 0; }
    // Waits for the operation (and unrefs it); false when it failed, was cancelled or the
    // server did not answer in time (the connection then counts as lost).
    bool WaitOperation(pa_operation *op);
    // Waits until the stream is ready or has failed.
    bool WaitStreamReady(pa_stream *s);
    void Signal() { pa_threaded_mainloop_signal(ml_, 0); }

    bool DefaultSink(std::string *name);
    bool Sink(const std::string &name, SinkInfo *info);
    bool Modules(std::vector<ModuleInfo> *out);
    bool SinkInputs(std::vector<SinkInputInfo> *out);
    bool LoadModule(const std::string &name, const std::string &args, uint32_t *index);
    bool UnloadModule(uint32_t index);
    bool SetDefaultSink(const std::string &name);
    bool SetSinkMute(const std::string &name, bool mute);
    bool SuspendSink(const std::string &name, bool suspend);
    bool MoveSinkInput(uint32_t input, uint32_t sink);

    pa_context *context() const { return ctx_; }
    Logger_t *logger() const { return logger_; }
    const std::string &server() const { return server_; }

  private:
    static void OnContextState(pa_context *c, void *user);
    static void OnSubscription(pa_context *c, pa_subscription_event_type_t t, uint32_t index,
                               void *user);
    // Puts back what an earlier process that died noted in the marker file, or what this process
    // left behind on a connection to the same server that it lost.
    void RestoreEarlierRun();

    Logger_t *logger_;
    pa_threaded_mainloop *ml_ = nullptr;
    pa_context *ctx_ = nullptr;
    std::string server_;
    // Guarded by the main-loop lock.
    bool dead_ = false;
    std::set<uint32_t> removed_sinks_;
};

// What this process changed on a server, mirrored in the marker file. Process-wide.
struct RestoreRecord {
    std::string server;
    long pid = 0;
    uint64_t started = 0;     // the writer's start time (ProcessStartTime), 0 when not known
    std::string tapped_sink;  // the real sink behind the tap, empty without a tap
    std::string previous_default;
    std::string muted_sink;  // muted by this process, empty when none
    // Not in the file: the connection to the server was lost before the changes above could be
    // undone, so the next connection to it puts them back.
    bool left_behind = false;
};

// Updates the record under its own lock and writes (or, when nothing is changed any more,
// removes) the marker file.
void UpdateRestoreRecord(const std::function<void(RestoreRecord &)> &change);
// For a change about to be made on the server: updates the record and writes the marker. True
// when the marker now names the change; else the record stays as it was, the change must not
// be made, and *marker is the path that could not be written ("" when there is no folder for it).
bool NoteRestoreRecord(const std::function<void(RestoreRecord &)> &change, std::string *marker);
// The real sink behind this process's tap on that server, empty when it taps none.
std::string TappedSink(const std::string &server);

}  // namespace kvp

#endif  // KELVANE_PLATFORM_PULSE_KVPULSE_CONNECTION_H
