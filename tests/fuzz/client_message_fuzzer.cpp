// Feeds arbitrary bytes to the receiver's handling of one message from its current streamer, with
// both jitter buffers initialised (their threads not running), so that every message type's
// unpack and hand-over runs as it would on the network thread. The channel has no transport
// behind it: replies are refused by the channel layer, as for a streamer that has gone.
#include <cstdint>
#include <cstring>
#include <vector>

#include "kc_record.h"

namespace {

RChannel_t *fuzz_channel() {
    static RChannel_t chan = [] {
        RChannel_t c{};
        snprintf(c.address.ip, sizeof(c.address.ip), "%s", "127.0.0.1");
        c.address.port = 8001;
        return c;
    }();
    return &chan;
}

void setup() {
    ks->caps = KC_CAPS_VIDEO | KC_CAPS_AUDIO;
    ks->channel = fuzz_channel();
    jb_init(&ks->jb_aud, nullptr, &ks->jb_aud_callbacks, JITTERBUFFER_AUDIO, nullptr);
    jb_init(&ks->jb_vid, nullptr, &ks->jb_vid_callbacks, JITTERBUFFER_VIDEO, ks->jb_aud.sync);
    ks->pipelines_live = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    // The network thread hands at most its 1500-byte buffer; an exact-size copy lets the
    // sanitizer see any read past the message.
    const size_t len = size < KC_NET_BUFFER ? size : KC_NET_BUFFER;
    std::vector<char> buf(data, data + len);
    kc_packet_handle(fuzz_channel(), buf.data(), static_cast<int>(len));
    // What was queued belongs to the buffers; release it before the next input.
    pktqueue_flush(ks->jb_vid.queue, [](void *p) {
        auto *pkt = static_cast<JB_packet_t *>(p);
        free(pkt->data);
        free(pkt);
    });
    pktqueue_flush(ks->jb_aud.queue, [](void *p) {
        auto *pkt = static_cast<JB_packet_t *>(p);
        free(pkt->data);
        free(pkt);
    });
    return 0;
}
