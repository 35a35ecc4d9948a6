// Uses of the streamer's and the receiver's stage records, checked by clang's lock analysis and
// never linked: each is compiled with its stage locks held (KV_LOCKED), which must pass with
// -Werror, and without them, which the analysis must reject: a module call on the record (through
// rec()) and a read of one of its members.
#if defined(KV_STREAMER)
#include "ks_record.h"

int use_stage_records() {
#ifdef KV_LOCKED
    kv::ScopedLock<kv::RecursiveMutex> cap(ks->video_capture_stage.lock);
    kv::ScopedLock<kv::RecursiveMutex> enc(ks->video_encode_stage.lock);
#endif
    const int r = ks->video_capture_stage.api.load()->get(ks->video_capture_stage.rec());
    return r + ks->video_encode_stage.record.encoded_nal.width;
}

#elif defined(KV_RECEIVER)
#include "kc_record.h"

int use_stage_records() {
#ifdef KV_LOCKED
    kv::ScopedLock<kv::Mutex> dec(ks->video_decode_stage.lock);
    kv::ScopedLock<kv::Mutex> disp(ks->video_display_stage.lock);
#endif
    const int r = ks->video_decode_stage.api.load()->put(ks->video_decode_stage.rec());
    return r + (ks->video_display_stage.record.raw_frame != nullptr);
}

#else
#error "define KV_STREAMER or KV_RECEIVER"
#endif
