// The VA-API display the Media SDK session works on: a DRM render node, a VA display on it, and
// a check that its driver can encode H.264.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include <va/va.h>
#include <va/va_drm.h>

#include "kva.h"
#include "kva_internal.h"

namespace {

// Module-static device state: create and release run only inside the encode module's test, init
// and cleanup (never concurrently), so it has no lock.
struct VaDevice {
    int fd = -1;
    VADisplay display = nullptr;
    bool owned = false;  // made by create (terminated at release), not lent by qsv_va_use_display
    // Filled by internal_fail and never cleared by release, so the text of the latest failure
    // outlives the device it was about.
    char last_error[256] = "";
};
// The one device of the layer: create, release, qsv_va_use_display and qsv_va_display all read or
// replace it.
VaDevice g_device;

void internal_fail(Logger_t *logger, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Formats into last_error first and then logs that buffer, so qsv_va_last_error answers exactly
// the logged text, cut to 255 characters.
void internal_fail(Logger_t *logger, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(g_device.last_error, sizeof g_device.last_error, format, args);
    va_end(args);
    klog_generic(logger, KLOG_LEVEL_ERROR, "[MOD] %s", g_device.last_error);
}

// libva's own messages go to the module logger at debug level: why the device cannot be used is
// told once, by the caller.
void internal_va_message(void *user, const char *message) {
    if (!message) return;
    size_t len = strlen(message);
    // Trailing line ends are dropped so the log line closes with the bracket, e.g. "busy\r\n"
    // prints as "busy".
    while (len > 0 && (message[len - 1] == '\n' || message[len - 1] == '\r'))
        --len;
    klog_generic(static_cast<Logger_t *>(user), KLOG_LEVEL_DEBUG, "[MOD] [libva: %.*s]",
                 static_cast<int>(len), message);
}

}  // namespace

extern "C" {

unsigned qsv_va_adapter_index(mfxIMPL impl, Logger_t *logger) {
    unsigned index = 0;
    // Only the low byte names the adapter: HARDWARE2 gives 1, HARDWARE3 gives 2, HARDWARE4 gives
    // 3, and any other value gives 0; create_device opens renderD128 plus this index.
    switch (impl & 0xFF) {
        case MFX_IMPL_HARDWARE2:
            index = 1;
            break;
        case MFX_IMPL_HARDWARE3:
            index = 2;
            break;
        case MFX_IMPL_HARDWARE4:
            index = 3;
            break;
        default:
            index = 0;
            break;
    }
    klog_generic(logger, KLOG_LEVEL_DEBUG, "[MOD] Intel adapter index [adapterNum: %u]", index);
    return index;
}

static int internal_check_encoder(void *display, Logger_t *logger) {
    VADisplay dpy = display;
    const int max = vaMaxNumProfiles(dpy);
    // At least one slot, so data() points at storage even when the driver reports no profiles.
    std::vector<VAProfile> profiles(max > 0 ? static_cast<size_t>(max) : 1);
    int count = 0;
    VAStatus st = vaQueryConfigProfiles(dpy, profiles.data(), &count);
    if (st != VA_STATUS_SUCCESS) {
        internal_fail(logger, "VA driver lists no profiles [vaStatus: %s]", vaErrorStr(st));
        return 1;
    }
    const int max_entry = vaMaxNumEntrypoints(dpy);
    std::vector<VAEntrypoint> entries(max_entry > 0 ? static_cast<size_t>(max_entry) : 1);
    // The bound by max keeps a count larger than the array from reading past it; with max at most
    // 0 nothing is read and the check fails.
    for (int i = 0; i < count && i < max; ++i) {
        const VAProfile p = profiles[static_cast<size_t>(i)];
        if (p != VAProfileH264High && p != VAProfileH264Main &&
            p != VAProfileH264ConstrainedBaseline)
            continue;
        int n = 0;
        if (vaQueryConfigEntrypoints(dpy, p, entries.data(), &n) != VA_STATUS_SUCCESS) continue;
        for (int e = 0; e < n && e < max_entry; ++e) {
            const VAEntrypoint ep = entries[static_cast<size_t>(e)];
            // Either the full or the low-power slice encoder is enough; the first one found ends
            // the search with success.
            if (ep == VAEntrypointEncSlice || ep == VAEntrypointEncSliceLP) return 0;
        }
    }
    const char *vendor = vaQueryVendorString(dpy);
    internal_fail(logger, "VA driver offers no H.264 encoder [driver: %s]",
                  vendor ? vendor : "unknown");
    return 1;
}

int qsv_va_check_encoder(void *display, Logger_t *logger) {
    // Catching here keeps a failed vector allocation from leaving through the C interface; it then
    // reports failure like a driver without an encoder.
    try {
        return internal_check_encoder(display, logger);
    } catch (...) {
        internal_fail(logger, "Out of memory while checking the VA driver");
        return 1;
    }
}

mfxStatus qsv_va_create_device(const char *render_dir, unsigned adapter, mfxHDL *handle,
                               Logger_t *logger) {
    if (!handle) return MFX_ERR_NULL_PTR;
    // Runs before anything can fail, so a failed create leaves no display at all, not the previous
    // one.
    qsv_va_release_device();
    char path[512];
    // A null render_dir takes the default directory; adapter 1 opens renderD129 there.
    snprintf(path, sizeof path, "%s/renderD%u", render_dir ? render_dir : QSV_VA_RENDER_NODE_DIR,
             128 + adapter);
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        internal_fail(logger, "No render node [path: %s] [error: %s]", path, strerror(err));
        return MFX_ERR_DEVICE_FAILED;
    }
    VADisplay dpy = vaGetDisplayDRM(fd);
    if (!dpy) {
        close(fd);
        internal_fail(logger, "Render node is not a graphics device [path: %s]", path);
        return MFX_ERR_DEVICE_FAILED;
    }
    vaSetErrorCallback(dpy, internal_va_message, logger);
    vaSetInfoCallback(dpy, internal_va_message, logger);
    int major = 0;
    int minor = 0;
    const VAStatus st = vaInitialize(dpy, &major, &minor);
    if (st != VA_STATUS_SUCCESS) {
        // The display from vaGetDisplayDRM is ended before its descriptor is closed, on this path
        // and the encoder-check path alike.
        vaTerminate(dpy);
        close(fd);
        internal_fail(logger,
                      "Failed to initialize VA-API on the render node [path: %s] [vaStatus: %s]",
                      path, vaErrorStr(st));
        return MFX_ERR_DEVICE_FAILED;
    }
    if (qsv_va_check_encoder(dpy, logger) != 0) {
        vaTerminate(dpy);
        close(fd);
        return MFX_ERR_DEVICE_FAILED;
    }
    // The device is stored only once every step has passed, so g_device never holds a half-checked
    // display.
    g_device.fd = fd;
    g_device.display = dpy;
    g_device.owned = true;
    klog_generic(logger, KLOG_LEVEL_DEBUG, "[MOD] VA display on [path: %s] [VA-API: %d.%d]", path,
                 major, minor);
    *handle = dpy;
    return MFX_ERR_NONE;
}

void qsv_va_release_device(void) {
    // Only a display made by create is terminated; one lent through qsv_va_use_display is just
    // forgotten.
    if (g_device.display && g_device.owned) vaTerminate(g_device.display);
    g_device.display = nullptr;
    g_device.owned = false;
    if (g_device.fd >= 0) close(g_device.fd);
    g_device.fd = -1;
}

const char *qsv_va_last_error(void) {
    // Empty until the first failure; the buffer is static and the next failure overwrites it.
    return g_device.last_error;
}

}  // extern "C"

void *qsv_va_display(void) {
    return g_device.display;
}

void qsv_va_use_display(void *display) {
    // Releases first so an owned display is terminated and its node closed; owned stays false and
    // fd stays -1, so a later release leaves the lent display to its opener.
    qsv_va_release_device();
    g_device.display = display;
}
