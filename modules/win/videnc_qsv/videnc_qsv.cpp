// Hardware H.264 encode plug-in over the Media SDK: each captured BGRA frame is copied into a
// video-memory surface, converted to NV12 and scaled by the SDK's VPP, and encoded by its AVC
// encoder with constant quantisers. The SDK runs over VA-API on a DRM render node.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "kva.h"
#include "utils/benchmark.h"
#include "utils/circular_buffer.h"
#include "utils/image.h"
#include "utils/kelvane_math.h"
#include "utils/time.h"
#include "videnc_qsv_internal.h"

// Holds one process-wide encoder behind a table of C entry points. module_load fills the table and
// creates the lock, module_test loads the SDK library and probes a session and a device, and init
// opens the session, device handle, allocator, VPP and encoder in that order. Each put takes a
// ring slot into a free VPP input surface, runs VPP into a free encoder surface, encodes into the
// single shared bitstream and passes the result to the callback as two records. All of this lives
// in internal_qsv and is touched under QsvLock. An encode that outlives its wait is parked in
// pending_sync and finished by the next put before the bitstream is used again.
const uint16_t qsv_quality_qp[6] = {38, 35, 30, 26, 22, 18};

namespace {

constexpr const char *kModuleName = "videnc_qsv";
constexpr mfxU32 kBitstreamStep = 1048576;    // initial size and growth of the output buffer
constexpr mfxU32 kBitstreamLimit = 10485760;  // no growth beyond this (so at most 11 MiB)
constexpr mfxU32 kSyncWaitMs = 33;            // one frame
constexpr int kSyncTries = 30;                // waits on an encode still running, ~1 s in all
constexpr int kBusyTries = 1000;              // busy answers retried 1 ms apart, ~1 s in all

// The single state of the module: every entry point reads and writes this one instance, so there
// is one encoder per process.
qsv_module_state internal_qsv{};
const qsv_backend_t *g_backend = nullptr;  // installed by a test, or the real one
// Filled by module_test from the loaded library and the VA device. g_backend points here only when
// no test backend was installed, and unload and a failed test check exactly that before unloading
// the library.
qsv_backend_t g_real_backend{};
// Library name passed to qsv_sdk_load; qsv_set_sdk_library puts back QSV_SDK_LIBRARY when given
// null.
const char *g_sdk_library = QSV_SDK_LIBRARY;

// The SDK objects still open when the library goes away (a pipeline torn down without its
// cleanup) are closed here.
struct SessionGuard {
    // Runs at static destruction. It does nothing once cleanup has cleared the session or when no
    // backend is installed, and it does not release the device.
    ~SessionGuard() {
        auto &s = internal_qsv;
        if (!g_backend || !s.session) return;
        if (s.vpp_open) g_backend->sdk.VPP_Close(s.session);
        if (s.encoder_open) g_backend->sdk.ENCODE_Close(s.session);
        g_backend->sdk.Close(s.session);
        s.session = nullptr;
    }
};
SessionGuard g_session_guard;

// Every SDK call goes through the installed backend, so a test can replace the whole SDK. The
// pointer is not checked here, so callers must have a backend installed.
const qsv_sdk_t &sdk() {
    return g_backend->sdk;
}

void internal_log_step(const char *text, mfxStatus st) {
    klog_generic(internal_qsv.logger, KLOG_LEVEL_ERROR, "%s [mfxStatus: %s]", text,
                 qsv_status_name(st));
}

// Logs the failed step and then the generic module failure, and returns 1 so init can end each
// step with one return. Whatever was opened before the failure stays open until cleanup.
int internal_init_failed(const char *text, mfxStatus st) {
    internal_log_step(text, st);
    klog_generic(internal_qsv.logger, KLOG_LEVEL_ERROR,
                 "[MOD] Failed to initialize module [mfxStatus: %s]", qsv_status_name(st));
    return 1;
}

// qsv_open_session: MFXInit over VA-API with API 1.0 requested, then the loaded version.
mfxStatus internal_open_session(Logger_t *logger) {
    auto &s = internal_qsv;
    mfxVersion asked{};
    asked.Major = 1;
    asked.Minor = 0;
    mfxSession session = nullptr;
    // The Linux runtime accepts only VA-API (or any) as the interface.
    mfxStatus st = sdk().Init(MFX_IMPL_HARDWARE_ANY | MFX_IMPL_VIA_VAAPI, &asked, &session);
    if (st != MFX_ERR_NONE) return st;
    // The session is stored before the version query, so a failed query still leaves it for
    // internal_close_session to close; the version read here is what qsv_api_at_least compares
    // against.
    s.session = session;
    st = sdk().QueryVersion(s.session, &s.version);
    if (st != MFX_ERR_NONE) {
        klog_generic(logger, KLOG_LEVEL_ERROR,
                     "[MOD] Failed to query IntelMeadiaSDK version [mfxStatus: %s]",
                     qsv_status_name(st));
        return st;
    }
    klog_generic(logger, KLOG_LEVEL_DEBUG, "[MOD] Asked for version [SDK version: %u.%u]",
                 asked.Major, asked.Minor);
    klog_generic(logger, KLOG_LEVEL_DEBUG,
                 "[MOD] SDK is loaded for the session [SDK version: %u.%u @ %p]", s.version.Major,
                 s.version.Minor, static_cast<void *>(s.session));
    return st;
}

void internal_close_session() {
    auto &s = internal_qsv;
    if (s.session) sdk().Close(s.session);
    s.session = nullptr;
}

// Asks the session which implementation it got and maps that to a VA adapter index. A failed query
// passes 0, so the mapping always gets a defined value.
unsigned internal_adapter(Logger_t *logger) {
    mfxIMPL impl = 0;
    if (sdk().QueryIMPL(internal_qsv.session, &impl) != MFX_ERR_NONE) impl = 0;
    return qsv_va_adapter_index(impl, logger);
}

// IEEE quotient of two integers in single precision; a zero divisor gives an infinite or
// undefined ratio instead of a trap.
float internal_fquotient(int a, int b) {
    // Example: 1920 and 3840 give 0.5f.
    if (b != 0) return static_cast<float>(a) / static_cast<float>(b);
    if (a == 0) return std::numeric_limits<float>::quiet_NaN();
    return a > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
}

// Truncates toward zero. NaN, the infinities from internal_fquotient and anything outside int's
// range give 0, which qsv_align_clamp then raises to its minimum of 16.
int internal_truncate(double v) {
    if (!(v > -2147483648.0 && v < 2147483648.0)) return 0;
    return static_cast<int>(v);
}

// Clear the low four bits, then limit to [min, max].
int qsv_align_clamp(int value, int min, int max) {
    // Example: 1000 & ~15 = 992, inside [16, 1920], so 992. Negatives round down too: -1 becomes
    // -16 and is raised to min.
    value &= ~15;
    return k_max(k_min(value, max), min);
}

// Drops the surface descriptors before freeing the frames they name, and frees a response only
// when it holds memory ids. Because both responses are zeroed at the end, a second call or a call
// after a partial allocation frees nothing twice.
void internal_release_surfaces() {
    auto &s = internal_qsv;
    s.vpp_in_surfaces.clear();
    s.enc_surfaces.clear();
    s.vpp_in_surface_count = 0;
    s.enc_surface_count = 0;
    if (s.allocator.Free) {
        if (s.vpp_in_response.mids) s.allocator.Free(s.allocator.pthis, &s.vpp_in_response);
        if (s.enc_response.mids) s.allocator.Free(s.allocator.pthis, &s.enc_response);
    }
    s.vpp_in_response = mfxFrameAllocResponse{};
    s.enc_response = mfxFrameAllocResponse{};
}

// Sizes both pools from the SDK's own requests. ENCODE_QueryIOSurf gives the encoder's input
// needs, and VPP_QueryIOSurf fills two requests: [0] for VPP input and [1] for VPP output. Init
// calls this after both Query calls and before VPP_Init and ENCODE_Init.
mfxStatus internal_allocate_surfaces() {
    auto &s = internal_qsv;
    mfxFrameAllocRequest enc_request{};
    mfxFrameAllocRequest vpp_request[2] = {};
    mfxStatus st = sdk().ENCODE_QueryIOSurf(s.session, &s.enc_params, &enc_request);
    if (st < MFX_ERR_NONE) {
        qsv_print_error(st, __LINE__);
        return st;
    }
    st = sdk().VPP_QueryIOSurf(s.session, &s.vpp_params, vpp_request);
    if (st < MFX_ERR_NONE) {
        qsv_print_error(st, __LINE__);
        return st;
    }
    klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] Allocating surfaces [input res: %dx%d]",
                 s.vpp_params.vpp.In.CropW, s.vpp_params.vpp.In.CropH);
    // The module writes each captured frame into the VPP input surfaces; that wish travels in
    // the allocator's access word, not in the SDK's memory-type bits.
    const uint16_t vpp_in_access =
        s.handle_type == MFX_HANDLE_VA_DISPLAY ? QSV_MEMTYPE_CPU_WRITE : 0;
    // The encoder's input frames are also VPP's output frames, so a single pool marked as VPP
    // output serves both.
    enc_request.Type |= MFX_MEMTYPE_FROM_VPPOUT;

    s.vpp_in_surface_count = vpp_request[0].NumFrameSuggested;
    klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] Surfaces needed for VPP input [surfaces: %d]",
                 s.vpp_in_surface_count);
    // Example: VPP suggesting 4 output frames and the encoder 3 input frames gives 7 encoder
    // surfaces; the sum is narrowed to 16 bits.
    s.enc_surface_count =
        static_cast<uint16_t>(vpp_request[1].NumFrameSuggested + enc_request.NumFrameSuggested);
    klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] Surfaces needed for ENC input [surfaces: %d]",
                 s.enc_surface_count);
    enc_request.NumFrameMin =
        static_cast<mfxU16>(enc_request.NumFrameMin + vpp_request[1].NumFrameMin);
    enc_request.NumFrameSuggested = s.enc_surface_count;

    // Only the VPP input pool carries the write access, because put locks those frames to copy
    // captured pixels in.
    st = g_backend->device.alloc_frames(&vpp_request[0], &s.vpp_in_response, vpp_in_access);
    if (st < MFX_ERR_NONE) {
        qsv_print_error(st, __LINE__);
        return st;
    }
    st = g_backend->device.alloc_frames(&enc_request, &s.enc_response, 0);
    if (st < MFX_ERR_NONE) {
        qsv_print_error(st, __LINE__);
        return st;
    }
    // The allocator may give fewer frames than suggested: only those have surfaces.
    s.vpp_in_surface_count = k_min(s.vpp_in_surface_count, s.vpp_in_response.NumFrameActual);
    s.enc_surface_count = k_min(s.enc_surface_count, s.enc_response.NumFrameActual);
    try {
        s.vpp_in_surfaces.assign(s.vpp_in_surface_count, mfxFrameSurface1{});
        s.enc_surfaces.assign(s.enc_surface_count, mfxFrameSurface1{});
    } catch (const std::bad_alloc &) {
        qsv_print_error(MFX_ERR_MEMORY_ALLOC, __LINE__);
        return MFX_ERR_MEMORY_ALLOC;
    }
    // The i-th descriptor names the i-th memory id. The counts were clipped to NumFrameActual
    // above, so no index runs past the mids array.
    for (uint16_t i = 0; i < s.vpp_in_surface_count; ++i) {
        s.vpp_in_surfaces[i].Info = s.vpp_params.vpp.In;
        s.vpp_in_surfaces[i].Data.MemId = s.vpp_in_response.mids[i];
    }
    for (uint16_t i = 0; i < s.enc_surface_count; ++i) {
        s.enc_surfaces[i].Info = s.vpp_params.vpp.Out;
        s.enc_surfaces[i].Data.MemId = s.enc_response.mids[i];
    }
    return st;
}

