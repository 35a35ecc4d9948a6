// libFuzzer target: arbitrary bytes as datagrams from a connected peer.
#include "enet_datagram_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static enetharness::DatagramHarness harness;
    if (harness.ok()) harness.run(data, size);
    return 0;
}
