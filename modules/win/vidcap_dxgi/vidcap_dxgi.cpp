// Desktop-duplication video capture plug-in.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "display_mode.h"
#include "dxgi_manager.h"
#include "message_window.h"
#include "module_depr.h"
#include "utils/benchmark.h"
#include "utils/circular_buffer.h"
#include "utils/image.h"
#include "utils/log.h"
#include "utils/time.h"

namespace {

constexpr const char *kModuleName = "vidcap_dxgi";

DXGIManager dxgi_manager;
kvx::Rect capture_rect{0, 0, 0, 0};
std::atomic<Logger_t *> logger{nullptr};
std::atomic<module_notify_f> notify_cb{nullptr};
// A fixed buffer: the host reads the text without a lock while a display change may run
// cleanup and init on another thread, so it is never freed.
char latency_text[10];
std::atomic<bool> reinit_in_progress{false};
std::atomic<bool> unloading{false};  // set by module_unload: an init still waiting gives up
bool frame_missing_logged = false;
// The ring slot holding the newest frame, which a capture with nothing new shows again; null
// until the first frame after init, whose previous frame is the frame image.
uint8_t *last_frame = nullptr;

// The ring's slots live in memory the X server grabs into, so that a frame lands in its slot
// without a copy. The ring's own slot buffers are set aside, never touched (so they take no
// memory), and put back before the ring is freed.
struct SlotMemory {
    std::shared_ptr<uint8_t> memory;
    std::vector<uint8_t *> set_aside;
    CircularBuffer_t *ring = nullptr;

