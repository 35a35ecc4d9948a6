// The sizes a streaming server library of this process captures and encodes at, read from its
// record under the locks that guard them.
#pragma once

#include <utility>

#include "ks_record.h"

namespace capture_test {

inline int capture_width() {
    kv::ScopedLock<kv::RecursiveMutex> l(ks->video_capture_stage.lock);
    return ks->video_capture_stage.record.raw_frame.width;
}

inline std::pair<int, int> encode_size() {
    kv::ScopedLock<kv::RecursiveMutex> l(ks->video_encode_stage.lock);
    return {ks->video_encode_stage.record.encoded_nal.width,
            ks->video_encode_stage.record.encoded_nal.height};
}

}  // namespace capture_test