// Returns the index of the first surface the SDK has not locked, or the negative
// MFX_ERR_NOT_FOUND, which callers test with < 0. Example: Locked counts {1, 0, 2} give 1.
int internal_find_free_surface(const std::vector<mfxFrameSurface1> &surfaces) {
    for (size_t i = 0; i < surfaces.size(); ++i)
        if (surfaces[i].Data.Locked == 0) return static_cast<int>(i);
    return MFX_ERR_NOT_FOUND;
}

// Gives back the capacity of the parameter-set copies and the bitstream buffer, then zeroes the
// bitstream descriptor so no Data pointer into the freed buffer remains.
void internal_free_buffers() {
    auto &s = internal_qsv;
    s.sps.clear();
    s.sps.shrink_to_fit();
    s.pps.clear();
    s.pps.shrink_to_fit();
    s.bitstream_buffer.clear();
    s.bitstream_buffer.shrink_to_fit();
    s.bitstream = mfxBitstream{};
}

// qsv_send_bitstream: the access unit as one chunk, then the end-of-frame record.
void internal_send_bitstream(VideoEncode_depr_t *rec, uint32_t tstamp) {
    auto &s = internal_qsv;
    rec->encoded_nal.tstamp = tstamp;
    // The chunk points into the bitstream buffer itself, so its data is only good until the next
    // encode writes that buffer again.
    rec->encoded_nal.data = s.bitstream.Data + s.bitstream.DataOffset;
    rec->encoded_nal.size = static_cast<int>(s.bitstream.DataLength);
    rec->encoded_nal.type = NAL_FRAME_CONTINUE;
    // The chunk carries the current id and the end record the next one. Both callers set cur_nal
    // to 0 first, so every frame gives ids 0 and 1.
    rec->encoded_nal.id = s.cur_nal.load();
    // Each access unit is scanned so get_sps and get_pps can answer later.
    qsv_capture_parameter_sets(rec->encoded_nal.data, s.bitstream.DataLength);
    s.cur_nal.fetch_add(1);
    if (s.callback) s.callback(rec);
    s.bitstream.DataLength = 0;
    s.bitstream.DataOffset = 0;
    rec->encoded_nal.id++;
    rec->encoded_nal.type = NAL_FRAME_END;
    rec->encoded_nal.size = 0;
    if (s.callback) s.callback(rec);
}

