// One stage of a streaming pipeline: its plug-in module, the module's record, the published
// table, the stage's thread, its lock and running flag, with one life:
//   load -> init -> publish -> start ... stop -> unpublish -> unload
// and one way back from any point: retire() (or stop, unpublish and unload in turn) undoes
// whatever was done, whichever step failed: a module whose init succeeded is cleaned up, a
// loaded one is unloaded, nothing published stays. A stage without a plug-in (a send thread)
// uses only start, stop and the running flag.
//
// Also the idle wait every stage thread of a library shares (IdleGate).
#ifndef KELVANE_PIPELINE_STAGE_H
#define KELVANE_PIPELINE_STAGE_H

#include <stdint.h>

#include <atomic>

#include "module_depr.h"
#include "utils/log.h"
#include "utils/mutex.h"
#include "utils/threading.h"

namespace kv {

// Where idle stage threads wait: at most their bound, and no longer than the next wake_all. A
// thread takes a ticket before it looks at what would keep it busy and waits with it, so that a
// wake between the look and the wait is not lost. Any thread may wake; any number may wait.
// It holds no resource that needs undoing, so a thread still waiting when the process ends and
// the record goes finds nothing destroyed under it.
class IdleGate {
  public:
    uint32_t ticket() const { return generation_.load(std::memory_order_acquire); }
    // Answers at once when wake_all was called since `ticket` was taken.
    void wait(uint32_t ticket, int ms);
    void wake_all();

  private:
    std::atomic<uint32_t> generation_{0};  // the futex word
};

// The log lines of a stage's plug-in. load_failed is given the list and the folder, loaded and
// init_failed the module's name; cleanup_failed is logged as it stands. A null text is not
// logged.
struct StageTexts {
    const char *load_failed;
    const char *loaded;
    const char *init_failed;
    const char *cleanup_failed;
};

// Api: the plug-in's table (with init and cleanup); Record: what the plug-in works on; Lock:
// the lock the stage's thread holds around the module's calls, which other threads take to call
// the module too.
//
// Called by one thread at a time (the library's start-up and cleanup); the thread reads `api`
// and `running` only. The stage owns the module from load to unload, and the record's contents
// from a successful init to unload.
template <typename Api, typename Record, typename Lock = Mutex>
struct PipelineStage {
    Module_depr_t module{};
    Lock lock;
    // The module's calls on it, once the thread runs, are made with `lock` held.
    Record record KV_GUARDED_BY(lock){};
    // The record for a call into the module, which needs `lock`: the analysis does not check a
    // bare &record. The parts stages share by design (rings, the image the next stage reads)
    // are reached by address, and so is the record for a call the module takes beside its
    // locked ones (said where it is made).
    Record *rec() KV_REQUIRES(lock) { return &record; }
    std::atomic<Api *> api{nullptr};  // set by publish, cleared by unpublish
    Thread_t thread{};
    std::atomic<int> running{0};  // 1 from start until the thread's routine returns

    PipelineStage() = default;
    PipelineStage(const PipelineStage &) = delete;
    PipelineStage &operator=(const PipelineStage &) = delete;

    // Loads the first entry of `list` in `folder` that passes its test. The table, or null when
    // none loads; `shown_list` is the list as it is logged.
    Api *load(Logger_t *log, const StageTexts &texts, char *folder, const char *list,
              const char *shown_list) {
        if (module_depr_load_from_string(&module, folder, list) != 0) {
            if (texts.load_failed)
                klog_generic(log, KLOG_LEVEL_ERROR, texts.load_failed, shown_list, folder);
            return nullptr;
        }
        if (texts.loaded) klog_generic(log, KLOG_LEVEL_INFO, texts.loaded, name());
        return static_cast<Api *>(module_depr_funcs(&module));
    }

    // Runs `init(table)`, which answers the module's init (1 failed). The table, or null where
    // the module has no table or init, or its init failed.
    template <typename Init>
    Api *init(Logger_t *log, const StageTexts &texts, Init init_fn) {
        Api *table = static_cast<Api *>(module_depr_funcs(&module));
        if (!table || !table->init || init_fn(table) == 1) {
            if (texts.init_failed) klog_generic(log, KLOG_LEVEL_ERROR, texts.init_failed, name());
            return nullptr;
        }
        inited_ = true;
        return table;
    }

    // Makes the inited table visible to the other threads.
    void publish(Api *table) {
        ScopedLock<Lock> guard(lock);
        api.store(table);
    }

    // Starts `routine(user)` on the stage's thread. 0 started, 1 failed (no thread).
    int start(ThreadRoutine_t routine, void *user) {
        routine_ = routine;
        user_ = user;
        running.store(1);
        if (threading_create_thread(&thread, trampoline, this) == 0) return 0;
        running.store(0);
        return 1;
    }

    // Waits for the thread to end; the caller has told it to (its stop flag, then a wake).
    void stop() { threading_cleanup_thread(&thread); }

    // Withdraws the table under the stage's lock: no caller that takes the lock reaches the
    // module after this.
    void unpublish() {
        ScopedLock<Lock> guard(lock);
        api.store(nullptr);
    }

    // Cleans up the module where its init succeeded, then unloads it; an empty stage is left
    // alone. Called with the thread stopped and the table withdrawn, and without the stage's lock
    // (a module's cleanup may wait for a thread of its own that takes it): the record is ours.
    void unload(Logger_t *log, const StageTexts &texts) KV_NO_THREAD_SAFETY_ANALYSIS {
        api.store(nullptr);
        Api *table = static_cast<Api *>(module_depr_funcs(&module));
        const bool inited = inited_;
        inited_ = false;
        if (inited && table && table->cleanup) table->cleanup(&record);
        if (!module.loaded) return;
        if (module_depr_cleanup(&module) == 1 && inited && texts.cleanup_failed)
            klog_generic(log, KLOG_LEVEL_ERROR, "%s", texts.cleanup_failed);
    }

    // The whole way back, from wherever the stage got to.
    void retire(Logger_t *log, const StageTexts &texts) {
        stop();
        unpublish();
        unload(log, texts);
    }

    const char *name() { return module_depr_get_name(&module); }

  private:
    static void trampoline(void *self) {
        auto *stage = static_cast<PipelineStage *>(self);
        stage->routine_(stage->user_);
        stage->running.store(0);
    }

    bool inited_ = false;
    ThreadRoutine_t routine_ = nullptr;
    void *user_ = nullptr;
};

// A stage that is a thread only, with no plug-in.
struct NoPlugin {};
using ThreadStage = PipelineStage<NoPlugin, NoPlugin>;

}  // namespace kv

#endif
