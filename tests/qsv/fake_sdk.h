// A fake Media SDK session and graphics device for the hardware encode module's tests. The
// build and CI machines have no GPU, so the SDK's encoder cannot run here: this fake stands in
// front of the SDK calls, records what the module gives it, and answers as scripted. Frames live
// in system memory, rows a little wider than the picture (as video drivers make them).
#pragma once

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "qsv_backend.h"

namespace fakeqsv {

// A surface in system memory: mem holds pitch bytes for each of height rows.
struct Frame {
    std::vector<uint8_t> mem;
    uint32_t pitch = 0;
    uint16_t width = 0;
    uint16_t height = 0;
};

// What the module did, as the fake saw it.
struct Record {
    // Each counter goes up once per call of the matching entry point, including calls that then
    // fail by script.
    int sdk_inits = 0, sdk_closes = 0;
    int enc_inits = 0, enc_closes = 0, enc_resets = 0, enc_queries = 0;
    int vpp_inits = 0, vpp_closes = 0, vpp_resets = 0, vpp_queries = 0;
    int device_creates = 0, device_releases = 0;
    mfxHandleType handle_type{};
    mfxVideoParam enc_init{}, vpp_init{}, enc_reset{}, vpp_reset{};
    // Stays -1 until an ENCODE_Init gets past the scripted status and the size check.
    int enc_init_ext = -1;  // NumExtParam given to ENCODE_Init
    bool has_co = false, has_co2 = false;
    mfxExtCodingOption co{};
    mfxExtCodingOption2 co2{};
    bool vpp_do_not_use = false;
    std::vector<mfxU32> vpp_do_not_use_list;
    bool reset_new_sequence = false;  // the last ENCODE_Reset carried StartNewSequence ON
    // One entry per AllocFrames call that got past the system-memory check; access is 0 for calls
    // through the allocator's Alloc.
    std::vector<uint16_t> alloc_types, alloc_access;
    std::vector<uint8_t> vpp_input;  // the input surface's memory at the last VPP run
    uint32_t vpp_input_pitch = 0;
    // Atomics, so a test can read these from another thread while the module encodes.
    std::atomic<int> encodes{0};
    std::atomic<bool> overlap{false};  // a Reset ran while an encode was in flight
};

// How the fake answers.
struct Script {
    mfxStatus init_status = MFX_ERR_NONE;
    // mfxVersion lists Minor before Major, so this reports API 1.35.
    mfxVersion version{{35, 1}};
    mfxStatus device_status = MFX_ERR_NONE;
    mfxStatus enc_init_status = MFX_ERR_NONE;
    int enc_query_failures = 0;  // the next N ENCODE_Query calls fail
    int enc_get_failures = 0;    // the next N ENCODE_GetVideoParam calls fail
    // Each busy answer uses up one count; after that the call goes through.
    int vpp_busy = 0;            // DEVICE_BUSY answers before the next VPP run goes through
    int enc_busy = 0;
    // EncodeFrameAsync needs this much free room in the bitstream, or it answers
    // MFX_ERR_NOT_ENOUGH_BUFFER.
    uint32_t au_size = 200;  // bytes of each access unit
    // The fifth byte written is 0x60 | this, so the default 7 gives 0x67.
    uint8_t au_nal_type = 7;
    // Counts down like vpp_busy; in_flight stays set until SyncOperation answers MFX_ERR_NONE.
    int sync_in_execution = 0;  // IN_EXECUTION answers before an encode is done
    bool slow_encode = false;   // each encode takes about a millisecond
};

// Inline variables: one shared instance across every translation unit that includes this header.
inline Record rec;
inline Script script;
inline std::mutex frames_lock;  // guards frames
// A list, so Frames handed out as MemIds keep their addresses when later allocations append more.
inline std::list<std::vector<Frame>> frames;
inline std::vector<mfxMemId> *last_mids = nullptr;
// Backs each response's mids array; list nodes never move, so data() stays valid until Free erases
// the entry.
inline std::list<std::vector<mfxMemId>> mid_lists;
// Set by an accepted encode and cleared by a SyncOperation that answers MFX_ERR_NONE; EncReset
// checks it to detect overlap.
inline std::atomic<bool> in_flight{false};
// Parameters as GetVideoParam reports them, kept without extension buffers.
inline mfxVideoParam enc_current{}, vpp_current{};
// As in the SDK, an encoder or VPP exists from a successful Init to its Close (or the session's):
// GetVideoParam and Reset answer MFX_ERR_NOT_INITIALIZED outside that span.
inline bool enc_ready = false, vpp_ready = false;
// Only their addresses are used, as opaque session, sync-point and device handles.
inline int session_token, sync_token, device_token;

// Call between tests, before the module makes any call.
inline void reset() {
    // Destroy and rebuild in place because Record holds atomics, which cannot be assigned, so rec
    // = Record{} would not compile.
    rec.~Record();
    new (&rec) Record();
    script = Script{};
    std::lock_guard<std::mutex> g(frames_lock);
    frames.clear();
    mid_lists.clear();
    in_flight = false;
    enc_ready = false;
    vpp_ready = false;
    enc_current = mfxVideoParam{};
    vpp_current = mfxVideoParam{};
}

template <class T>
const T *find_ext(const mfxVideoParam *p, mfxU32 id) {
    // Tolerates a null ExtParam array and null entries, and returns the first buffer with the id.
    for (int i = 0; p->ExtParam && i < p->NumExtParam; ++i)
        if (p->ExtParam[i] && p->ExtParam[i]->BufferId == id)
            return reinterpret_cast<const T *>(p->ExtParam[i]);
    return nullptr;
}

// The SDK refuses frames of no size.
inline bool sized(const mfxFrameInfo &f) {
    // Crop sizes count too: a 1920x1080 frame with CropW 0 is refused.
    return f.Width > 0 && f.Height > 0 && f.CropW > 0 && f.CropH > 0;
}

// Copies every fixed field but keeps the destination's own ExtParam array and count, so a caller's
// extension buffers are neither filled nor replaced.
inline void copy_params(mfxVideoParam *to, const mfxVideoParam &from) {
    mfxExtBuffer **ext = to->ExtParam;
    const mfxU16 n = to->NumExtParam;
    *to = from;
    to->ExtParam = ext;
    to->NumExtParam = n;
}

// ---- the SDK ----
inline mfxStatus Init(mfxIMPL, mfxVersion *, mfxSession *s) {
    rec.sdk_inits++;
    if (script.init_status != MFX_ERR_NONE) return script.init_status;
    *s = reinterpret_cast<mfxSession>(&session_token);
    return MFX_ERR_NONE;
}
inline mfxStatus Close(mfxSession) {
    rec.sdk_closes++;
    // Closing the session ends the encoder and VPP as well, so their GetVideoParam and Reset
    // answer NOT_INITIALIZED afterwards.
    enc_ready = false;
    vpp_ready = false;
    return MFX_ERR_NONE;
}
inline mfxStatus QueryIMPL(mfxSession, mfxIMPL *impl) {
    *impl = MFX_IMPL_HARDWARE | MFX_IMPL_VIA_VAAPI;
    return MFX_ERR_NONE;
}
inline mfxStatus QueryVersion(mfxSession, mfxVersion *v) {
    *v = script.version;
    return MFX_ERR_NONE;
}
inline mfxStatus SetHandle(mfxSession, mfxHandleType t, mfxHDL) {
    rec.handle_type = t;
    return MFX_ERR_NONE;
}
inline mfxStatus SetFrameAllocator(mfxSession, mfxFrameAllocator *) {
    return MFX_ERR_NONE;
}
// With sync_in_execution at 2, the first two calls answer MFX_WRN_IN_EXECUTION and the third
// clears in_flight; the sync point itself is ignored.
inline mfxStatus SyncOperation(mfxSession, mfxSyncPoint, mfxU32) {
    if (script.slow_encode) std::this_thread::sleep_for(std::chrono::microseconds(500));
    if (script.sync_in_execution > 0) {
        script.sync_in_execution--;
        return MFX_WRN_IN_EXECUTION;
    }
    in_flight = false;
    return MFX_ERR_NONE;
}
inline mfxStatus EncQuery(mfxSession, mfxVideoParam *in, mfxVideoParam *out) {
    rec.enc_queries++;
    // out is filled before the scripted failure, so a failing query still returns the input
    // unchanged.
    if (in != out) *out = *in;
    if (script.enc_query_failures > 0) {
        script.enc_query_failures--;
        return MFX_ERR_INVALID_VIDEO_PARAM;
    }
    return MFX_ERR_NONE;
}
inline mfxStatus EncQueryIOSurf(mfxSession, mfxVideoParam *par, mfxFrameAllocRequest *r) {
    // Asks for two surfaces of the encoder's own frame format, at least one.
    r->Info = par->mfx.FrameInfo;
    r->NumFrameMin = 1;
    r->NumFrameSuggested = 2;
    // The SDK's own flag 0x1000 on the encoder's request.
    r->Type = MFX_MEMTYPE_FROM_ENCODE | MFX_MEMTYPE_EXTERNAL_FRAME |
              MFX_MEMTYPE_VIDEO_MEMORY_ENCODER_TARGET;
    return MFX_ERR_NONE;
}
inline mfxStatus EncInit(mfxSession, mfxVideoParam *p) {
    rec.enc_inits++;
    // Scripted status and size check come before anything is recorded, so a failed init leaves
    // rec.enc_init and enc_ready as they were.
    if (script.enc_init_status != MFX_ERR_NONE) return script.enc_init_status;
    if (!sized(p->mfx.FrameInfo)) return MFX_ERR_INVALID_VIDEO_PARAM;
    rec.enc_init = *p;
    rec.enc_init_ext = p->NumExtParam;
    const auto *co = find_ext<mfxExtCodingOption>(p, MFX_EXTBUFF_CODING_OPTION);
    const auto *co2 = find_ext<mfxExtCodingOption2>(p, MFX_EXTBUFF_CODING_OPTION2);
    rec.has_co = co != nullptr;
    rec.has_co2 = co2 != nullptr;
    if (co) rec.co = *co;
    if (co2) rec.co2 = *co2;
    enc_current = *p;
    // Extension buffers are dropped from the kept copy, so later GetVideoParam calls report fixed
    // fields only.
    enc_current.ExtParam = nullptr;
    enc_current.NumExtParam = 0;
    enc_ready = true;
    return MFX_ERR_NONE;
}
inline mfxStatus EncReset(mfxSession, mfxVideoParam *p) {
    rec.enc_resets++;
    if (!enc_ready) return MFX_ERR_NOT_INITIALIZED;
    // An encode accepted but not yet synced marks the overlap this Reset caused.
    if (in_flight) rec.overlap = true;
    rec.enc_reset = *p;
    const auto *ro = find_ext<mfxExtEncoderResetOption>(p, MFX_EXTBUFF_ENCODER_RESET_OPTION);
    rec.reset_new_sequence = ro && ro->StartNewSequence == MFX_CODINGOPTION_ON;
    // enc_current's null ExtParam survives, since copy_params keeps the destination's pointer.
    copy_params(&enc_current, *p);
    enc_current.mfx = p->mfx;
    return MFX_ERR_NONE;
}
inline mfxStatus EncClose(mfxSession) {
    rec.enc_closes++;
    enc_ready = false;
    return MFX_ERR_NONE;
}
inline mfxStatus EncGetVideoParam(mfxSession, mfxVideoParam *p) {
    // Checked before the scripted failures, which are therefore used up only while an encoder
    // exists.
    if (!enc_ready) return MFX_ERR_NOT_INITIALIZED;
    if (script.enc_get_failures > 0) {
        script.enc_get_failures--;
        return MFX_ERR_DEVICE_LOST;
    }
    copy_params(p, enc_current);
    return MFX_ERR_NONE;
}
inline mfxStatus EncodeFrameAsync(mfxSession, mfxEncodeCtrl *, mfxFrameSurface1 *, mfxBitstream *bs,
                                  mfxSyncPoint *sync) {
    // Busy answers come before the room check and write nothing.
    if (script.enc_busy > 0) {
        script.enc_busy--;
        return MFX_WRN_DEVICE_BUSY;
    }
    // Free room is MaxLength minus DataOffset minus DataLength; the unit is appended after any
    // data already there.
    if (bs->MaxLength - bs->DataOffset - bs->DataLength < script.au_size)
        return MFX_ERR_NOT_ENOUGH_BUFFER;
    in_flight = true;
    uint8_t *p = bs->Data + bs->DataOffset + bs->DataLength;
    const uint8_t head[5] = {0, 0, 0, 1, static_cast<uint8_t>(0x60 | script.au_nal_type)};
    // Filler first, then the header over its start: with au_size 200, bytes 0 to 4 are 00 00 00 01
    // and the NAL byte, and 195 bytes of 0x88 follow; below 5, only the first au_size header bytes
    // fit.
    memset(p, 0x88, script.au_size);
    memcpy(p, head, std::min<uint32_t>(5, script.au_size));
    bs->DataLength += script.au_size;
    rec.encodes++;
    *sync = reinterpret_cast<mfxSyncPoint>(&sync_token);
    return MFX_ERR_NONE;
}
inline mfxStatus VppQuery(mfxSession, mfxVideoParam *in, mfxVideoParam *out) {
    rec.vpp_queries++;
    if (in != out) *out = *in;
    return MFX_ERR_NONE;
}
inline mfxStatus VppQueryIOSurf(mfxSession, mfxVideoParam *par, mfxFrameAllocRequest r[2]) {
    // Two requests: two input surfaces suggested in VPP's input format, one output surface in its
    // output format.
    r[0].Info = par->vpp.In;
    r[0].NumFrameMin = 1;
    r[0].NumFrameSuggested = 2;
    r[0].Type = MFX_MEMTYPE_FROM_VPPIN | MFX_MEMTYPE_EXTERNAL_FRAME |
                MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET;
    r[1].Info = par->vpp.Out;
    r[1].NumFrameMin = 1;
    r[1].NumFrameSuggested = 1;
    r[1].Type = MFX_MEMTYPE_FROM_VPPOUT | MFX_MEMTYPE_EXTERNAL_FRAME |
                MFX_MEMTYPE_VIDEO_MEMORY_PROCESSOR_TARGET;
    return MFX_ERR_NONE;
}
inline mfxStatus VppInit(mfxSession, mfxVideoParam *p) {
    rec.vpp_inits++;
    // No scripted failure here; only frames with no size in either direction are refused.
    if (!sized(p->vpp.In) || !sized(p->vpp.Out)) return MFX_ERR_INVALID_VIDEO_PARAM;
    rec.vpp_init = *p;
    const auto *dnu = find_ext<mfxExtVPPDoNotUse>(p, MFX_EXTBUFF_VPP_DONOTUSE);
    rec.vpp_do_not_use = dnu != nullptr;
    rec.vpp_do_not_use_list.clear();
    // Records the algorithm ids the module asked VPP not to use, replacing those of any earlier
    // init.
    if (dnu) rec.vpp_do_not_use_list.assign(dnu->AlgList, dnu->AlgList + dnu->NumAlg);
    vpp_current = *p;
    vpp_current.ExtParam = nullptr;
    vpp_current.NumExtParam = 0;
    vpp_ready = true;
    return MFX_ERR_NONE;
}
inline mfxStatus VppReset(mfxSession, mfxVideoParam *p) {
    rec.vpp_resets++;
    if (!vpp_ready) return MFX_ERR_NOT_INITIALIZED;
    rec.vpp_reset = *p;
    copy_params(&vpp_current, *p);
    vpp_current.vpp = p->vpp;
    return MFX_ERR_NONE;
}
inline mfxStatus VppClose(mfxSession) {
    rec.vpp_closes++;
    vpp_ready = false;
    return MFX_ERR_NONE;
}
inline mfxStatus VppGetVideoParam(mfxSession, mfxVideoParam *p) {
    if (!vpp_ready) return MFX_ERR_NOT_INITIALIZED;
    copy_params(p, vpp_current);
    return MFX_ERR_NONE;
}
inline mfxStatus RunFrameVPPAsync(mfxSession, mfxFrameSurface1 *in, mfxFrameSurface1 *,
                                  mfxExtVppAuxData *, mfxSyncPoint *sync) {
    if (script.vpp_busy > 0) {
        script.vpp_busy--;
        return MFX_WRN_DEVICE_BUSY;
    }
    // The input surface's MemId must be a Frame from AllocFrames; its whole memory and pitch are
    // copied, so tests can inspect what the module wrote.
    const Frame *f = static_cast<const Frame *>(in->Data.MemId);
    rec.vpp_input = f->mem;
    rec.vpp_input_pitch = f->pitch;
    *sync = reinterpret_cast<mfxSyncPoint>(&sync_token);
    return MFX_ERR_NONE;
}

// ---- the device ----
inline mfxStatus DeviceCreate(unsigned, mfxHDL *h, Logger_t *) {
    // Counted even when the scripted status makes creation fail, in which case no handle is
    // written.
    rec.device_creates++;
    if (script.device_status != MFX_ERR_NONE) return script.device_status;
    *h = &device_token;
    return MFX_ERR_NONE;
}
inline void DeviceRelease() {
    rec.device_releases++;
}
inline const char *DeviceError() {
    return "scripted device failure";
}
inline mfxStatus AllocFrames(mfxFrameAllocRequest *r, mfxFrameAllocResponse *resp,
                             uint16_t access) {
    // Only video-memory requests are served; a system-memory request is refused before anything is
    // recorded.
    if (r->Type & MFX_MEMTYPE_SYSTEM_MEMORY) return MFX_ERR_UNSUPPORTED;
    std::lock_guard<std::mutex> g(frames_lock);
    rec.alloc_types.push_back(r->Type);
    rec.alloc_access.push_back(access);
    std::vector<Frame> fs(r->NumFrameSuggested);
    std::vector<mfxMemId> mids;
    for (Frame &f : fs) {
        f.width = r->Info.Width;
        f.height = r->Info.Height;
        // Four bytes per pixel plus 64 bytes of padding: a 1920-wide frame gets 7744-byte rows,
        // 7744 × 1080 bytes in all.
        f.pitch = static_cast<uint32_t>(f.width) * 4 + 64;
        f.mem.assign(static_cast<size_t>(f.pitch) * f.height, 0);
    }
    frames.push_back(std::move(fs));
    // MemIds point at the Frames once they sit in the list, so the addresses are the final ones.
    for (Frame &f : frames.back())
        mids.push_back(&f);
    mid_lists.push_back(std::move(mids));
    resp->mids = mid_lists.back().data();
    // Always grants the suggested count, never just the minimum.
    resp->NumFrameActual = r->NumFrameSuggested;
    return MFX_ERR_NONE;
}
inline mfxStatus Alloc(mfxHDL, mfxFrameAllocRequest *r, mfxFrameAllocResponse *resp) {
    return AllocFrames(r, resp, 0);
}
inline mfxStatus Lock(mfxHDL, mfxMemId mid, mfxFrameData *d) {
    Frame *f = static_cast<Frame *>(mid);
    // The four channels sit in consecutive bytes, B first, in one packed plane.
    d->B = f->mem.data();
    d->G = d->B + 1;
    d->R = d->B + 2;
    d->A = d->B + 3;
    d->PitchLow = static_cast<mfxU16>(f->pitch);
    return MFX_ERR_NONE;
}
inline mfxStatus Unlock(mfxHDL, mfxMemId, mfxFrameData *d) {
    d->PitchLow = 0;
    d->B = d->G = d->R = d->A = nullptr;
    return MFX_ERR_NONE;
}
inline mfxStatus GetHDL(mfxHDL, mfxMemId mid, mfxHDL *h) {
    *h = mid;
    return MFX_ERR_NONE;
}
inline mfxStatus Free(mfxHDL, mfxFrameAllocResponse *resp) {
    std::lock_guard<std::mutex> g(frames_lock);
    // Drops only the mids array the response points at; the Frames stay in frames until reset(),
    // and an unknown array erases nothing.
    for (auto it = mid_lists.begin(); it != mid_lists.end(); ++it)
        if (it->data() == resp->mids) {
            mid_lists.erase(it);
            break;
        }
    resp->mids = nullptr;
    return MFX_ERR_NONE;
}

inline qsv_sdk_t sdk() {
    // Positional initialisation, so the order must follow the fields of qsv_sdk_t.
    return qsv_sdk_t{Init,
                     Close,
                     QueryIMPL,
                     QueryVersion,
                     SetHandle,
                     SetFrameAllocator,
                     SyncOperation,
                     EncQuery,
                     EncQueryIOSurf,
                     EncInit,
                     EncReset,
                     EncClose,
                     EncGetVideoParam,
                     EncodeFrameAsync,
                     VppQuery,
                     VppQueryIOSurf,
                     VppInit,
                     VppReset,
                     VppClose,
                     VppGetVideoParam,
                     RunFrameVPPAsync};
}

inline qsv_device_t device() {
    qsv_device_t d{};
    d.handle_type = MFX_HANDLE_VA_DISPLAY;
    d.create = DeviceCreate;
    d.release = DeviceRelease;
    d.last_error = DeviceError;
    // A zeroed allocator first, so any field not set below stays null.
    d.allocator = mfxFrameAllocator{};
    d.allocator.Alloc = Alloc;
    d.allocator.Lock = Lock;
    d.allocator.Unlock = Unlock;
    d.allocator.GetHDL = GetHDL;
    d.allocator.Free = Free;
    d.alloc_frames = AllocFrames;
    return d;
}

}  // namespace fakeqsv