// Waits for an encode; MFX_WRN_IN_EXECUTION answers that it is still running after all tries.
mfxStatus internal_sync(mfxSyncPoint sync) {
    mfxStatus st = MFX_WRN_IN_EXECUTION;
    // Each try waits up to kSyncWaitMs. Any answer other than MFX_WRN_IN_EXECUTION, success or
    // error, ends the loop at once.
    for (int i = 0; i < kSyncTries && st == MFX_WRN_IN_EXECUTION; ++i)
        st = sdk().CORE_SyncOperation(internal_qsv.session, sync, kSyncWaitMs);
    return st;
}

// An encode that outlived its wait owns the bitstream until it is done: finish it first and
// hand over what it made. Answers false while it is still running.
bool internal_finish_pending(VideoEncode_depr_t *rec) {
    auto &s = internal_qsv;
    if (!s.pending_sync) return true;
    const mfxStatus st = internal_sync(s.pending_sync);
    if (st == MFX_WRN_IN_EXECUTION) return false;
    s.pending_sync = nullptr;
    // A failed encode or an empty result is dropped. The bitstream is emptied either way, so the
    // next encode starts at offset 0.
    if (st >= MFX_ERR_NONE && s.bitstream.DataLength > 0) {
        s.cur_nal = 0;
        internal_send_bitstream(rec, s.pending_tstamp);
    }
    s.bitstream.DataLength = 0;
    s.bitstream.DataOffset = 0;
    return true;
}

// Failures of put repeat frame after frame: the first of a run is told, and the recovery once.
bool internal_first_failure() {
    const bool first = !internal_qsv.put_failing;
    internal_qsv.put_failing = true;
    return first;
}

// Logs the recovery only when the previous put had failed, then ends the run.
void internal_put_succeeded() {
    if (internal_qsv.put_failing)
        klog_generic(internal_qsv.logger, KLOG_LEVEL_INFO, "[MOD] Frames are encoded again");
    internal_qsv.put_failing = false;
}

// Copies the slot's frame into the locked surface: rows bytesperrow long, placed pitch apart.
void internal_copy_frame(const Image_t_new *raw, const uint8_t *src, uint32_t len,
                         mfxFrameSurface1 *surface) {
    auto &s = internal_qsv;
    uint8_t *dst = surface->Data.B;
    // The SDK splits the row pitch into two 16-bit halves. A zero pitch falls back to the input
    // width times bytes per pixel; for example, width 1920 at 32 bpp gives 7680.
    const uint32_t pitch =
        (static_cast<uint32_t>(surface->Data.PitchHigh) << 16) | surface->Data.PitchLow;
    const uint32_t spacing =
        pitch ? pitch : static_cast<uint32_t>(s.vpp_params.vpp.In.Width) * raw->bpp / 8;
    const uint32_t row = static_cast<uint32_t>(raw->bytesperrow);
    // Rows are limited to the surface height, so a taller ring image never writes past the
    // surface.
    const uint32_t rows =
        static_cast<uint32_t>(k_min(raw->height, static_cast<int>(surface->Info.Height)));
    // When rows are packed the same way on both sides, the whole image goes in one copy, capped by
    // the slot length.
    if (raw->width % 16 == 0 && spacing == row) {
        memcpy(dst, src, k_min(len, row * rows));
        return;
    }
    // Otherwise each row copies the shorter of the two lengths, and the loop stops at the first
    // row the slot does not fully hold. Example: row 5760, spacing 5888 and len 5760×100 copy 100
    // rows of 5760 bytes, placed 5888 apart.
    const uint32_t n = k_min(row, spacing);
    for (uint32_t y = 0; y < rows && (y + 1) * row <= len; ++y)
        memcpy(dst + static_cast<size_t>(y) * spacing, src + static_cast<size_t>(y) * row, n);
}

}  // namespace

qsv_module_state &qsv_state() {
    return internal_qsv;
}

// A backend installed before module_test keeps the test from loading the real library, and
// module_unload then leaves it alone.
void qsv_install_backend(const qsv_backend_t *backend) {
    g_backend = backend;
}

const qsv_backend_t *qsv_backend() {
    return g_backend;
}

void qsv_set_sdk_library(const char *name) {
    g_sdk_library = name ? name : QSV_SDK_LIBRARY;
}

// Creates the module lock once. lock_ready itself is read without the lock; module_load, init and
// set_callback call this before taking it.
void qsv_ensure_lock() {
    auto &s = internal_qsv;
    if (!s.lock_ready) {
        threading_create_lock(&s.lock);
        s.lock_ready = true;
    }
}

// Example: version 1.6 passes (1, 6) and fails (1, 7), while 2.0 passes both.
bool qsv_api_at_least(int major, int minor) {
    const auto &v = internal_qsv.version;
    return v.Major > major || (v.Major == major && v.Minor >= minor);
}

// Prints to stdout, not to the logger, with this file's name and the line given by the caller.
void qsv_print_error(int code, int line) {
    printf("\nReturn on error: error code %d,\t%s\t%d\n\n", code, __FILE__, line);
    fflush(stdout);
}

