// Feeds arbitrary bytes to one unpack function (chosen by FUZZ_RECORD) and checks what a
// successful unpack promises: it used no more than it was given, its variable parts end in
// NUL, and packing the record again reproduces exactly the bytes it used.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol_gen.h"

#ifndef FUZZ_RECORD
#error FUZZ_RECORD names the record to fuzz
#endif

#define FUZZ_CAT2(a, b) a##b
#define FUZZ_CAT(a, b) FUZZ_CAT2(a, b)

namespace {

using Record = FUZZ_RECORD;

// Variable parts that an unpack may leave allocated, also after a failure (NMLogin's uid).
[[maybe_unused]] void release(NMessage &r) {
    std::free(r.payload);
}
[[maybe_unused]] void release(NMVideoPayload &r) {
    std::free(r.payload);
}
[[maybe_unused]] void release(NMAudioPayload &r) {
    std::free(r.payload);
}
[[maybe_unused]] void release(NMAVSettings &r) {
    std::free(r.data_ptr);
}
[[maybe_unused]] void release(NMLogin &r) {
    std::free(r.uid);
    std::free(r.pass);
}
template <typename R>
[[maybe_unused]] void release(R &) {}

// A successful unpack's buffers hold the announced bytes and a NUL after them.
[[maybe_unused]] bool parts_terminated(const NMessage &r) {
    return r.payload && r.payload[r.size] == '\0';
}
[[maybe_unused]] bool parts_terminated(const NMVideoPayload &r) {
    return r.payload && r.payload[r.size] == '\0';
}
[[maybe_unused]] bool parts_terminated(const NMAudioPayload &r) {
    return r.payload && r.payload[r.size] == '\0';
}
[[maybe_unused]] bool parts_terminated(const NMAVSettings &r) {
    return r.data_size >= 0 && r.data_ptr && r.data_ptr[r.data_size] == '\0';
}
[[maybe_unused]] bool parts_terminated(const NMVersion &r) {
    return r.uuid_len < 100 && r.uuid[r.uuid_len] == 0;
}
[[maybe_unused]] bool parts_terminated(const NMLogin &r) {
    return r.uid && r.pass && r.uid[r.uid_len] == '\0' && r.pass[r.pass_len] == '\0';
}
template <typename R>
[[maybe_unused]] bool parts_terminated(const R &) {
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 1 << 18) return 0;
    const char *in = reinterpret_cast<const char *>(data);
    int bs = static_cast<int>(size);

    Record rec;
    std::memset(&rec, 0, sizeof rec);
    int used = FUZZ_CAT(dp_, FUZZ_RECORD)(&rec, in, bs);
    if (used < 0) {
        release(rec);
        return 0;
    }
    if (used > bs || !parts_terminated(rec)) std::abort();

    std::vector<char> out(static_cast<size_t>(used) + 1);
    int packed = FUZZ_CAT(cp_, FUZZ_RECORD)(&rec, out.data());
    if (packed != used || nm_encoded_size(&rec) != packed ||
        std::memcmp(out.data(), in, static_cast<size_t>(used)) != 0) {
        std::abort();
    }
    release(rec);
    return 0;
}
