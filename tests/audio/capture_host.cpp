// A stand-in for the streamer process around the capture plug-in: loads it, initialises it and
// captures (printing "capturing" after the first poll) until SIGTERM, then cleans up and prints
// "done". A test can kill it instead, as a crash would.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "module_depr.h"
#include "utils/log.h"

int main() {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    klog_init_with_name_and_path("CAPTURE-HOST", nullptr, ".");

    Module_depr_t m{};
    const char *dir = getenv("KELVANE_MODULES");
    if (module_depr_load_from_string(&m, dir ? dir : "modules",
                                     "libaudcap_wasapi" KELVANE_MODULE_SUFFIX) != 0) {
        printf("no module\n");
        return 1;
    }
    auto *api = static_cast<audio_capture_api_t *>(module_depr_funcs(&m));
    AudioCapture_depr_t rec{};
    int status = 0;
    if (api->init(&rec) != 0) {
        printf("init failed\n");
        status = 1;
    } else {
        api->get(&rec);
        printf("capturing\n");
        const timespec now{0, 0};
        while (sigtimedwait(&term, nullptr, &now) < 0)
            api->get(&rec);
    }
    api->cleanup(&rec);
    module_depr_cleanup(&m);
    printf("done\n");
    klog_finish();
    return status;
}
