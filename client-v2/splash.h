// What the splash-screen browser shows: "SHOW" or "HIDE", then "URL <page>", as one-frame
// messages on a ZeroMQ push socket. A send never waits: with no browser listening, or a full
// queue, the message is dropped.
#ifndef KELVANE_SPLASH_H
#define KELVANE_SPLASH_H

#include "utils/mutex.h"

#include "utils/log.h"

namespace kelvane {

constexpr const char *kSplashEndpoint = "ipc:///tmp/kelvane-browser";
constexpr const char *kSplashRedirectPage = "http://127.0.0.1/splash/redir.php";
constexpr const char *kSplashBlankPage = "http://127.0.0.1/splash/blank.html";

class SplashPublisher {
  public:
    SplashPublisher() = default;
    ~SplashPublisher() { close(); }
    SplashPublisher(const SplashPublisher &) = delete;
    SplashPublisher &operator=(const SplashPublisher &) = delete;

    // Makes the push socket on the context (borrowed; it must outlive close()) and connects it:
    // 0 ready, 1 failed (logged; show and hide then do nothing).
    int init(void *zmq_context, Logger_t *logger, const char *endpoint = kSplashEndpoint);
    void show();
    void hide();
    // Closes the socket without lingering; before the context is destroyed.
    void close();

  private:
    void send(const char *text) KV_REQUIRES(lock_);

    kv::Mutex lock_;  // show and hide come from several threads
    void *socket_ KV_GUARDED_BY(lock_) = nullptr;
    bool dropping_ KV_GUARDED_BY(lock_) = false;
    Logger_t *logger_ = nullptr;
};

}  // namespace kelvane

#endif