const char *qsv_status_name(mfxStatus status) {
    static const char *const names[33] = {
        "MFX_ERR_NONE",
        "MFX_WRN_IN_EXECUTION",
        "MFX_WRN_DEVICE_BUSY",
        "MFX_WRN_VIDEO_PARAM_CHANGED",
        "MFX_WRN_PARTIAL_ACCELERATION",
        "MFX_WRN_INCOMPATIBLE_VIDEO_PARAM",
        "MFX_WRN_VALUE_NOT_CHANGED",
        "MFX_WRN_OUT_OF_RANGE",
        "N/A",
        "N/A",
        "MFX_WRN_FILTER_SKIPPED",
        "MFX_WRN_INCOMPATIBLE_AUDIO_PARAM",
        "N/A",
        "MFX_ERR_UNKNOWN",
        "MFX_ERR_NULL_PTR",
        "MFX_ERR_UNSUPPORTED",
        "MFX_ERR_MEMORY_ALLOC",
        "MFX_ERR_NOT_ENOUGH_BUFFER",
        "MFX_ERR_INVALID_HANDLE",
        "MFX_ERR_LOCK_MEMORY",
        "MFX_ERR_NOT_INITIALIZED",
        "MFX_ERR_NOT_FOUND",
        "MFX_ERR_MORE_DATA",
        "MFX_ERR_MORE_SURFACE",
        "MFX_ERR_ABORTED",
        "MFX_ERR_DEVICE_LOST",
        "MFX_ERR_INCOMPATIBLE_VIDEO_PARAM",
        "MFX_ERR_INVALID_VIDEO_PARAM",
        "MFX_ERR_UNDEFINED_BEHAVIOR",
        "MFX_ERR_DEVICE_FAILED",
        "MFX_ERR_MORE_BITSTREAM",
        "MFX_ERR_INCOMPATIBLE_AUDIO_PARAM",
        "MFX_ERR_INVALID_AUDIO_PARAM",
    };
    const int s = status;
    // Status codes 0..12 index the table directly, and -1..-20 land at 13..32. For example, -3
    // maps to index 15, MFX_ERR_UNSUPPORTED.
    if (s >= 0 && s <= 12) return names[s];
    if (s >= -20 && s <= -1) return names[12 - s];
    return "N/A";
}

// Computes the encode size from source sw×sh and wanted tw×th. The target is first capped to
// 1920×1080 keeping its aspect. The source is then scaled by the factor of the tighter side, never
// upward, and each side is rounded down to a multiple of 16 and clamped.
void qsv_encode_size(int sw, int sh, int tw, int th, int *out_w, int *out_h, Logger_t *logger) {
    // The wanted size is capped keeping its aspect, in single precision.
    if (tw > 1920) {
        th = internal_truncate(
            static_cast<double>(static_cast<float>(th) * internal_fquotient(1920, tw)));
        tw = 1920;
    }
    if (th > 1080) {
        tw = internal_truncate(
            static_cast<double>(static_cast<float>(tw) * internal_fquotient(1080, th)));
        th = 1080;
    }
    const float scale_w = internal_fquotient(tw, sw);
    const float scale_h = internal_fquotient(th, sh);
    const float t_ar = internal_fquotient(tw, th);
    const float f_ar = internal_fquotient(sw, sh);
    klog_generic(logger, KLOG_LEVEL_DEBUG,
                 "[MOD] scaling variables [scale_W: %f] [scale_H: %f][tAR: %f] [fAR: %f]",
                 static_cast<double>(scale_w), static_cast<double>(scale_h),
                 static_cast<double>(t_ar), static_cast<double>(f_ar));
    klog_generic(logger, KLOG_LEVEL_DEBUG, "[MOD] Target resolution before check [t_res: %dx%d]",
                 tw, th);
    // A target wider than the source is bound by its height, otherwise by its width, so the result
    // fits both sides. Capping the factor at 1 forbids upscaling.
    float factor = t_ar > f_ar ? scale_h : scale_w;
    if (factor > 1.0f) factor = 1.0f;
    // Example: 3840×2160 to itself. The cap gives 1920×1080 and the factor 0.5, and 1920×1080
    // aligns to 1920×1072 because 1080 is not a multiple of 16.
    const int w = qsv_align_clamp(
        internal_truncate(static_cast<double>(sw) * static_cast<double>(factor)), 16, 1920);
    const int h = qsv_align_clamp(
        internal_truncate(static_cast<double>(sh) * static_cast<double>(factor)), 16, 1080);
    klog_generic(logger, KLOG_LEVEL_DEBUG, "[MOD] Target resolution after check [t_res: %dx%d]", w,
                 h);
    klog_generic(logger, KLOG_LEVEL_DEBUG,
                 "[MOD] [source_res: %dx%d] [encode_res: %dx%d] [scaling_factor: %.2f]", sw, sh, w,
                 h, static_cast<double>(factor));
    *out_w = w;
    *out_h = h;
}

// Finds the first start code, either a leading 1 byte or the first 0,1 pair, and reads the unit
// type from the byte after it. Only that first unit is checked: type 7 replaces the SPS copy and
// type 8 the PPS copy with the whole buffer.
void qsv_capture_parameter_sets(const uint8_t *data, uint32_t size) {
    auto &s = internal_qsv;
    if (!data || size == 0) return;
    uint32_t at = 0;
    if (data[0] == 1) {
        at = 1;
    } else {
        for (uint32_t i = 1; i < size && at == 0; ++i)
            if (data[i] == 1 && data[i - 1] == 0) at = i + 1;
    }
    // With no start code, or one that ends the buffer, both copies stay as they were.
    if (at == 0 || at >= size) return;
    const int type = data[at] & 0x1F;
    try {
        if (type == 7) s.sps.assign(data, data + size);
        if (type == 8) s.pps.assign(data, data + size);
    } catch (const std::bad_alloc &) {
        // The old copy stays; parameter sets are only kept for get_sps/get_pps.
    }
}

