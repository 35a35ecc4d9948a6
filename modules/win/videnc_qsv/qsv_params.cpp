// Run-time changes of the hardware encoder: quality, frame rate and encode size, parameter
// queries, key-frame requests, and the full re-initialisation they fall back to.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "utils/kelvane_math.h"
#include "videnc_qsv_internal.h"

namespace {

constexpr int kParamTextSize = 50;

// Copies of the running encoder's and VPP's parameters, with the reset option that makes every
// encoder Reset start a new sequence (an IDR frame with its parameter sets).
struct Scratch {
    mfxVideoParam enc{};
    mfxVideoParam vpp{};
    mfxExtEncoderResetOption reset{};
    mfxExtBuffer *enc_ext[1] = {};
};

// The copies kept in the module state never point into the scratch blocks: init attaches its
// own extension lists.
void internal_keep(const mfxVideoParam &from, mfxVideoParam *to) {
    *to = from;
    to->ExtParam = nullptr;
    to->NumExtParam = 0;
}

// Fills the scratch blocks with the running encoder's and VPP's parameters. After a failed
// (re-)initialisation the SDK has none to give (and what it leaves is no parameter set): the
// blocks then start from the kept ones, the last good parameters, and the answer is false.
bool internal_read_current(Scratch *sc) {
    auto &s = qsv_state();
    const qsv_sdk_t &sdk = qsv_backend()->sdk;
    const bool running = s.initialised && sdk.ENCODE_GetVideoParam(s.session, &sc->enc) >= 0 &&
                         sdk.VPP_GetVideoParam(s.session, &sc->vpp) >= 0;
    if (!running) {
        internal_keep(s.enc_params, &sc->enc);
        internal_keep(s.vpp_params, &sc->vpp);
    }
    if (qsv_api_at_least(1, 7)) {
        sc->reset.Header.BufferId = MFX_EXTBUFF_ENCODER_RESET_OPTION;
        sc->reset.Header.BufferSz = sizeof sc->reset;
        sc->reset.StartNewSequence = MFX_CODINGOPTION_ON;
        sc->enc_ext[0] = &sc->reset.Header;
        sc->enc.ExtParam = sc->enc_ext;
        sc->enc.NumExtParam = 1;
    }
    return running;
}

int internal_reinit_logged(VideoEncode_depr_t *rec) {
    const int rc = qsv_reinit(rec);
    if (rc == 1)
        klog_generic(qsv_state().logger, KLOG_LEVEL_ERROR, "[MOD] Encoder failed to reinitialize.");
    return rc;
}

void internal_log_outcome(const char *operation, mfxStatus st) {
    auto &s = qsv_state();
    if (st < MFX_ERR_NONE)
        klog_generic(s.logger, KLOG_LEVEL_ERROR, "[MOD] Operation %s failed [Error: %s]", operation,
                     qsv_status_name(st));
    else
        klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] Operation %s returned [Status: %s]",
                     operation, qsv_status_name(st));
}

// Query and Reset of the running encoder (and the VPP when vpp is set); a rejected Query falls
// back to the full re-initialisation.
void internal_apply(VideoEncode_depr_t *rec, Scratch *sc, bool vpp) {
    auto &s = qsv_state();
    const qsv_sdk_t &sdk = qsv_backend()->sdk;
    if (vpp) {
        s.status = sdk.VPP_Query(s.session, &sc->vpp, &sc->vpp);
        internal_log_outcome("MFXVideoVPP_Query", s.status);
        if (s.status < MFX_ERR_NONE) {
            klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] Reinitializing encoder");
            internal_reinit_logged(rec);
            return;
        }
        s.status = sdk.VPP_Reset(s.session, &sc->vpp);
        internal_log_outcome("MFXVideoVPP_Reset", s.status);
    }
    s.status = sdk.ENCODE_Query(s.session, &sc->enc, &sc->enc);
    internal_log_outcome("MFXVideoEncode_Query", s.status);
    if (s.status < MFX_ERR_NONE) {
        klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] Reinitializing encoder");
        if (internal_reinit_logged(rec) == 1) return;
    }
    s.status = sdk.ENCODE_Reset(s.session, &sc->enc);
    internal_log_outcome("MFXVideoEncode_Reset", s.status);
}

