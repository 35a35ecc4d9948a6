/*
 * Publishes splash commands over a ZeroMQ push socket. init() makes a non-blocking socket and
 * keeps it only once connected, show() and hide() each send a command and a page under the lock,
 * and send() logs only the first drop and the first recovery. A null socket makes every public
 * call do nothing.
 */
#include "splash.h"

#include <zmq.h>

#include <string>

#include "zmq-utils.h"

namespace kelvane {

int SplashPublisher::init(void *context, Logger_t *logger, const char *endpoint) {
    kv::ScopedLock guard(lock_);
    logger_ = logger;
    void *socket = zmq_socket(context, ZMQ_PUSH);
    if (!socket) {
        klog_generic(logger, KLOG_LEVEL_ERROR,
                     "[-] Couldn't open the notification zmq push socket");
        return 1;
    }
    // The state callbacks that send run on the client library's threads: never wait there.
    const int no_wait = 0;
    // With both at 0, a send with no peer or a full queue fails at once instead of blocking, and
    // closing drops queued messages.
    zmq_setsockopt(socket, ZMQ_SNDTIMEO, &no_wait, sizeof(no_wait));
    zmq_setsockopt(socket, ZMQ_LINGER, &no_wait, sizeof(no_wait));
    klog_generic(logger, KLOG_LEVEL_ERROR, "[-] Connecting to the %s socket", endpoint);
    if (zmq_connect(socket, endpoint) != 0) {
        klog_generic(logger, KLOG_LEVEL_ERROR, "[-] Couldn't connect to the notifications socket");
        zmq_close(socket);
        return 1;
    }
    klog_generic(logger, KLOG_LEVEL_INFO, "[STA] Ready to publish notifications on to %s",
                 endpoint);
    socket_ = socket;
    return 0;
}

void SplashPublisher::send(const char *text) {
    if (zmq_send_string(socket_, text) == 0) {
        if (dropping_)
            klog_generic(logger_, KLOG_LEVEL_INFO, "[-] Splash messages delivered again");
        dropping_ = false;
        return;
    }
    if (!dropping_)
        klog_generic(logger_, KLOG_LEVEL_ERROR, "[-] Splash message dropped: no browser takes it");
    dropping_ = true;
}

void SplashPublisher::show() {
    kv::ScopedLock guard(lock_);
    if (!socket_) return;
    // Both frames go out under one lock, so a hide() from another thread cannot fall between SHOW
    // and its page.
    send("SHOW");
    send((std::string("URL ") + kSplashRedirectPage).c_str());
}

void SplashPublisher::hide() {
    kv::ScopedLock guard(lock_);
    if (!socket_) return;
    send("HIDE");
    send((std::string("URL ") + kSplashBlankPage).c_str());
}

void SplashPublisher::close() {
    kv::ScopedLock guard(lock_);
    if (!socket_) return;
    const int linger = 0;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_close(socket_);
    // Null again, so the destructor's close() after an explicit one does nothing.
    socket_ = nullptr;
}

}  // namespace kelvane