extern "C" {

// Builds the whole pipeline under the module lock; each failure returns 1 and leaves what was
// already opened for cleanup. On a fresh init the encoder and VPP parameters come from the raw
// frame. With reinit_pending set they are kept from before, and only the settings outside those
// blocks are applied again.
static int internal_qsv_init(VideoEncode_depr_t *rec, Image_t_new *raw, void *user) {
    auto &s = internal_qsv;
    if (!rec || !raw || !g_backend) return 1;
    qsv_ensure_lock();
    QsvLock guard;
    s.cur_nal = 0;
    s.sps.clear();
    s.pps.clear();
    s.status = MFX_ERR_NONE;
    s.pending_sync = nullptr;
    rec->user = user;
    s.handle_type = g_backend->device.handle_type;

    if (s.session) {
        // An init without the cleanup of the one before: start from nothing.
        const uint8_t pending = s.reinit_pending;
        // Cleanup clears reinit_pending, so the flag is saved around the call to keep a qsv_reinit
        // rebuild on its kept parameters.
        videnc_qsv_cleanup(rec);
        s.reinit_pending = pending;
    }

    s.status = internal_open_session(s.logger);
    if (s.status != MFX_ERR_NONE)
        return internal_init_failed("[MOD] Failed to init/query the SDK", s.status);

    mfxHDL handle = nullptr;
    // The device is created for the adapter the session runs on, and its handle is given to the
    // session before the frame allocator is set.
    s.status = g_backend->device.create(internal_adapter(s.logger), &handle, s.logger);
    if (s.status != MFX_ERR_NONE)
        return internal_init_failed("[MOD] Failed to init the HW device", s.status);
    s.status = sdk().CORE_SetHandle(s.session, s.handle_type, handle);
    if (s.status != MFX_ERR_NONE)
        return internal_init_failed("[MOD] Failed to set the device handle", s.status);
    s.allocator = g_backend->device.allocator;
    // With pthis cleared, the backend allocator's callbacks receive a null context, both here and
    // in put.
    s.allocator.pthis = nullptr;
    s.status = sdk().CORE_SetFrameAllocator(s.session, &s.allocator);
    if (s.status != MFX_ERR_NONE)
        return internal_init_failed("[MOD] Failed to set the frame allocator", s.status);

    if (!s.reinit_pending) {
        int w = 0;
        int h = 0;
        qsv_encode_size(raw->width, raw->height, raw->width, raw->height, &w, &h, s.logger);
        s.enc_params = mfxVideoParam{};
        mfxInfoMFX &m = s.enc_params.mfx;
        m.CodecId = MFX_CODEC_AVC;
        m.CodecProfile = MFX_PROFILE_AVC_HIGH;
        m.TargetUsage = 4;
        m.RateControlMethod = MFX_RATECONTROL_CQP;
        m.QPI = 30;
        m.QPP = 30;
        // GopRefDist 1 gives a stream without B-frames, so the B quantiser is left at 0.
        m.QPB = 0;
        m.GopRefDist = 1;
        m.IdrInterval = 0xFFFF;
        m.NumSlice = 1;
        m.NumRefFrame = 1;
        m.FrameInfo.FourCC = MFX_FOURCC_NV12;
        m.FrameInfo.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
        m.FrameInfo.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
        m.FrameInfo.FrameRateExtN = 30;
        m.FrameInfo.FrameRateExtD = 1;
        m.FrameInfo.CropX = 0;
        m.FrameInfo.CropY = 0;
        m.FrameInfo.CropW = static_cast<mfxU16>(w);
        m.FrameInfo.CropH = static_cast<mfxU16>(h);
        m.FrameInfo.Width = qsv_align16(w);
        m.FrameInfo.Height = qsv_align16(h);
    }
    // AsyncDepth, IOPattern and the extension buffers are set on every init, including rebuilds
    // that keep the parameters above.
    s.enc_params.AsyncDepth = 1;
    s.enc_params.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY;
    s.enc_params.ExtParam = nullptr;
    s.enc_params.NumExtParam = 0;
    // The extension buffers live in internal_qsv, so the ExtParam pointers stay valid as long as
    // the params. The second buffer is counted only from API 1.7, which raises NumExtParam to 2.
    if (qsv_api_at_least(1, 6)) {
        s.coding_option = mfxExtCodingOption{};
        s.coding_option.Header.BufferId = MFX_EXTBUFF_CODING_OPTION;
        s.coding_option.Header.BufferSz = sizeof s.coding_option;
        s.coding_option.MaxDecFrameBuffering = 1;
        s.coding_option.EndOfStream = MFX_CODINGOPTION_OFF;
        s.coding_option2 = mfxExtCodingOption2{};
        s.coding_option2.Header.BufferId = MFX_EXTBUFF_CODING_OPTION2;
        s.coding_option2.Header.BufferSz = sizeof s.coding_option2;
        s.ext_params[0] = &s.coding_option.Header;
        s.ext_params[1] = &s.coding_option2.Header;
        s.enc_params.ExtParam = s.ext_params;
        s.enc_params.NumExtParam = 1;
        if (qsv_api_at_least(1, 7)) {
            s.coding_option2.Trellis = MFX_TRELLIS_I | MFX_TRELLIS_P;
            s.coding_option2.RepeatPPS = MFX_CODINGOPTION_OFF;
            s.enc_params.NumExtParam = 2;
        }
    }

    if (!s.reinit_pending) {
        const mfxFrameInfo &enc = s.enc_params.mfx.FrameInfo;
        s.vpp_params = mfxVideoParam{};
        // VPP input is RGB4 at the raw frame's size, with the crop holding the real width and
        // height.
        mfxFrameInfo &in = s.vpp_params.vpp.In;
        in.FourCC = MFX_FOURCC_RGB4;
        in.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
        in.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
        in.FrameRateExtN = 30;
        in.FrameRateExtD = 1;
        in.CropX = 0;
        in.CropY = 0;
        in.CropW = static_cast<mfxU16>(raw->width);
        in.CropH = static_cast<mfxU16>(raw->height);
        in.Width = qsv_align16(raw->width);
        in.Height = qsv_align16(raw->height);
        mfxFrameInfo &out = s.vpp_params.vpp.Out;
        out.FourCC = MFX_FOURCC_NV12;
        out.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
        out.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
        out.FrameRateExtN = 30;
        out.FrameRateExtD = 1;
        out.CropX = 0;
        out.CropY = 0;
        // The output copies the encoder's crop, so the frames VPP makes are the encoder's input
        // exactly as they are.
        out.CropW = enc.CropW;
        out.CropH = enc.CropH;
        out.Width = qsv_align16(enc.CropW);
        out.Height = qsv_align16(enc.CropH);
    }
    s.vpp_params.IOPattern = MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY;
    s.vpp_do_not_use = mfxExtVPPDoNotUse{};
    s.vpp_do_not_use.Header.BufferId = MFX_EXTBUFF_VPP_DONOTUSE;
    s.vpp_do_not_use.Header.BufferSz = sizeof s.vpp_do_not_use;
    // These four filters are listed as not to be used.
    s.vpp_do_not_use_list[0] = MFX_EXTBUFF_VPP_DENOISE;
    s.vpp_do_not_use_list[1] = MFX_EXTBUFF_VPP_SCENE_ANALYSIS;
    s.vpp_do_not_use_list[2] = MFX_EXTBUFF_VPP_DETAIL;
    s.vpp_do_not_use_list[3] = MFX_EXTBUFF_VPP_PROCAMP;
    s.vpp_do_not_use.NumAlg = 4;
    s.vpp_do_not_use.AlgList = s.vpp_do_not_use_list;
    s.vpp_ext_params[0] = &s.vpp_do_not_use.Header;
    s.vpp_params.ExtParam = s.vpp_ext_params;
    s.vpp_params.NumExtParam = 1;

    // Query corrects the params in place. Warnings are positive and pass; only negative statuses
    // stop init.
    s.status = sdk().VPP_Query(s.session, &s.vpp_params, &s.vpp_params);
    if (s.status < MFX_ERR_NONE) return internal_init_failed("[MOD] Failed to query VPP", s.status);
    s.status = sdk().ENCODE_Query(s.session, &s.enc_params, &s.enc_params);
    if (s.status < MFX_ERR_NONE)
        return internal_init_failed("[MOD] Failed to query the Encoder", s.status);

    s.status = internal_allocate_surfaces();
    if (s.status < MFX_ERR_NONE) {
        klog_generic(s.logger, KLOG_LEVEL_ERROR,
                     "[MOD] Failed to initialize module [mfxStatus: %s]",
                     qsv_status_name(s.status));
        return 1;
    }
    s.status = sdk().VPP_Init(s.session, &s.vpp_params);
    if (s.status < MFX_ERR_NONE) return internal_init_failed("[MOD] Failed to init VPP", s.status);
    // vpp_open and encoder_open are set right after each Init, so cleanup closes exactly what was
    // opened.
    s.vpp_open = true;
    s.status = sdk().ENCODE_Init(s.session, &s.enc_params);
    if (s.status < MFX_ERR_NONE)
        return internal_init_failed("[MOD] Failed to init the Encoder", s.status);
    s.encoder_open = true;
    // The answer only shows that the encoder responds; scratch is discarded.
    mfxVideoParam scratch{};
    s.status = sdk().ENCODE_GetVideoParam(s.session, &scratch);
    if (s.status < MFX_ERR_NONE)
        return internal_init_failed("[MOD] Failed to get Encoder params", s.status);

    s.bitstream = mfxBitstream{};
    // The buffer starts at kBitstreamStep, and put grows it by the same step when the encoder asks
    // for more.
    s.bitstream.MaxLength = kBitstreamStep;
    klog_generic(s.logger, KLOG_LEVEL_DEBUG,
                 "[MOD] Allocated memory for bitstream buffer [size: %d KiB]", 1024);
    try {
        s.bitstream_buffer.assign(kBitstreamStep, 0);
    } catch (const std::bad_alloc &) {
        // Answered as a failure: the server would otherwise encode into no buffer.
        qsv_print_error(MFX_ERR_MEMORY_ALLOC, __LINE__);
        return 1;
    }
    s.bitstream.Data = s.bitstream_buffer.data();

    // raw_frame and user are kept in rec so that qsv_reinit can run init again on its own.
    rec->raw_frame = raw;
    rec->encoded_nal.width = s.enc_params.mfx.FrameInfo.CropW;
    rec->encoded_nal.height = s.enc_params.mfx.FrameInfo.CropH;
    klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] SDK session @ %p, [stream resolution: %dx%d]",
                 static_cast<void *>(s.session), rec->encoded_nal.width, rec->encoded_nal.height);
    // Clearing the flag here makes the next plain init rebuild the parameters from its frame.
    s.reinit_pending = 0;
    s.initialised = true;
    klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] End of initialization.");
    return 0;
}

