// What the playback plug-in wrote, read back: what a WAV file's header states against what the
// file holds, and whether it is complete.
#pragma once

#include <gtest/gtest.h>
#include <string.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace testsupport {

// A WAV file's header (read from its first bytes only: the file may be large and sparse) and
// its size.
struct WavSizes {
    std::string failure;  // empty when the file has a RIFF WAVE header with a data chunk
    uint64_t file_bytes = 0;
    uint32_t riff = 0;       // the RIFF size the header states
    uint32_t data = 0;       // the data size the header states
    uint64_t data_at = 0;    // where the samples start
    uint32_t byte_rate = 0;  // bytes of samples per second, from the format chunk
    // The samples the file holds.
    uint64_t data_held() const { return file_bytes > data_at ? file_bytes - data_at : 0; }
};

inline WavSizes wav_sizes(const std::string &file) {
    WavSizes s;
    std::error_code ec;
    s.file_bytes = std::filesystem::file_size(file, ec);
    std::string b(4096, '\0');
    std::ifstream in(file, std::ios::binary);
    in.read(&b[0], static_cast<std::streamsize>(b.size()));
    b.resize(static_cast<size_t>(in.gcount()));
    auto le32 = [&b](size_t at) {
        uint32_t v = 0;
        memcpy(&v, b.data() + at, 4);
        return v;
    };
    if (ec || b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
        s.failure = file + ": no RIFF WAVE header";
        return s;
    }
    s.riff = le32(4);
    for (size_t pos = 12; pos + 8 <= b.size(); pos += 8 + le32(pos + 4)) {
        if (b.compare(pos, 4, "fmt ") == 0 && pos + 20 <= b.size()) s.byte_rate = le32(pos + 16);
        if (b.compare(pos, 4, "data") != 0) continue;
        s.data = le32(pos + 4);
        s.data_at = pos + 8;
        return s;
    }
    s.failure = file + ": no data chunk";
    return s;
}

// A WAV file whose RIFF and data lengths both match what the file holds, with sound in it (a
// writer that never finished its header leaves them short or 0).
inline ::testing::AssertionResult complete_wav(const std::string &file) {
    const WavSizes s = wav_sizes(file);
    if (!s.failure.empty()) return ::testing::AssertionFailure() << s.failure;
    if (s.riff != s.file_bytes - 8)
        return ::testing::AssertionFailure()
               << "RIFF length " << s.riff << ", file holds " << s.file_bytes - 8;
    if (s.data == 0 || s.data != s.data_held())
        return ::testing::AssertionFailure()
               << "data length " << s.data << ", file holds " << s.data_held();
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport
