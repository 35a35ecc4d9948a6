// Cost of filing fragments into one frame of the receiver's video jitter buffer as the number of
// fragments per frame grows (up to what the wire's 16-bit fragment number allows). Each size is
// enqueued whole, then the packet thread files it; the time per fragment is printed per size,
// with the ratio of the largest size's to the smallest's: about 1 when filing stays cheap
// whatever the count, growing with the count when each fragment walks the others.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <thread>
#include <vector>

#include "jitterbuff.h"

namespace {

void no_frame(JB_t *, JB_frame_t *) {}

// Nanoseconds per fragment for one frame of `count` fragments of 64 bytes (so that even the
// largest frame stays below the most a frame may hold).
double file_frame(int count) {
    JB_callbacks_t cb{no_frame, nullptr, nullptr, nullptr};
    JB_t jb;
    jb_init(&jb, nullptr, &cb, JITTERBUFFER_VIDEO, nullptr);
    for (int i = 0; i < count; ++i) {
        auto *p = static_cast<JB_packet_t *>(calloc(1, sizeof(JB_packet_t)));
        p->data = calloc(1, 64);
        p->size = 64;
        // Fragments of a large frame arrive mostly in order; every fifth pair is swapped.
        p->id = (i % 5 == 3) ? i + 1 : (i % 5 == 4) ? i - 1 : i;
        p->tstamp = 1000;
        jb_enqueue(&jb, p);
    }
    const auto start = std::chrono::steady_clock::now();
    jb_start(&jb);
    while (jb.metrics.packets_received.load() < static_cast<uint32_t>(count))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto took = std::chrono::steady_clock::now() - start;
    jb_stop(&jb);
    jb_cleanup(&jb);
    return std::chrono::duration<double, std::nano>(took).count() / count;
}

}  // namespace

int main() {
    const std::vector<int> sizes = {1000, 4000, 12000, 60000};
    std::vector<double> ns;
    for (int n : sizes) {
        ns.push_back(file_frame(n));
        printf("fragments %d: %.0f ns each\n", n, ns.back());
    }
    printf("ratio %.2f\n", ns.back() / ns.front());
    return 0;
}