// Hands out a pointer into the kept copy, valid until a new SPS replaces it or cleanup frees it.
// Before the lock exists it gives no data, and it returns 0 on every path.
int videnc_qsv_get_sps(VideoEncode_depr_t *, uint8_t **buf, int *size) {
    auto &s = internal_qsv;
    if (buf) *buf = nullptr;
    if (size) *size = 0;
    if (!s.lock_ready) return 0;
    QsvLock guard;
    if (!s.sps.empty()) {
        if (buf) *buf = s.sps.data();
        if (size) *size = static_cast<int>(s.sps.size());
    }
    return 0;
}

// Same as get_sps, for the PPS copy.
int videnc_qsv_get_pps(VideoEncode_depr_t *, uint8_t **buf, int *size) {
    auto &s = internal_qsv;
    if (buf) *buf = nullptr;
    if (size) *size = 0;
    if (!s.lock_ready) return 0;
    QsvLock guard;
    if (!s.pps.empty()) {
        if (buf) *buf = s.pps.data();
        if (size) *size = static_cast<int>(s.pps.size());
    }
    return 0;
}

int videnc_qsv_set_callback(VideoEncode_depr_t *, video_encode_callback_f cb) {
    auto &s = internal_qsv;
    klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] Setting the NAL sending callback to : %p",
                 reinterpret_cast<void *>(cb));
    // Creates the lock if needed, so the callback can be set before init.
    qsv_ensure_lock();
    QsvLock guard;
    s.callback = cb;
    return 0;
}

