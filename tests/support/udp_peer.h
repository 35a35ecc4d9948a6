// A UDP socket for discovery tests: bound to an address and port (address reuse on), optionally
// a member of a multicast group on one interface address; sends and receives text datagrams.
// Also a second network namespace joined to the test's own by a veth pair, for a peer that
// stands on another computer.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "child_process.h"
#include "command_output.h"
#include "wait.h"

namespace testsupport {

struct Datagram {
    std::string text;
    std::string from;  // dotted address
    int port = 0;
};

// The value of one header line of a discovery message, or "<absent>".
inline std::string ssdp_header(const std::string &text, const std::string &name) {
    const size_t at = text.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<absent>";
    const size_t from = at + name.size() + 4;
    return text.substr(from, text.find("\r\n", from) - from);
}

class UdpPeer {
  public:
    UdpPeer(const std::string &address, int port) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in a = make(address, port);
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpPeer() {
        if (fd_ >= 0) close(fd_);
    }
    UdpPeer(const UdpPeer &) = delete;
    UdpPeer &operator=(const UdpPeer &) = delete;

    bool bound() const { return bound_; }
    int port() const { return port_; }
    int fd() const { return fd_; }

    // Joins group on the interface with that address; later sends to groups leave through it.
    bool join(const std::string &group, const std::string &interface_address) {
        ip_mreq req{};
        inet_pton(AF_INET, group.c_str(), &req.imr_multiaddr);
        inet_pton(AF_INET, interface_address.c_str(), &req.imr_interface);
        setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &req.imr_interface, sizeof(req.imr_interface));
        return setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof(req)) == 0;
    }

    bool send(const std::string &address, int port, const std::string &text) {
        sockaddr_in a = make(address, port);
        return sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&a),
                      sizeof(a)) == static_cast<ssize_t>(text.size());
    }

    // The next datagram within timeout_ms, or false.
    bool receive(Datagram *d, int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n =
            recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n < 0) return false;
        d->text.assign(buf, static_cast<size_t>(n));
        char ip[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        d->from = ip;
        d->port = ntohs(from.sin_port);
        return true;
    }

    // The next datagram within timeout_ms whose text begins with prefix; others are skipped.
    bool receive_starting(const std::string &prefix, Datagram *d, int timeout_ms) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0 || !receive(d, static_cast<int>(left))) return false;
            if (d->text.compare(0, prefix.size(), prefix) == 0) return true;
        }
    }

    // Drops whatever is queued.
    void drain() {
        Datagram d;
        while (receive(&d, 0)) {
        }
    }

  private:
    static sockaddr_in make(const std::string &address, int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        return a;
    }
    int fd_ = -1;
    int port_ = 0;
    bool bound_ = false;
};

// A second network namespace, held by a sleeping child process, joined to the caller's namespace
// by a veth pair: `here` (in the caller's namespace) and `there`, with the given /24 addresses.
// Everything ends with the child.
class PeerNamespace {
  public:
    PeerNamespace(const std::string &here, const std::string &here_address,
                  const std::string &there, const std::string &there_address)
        : holder_({"/usr/bin/unshare", "-n", "/bin/sleep", "120"}),
          here_(here),
          here_address_(here_address),
          there_(there),
          there_address_(there_address) {
        if (!holder_.started()) return;
        pid_ = std::to_string(holder_.pid());
        // The child needs a moment to enter its namespace.
        const std::string own = command_output("readlink /proc/self/ns/net");
        wait_until([&] { return command_output("readlink /proc/" + pid_ + "/ns/net") != own; },
                   5000, 10);
        int st = -1;
        command_output(link_up() + " && " + in_namespace("ip link set lo up"), &st);
        ok_ = st == 0;
    }

    bool ok() const { return ok_; }

    // Deletes the link and makes it again with the same names and addresses at once, as a cable
    // plugged back in does: the addresses stay, the interface indexes are new.
    bool relink() {
        int st = -1;
        command_output("ip link del " + here_ + " && " + link_up(), &st);
        return st == 0;
    }

    // Paces what the peer namespace sends over the link to rate (tc's notation, e.g. "1mbit"):
    // the kernel sends each datagram in turn, however busy the machine is, while a sender that
    // outruns the rate waits for room in its socket.
    bool pace(const std::string &rate) {
        int st = -1;
        command_output(
            in_namespace("tc qdisc add dev " + there_ + " root handle 1: htb default 1") + " && " +
                in_namespace("tc class add dev " + there_ + " parent 1: classid 1:1 htb rate " +
                             rate) +
                " && " +
                in_namespace("tc qdisc add dev " + there_ + " parent 1:1 pfifo limit 10000"),
            &st);
        return st == 0;
    }

    // A shell command line that runs cmd inside the peer namespace.
    std::string in_namespace(const std::string &cmd) const {
        return "nsenter -t " + pid_ + " -n " + cmd;
    }

    // A socket made inside the peer namespace (it stays there, whoever uses it).
    std::unique_ptr<UdpPeer> make_peer(const std::string &address, int port) const {
        std::unique_ptr<UdpPeer> peer;
        std::thread t([&] {
            const int ns = open(("/proc/" + pid_ + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0)
                peer = std::make_unique<UdpPeer>(address, port);
            if (ns >= 0) close(ns);
        });
        t.join();
        return peer;
    }

    const std::string &there() const { return there_; }
    const std::string &there_address() const { return there_address_; }

  private:
    std::string link_up() const {
        return "ip link add " + here_ + " type veth peer name " + there_ + " netns " + pid_ +
               " && ip addr add " + here_address_ + "/24 dev " + here_ + " && ip link set " +
               here_ + " up && " +
               in_namespace("ip addr add " + there_address_ + "/24 dev " + there_) + " && " +
               in_namespace("ip link set " + there_ + " up");
    }

    ChildProcess holder_;
    std::string pid_;
    std::string here_;
    std::string here_address_;
    std::string there_;
    std::string there_address_;
    bool ok_ = false;
};

}  // namespace testsupport
