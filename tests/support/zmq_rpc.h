// The desktop application's side of a daemon's JSON-RPC for tests: a REQ socket for requests and
// a SUB socket that collects every published message, frame by frame, as it arrives.
#pragma once

#include <zmq.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tsan_zmq.h"

namespace testsupport {

using Frames = std::vector<std::string>;

class RpcClient {
  public:
    // Either endpoint may be empty (no requests, or no subscription).
    explicit RpcClient(std::string rpc_endpoint = "tcp://127.0.0.1:8004",
                       const std::string &notify_endpoint = "tcp://127.0.0.1:8005")
        : rpc_endpoint_(std::move(rpc_endpoint)) {
        ctx_ = zmq_ctx_new();
        open_req();
        if (!notify_endpoint.empty()) {
            sub_ = zmq_socket(ctx_, ZMQ_SUB);
            int unlimited = 0;
            zmq_setsockopt(sub_, ZMQ_RCVHWM, &unlimited, sizeof unlimited);
            zmq_setsockopt(sub_, ZMQ_SUBSCRIBE, "", 0);
            zmq_connect(sub_, notify_endpoint.c_str());
            // A subscription reaches the publisher a little after the connect.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    }
    ~RpcClient() {
        close_socket(req_);
        close_socket(sub_);
        zmq_ctx_term(ctx_);
    }
    RpcClient(const RpcClient &) = delete;
    RpcClient &operator=(const RpcClient &) = delete;

    // Sends a request of one frame (or several) and answers the reply's first frame, or nothing
    // when no reply came within timeout_ms (the REQ socket is then made anew).
    std::optional<std::string> request(const Frames &frames, int timeout_ms = 10000) {
        if (!req_) return std::nullopt;
        for (size_t i = 0; i < frames.size(); ++i) {
            const int more = i + 1 < frames.size() ? ZMQ_SNDMORE : 0;
            if (zmq_send(req_, frames[i].data(), frames[i].size(), more) < 0) return std::nullopt;
        }
        zmq_pollitem_t item{req_, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, timeout_ms) <= 0) {
            close_socket(req_);
            open_req();
            return std::nullopt;
        }
        Frames reply = receive(req_);
        if (reply.empty()) return std::nullopt;
        return reply[0];
    }
    std::optional<std::string> request(const std::string &text, int timeout_ms = 10000) {
        return request(Frames{text}, timeout_ms);
    }

    // The next published message, or nothing within timeout_ms.
    std::optional<Frames> next_message(int timeout_ms) {
        if (!sub_) return std::nullopt;
        zmq_pollitem_t item{sub_, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, timeout_ms) <= 0) return std::nullopt;
        Frames m = receive(sub_);
        if (m.empty()) return std::nullopt;
        return m;
    }

  private:
    void open_req() {
        if (rpc_endpoint_.empty()) return;
        req_ = zmq_socket(ctx_, ZMQ_REQ);
        zmq_connect(req_, rpc_endpoint_.c_str());
    }
    static void close_socket(void *&s) {
        if (!s) return;
        int linger = 0;
        zmq_setsockopt(s, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(s);
        s = nullptr;
    }
    static Frames receive(void *socket) {
        Frames frames;
        for (;;) {
            zmq_msg_t msg;
            zmq_msg_init(&msg);
            if (zmq_msg_recv(&msg, socket, 0) < 0) {
                zmq_msg_close(&msg);
                break;
            }
            frames.emplace_back(static_cast<const char *>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
            const bool more = zmq_msg_more(&msg);
            zmq_msg_close(&msg);
            if (!more) break;
        }
        return frames;
    }

    std::string rpc_endpoint_;
    void *ctx_ = nullptr;
    void *req_ = nullptr;
    void *sub_ = nullptr;
};

}  // namespace testsupport