    void attach(CircularBuffer_t *cb) {
        detach();
        if (cb->size < 1 || cb->buffsize < 1) return;
        // Slots a cache line apart.
        const size_t slot = (static_cast<size_t>(cb->buffsize) + 63) / 64 * 64;
        memory = kvx::alloc_grab_memory(slot * static_cast<size_t>(cb->size));
        if (!memory) return;
        ring = cb;
        for (int i = 0; i < cb->size; ++i) {
            set_aside.push_back(cb->elems[i].payload);
            cb->elems[i].payload = memory.get() + slot * static_cast<size_t>(i);
        }
    }
    void detach() {
        if (ring && ring->elems)
            for (int i = 0; i < ring->size && i < static_cast<int>(set_aside.size()); ++i)
                ring->elems[i].payload = set_aside[static_cast<size_t>(i)];
        set_aside.clear();
        ring = nullptr;
        memory.reset();
    }
};
SlotMemory slot_memory;

// A display mode as a display-change report gives it: bits per pixel, width and height.
uint64_t mode_key(uint64_t bits_per_pixel, uint64_t width, uint64_t height) {
    return bits_per_pixel << 32 | (height & 0xFFFF) << 16 | (width & 0xFFFF);
}

// The primary display's mode that the capture is built, or being built, on (0: none). Written
// by init, read by the window thread.
std::atomic<uint64_t> built_mode{0};

uint64_t current_mode() {
    kvx::DisplayMode mode{};
    mode.size = sizeof mode;
    if (!kvx::enum_display_settings_current(nullptr, &mode)) return 0;
    return mode_key(mode.bits_per_pel, mode.pels_width, mode.pels_height);
}

intptr_t display_window_proc(kvx::Window *hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam);

MessageWindow message_window_state{&logger, display_window_proc, 100};

void request_reinit() {
    module_notify_f cb = notify_cb.load();
    if (cb) cb(CAPTURE_NOTIFY_REINIT);
}

intptr_t display_window_proc(kvx::Window *hwnd, uint32_t msg, uintptr_t wparam, intptr_t lparam) {
    switch (msg) {
        case kvx::MSG_DESTROY:
        case kvx::MSG_CLOSE:
            klog_generic(logger.load(), KLOG_LEVEL_DEBUG, "[MOD] Received WM_DESTROY.");
            kvx::post_quit_message(0);
            return 0;
        case kvx::MSG_DISPLAYCHANGE:
            klog_generic(logger.load(), KLOG_LEVEL_INFO, "[MOD] Received WM_DISPLAYCHANGE.");
            // A capture already built on this mode (one that met the change itself as a lost
            // duplication, or came back on a restarted desktop) has nothing to rebuild: a second
            // rebuild would only restart the encoder.
            if (mode_key(wparam, static_cast<uint64_t>(lparam) & 0xFFFF,
                         static_cast<uint64_t>(lparam) >> 16 & 0xFFFF) != built_mode.load())
                request_reinit();
            return 0;
        default:
            return kvx::def_window_proc(hwnd, msg, wparam, lparam);
    }
}

// Desktop duplication is always offered by the desktop layer.
bool is_windows_version_or_greater(int, int, int) {
    return true;
}

unsigned long hr_text(HRESULT hr) {
    return static_cast<unsigned long>(static_cast<uint32_t>(hr));
}

// get_primary_display_mode's answer when the mode could not be read at all: the desktop went
// away after its area was read.
constexpr int kModeUnread = -2;

int get_primary_display_mode() {
    Logger_t *log = logger.load();
    kvx::DisplayMode mode;
    vidcap::query_primary_display_mode(log, &mode);
    int depth = static_cast<int>(mode.bits_per_pel);
    if (depth == 0) return kModeUnread;
    int code = vidcap::image_type_for_depth(depth);
    if (code < 0) {
        klog_generic(log, KLOG_LEVEL_ERROR, "[MOD] Invalid depth [depth: %d]", depth);
        return -1;
    }
    klog_generic(log, KLOG_LEVEL_INFO, "[MOD] Bits per pixel [depth: %d]", depth);
    return code;
}

int vidcap_dxgi_cleanup(VideoCapture_depr_t *rec);
int vidcap_dxgi_init(VideoCapture_depr_t *rec);

// The host is tearing the stage down or the module is going away: no wait for the desktop goes on.
bool giving_up(const VideoCapture_depr_t *rec) {
    return __atomic_load_n(&rec->stopping, __ATOMIC_ACQUIRE) || unloading.load();
}

// Waits as long as the desktop cannot be captured, unless the host is tearing the stage down or
// the module is going away (1). The failure is logged once, and so is the recovery.
int wait_for_desktop(VideoCapture_depr_t *rec) {
    Logger_t *log = logger.load();
    int retries = 0;
    for (;; ++retries) {
        // The mode before the area: a change between the two leaves the older mode here, and
        // the change's report rebuilds the capture again.
        built_mode = current_mode();
        HRESULT hr = dxgi_manager.GetCaptureRect(&capture_rect);
        if (hr == 0 && kvx::rect_width(capture_rect) != 0 && kvx::rect_height(capture_rect) != 0)
            break;
        if (retries == 0) {
            klog_generic(log, KLOG_LEVEL_ERROR,
                         "[MOD] Could not get new resolution [hr :%08lX] Retrying...", hr_text(hr));
            dxgi_manager.SetQuiet(true);
        }
        dxgi_manager.Reset();
        if (giving_up(rec)) {
            built_mode = 0;
            dxgi_manager.SetQuiet(false);
            klog_generic(log, KLOG_LEVEL_INFO,
                         "[MOD] Stopped waiting for the desktop [retries: %d]", retries);
            return 1;
        }
        sleep_ms(100);
    }
    if (retries > 0) {
        dxgi_manager.SetQuiet(false);
        klog_generic(log, KLOG_LEVEL_INFO, "[MOD] Desktop can be captured again [retries: %d]",
                     retries);
    }
    return 0;
}

int vidcap_dxgi_init(VideoCapture_depr_t *rec) {
    Logger_t *log = logger.load();
    klog_generic(log, KLOG_LEVEL_DEBUG, "[MOD] Video capture init called.");
    int w = 0, h = 0, code = 0;
    // A desktop that goes away between its area and its mode is waited for again, as one that
    // was away from the start: failing here would leave no capture until the next change.
    for (;;) {
        if (wait_for_desktop(rec) != 0) return 1;
        w = kvx::rect_width(capture_rect);
        h = kvx::rect_height(capture_rect);
        klog_generic(log, KLOG_LEVEL_INFO, "[MOD] Got new resolution [resolution %dx%d]", w, h);
        code = get_primary_display_mode();
        if (code != kModeUnread) break;
        // The area is read from the desktop again, not from what the manager holds.
        dxgi_manager.Reset();
        if (giving_up(rec)) {
            built_mode = 0;
            return 1;
        }
        sleep_ms(100);
    }
    if (code < 0) {
        built_mode = 0;
        return 1;
    }
    klog_generic(log, KLOG_LEVEL_INFO, "[MOD] Color depth is [depth code: %d]", code);
    // The frames are always 32-bit B, G, R, A, whatever the display's depth: a 16- or 24-bit
    // image would be too small for them.
    if (image_alloc(&rec->raw_frame, IMAGE_TYPE_BGRA, w, h) != 0 || !rec->raw_frame.data)
        klog_generic(log, KLOG_LEVEL_ERROR, "[MOD] Failed to allocate image.");
    else
        slot_memory.attach(&rec->raw_frame.cb);
    frame_missing_logged = false;
    klog_generic(log, KLOG_LEVEL_INFO,
                 "[MOD] Initialized video capture with resolution [resolution: %dx%d@%dbpp]",
                 rec->raw_frame.width, rec->raw_frame.height, rec->raw_frame.bpp);
    if (!reinit_in_progress.load()) message_window_start(message_window_state);
    return 0;
}

int vidcap_dxgi_get(VideoCapture_depr_t *rec) {
    const uint32_t t0 = get_timestamp();
    if (cb_is_full(&rec->raw_frame.cb)) return MODULE_NO_DATA;
    if (!rec->raw_frame.data) {
        // No frame image (its allocation failed): nothing may be written.
        if (!frame_missing_logged)
            klog_generic(logger.load(), KLOG_LEVEL_ERROR, "[MOD] No frame image to capture into.");
        frame_missing_logged = true;
        return 1;
    }
    // The frame is captured straight into the ring slot that the encoder reads next. The slot
    // joins the ring, stamped, only once the frame is in, so the encoder never waits on it.
    CircularBuffer_t *ring = &rec->raw_frame.cb;
    const int idx = cb_write_lock(ring);
    auto *slot = reinterpret_cast<uint32_t *>(ring->elems[idx].payload);
    const auto *previous =
        reinterpret_cast<const uint32_t *>(last_frame ? last_frame : rec->raw_frame.data);
    HRESULT hr = dxgi_manager.CaptureFrame(slot, &capture_rect, previous);
    if (hr == kvx::kWaitTimeout || hr >= 0) {
        uint32_t capacity = 0;
        cb_write_direct(ring, &capacity, get_timestamp());
        cb_write_unlock(ring, idx, static_cast<uint32_t>(rec->raw_frame.size));
        last_frame = reinterpret_cast<uint8_t *>(slot);
        benchmark_update(&rec->metrics, static_cast<long>(get_timestamp() - t0), nullptr);
        return 0;
    }
    // Unlocked before a display change is reported: its handler rebuilds the ring.
    cb_write_unlock(ring, idx, 0);
    const uint32_t code = static_cast<uint32_t>(hr);
    if (code >= 0x887A0001u && code <= 0x887A0026u) {
        klog_generic(logger.load(), KLOG_LEVEL_ERROR,
                     "[MOD] Device handler was lost. Reinitializing...");
        request_reinit();
        return 0;
    }
    klog_generic(logger.load(), KLOG_LEVEL_ERROR,
                 "[MOD] Failed to get bits from DXGI Manager [hr: %08lX]", hr_text(hr));
    return 1;
}

int vidcap_dxgi_cleanup(VideoCapture_depr_t *rec) {
    Logger_t *log = logger.load();
    klog_generic(log, KLOG_LEVEL_DEBUG, "[MOD] Video capture cleanup called.");
    slot_memory.detach();
    if (image_dealloc(&rec->raw_frame) != 0)
        klog_generic(log, KLOG_LEVEL_ERROR, "[MOD] Failed to deallocate image.");
    last_frame = nullptr;
    dxgi_manager.Reset();
    if (reinit_in_progress.load()) return 0;
    built_mode = 0;
    message_window_stop(message_window_state, true);
    return 0;
}

int vidcap_dxgi_reinit(VideoCapture_depr_t *rec) {
    klog_generic(logger.load(), KLOG_LEVEL_DEBUG, "[MOD] Reinit called.");
    reinit_in_progress = true;
    vidcap_dxgi_cleanup(rec);
    int r = vidcap_dxgi_init(rec);
    reinit_in_progress = false;
    return r == 1 ? 1 : 0;
}

char *vidcap_dxgi_get_param(VideoCapture_depr_t *rec, const char *key) {
    if (!key || std::strcmp(key, "latency") != 0) return nullptr;
    std::snprintf(latency_text, sizeof latency_text, "%d", static_cast<int>(rec->metrics.avgms));
    return latency_text;
}

int vidcap_dxgi_notify(module_notify_f cb) {
    notify_cb = cb;
    return 0;
}

video_capture_api_t vidcap_dxgi_api = {
    vidcap_dxgi_init,      vidcap_dxgi_get,    vidcap_dxgi_reinit, nullptr,
    vidcap_dxgi_get_param, vidcap_dxgi_notify, vidcap_dxgi_cleanup};

__attribute__((constructor)) void library_attach() {
    reinit_in_progress = false;
    message_window_state.message_window_ready = 0;
    std::printf("[%s] DLL attached to process successfully!\n", kModuleName);
}

__attribute__((destructor)) void library_detach() {
    std::printf("[%s] DLL detached from process successfully!\n", kModuleName);
    std::fflush(stdout);
}

}  // namespace

