// A receiver's discovery side as a process of its own, for the add-on's tests: the receiver's
// discovery engine announcing "kelvane:recv" with the given name, USN and location (at start and
// then every second) and answering searches, until SIGTERM or SIGINT.
#include <signal.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <memory>

#include "ssdp.h"

namespace {

volatile sig_atomic_t running = 1;

void on_signal(int) {
    running = 0;
}

void ignore(SSDP_t *, void *) {}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s <name> <usn> <location>\n", argv[0]);
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    auto ssdp = std::make_unique<SSDP_t>();
    ssdp_init(ssdp.get(), ignore, ignore);
    printf("ready\n");
    fflush(stdout);
    time_t last = 0;
    while (running) {
        ssdp_handle(ssdp.get());
        const time_t now = time(nullptr);
        if (now != last) {
            ssdp_advertise(ssdp.get(), 0, "kelvane:recv", argv[3], argv[2], argv[1], "none");
            last = now;
        }
    }
    ssdp_cleanup(ssdp.get());
    return 0;
}
