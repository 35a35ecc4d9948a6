// The playback plug-in's WAV file: float samples appended in whole blocks behind a 44-byte header
// whose two sizes stay true on disk while the file grows, so that a writer that never reaches its
// cleanup (killed, or the machine stopped) still leaves a file that states what it holds.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace wav_writer {

constexpr uint32_t kHeaderBytes = 44;
// The RIFF size (36 + the data size) is a 32-bit count: sound beyond this is not written, since
// no header could state it.
constexpr uint64_t kMostDataBytes = UINT32_MAX - 36u;
// The sizes are brought up to date at least this often while sound is written.
constexpr uint32_t kRefreshMs = 1000;

struct Format {
    uint32_t channels = 0;
    uint32_t rate = 0;
    uint32_t sample_bytes = 0;  // 4: float
};

enum class Append { kWritten, kFull, kFailed };

class WavWriter {
  public:
    WavWriter() = default;
    ~WavWriter() { close(); }
    WavWriter(const WavWriter &) = delete;
    WavWriter &operator=(const WavWriter &) = delete;

    // Takes fd, whose samples (data_bytes of them) follow the header's place, and writes the
    // header; false (fd closed) when it cannot.
    bool start(int fd, const Format &format, uint64_t data_bytes, uint32_t now_ms) {
        close();
        fd_ = fd;
        format_ = format;
        data_ = data_bytes;
        stated_at_ = now_ms;
        uint8_t *h = header_;
        memcpy(h, "RIFF", 4);
        memcpy(h + 8, "WAVEfmt ", 8);
        put_le(h + 16, 16, 4);
        put_le(h + 20, 3, 2);  // IEEE float
        put_le(h + 22, format.channels, 2);
        put_le(h + 24, format.rate, 4);
        put_le(h + 28, bytes_per_second(), 4);
        put_le(h + 32, format.channels * format.sample_bytes, 2);
        put_le(h + 34, format.sample_bytes * 8, 2);
        memcpy(h + 36, "data", 4);
        if (data_ > kMostDataBytes || !write_header()) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        return true;
    }

    // Appends one block after the samples written so far. A block that would take the data past
    // what the header can state is not written (kFull); one that could not be written whole
    // is not counted (kFailed), and the next block goes in its place.
    Append append(const uint8_t *block, size_t bytes) {
        if (fd_ < 0) return Append::kFailed;
        if (data_ + bytes > kMostDataBytes) return Append::kFull;
        if (!write_all(block, bytes, kHeaderBytes + data_)) return Append::kFailed;
        data_ += bytes;
        return Append::kWritten;
    }

    // Writes the sizes when a second of sound, or a second of time with sound in it, has gone
    // by since they were last written. Cheap when not due: called for every element.
    void refresh(uint32_t now_ms) {
        if (fd_ < 0 || data_ == stated_) return;
        if (data_ - stated_ < bytes_per_second() &&
            static_cast<int32_t>(now_ms - stated_at_) < static_cast<int32_t>(kRefreshMs))
            return;
        write_header();
        stated_at_ = now_ms;
    }

    // The sizes made exact, anything past the last whole block cut off, and the file closed.
    void close() {
        if (fd_ < 0) return;
        write_header();
        // Drops what a failed write left past the last whole block.
        const int cut = ftruncate(fd_, static_cast<off_t>(kHeaderBytes + data_));
        (void)cut;
        ::close(fd_);
        fd_ = -1;
    }

    bool is_open() const { return fd_ >= 0; }
    uint64_t data_bytes() const { return data_; }

  private:
    static void put_le(uint8_t *p, uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    uint32_t bytes_per_second() const {
        return format_.rate * format_.channels * format_.sample_bytes;
    }
    bool write_all(const uint8_t *p, size_t n, uint64_t at) {
        while (n > 0) {
            const ssize_t w = pwrite(fd_, p, n, static_cast<off_t>(at));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
            at += static_cast<uint64_t>(w);
        }
        return true;
    }
    // The samples are already in the file (written with pwrite, no buffer of ours), so the
    // header never states more than it holds; one write, so that both sizes change at once.
    bool write_header() {
        put_le(header_ + 4, static_cast<uint32_t>(36 + data_), 4);
        put_le(header_ + 40, static_cast<uint32_t>(data_), 4);
        if (!write_all(header_, kHeaderBytes, 0)) return false;
        stated_ = data_;
        return true;
    }

    int fd_ = -1;
    Format format_;
    uint64_t data_ = 0;    // bytes of samples in the file
    uint64_t stated_ = 0;  // what the header on disk says
    uint8_t header_[kHeaderBytes] = {};
    uint32_t stated_at_ = 0;
};

}  // namespace wav_writer