// Moves one frame through the pipeline: finish any pending encode, copy the ring slot into a free
// VPP input surface, run VPP into a free encoder surface, encode, wait and send. Returns 0 only
// for a clean encode, MODULE_NO_DATA for an empty ring or slot, and 1 or a negative status
// otherwise.
static int internal_qsv_put(VideoEncode_depr_t *rec, Image_t_new *raw) {
    auto &s = internal_qsv;
    const uint32_t t0 = get_timestamp();
    if (!rec || !raw) return 1;
    if (cb_is_empty(&raw->cb)) return MODULE_NO_DATA;
    if (!s.lock_ready) return 1;
    QsvLock guard;
    // After a failed (re-)initialisation there is no encoder until the next init succeeds.
    if (!s.initialised) {
        if (internal_first_failure())
            klog_generic(s.logger, KLOG_LEVEL_ERROR, "[MOD] Frame dropped: no encoder is running");
        return 1;
    }
    if (!internal_finish_pending(rec)) return 1;  // the frame stays in the ring
    // NAL ids restart at 0 for each frame.
    s.cur_nal = 0;

    const int in_index = internal_find_free_surface(s.vpp_in_surfaces);
    if (in_index < 0) {
        if (internal_first_failure()) qsv_print_error(MFX_ERR_MEMORY_ALLOC, __LINE__);
        return MFX_ERR_MEMORY_ALLOC;
    }
    mfxFrameSurface1 *in = &s.vpp_in_surfaces[static_cast<size_t>(in_index)];
    // The surface is locked to get CPU pointers in Data before the copy.
    mfxStatus st = s.allocator.Lock(s.allocator.pthis, in->Data.MemId, &in->Data);
    if (st != MFX_ERR_NONE) {
        if (internal_first_failure()) qsv_print_error(st, __LINE__);
        return 1;
    }
    // The ring slot is locked only around the copy and released before the surface is unlocked.
    const int slot = cb_read_lock(&raw->cb);
    uint32_t len = 0;
    uint32_t tstamp = 0;
    uint8_t *p = cb_read_direct(&raw->cb, &len, &tstamp);
    rec->encoded_nal.tstamp = tstamp;
    if (p) internal_copy_frame(raw, p, len, in);
    cb_read_unlock(&raw->cb, slot);
    // The surface is unlocked even when the slot held no data; only after that does a null slot
    // return MODULE_NO_DATA.
    st = s.allocator.Unlock(s.allocator.pthis, in->Data.MemId, &in->Data);
    if (st != MFX_ERR_NONE) {
        if (internal_first_failure()) qsv_print_error(st, __LINE__);
        return 1;
    }
    if (!p) return MODULE_NO_DATA;

    const int out_index = internal_find_free_surface(s.enc_surfaces);
    if (out_index < 0) {
        if (internal_first_failure()) qsv_print_error(MFX_ERR_NOT_FOUND, __LINE__);
        return 1;
    }
    mfxFrameSurface1 *out = &s.enc_surfaces[static_cast<size_t>(out_index)];

    mfxSyncPoint vpp_sync = nullptr;
    // A busy device is retried up to kBusyTries times. The 1 ms sleep is skipped when a sync point
    // came back anyway.
    for (int tries = 0;; ++tries) {
        st = sdk().VPP_RunFrameVPPAsync(s.session, in, out, nullptr, &vpp_sync);
        if (st == MFX_WRN_DEVICE_BUSY && tries < kBusyTries) {
            if (!vpp_sync) sleep_ms(1);
            continue;
        }
        break;
    }
    // MFX_ERR_MORE_DATA is an error status, so after this log it also ends the put below.
    if (st == MFX_ERR_MORE_DATA)
        klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] More data is needed for VPP.");
    if (st < MFX_ERR_NONE) {
        if (internal_first_failure()) qsv_print_error(st, __LINE__);
        return st;
    }

    mfxSyncPoint enc_sync = nullptr;
    for (int tries = 0;; ++tries) {
        // Success breaks out. Busy sleeps 1 ms. A warning breaks only when it brought a sync
        // point. A too-small bitstream grows the buffer and retries. Every pass counts toward
        // kBusyTries.
        st = sdk().ENCODE_EncodeFrameAsync(s.session, nullptr, out, &s.bitstream, &enc_sync);
        if (st == MFX_ERR_NONE) break;
        if (tries >= kBusyTries) {
            if (internal_first_failure())
                klog_generic(s.logger, KLOG_LEVEL_ERROR, "[MOD] Encoder error [mfxstatus: %s]",
                             qsv_status_name(st));
            return 1;
        }
        if (st == MFX_WRN_DEVICE_BUSY) {
            sleep_ms(1);
            continue;
        }
        if (st > MFX_ERR_NONE) {
            if (enc_sync) {
                klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] Encoder warning [mfxstatus: %s]",
                             qsv_status_name(st));
                break;
            }
            continue;
        }
        if (st == MFX_ERR_NOT_ENOUGH_BUFFER) {
            klog_generic(s.logger, KLOG_LEVEL_DEBUG,
                         "[MOD] Must allocate more memory for output bitstream.");
            // Growth stops once MaxLength already exceeds 10 MiB. From 1 MiB the steps go 2, 3 …
            // 11 MiB, and the next request fails.
            if (s.bitstream.MaxLength > kBitstreamLimit) {
                if (internal_first_failure())
                    klog_generic(s.logger, KLOG_LEVEL_ERROR,
                                 "[MOD] More than 10 MiB required, general encoder failire.");
                return 1;
            }
            s.bitstream.MaxLength += kBitstreamStep;
            klog_generic(s.logger, KLOG_LEVEL_DEBUG,
                         "[MOD] Reallocated memory for bitstream buffer [size: %d KiB]",
                         static_cast<int>(s.bitstream.MaxLength / 1024));
            try {
                // A new zeroed buffer replaces the old one, and DataLength and DataOffset are
                // reset so the retried encode writes from its start.
                std::vector<mfxU8> bigger(s.bitstream.MaxLength);
                s.bitstream_buffer.swap(bigger);
            } catch (const std::bad_alloc &) {
                // MaxLength goes back so it still describes the buffer that is kept.
                s.bitstream.MaxLength -= kBitstreamStep;
                if (internal_first_failure()) qsv_print_error(MFX_ERR_MEMORY_ALLOC, __LINE__);
                return MFX_ERR_MEMORY_ALLOC;
            }
            s.bitstream.Data = s.bitstream_buffer.data();
            s.bitstream.DataLength = 0;
            s.bitstream.DataOffset = 0;
            continue;
        }
        if (internal_first_failure())
            klog_generic(s.logger, KLOG_LEVEL_ERROR, "[MOD] Encoder error [mfxstatus: %s]",
                         qsv_status_name(st));
        return 1;
    }

    const mfxStatus wait = internal_sync(enc_sync);
    if (wait == MFX_WRN_IN_EXECUTION) {
        // The SDK still writes into the bitstream: hand nothing over now; the next put waits
        // for it before the buffer is used again.
        s.pending_sync = enc_sync;
        s.pending_tstamp = tstamp;
        if (internal_first_failure())
            klog_generic(s.logger, KLOG_LEVEL_WARN, "[MOD] Encoder still running after its wait");
        return 1;
    }
    // A failed wait loses the frame and is counted as a failure.
    if (wait < MFX_ERR_NONE) {
        if (internal_first_failure()) qsv_print_error(wait, __LINE__);
        return 1;
    }
    internal_send_bitstream(rec, tstamp);
    internal_put_succeeded();
    benchmark_update(&rec->metrics, static_cast<long>(get_timestamp() - t0), s.logger);
    // A positive warning from the wait still sends the frame, but the put returns 1.
    return wait == MFX_ERR_NONE ? 0 : 1;
}

// Tears down in the reverse order of init: encoder, VPP, buffers, surfaces, device, session. The
// flags are reset even without a backend, so it also works after a partial init or when called
// twice.
static int internal_qsv_cleanup(VideoEncode_depr_t *rec) {
    auto &s = internal_qsv;
    klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] Video encode cleanup called!");
    // Without a lock, init never ran, because it creates the lock first.
    if (!s.lock_ready) return 0;
    QsvLock guard;
    if (g_backend && s.session) {
        if (s.encoder_open) sdk().ENCODE_Close(s.session);
        if (s.vpp_open) sdk().VPP_Close(s.session);
    }
    s.encoder_open = false;
    s.vpp_open = false;
    s.pending_sync = nullptr;
    internal_free_buffers();
    // rec's data pointed into the bitstream buffer freed just above.
    if (rec) rec->encoded_nal.data = nullptr;
    internal_release_surfaces();
    if (g_backend) {
        g_backend->device.release();
        internal_close_session();
    }
    s.initialised = false;
    // The module lock itself stays until unload: other threads may be waiting for it.
    return 0;
}

