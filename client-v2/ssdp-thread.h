// The receiver's announcing thread: runs the discovery engine, announces the receiver when it
// starts, every 30 s, and at once after a change of the device name, and answers searches.
#ifndef KELVANE_SSDP_THREAD_H
#define KELVANE_SSDP_THREAD_H

#include <atomic>

#include "device-name.h"
#include "utils/log.h"

namespace kelvane {

constexpr const char *kReceiverService = "kelvane:recv";
constexpr const char *kReceiverSecurity = "none";
constexpr int kAnnouncePeriodSeconds = 30;

// Borrowed by the thread; everything must outlive it.
struct SsdpThreadArgs {
    const std::atomic<int> *running;  // the thread leaves its loop when this drops to 0
    DeviceName *name;
    Logger_t *logger;
    const char *location;  // the LOCATION of announcements and answers
    const char *uuid;      // the device identity the whole process uses (the USN's)
};

// The thread routine (argument: SsdpThreadArgs*). Sends no "ssdp:byebye" at the end.
void ssdp_main_thread(void *args);

}  // namespace kelvane

#endif
