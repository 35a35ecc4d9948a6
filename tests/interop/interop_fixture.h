// Shared pieces of the interop tests: our transport's end runs in the test process, the stock
// end in an enet-peer-stock process, optionally with a UDP relay between them.
#pragma once

#include "enet/kv_enet.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "enet_driver.h"
#include "udp_relay.h"

namespace interop {

constexpr uint32_t kTos = 0x48;
constexpr uint32_t kTimeoutMax = 15000;  // as the channel layer sets it

// Our end: a host of our transport driven by the shared driver code.
class OurEnd {
  public:
    // listen: bound to 127.0.0.1 on an ephemeral port; else an unbound host.
    explicit OurEnd(bool listen, size_t peers = 32, uint32_t tos = kTos);
    ~OurEnd();
    OurEnd(const OurEnd &) = delete;
    OurEnd &operator=(const OurEnd &) = delete;

    bool ok() const { return d.host != nullptr; }
    uint16_t port() const;
    ENetPeer *connect(uint16_t port);

    // Services the host in 1 ms steps until pred() holds or timeout_ms passes; returns pred().
    bool run_until(const std::function<bool()> &pred, int timeout_ms);
    // Services for the given time.
    void run_for(int ms);

    int count(int event_type) const;
    // Progress of every expectation, for failure messages.
    std::string progress() const;

    Driver d;
    std::vector<std::string> lines;  // what the driver reported
};

// Starts the stock helper with the given arguments (after the program path).
std::unique_ptr<testsupport::ChildProcess> start_stock(const std::vector<std::string> &args);

// Waits for the helper's "listening PORT" line; 0 when it did not come.
uint16_t stock_port(testsupport::ChildProcess &p);

// Reads every line the helper has written so far without waiting; false once it printed a
// failing result.
bool drain(testsupport::ChildProcess &p);

int64_t now_ms();

}  // namespace interop
