// The wire messages written byte by byte, for the test peers built on Debian's stock ENet: they
// link nothing of the project, so that they stay independent of its pack functions.
#pragma once

#include <vector>

namespace stockwire {

inline void put_u16(std::vector<unsigned char> &b, unsigned v) {
    b.push_back((unsigned char)(v >> 8));
    b.push_back((unsigned char)v);
}

inline void put_u32(std::vector<unsigned char> &b, unsigned v) {
    put_u16(b, v >> 16);
    put_u16(b, v & 0xffff);
}

// The message frame: type, 16-bit size, payload.
inline std::vector<unsigned char> frame(unsigned char type,
                                        const std::vector<unsigned char> &payload) {
    std::vector<unsigned char> f;
    f.push_back(type);
    put_u16(f, (unsigned)payload.size());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

}  // namespace stockwire
