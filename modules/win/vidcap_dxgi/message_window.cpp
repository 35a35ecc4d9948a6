/*
 * Runs a hidden message window on its own thread. message_window_start hands the thread its state
 * and a heap-allocated name, then polls until the thread sets message_window_ready or
 * message_window_failed. The thread registers the class, creates the window and pumps messages
 * until get_message returns 0 or -1. It then destroys the window, unregisters the class and clears
 * ready last. message_window_stop sends the window a destroy message and waits for ready to drop
 * before joining the thread.
 */
#include "message_window.h"

#include <memory>
#include <string>

#include "utils/time.h"

namespace {
constexpr const char *kClassName = "Message";
constexpr const char *kWindowTitle = "Message window";

struct ThreadArgs {
    MessageWindow *mw;
    std::string name;
};

void message_window_thread(void *user) {
    // The unique_ptr owns the arguments that start allocated, so every return path frees them.
    std::unique_ptr<ThreadArgs> args(static_cast<ThreadArgs *>(user));
    MessageWindow &mw = *args->mw;
    // The logger is read again after the loop, since it can change while the window runs.
    Logger_t *log = mw.logger->load();
    if (!kvx::register_class(kClassName, mw.proc)) {
        klog_generic(log, KLOG_LEVEL_ERROR,
                     "[MOD] Failed to register message window [error code: %d]",
                     static_cast<int>(kvx::get_last_error()));
        // Failed lets message_window_start stop polling; ready stays 0, so start joins the thread
        // and answers false.
        mw.message_window_failed = 1;
        return;
    }
    klog_generic(log, KLOG_LEVEL_DEBUG, "[MOD] Message window registered successfully.");
    kvx::Window *w = kvx::create_window(kClassName, args->name.c_str());
    if (!w) {
        klog_generic(log, mw.create_failure_level, "[MOD] Failed to create message window.");
        // The class goes too, so that a later start can register it again.
        kvx::unregister_class(kClassName);
        mw.message_window_failed = 1;
        return;
    }
    mw.message_window = w;
    klog_generic(log, KLOG_LEVEL_DEBUG, "[MOD] Message window created successfully [name: %s]",
                 args->name.c_str());
    mw.message_window_ready = 1;

    kvx::Message msg;
    for (;;) {
        int r = kvx::get_message(&msg);
        // 0 means a quit was posted and -1 an error; both end the pump.
        if (r == 0 || r == -1) break;
        kvx::dispatch_message(&msg);
    }
    log = mw.logger->load();
    klog_generic(log, KLOG_LEVEL_DEBUG, "[MOD] Got PostQuitMessage.");
    // Nothing after this uses the name.
    args.reset();
    if (kvx::destroy_window(w))
        klog_generic(log, KLOG_LEVEL_DEBUG, "[MOD] Message window destroyed.");
    else
        klog_generic(log, KLOG_LEVEL_ERROR, "[MOD] Failed to destroy window [error code: %d]",
                     static_cast<int>(kvx::get_last_error()));
    mw.message_window = nullptr;
    if (kvx::unregister_class(kClassName))
        klog_generic(log, KLOG_LEVEL_DEBUG, "[MOD] Window class unregistered.");
    else
        klog_generic(log, KLOG_LEVEL_ERROR,
                     "[MOD] Failed to unregister window class [error code: %d]",
                     static_cast<int>(kvx::get_last_error()));
    // Ready drops only after the class is gone, so message_window_stop's wait means teardown has
    // finished and a later start can register the class again.
    mw.message_window_ready = 0;
}
}  // namespace

bool message_window_start(MessageWindow &mw) {
    mw.message_window_failed = 0;
    // On success the thread takes ownership of args.
    auto *args = new ThreadArgs{&mw, kWindowTitle};
    if (threading_create_thread(&mw.message_thread, message_window_thread, args) != 0) {
        delete args;  // the thread never started, so it never took the name over
        klog_generic(mw.logger->load(), KLOG_LEVEL_ERROR,
                     "[MOD] Failed to start the message window thread.");
        return false;
    }
    // The thread either brings its window up or ends; a failed thread must not hold init forever.
    while (mw.message_window_ready.load() == 0 && mw.message_window_failed.load() == 0)
        sleep_ms(1);
    // The loop ended on ready or failed; only ready means a window exists.
    if (mw.message_window_ready.load() == 0) {
        threading_cleanup_thread(&mw.message_thread);
        klog_generic(mw.logger->load(), KLOG_LEVEL_ERROR,
                     "[MOD] Message window unavailable, display changes will not be reported.");
        return false;
    }
    return true;
}

void message_window_stop(MessageWindow &mw, bool verbose) {
    Logger_t *log = mw.logger->load();
    if (verbose) klog_generic(log, KLOG_LEVEL_DEBUG, "[MOD] Destroying messaging window...");
    // The lookup uses the fixed class and title, not message_window.
    kvx::Window *w = kvx::find_window(kClassName, kWindowTitle);
    if (w) {
        if (verbose) klog_generic(log, KLOG_LEVEL_DEBUG, "[MOD] Sending WM_DESTROY message.");
        kvx::send_message(w, kvx::MSG_DESTROY, 0, 0);
    } else if (verbose) {
        klog_generic(log, KLOG_LEVEL_ERROR, "[MOD] ERROR! No message window found.");
    }
    while (mw.message_window_ready.load() != 0)
        sleep_ms(1);
    threading_cleanup_thread(&mw.message_thread);
}
