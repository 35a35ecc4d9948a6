// Test messages exchanged by the interop peers: each carries its sequence number, sub-channel and
// delivery mode, and a body derived from them, so the receiver can check order, duplicates and
// corruption without any shared state with the sender.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace interop {

constexpr uint32_t kHeader = 6;

inline uint8_t body_byte(uint32_t seq, uint8_t chan, size_t j) {
    return static_cast<uint8_t>(seq * 31u + j * 7u + chan * 13u + (j >> 8));
}

inline void fill(uint8_t *p, size_t size, uint32_t seq, uint8_t chan, bool reliable) {
    p[0] = static_cast<uint8_t>(seq >> 24);
    p[1] = static_cast<uint8_t>(seq >> 16);
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    p[4] = chan;
    p[5] = reliable ? 'r' : 'u';
    for (size_t j = kHeader; j < size; ++j)
        p[j] = body_byte(seq, chan, j);
}

// "N:SIZE:CHAN:r|u"
struct Flow {
    uint32_t count = 0;
    uint32_t size = 0;
    uint8_t chan = 0;
    bool reliable = true;

    static bool parse(const char *text, Flow *out) {
        unsigned n, size, chan;
        char mode;
        if (std::sscanf(text, "%u:%u:%u:%c", &n, &size, &chan, &mode) != 4) return false;
        if (size < kHeader || chan > 254 || (mode != 'r' && mode != 'u')) return false;
        *out = Flow{n, size, static_cast<uint8_t>(chan), mode == 'r'};
        return true;
    }
    std::string text() const {
        return std::to_string(count) + ":" + std::to_string(size) + ":" + std::to_string(chan) +
               ":" + (reliable ? "r" : "u");
    }
};

// Checks the messages of one flow as they arrive: reliable ones exactly once and in order,
// unsequenced ones at most once; every body intact.
struct Expect {
    Flow flow;
    uint32_t next = 0;       // reliable: next sequence number wanted
    uint32_t received = 0;   // messages accepted
    std::vector<bool> seen;  // unsequenced
    std::string error;       // first fault seen

    explicit Expect(const Flow &s) : flow(s) {
        if (!s.reliable) seen.assign(s.count, false);
    }

    bool matches(const uint8_t *p, size_t len, uint8_t chan) const {
        return len >= kHeader && p[4] == flow.chan && chan == flow.chan &&
               p[5] == (flow.reliable ? 'r' : 'u');
    }

    void fail(const std::string &what) {
        if (error.empty()) error = what;
    }

    void take(const uint8_t *p, size_t len) {
        uint32_t seq =
            (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        if (len != flow.size) {
            fail("size " + std::to_string(len) + " for seq " + std::to_string(seq));
            return;
        }
        for (size_t j = kHeader; j < len; ++j) {
            if (p[j] != body_byte(seq, flow.chan, j)) {
                fail("corrupt body at " + std::to_string(j) + " of seq " + std::to_string(seq));
                return;
            }
        }
        if (flow.reliable) {
            if (seq != next) {
                fail("seq " + std::to_string(seq) + " where " + std::to_string(next) + " was due");
                return;
            }
            ++next;
        } else {
            if (seq >= flow.count) {
                fail("seq out of range " + std::to_string(seq));
                return;
            }
            if (seen[seq]) {
                fail("duplicate seq " + std::to_string(seq));
                return;
            }
            seen[seq] = true;
        }
        ++received;
    }

    // Unsequenced messages may be lost: ENet's sender drops them while its packet throttle is
    // down (round trips rising under load), and a busy receiver's socket buffer may overflow.
    // Arriving intact, at most once, on the right sub-channel is what can be asked of them.
    bool done() const {
        return error.empty() && (flow.reliable ? received == flow.count : received >= 1);
    }
};

}  // namespace interop
