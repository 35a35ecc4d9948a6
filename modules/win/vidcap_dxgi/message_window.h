// The hidden message window of the capture plug-ins and its thread, which reports display
// changes through the window procedure. Built into each plug-in; each has its own state.
#pragma once

#include <atomic>

#include "kvx.h"
#include "utils/log.h"
#include "utils/threading.h"

struct MessageWindow {
    std::atomic<Logger_t *> *logger;
    kvx::WindowProc proc;
    int create_failure_level;  // level of "[MOD] Failed to create message window."
    std::atomic<int> message_window_ready{0};
    std::atomic<int> message_window_failed{0};  // the thread ended without a window
    Thread_t message_thread{};
    std::atomic<kvx::Window *> message_window{nullptr};
};

// Starts the window thread and waits until its window is up. Answers false, with the thread
// joined again, when the thread could not make its window.
bool message_window_start(MessageWindow &mw);
// Destroys the window, waits for the thread to tear it down and joins it. verbose: the
// duplication module's log lines.
void message_window_stop(MessageWindow &mw, bool verbose);