// The table's entry points: no exception leaves the module.
int videnc_qsv_init(VideoEncode_depr_t *rec, Image_t_new *raw, void *user) {
    try {
        return internal_qsv_init(rec, raw, user);
    } catch (...) {
        return 1;
    }
}

int videnc_qsv_put(VideoEncode_depr_t *rec, Image_t_new *raw) {
    try {
        return internal_qsv_put(rec, raw);
    } catch (...) {
        return 1;
    }
}

int videnc_qsv_cleanup(VideoEncode_depr_t *rec) {
    try {
        const int rc = internal_qsv_cleanup(rec);
        // A rebuild that failed is over: the next init starts from its raw frame, not from the
        // parameters kept for that rebuild.
        internal_qsv.reinit_pending = 0;
        return rc;
    } catch (...) {
        return 1;
    }
}

}  // extern "C"

// Rebuilds the encoder with the kept parameters: cleanup, then init with the frame and user saved
// by the last successful init. The module lock is held across both calls.
int qsv_reinit(VideoEncode_depr_t *rec) {
    auto &s = internal_qsv;
    QsvLock guard;
    videnc_qsv_cleanup(rec);
    // Set after cleanup, which clears it, so that init skips rebuilding the parameters.
    s.reinit_pending = 1;
    return videnc_qsv_init(rec, rec->raw_frame, rec->user);
}

namespace {

// Function table given to the host by module_load. It lives at namespace scope, so the pointer
// stays valid while the module is loaded.
video_encode_api_t videnc_qsv_api;

// One line telling why the module cannot run here. The module's logger does not exist yet
// while it is tested, so a logger of its category is made for the line.
void internal_log_test_failure(mfxStatus st, const char *why) {
    Logger_t *logger = internal_qsv.logger ? internal_qsv.logger : klog_logger_create(kModuleName);
    klog_generic(logger, KLOG_LEVEL_ERROR,
                 "[MOD] Module failed the test sequence! [mfxStatus: %s] [reason: %s]",
                 qsv_status_name(st), why);
    if (logger != internal_qsv.logger) klog_logger_close(logger);
}

// Checks that the SDK can run here. It loads the library unless a backend is installed, opens a
// session and creates the device, then releases both whatever the outcome. A failure unloads the
// real library and clears g_backend, so a later test loads it again.
int internal_module_test() {
    auto &s = internal_qsv;
    if (!g_backend) {
        const char *why = nullptr;
        s.sdk_library = qsv_sdk_load(g_sdk_library, &g_real_backend.sdk, &why);
        if (!s.sdk_library) {
            internal_log_test_failure(MFX_ERR_UNSUPPORTED, why);
            return 1;
        }
        g_real_backend.device = qsv_va_device(QSV_VA_RENDER_NODE_DIR);
        g_backend = &g_real_backend;
    }
    s.handle_type = g_backend->device.handle_type;
    // The detailed lines of the steps go to the module logger, which does not exist yet.
    mfxStatus st = internal_open_session(s.logger);
    const char *why = nullptr;
    if (st != MFX_ERR_NONE) {
        why = st == MFX_ERR_UNSUPPORTED ? "Failed to query IntelMeadiaSDK version: no supported "
                                          "hardware implementation"
                                        : "Failed to query IntelMeadiaSDK version";
    } else {
        mfxHDL handle = nullptr;
        st = g_backend->device.create(internal_adapter(s.logger), &handle, s.logger);
        // The device reports why its creation failed, and that text becomes the logged reason.
        if (st != MFX_ERR_NONE) why = g_backend->device.last_error();
    }
    // The probe leaves no session or device open; init opens its own.
    g_backend->device.release();
    internal_close_session();
    if (why) {
        internal_log_test_failure(st, why);
        // The loader releases the library without unloading it: leave nothing behind.
        if (g_backend == &g_real_backend) {
            g_backend = nullptr;
            qsv_sdk_unload(s.sdk_library);
            s.sdk_library = nullptr;
        }
        return 1;
    }
    s.reinit_pending = 0;
    return 0;
}

}  // namespace

// Fills the function table and the attributes, and creates the lock and the logger. An existing
// logger is kept, so a second load does not create another one.
KELVANE_MODULE_EXPORT int module_load(ModuleAttrib_t *attrib) {
    auto &s = internal_qsv;
    try {
        qsv_ensure_lock();
        videnc_qsv_api = video_encode_api_t{
            videnc_qsv_init,      videnc_qsv_get_sps,
            videnc_qsv_get_pps,   videnc_qsv_set_callback,
            videnc_qsv_put,       videnc_qsv_set_param,
            videnc_qsv_get_param, videnc_qsv_request_keyframe,
            videnc_qsv_cleanup,
        };
        if (attrib) {
            attrib->type = MODULE_TYPE_VIDEO_ENCODE;
            attrib->major = 1;
            attrib->minor = 0;
            attrib->f.video_encode = &videnc_qsv_api;
        }
        if (!s.logger) s.logger = klog_logger_create(kModuleName);
        // A new load starts with no run of failures to report.
        s.put_failing = false;
        klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] Module loaded!");
    } catch (...) {
        return 1;
    }
    return 0;
}

KELVANE_MODULE_EXPORT int module_test(ModuleAttrib_t *, int major, int minor) {
    // The requested version is only logged; the result comes from the probe alone.
    klog_generic(internal_qsv.logger, KLOG_LEVEL_DEBUG,
                 "[MOD] Module test called with minimum version of %d.%d!", major, minor);
    try {
        return internal_module_test();
    } catch (...) {
        return 1;
    }
}

// Cleans up any pipeline still running and drops the callback under the lock. It then destroys the
// lock, unloads the real library and closes the logger.
KELVANE_MODULE_EXPORT int module_unload(ModuleAttrib_t *) {
    auto &s = internal_qsv;
    klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] Module unloaded!");
    if (s.lock_ready) {
        {
            // A pipeline torn down without its cleanup still leaves nothing behind.
            QsvLock guard;
            if (s.session || s.initialised) videnc_qsv_cleanup(nullptr);
            s.callback = nullptr;
        }
        // The guard's scope has ended, so the lock is not held when it is destroyed.
        threading_cleanup_lock(&s.lock);
        s.lock_ready = false;
    }
    if (g_backend == &g_real_backend) {
        g_backend = nullptr;
        qsv_sdk_unload(s.sdk_library);
        s.sdk_library = nullptr;
    }
    klog_logger_close(s.logger);
    s.logger = nullptr;
    return 0;
}