int internal_finish(const char *key) {
    auto &s = qsv_state();
    if (s.status >= MFX_ERR_NONE) return 0;
    klog_generic(s.logger, KLOG_LEVEL_ERROR, "[MOD] Failed to set param [key: %s]", key);
    return 1;
}

char *internal_text(int value) {
    char *text = static_cast<char *>(malloc(kParamTextSize));
    if (text) snprintf(text, kParamTextSize, "%d", value);
    return text;
}

int internal_set_param(VideoEncode_depr_t *rec, const char *key, const char *value) {
    auto &s = qsv_state();
    if (!value) value = "";
    const bool known = key && (strcmp(key, "cur_nal") == 0 || strcmp(key, "quality") == 0 ||
                               strcmp(key, "framerate") == 0 || strcmp(key, "resolution") == 0);
    if (!known) {
        klog_generic(s.logger, KLOG_LEVEL_ERROR, "[MOD] Error not yet implemented [key: %s]",
                     key ? key : "(null)");
        return 1;
    }
    if (!s.lock_ready || !rec) return 1;
    // Changes of the running encoder never overlap an encode, a key-frame request or a
    // re-initialisation (the module lock is re-entrant; callers hold the server's encoder lock,
    // always taken before it).
    QsvLock guard;
    if (strcmp(key, "cur_nal") == 0) {
        s.cur_nal = static_cast<uint16_t>(k_read_int(value, nullptr));
        return 0;
    }
    if (!s.session) return 1;  // nothing to change until the next init
    Scratch sc;
    const bool running = internal_read_current(&sc);

    if (strcmp(key, "quality") == 0 || strcmp(key, "framerate") == 0) {
        if (strcmp(key, "quality") == 0) {
            const int q = k_read_int(value, nullptr);
            if (q < 0 || q > 5) {
                klog_generic(s.logger, KLOG_LEVEL_ERROR,
                             "[MOD] Invalid value for setting encoder quality [value: %d]", q);
                return 1;
            }
            sc.enc.mfx.QPI = qsv_quality_qp[q];
            sc.enc.mfx.QPP = qsv_quality_qp[q];
        } else {
            klog_generic(s.logger, KLOG_LEVEL_DEBUG,
                         "[MOD] Setting encoder framerate to [value: %s]", value);
            const int n = k_read_int(value, nullptr);
            sc.enc.mfx.FrameInfo.FrameRateExtN = static_cast<mfxU32>(n);
            sc.vpp.vpp.In.FrameRateExtN = static_cast<mfxU32>(n);
            sc.vpp.vpp.Out.FrameRateExtN = static_cast<mfxU32>(n);
        }
        internal_keep(sc.enc, &s.enc_params);
        internal_keep(sc.vpp, &s.vpp_params);
        // With no running encoder to change in place, the change rebuilds it.
        if (running && qsv_api_at_least(1, 7))
            internal_apply(rec, &sc, true);
        else
            internal_reinit_logged(rec);  // a failed rebuild is answered as a failure
        return internal_finish(key);
    }

    // "resolution"
    int w = 0;
    int h = 0;
    k_read_size(value, &w, &h);
    if (w == sc.enc.mfx.FrameInfo.CropW && h == sc.enc.mfx.FrameInfo.CropH) return 0;
    s.reinit_pending = 1;
    klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] Input resolution is [source_res: %dx%d]",
                 sc.vpp.vpp.In.CropW, sc.vpp.vpp.In.CropH);
    int ew = 0;
    int eh = 0;
    const Image_t_new *raw = rec->raw_frame;
    if (!raw) return 1;
    qsv_encode_size(raw->width, raw->height, w, h, &ew, &eh, s.logger);
    mfxFrameInfo &out = sc.vpp.vpp.Out;
    out.CropW = static_cast<mfxU16>(ew);
    out.CropH = static_cast<mfxU16>(eh);
    out.Width = qsv_align16(ew);
    out.Height = out.PicStruct == MFX_PICSTRUCT_PROGRESSIVE ? qsv_align16(eh) : qsv_align32(eh);
    sc.enc.mfx.FrameInfo.Height = out.Height;
    klog_generic(s.logger, KLOG_LEVEL_DEBUG,
                 "[MOD] Applying new encoding resolution [new enc_res: %dx%d].", ew, eh);
    sc.enc.mfx.FrameInfo.CropW = static_cast<mfxU16>(ew);
    sc.enc.mfx.FrameInfo.CropH = static_cast<mfxU16>(eh);
    sc.enc.mfx.FrameInfo.Width = qsv_align16(ew);
    internal_keep(sc.enc, &s.enc_params);
    internal_keep(sc.vpp, &s.vpp_params);
    internal_reinit_logged(rec);
    return internal_finish(key);
}

