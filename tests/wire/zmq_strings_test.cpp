/*
 * Tests the string helpers of zmq-utils.h over a real ZeroMQ socket pair. zmq_send_string and
 * zmq_sendm_string send a C string as one frame of exactly its strlen bytes, the latter with the
 * more-frames flag set. zmq_recv_string returns a heap copy that the caller frees with std::free.
 * Each test first calls connect to build the pair, and TearDown releases whatever connect managed
 * to create. raw_recv reads frames without the helpers, so the bytes on the wire can be checked
 * directly.
 */
#include <gtest/gtest.h>
#include <zmq.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "zmq-utils.h"

namespace {

// Two connected sockets of one context; tcp on an ephemeral loopback port or inproc.
class ZmqPair : public ::testing::Test {
  protected:
    // Binding to port * lets the system choose a free port; ZMQ_LAST_ENDPOINT then gives the
    // address actually bound, which is what the peer connects to.
    void connect(int bind_type, int connect_type, bool tcp) {
        ctx_ = zmq_ctx_new();
        ASSERT_NE(ctx_, nullptr);
        bound_ = zmq_socket(ctx_, bind_type);
        peer_ = zmq_socket(ctx_, connect_type);
        ASSERT_NE(bound_, nullptr);
        ASSERT_NE(peer_, nullptr);
        // With a linger of 0, zmq_ctx_term in TearDown does not wait for messages that were never
        // delivered.
        int linger = 0;
        zmq_setsockopt(bound_, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(peer_, ZMQ_LINGER, &linger, sizeof linger);
        ASSERT_EQ(zmq_bind(bound_, tcp ? "tcp://127.0.0.1:*" : "inproc://strings"), 0);
        char endpoint[256];
        size_t len = sizeof endpoint;
        ASSERT_EQ(zmq_getsockopt(bound_, ZMQ_LAST_ENDPOINT, endpoint, &len), 0);
        ASSERT_EQ(zmq_connect(peer_, endpoint), 0);
    }
    // The sockets are closed before the context is ended, because zmq_ctx_term blocks until every
    // socket of the context is closed. The null checks cover a test that stopped partway through
    // connect.
    void TearDown() override {
        if (bound_) zmq_close(bound_);
        if (peer_) zmq_close(peer_);
        if (ctx_) zmq_ctx_term(ctx_);
    }
    // Receives one raw frame and reports its bytes and the more-frames flag.
    static std::string raw_recv(void *socket, bool *more = nullptr) {
        zmq_msg_t msg;
        zmq_msg_init(&msg);
        EXPECT_GE(zmq_msg_recv(&msg, socket, 0), 0);
        std::string bytes(static_cast<char *>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
        if (more) *more = zmq_msg_more(&msg) != 0;
        zmq_msg_close(&msg);
        return bytes;
    }

    void *ctx_ = nullptr;
    void *bound_ = nullptr;
    void *peer_ = nullptr;
};

// Takes ownership of a received string and frees it with std::free. A null result fails the check
// and yields "".
std::string take(char *text) {
    EXPECT_NE(text, nullptr);
    std::string s = text ? text : "";
    std::free(text);
    return s;
}

TEST_F(ZmqPair, TextsTravelAsFramesWithoutNul) {
    connect(ZMQ_PAIR, ZMQ_PAIR, true);
    std::string big(200000, 'b');
    for (const std::string &text :
         {std::string("hello"), std::string(""), std::string("caf\xc3\xa9 \"q\""), big}) {
        ASSERT_EQ(zmq_send_string(peer_, text.c_str()), 0);
        EXPECT_EQ(raw_recv(bound_), text);  // exactly strlen bytes
        ASSERT_EQ(zmq_send_string(bound_, text.c_str()), 0);
        EXPECT_EQ(take(zmq_recv_string(peer_)), text);
    }
}

TEST_F(ZmqPair, ReceivedFramesBecomeCStrings) {
    connect(ZMQ_PAIR, ZMQ_PAIR, false);
    ASSERT_EQ(zmq_send(peer_, "", 0, 0), 0);
    char *empty = zmq_recv_string(bound_);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty[0], '\0');
    std::free(empty);

    // This is a 5-byte frame with a NUL in the middle; read as a C string, it ends at that NUL, so
    // only "ab" comes back.
    ASSERT_EQ(zmq_send(peer_, "ab\0cd", 5, 0), 5);
    EXPECT_EQ(take(zmq_recv_string(bound_)), "ab");
}

TEST_F(ZmqPair, NotificationIsOneTwoFrameMessage) {
    connect(ZMQ_PUSH, ZMQ_PULL, true);
    const char note[] = R"({"jsonrpc":"2.0","method":"streaming_state_change"})";
    ASSERT_EQ(zmq_sendm_string(bound_, "notification"), 0);
    ASSERT_EQ(zmq_send_string(bound_, note), 0);
    bool more = false;
    EXPECT_EQ(raw_recv(peer_, &more), "notification");
    EXPECT_TRUE(more);
    EXPECT_EQ(raw_recv(peer_, &more), note);
    EXPECT_FALSE(more);
}

TEST_F(ZmqPair, FailuresAnswerMinusOneOrNull) {
    connect(ZMQ_PAIR, ZMQ_PAIR, false);
    // A null text fails with -1 and sends nothing.
    EXPECT_EQ(zmq_send_string(peer_, nullptr), -1);
    // After shutdown, sends and receives on this context's sockets fail (ZeroMQ reports ETERM), so
    // every helper must answer -1 or null.
    zmq_ctx_shutdown(ctx_);
    EXPECT_EQ(zmq_send_string(peer_, "late"), -1);
    EXPECT_EQ(zmq_sendm_string(peer_, "late"), -1);
    EXPECT_EQ(zmq_recv_string(bound_), nullptr);
}

// The daemons' request loops end when the receive answers null: that must happen when the
// context ends, and must not happen when a signal interrupts the wait.
std::atomic<int> signals_seen{0};
void count_signal(int) {
    signals_seen++;
}

TEST_F(ZmqPair, ReceiveSurvivesSignalsAndEndsWithTheContext) {
    connect(ZMQ_PAIR, ZMQ_PAIR, true);
    struct sigaction sa = {}, old = {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the wait really is interrupted
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    std::atomic<bool> first_done{false}, done{false};
    std::string first;
    bool first_null = false, second_null = false;
    std::thread reader([&] {
        char *text = zmq_recv_string(bound_);
        first_null = text == nullptr;
        first = text ? text : "";
        std::free(text);
        first_done = true;
        text = zmq_recv_string(bound_);
        second_null = text == nullptr;
        std::free(text);
        done = true;
    });

    // Interrupt the blocked reader several times before anything arrives.
    signals_seen = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The loop keeps signalling until the handler has counted 5 interruptions or the deadline
    // passes, so a slow thread start cannot make the test pass early.
    while (signals_seen < 5 && std::chrono::steady_clock::now() < deadline) {
        pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(signals_seen, 5);
    EXPECT_FALSE(done);
    ASSERT_EQ(zmq_send_string(peer_, "after signals"), 0);

    // The test waits for the first receive to finish, so that the shutdown ends the second receive
    // and not the first.
    while (!first_done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Ending the context releases the second receive with null.
    zmq_ctx_shutdown(ctx_);
    reader.join();
    // The previous SIGUSR1 handler is restored only after the reader thread has ended.
    sigaction(SIGUSR1, &old, nullptr);

    EXPECT_FALSE(first_null);
    EXPECT_EQ(first, "after signals");
    EXPECT_TRUE(second_null);
}

}  // namespace