KELVANE_MODULE_EXPORT int module_load(ModuleAttrib_t *attrib) {
    attrib->type = MODULE_TYPE_VIDEO_CAPTURE;
    attrib->major = 1;
    attrib->minor = 0;
    attrib->f.video_capture = &vidcap_dxgi_api;
    unloading = false;
    if (!logger.load()) {
        logger = klog_logger_create(kModuleName);
        dxgi_manager.SetLogger(logger.load());
    }
    klog_generic(logger.load(), KLOG_LEVEL_DEBUG, "[MOD] Module loaded!");
    return 0;
}

KELVANE_MODULE_EXPORT int module_test(ModuleAttrib_t *, int major, int minor) {
    Logger_t *log = logger.load();
    if (!is_windows_version_or_greater(6, 2, 0)) {
        klog_generic(log, KLOG_LEVEL_ERROR,
                     "[MOD] Module is not supported in this version of Windows.");
        return 1;
    }
    klog_generic(log, KLOG_LEVEL_DEBUG,
                 "[MOD] Module test called with minimum version of [version: %d.%d]", major, minor);
    dxgi_manager.SetLogger(log);
    dxgi_manager.SetSelection(SELECT_SECONDARY);
    HRESULT hr = dxgi_manager.GetCaptureRect(&capture_rect);
    if (hr != 0) {
        klog_generic(log, KLOG_LEVEL_ERROR, "[MOD] Failed to Init DXGIManager [hr: %08lX]",
                     hr_text(hr));
        dxgi_manager.Reset();
        return 1;
    }
    if (kvx::rect_width(capture_rect) == 0 || kvx::rect_height(capture_rect) == 0) {
        klog_generic(log, KLOG_LEVEL_ERROR,
                     "[MODDXGI returned 0x0 resolution,%*sCleanup & Retry...] ", 19, "");
        bool passed = false;
        for (int retry = 0; retry < 5; retry++) {
            dxgi_manager.Reset();
            hr = dxgi_manager.GetCaptureRect(&capture_rect);
            if (hr == 0 && kvx::rect_width(capture_rect) != 0 &&
                kvx::rect_height(capture_rect) != 0) {
                klog_generic(log, KLOG_LEVEL_DEBUG, "[MOD] DXGI passed [retries: %d]", retry);
                passed = true;
                break;
            }
        }
        if (!passed) {
            klog_generic(log, KLOG_LEVEL_ERROR, "[MOD] DXGI failed to initialize%*sproperly", 65,
                         "");
            dxgi_manager.Reset();
            return 1;
        }
    }
    if (get_primary_display_mode() < 0) {
        dxgi_manager.Reset();
        return 1;
    }
    klog_generic(log, KLOG_LEVEL_DEBUG, "[MOD] Module test reported resolution [resolution: %dx%d]",
                 kvx::rect_width(capture_rect), kvx::rect_height(capture_rect));
    dxgi_manager.Reset();
    reinit_in_progress = false;
    return 0;
}

KELVANE_MODULE_EXPORT int module_unload(ModuleAttrib_t *) {
    unloading = true;
    klog_generic(logger.load(), KLOG_LEVEL_DEBUG, "[MOD] Module unloaded!");
    klog_logger_close(logger.load());
    logger = nullptr;
    dxgi_manager.SetLogger(nullptr);
    return 0;
}
