// The playback plug-in's WAV writer on real files: its header follows the samples while the file
// grows, and near the 4 GiB a header can state (a sparse file whose data already sits there) it
// stops taking sound with the header still exact. The clock is the caller's, given in ms.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "temp_dir.h"
#include "wav_file.h"
#include "wav_writer.h"

using namespace testsupport;
using wav_writer::Append;
using wav_writer::WavWriter;

namespace {

// What the daemon's Opus decoder hands the plug-in: 48 kHz stereo float, 10 ms elements.
const wav_writer::Format kFormat{2, 48000, 4};
constexpr size_t kBlock = 3840;
constexpr uint64_t kSecond = 384000;

// The header states exactly the samples the file holds.
::testing::AssertionResult exact(const std::string &file) {
    const WavSizes s = wav_sizes(file);
    if (!s.failure.empty()) return ::testing::AssertionFailure() << s.failure;
    if (s.data != s.data_held() || s.riff != s.file_bytes - 8)
        return ::testing::AssertionFailure()
               << "header: RIFF " << s.riff << ", data " << s.data << "; file: " << s.file_bytes - 8
               << " after the RIFF size, " << s.data_held() << " of samples";
    return ::testing::AssertionSuccess();
}

// A new file whose data chunk already holds `data` bytes (sparse: nothing is written there).
int file_holding(const std::string &path, uint64_t data) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(wav_writer::kHeaderBytes + data)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(PlaybackFile, HeaderFollowsTheSamplesWithinASecond) {
    TempDir dir("kelvane-playback-file");
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("playback.wav");
    WavWriter wav;
    ASSERT_TRUE(wav.start(file_holding(path, 0), kFormat, 0, 5000));
    EXPECT_TRUE(exact(path));
    const std::vector<uint8_t> block(kBlock, 0x11);

    // Elements played one per 10 ms: the sizes lag by less than a second of sound and of time,
    // never ahead of the samples.
    uint32_t now = 5000;
    for (int i = 0; i < 350; ++i, now += 10) {
        ASSERT_EQ(wav.append(block.data(), block.size()), Append::kWritten);
        wav.refresh(now);
        const WavSizes s = wav_sizes(path);
        ASSERT_LE(s.data, s.data_held()) << "element " << i;
        ASSERT_LT(s.data_held() - s.data, kSecond) << "element " << i;
        ASSERT_EQ(s.riff, s.data + 36) << "element " << i;
    }
    // A burst (a second and a half of sound in one ms) is stated once a second of it is in.
    for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(wav.append(block.data(), block.size()), Append::kWritten);
        wav.refresh(now);
        const WavSizes s = wav_sizes(path);
        ASSERT_LT(s.data_held() - s.data, kSecond) << "burst element " << i;
    }
    // Long after the last statement, an element is stated at once; the next one a second
    // after that, not before.
    now += 5000;
    ASSERT_EQ(wav.append(block.data(), block.size()), Append::kWritten);
    wav.refresh(now);
    ASSERT_TRUE(exact(path));
    ASSERT_EQ(wav.append(block.data(), block.size()), Append::kWritten);
    wav.refresh(now + 999);
    EXPECT_EQ(wav_sizes(path).data_held() - wav_sizes(path).data, kBlock);
    wav.refresh(now + 1000);
    EXPECT_TRUE(exact(path));
    wav.close();
    EXPECT_TRUE(complete_wav(path));
    EXPECT_EQ(wav_sizes(path).data, 502 * kBlock);
}

struct NearTheLimit {
    const char *name;
    uint64_t data;  // already in the file
    int fit;        // blocks that still fit
};

void PrintTo(const NearTheLimit &c, std::ostream *os) {
    *os << c.name;
}

class PlaybackFileAtTheLimit : public ::testing::TestWithParam<NearTheLimit> {};

TEST_P(PlaybackFileAtTheLimit, StopsTakingSoundAndKeepsTheHeaderExact) {
    const NearTheLimit c = GetParam();
    TempDir dir("kelvane-playback-limit");
    ASSERT_TRUE(dir.ok());
    const std::string path = dir.file("playback.wav");
    WavWriter wav;
    ASSERT_TRUE(wav.start(file_holding(path, c.data), kFormat, c.data, 0));
    EXPECT_TRUE(exact(path));
    const std::vector<uint8_t> block(kBlock, 0x22);
    uint32_t now = 0;
    int written = 0;
    for (int i = 0; i < c.fit + 5; ++i, now += 10) {
        const Append r = wav.append(block.data(), block.size());
        if (r == Append::kWritten) ++written;
        EXPECT_EQ(r, i < c.fit ? Append::kWritten : Append::kFull) << "block " << i;
        wav.refresh(now);
        const WavSizes s = wav_sizes(path);
        ASSERT_LE(s.data, s.data_held()) << "block " << i;
        ASSERT_EQ(s.riff, static_cast<uint64_t>(s.data) + 36) << "block " << i;
    }
    EXPECT_EQ(written, c.fit);
    wav.refresh(now + 1000);
    EXPECT_TRUE(exact(path));
    wav.close();
    EXPECT_TRUE(exact(path));
    EXPECT_EQ(wav_sizes(path).data_held(), c.data + static_cast<uint64_t>(c.fit) * kBlock);
}

constexpr uint64_t kMost = wav_writer::kMostDataBytes;  // 2^32 - 1 - 36
INSTANTIATE_TEST_SUITE_P(
    Sizes, PlaybackFileAtTheLimit,
    ::testing::Values(NearTheLimit{"three_blocks_below", kMost - 3 * kBlock, 3},
                      NearTheLimit{"two_and_a_half_below", kMost - 2 * kBlock - kBlock / 2, 2},
                      NearTheLimit{"a_byte_short_of_one", kMost - kBlock + 1, 0},
                      NearTheLimit{"exactly_full", kMost, 0}),
    [](const ::testing::TestParamInfo<NearTheLimit> &i) { return std::string(i.param.name); });

}  // namespace
