// What the playback plug-in wrote, read back: whether a WAV file is complete.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <cstdint>
#include <string>

#include "file_wait.h"

namespace testsupport {

// A WAV file whose RIFF and data lengths both match what the file holds, with sound in it (a
// writer that never finished its header leaves them short or 0).
inline ::testing::AssertionResult complete_wav(const std::string &file) {
    const std::string b = read_file(file);
    auto le32 = [&b](size_t at) {
        uint32_t v = 0;
        memcpy(&v, b.data() + at, 4);
        return v;
    };
    if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0)
        return ::testing::AssertionFailure() << file << ": no RIFF WAVE header";
    if (le32(4) != b.size() - 8)
        return ::testing::AssertionFailure()
               << "RIFF length " << le32(4) << ", file holds " << b.size() - 8;
    for (size_t pos = 12; pos + 8 <= b.size(); pos += 8 + le32(pos + 4)) {
        if (b.compare(pos, 4, "data") != 0) continue;
        const uint32_t len = le32(pos + 4);
        if (len == 0 || len != b.size() - pos - 8)
            return ::testing::AssertionFailure()
                   << "data length " << len << ", file holds " << b.size() - pos - 8;
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no data chunk";
}

}  // namespace testsupport
