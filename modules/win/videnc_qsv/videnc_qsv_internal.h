// The hardware encode module's state and its helpers, shared by its source files and its tests.
#ifndef KELVANE_VIDENC_QSV_INTERNAL_H
#define KELVANE_VIDENC_QSV_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <vector>

#include <mfxvideo.h>

#include "module_depr.h"
#include "qsv_backend.h"
#include "utils/log.h"
#include "utils/threading.h"

// Quality level (0 lowest .. 5 highest) to QP of I and P frames; the initial QP 30 is level 2.
extern const uint16_t qsv_quality_qp[6];

struct qsv_module_state {
    mfxStatus status;    // of the last SDK step
    mfxVersion version;  // API version of the implementation the session loaded
    mfxHandleType handle_type;
    mfxSession session;  // null while none is open
    bool encoder_open;   // encoder and VPP initialised on the session
    bool vpp_open;
    mfxVideoParam enc_params;
    mfxVideoParam vpp_params;
    mfxExtCodingOption coding_option;
    mfxExtCodingOption2 coding_option2;
    mfxExtBuffer *ext_params[2];  // the encoder's extension list
    mfxExtVPPDoNotUse vpp_do_not_use;
    mfxU32 vpp_do_not_use_list[4];
    mfxExtBuffer *vpp_ext_params[1];
    std::vector<mfxFrameSurface1> enc_surfaces;  // VPP output and encoder input at once
    std::vector<mfxFrameSurface1> vpp_in_surfaces;
    mfxFrameAllocator allocator;
    mfxFrameAllocResponse vpp_in_response;
    mfxFrameAllocResponse enc_response;
    mfxBitstream bitstream;
    std::vector<mfxU8> bitstream_buffer;  // bitstream.Data points into it
    uint16_t enc_surface_count;
    uint16_t vpp_in_surface_count;
    std::atomic<uint16_t> cur_nal;
    uint8_t reinit_pending;
    video_encode_callback_f callback;
    std::vector<uint8_t> sps;
    std::vector<uint8_t> pps;
    // The module lock, re-entrant. Lives from the first load or init to unload, so that
    // key-frame requests and resolution changes from other threads can always take it. Guards
    // everything above from put's surface lock to its answer, every re-initialisation and every
    // change of the running encoder.
    Lock_t lock;
    std::atomic<bool> lock_ready;
    Logger_t *logger;
    // An encode whose wait ran out: the SDK still writes into the bitstream until it is synced.
    mfxSyncPoint pending_sync;
    uint32_t pending_tstamp;
    bool initialised;   // between a successful init and cleanup
    bool put_failing;   // put failed since the last frame it encoded (told once per run)
    void *sdk_library;  // the SDK loaded by module_test, released by module_unload
};

qsv_module_state &qsv_state();

// The SDK and device the module uses. Tests install a fake; null returns to the real ones,
// loaded when the module is tested.
void qsv_install_backend(const qsv_backend_t *backend);
const qsv_backend_t *qsv_backend();
// The SDK library module_test loads (QSV_SDK_LIBRARY unless a test names another).
void qsv_set_sdk_library(const char *name);

// Name of an SDK status for the log ("N/A" for unknown ones).
const char *qsv_status_name(mfxStatus status);

// The encode size for a source sw x sh and a wanted tw x th (logged at debug level).
void qsv_encode_size(int sw, int sh, int tw, int th, int *w, int *h, Logger_t *logger);
inline uint16_t qsv_align16(int v) {
    return static_cast<uint16_t>((v + 15) & ~15);
}
inline uint16_t qsv_align32(int v) {
    return static_cast<uint16_t>((v + 31) & ~31);
}

// Replaces the SPS or PPS copy when the chunk's first NAL unit is one.
void qsv_capture_parameter_sets(const uint8_t *data, uint32_t size);

// The API version the session loaded is at least major.minor.
bool qsv_api_at_least(int major, int minor);

// Prints the standard-output error line of a failing step.
void qsv_print_error(int code, int line);

// The full re-initialisation (cleanup then init keeping the parameter blocks), with the module
// lock held. Answers init's answer.
int qsv_reinit(VideoEncode_depr_t *rec);

// RAII holder of the module lock.
class QsvLock {
  public:
    QsvLock() { threading_lock(&qsv_state().lock); }
    ~QsvLock() { threading_unlock(&qsv_state().lock); }
    QsvLock(const QsvLock &) = delete;
    QsvLock &operator=(const QsvLock &) = delete;
};
// Makes the module lock if it does not exist yet (module_load, or an init without it).
void qsv_ensure_lock();

// The table's functions, exported by name as well. The module keeps rec and raw from init until
// cleanup; a failed init leaves what it built for cleanup. No exception leaves them.
#define QSV_EXPORT __attribute__((visibility("default")))
extern "C" {
QSV_EXPORT int videnc_qsv_init(VideoEncode_depr_t *rec, Image_t_new *raw, void *user);
// The copies stay the module's, valid until the next parameter set arrives or cleanup.
QSV_EXPORT int videnc_qsv_get_sps(VideoEncode_depr_t *rec, uint8_t **buf, int *size);
QSV_EXPORT int videnc_qsv_get_pps(VideoEncode_depr_t *rec, uint8_t **buf, int *size);
QSV_EXPORT int videnc_qsv_set_callback(VideoEncode_depr_t *rec, video_encode_callback_f cb);
// Chunks handed to the callback live in the module's output buffer, valid during the call.
QSV_EXPORT int videnc_qsv_put(VideoEncode_depr_t *rec, Image_t_new *raw);
QSV_EXPORT int videnc_qsv_set_param(VideoEncode_depr_t *rec, const char *key, const char *value);
// A new text from malloc that the caller frees, or null.
QSV_EXPORT char *videnc_qsv_get_param(VideoEncode_depr_t *rec, const char *key);
QSV_EXPORT int videnc_qsv_request_keyframe(VideoEncode_depr_t *rec);
QSV_EXPORT int videnc_qsv_cleanup(VideoEncode_depr_t *rec);
}

#endif
