#include "ssdp-thread.h"

#include <time.h>

#include <memory>
#include <optional>
#include <string>

#include "ssdp.h"

namespace kelvane {

namespace {

void ignore_datagram(SSDP_t *, void *) {}

// The period is kept on the monotonic clock, so that a step of the wall clock neither silences
// the announcements nor sends them early.
long monotonic_seconds() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec);
}

void run(SsdpThreadArgs *args) {
    const std::string usn = std::string("uuid:") + args->uuid;
    klog_generic(args->logger, KLOG_LEVEL_INFO, "[DSC] Starting the SSDP service.");

    auto ssdp = std::make_unique<SSDP_t>();
    ssdp_init(ssdp.get(), ignore_datagram, ignore_datagram);
    std::optional<long> last_announce;  // none yet: the first step announces
    while (args->running->load()) {
        ssdp_handle(ssdp.get());
        const long now = monotonic_seconds();
        const bool due = !last_announce || now - *last_announce > kAnnouncePeriodSeconds;
        if (args->name->take_announce_request() || due) {
            const std::string name = args->name->get();
            ssdp_advertise(ssdp.get(), 0, kReceiverService, args->location, usn.c_str(),
                           name.c_str(), kReceiverSecurity);
            last_announce = now;
        }
    }
    ssdp_cleanup(ssdp.get());
}

}  // namespace

void ssdp_main_thread(void *user) {
    auto *args = static_cast<SsdpThreadArgs *>(user);
    try {
        run(args);
    } catch (const std::exception &e) {
        klog_generic(args->logger, KLOG_LEVEL_ERROR, "[DSC] The SSDP service stopped: %s",
                     e.what());
    }
}

}  // namespace kelvane