int internal_request_keyframe(VideoEncode_depr_t *rec) {
    auto &s = qsv_state();
    if (!s.lock_ready || !rec) return 1;
    // Under the module lock: the reset must not run beside an encode in put.
    QsvLock guard;
    if (!s.session || !s.initialised) return 0;  // the next init starts with a key frame
    Scratch sc;
    const bool running = internal_read_current(&sc);
    s.enc_params.mfx = sc.enc.mfx;
    s.vpp_params.vpp = sc.vpp.vpp;
    if (!running || !qsv_api_at_least(1, 7)) return internal_reinit_logged(rec) == 1 ? 1 : 0;
    const qsv_sdk_t &sdk = qsv_backend()->sdk;
    s.status = sdk.ENCODE_Query(s.session, &sc.enc, &sc.enc);
    internal_log_outcome("MFXVideoEncode_Query", s.status);
    if (s.status < MFX_ERR_NONE) {
        klog_generic(s.logger, KLOG_LEVEL_DEBUG, "[MOD] Reinitializing encoder");
        return internal_reinit_logged(rec) == 1 ? 1 : 0;
    }
    s.status = sdk.ENCODE_Reset(s.session, &sc.enc);
    internal_log_outcome("MFXVideoEncode_Reset", s.status);
    return 0;
}

}  // namespace

extern "C" {

int videnc_qsv_set_param(VideoEncode_depr_t *rec, const char *key, const char *value) {
    try {
        return internal_set_param(rec, key, value);
    } catch (...) {
        return 1;
    }
}

char *videnc_qsv_get_param(VideoEncode_depr_t *rec, const char *key) {
    auto &s = qsv_state();
    if (!key || !s.lock_ready) return nullptr;
    int value = 0;
    {
        QsvLock guard;
        if (strcmp(key, "quality") == 0) {
            int level = -1;
            for (int q = 0; q < 6; ++q)
                if (qsv_quality_qp[q] == s.enc_params.mfx.QPI) level = q;
            if (level < 0) return nullptr;
            value = level;
        } else if (strcmp(key, "framerate") == 0) {
            value = static_cast<int>(s.enc_params.mfx.FrameInfo.FrameRateExtN);
        } else if (strcmp(key, "latency") == 0) {
            if (!rec) return nullptr;
            value = static_cast<int>(rec->metrics.avgms);
        } else {
            return nullptr;
        }
    }
    return internal_text(value);
}

int videnc_qsv_request_keyframe(VideoEncode_depr_t *rec) {
    try {
        return internal_request_keyframe(rec);
    } catch (...) {
        return 1;
    }
}

}  // extern "C"
