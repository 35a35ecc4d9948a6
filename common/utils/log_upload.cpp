#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "log_private.h"
#include "utils/log.h"
#include "utils/time.h"

#ifndef KELVANE_LOG_SERVER_HOST
#define KELVANE_LOG_SERVER_HOST "localhost"
#endif

namespace {

constexpr int kLogServerPort = 12202;
constexpr int kWaitStepMs = 500;
// A server that never answers a connect, or never reads, must not hold the upload thread (and
// with it klog_uploader_close): the pass is given up and the file kept for the next one.
constexpr int kConnectTimeoutMs = 3000;
constexpr int kSendTimeoutMs = 3000;  // per record

// Waits until fd is writable or timeout_ms has passed from start; false on time-out or error.
bool wait_writable(int fd, uint32_t start, int timeout_ms) {
    for (;;) {
        const int left = timeout_ms - static_cast<int>(get_timestamp() - start);
        if (left <= 0) return false;
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, left);
        if (r > 0) return (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
        if (r < 0 && errno != EINTR) return false;
    }
}

bool send_all(int fd, const char *data, size_t n) {
    const uint32_t start = get_timestamp();
    while (n > 0) {
        // A server that went away must not raise SIGPIPE in the daemon.
        const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
                wait_writable(fd, start, kSendTimeoutMs))
                continue;
            return false;
        }
        data += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// Non-blocking connect bounded by kConnectTimeoutMs; the socket stays non-blocking.
bool connect_bounded(int fd, const sockaddr_in &addr) {
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)) == 0) return true;
    if (errno != EINPROGRESS && errno != EINTR) return false;
    if (!wait_writable(fd, get_timestamp(), kConnectTimeoutMs)) return false;
    int error = 0;
    socklen_t len = sizeof(error);
    return getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

bool should_stop(LogUploader_t *u) {
    threading_lock(u->lock);
    const bool stop = u->should_stop != 0;
    threading_unlock(u->lock);
    return stop;
}

}  // namespace

struct _loguploader_global_data _uploader_data = {-1, {}, nullptr, 0, nullptr};
struct _loguploader_global_data *uploader_data = &_uploader_data;

extern "C" int _init_logserver_connection(const char *host, int port) {
    _loguploader_global_data *d = uploader_data;
    d->sockfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (d->sockfd < 0) return 1;
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, nullptr, &hints, &d->server) != 0 || !d->server) {
        d->server = nullptr;
        _close_logserver_connection();
        return 1;
    }
    memset(&d->serv_addr, 0, sizeof(d->serv_addr));
    memcpy(&d->serv_addr, d->server->ai_addr, sizeof(d->serv_addr));
    d->serv_addr.sin_family = AF_INET;
    d->serv_addr.sin_port = htons(static_cast<uint16_t>(port));
    if (!connect_bounded(d->sockfd, d->serv_addr)) {
        printf("Error when connecting to the logging server %s:%d", host, port);
        fflush(stdout);
        _close_logserver_connection();
        return 1;
    }
    return 0;
}

extern "C" int _close_logserver_connection(void) {
    _loguploader_global_data *d = uploader_data;
    if (d->sockfd >= 0) ::close(d->sockfd);
    d->sockfd = -1;
    if (d->server) freeaddrinfo(d->server);
    d->server = nullptr;
    return 0;
}

extern "C" int _upload_log_file(FILE *file) {
    // Whole lines of any length: each goes out as one record, without its line feed and
    // followed by one NUL byte.
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    int result = 0;
    while ((n = getline(&line, &capacity, file)) >= 0) {
        size_t len = static_cast<size_t>(n);
        if (len > 0 && line[len - 1] == '\n') --len;
        line[len] = '\0';
        len = strlen(line);  // a stray NUL byte would split the record on the server
        replace_backslashes(line);
        if (!send_all(uploader_data->sockfd, line, len + 1)) {
            printf("\nError when sending log line to log server..");
            fflush(stdout);
            result = 1;
            break;
        }
    }
    free(line);
    return result;
}

extern "C" void _upload_thread_run(void *arg) {
    auto *u = static_cast<LogUploader_t *>(arg);
    unsigned c = static_cast<unsigned>(uploader_data->first_log);
    threading_lock(u->lock);
    const int period = u->upload_period;
    threading_unlock(u->lock);
    threading_lock(u->close_lock);

    for (;;) {
        bool final_pass = false;
        // A period of 0 or less has no periodic pass (it would connect in a tight loop): only
        // the final one at close.
        for (int k = 0; period <= 0 || k < 2 * period; ++k) {
            if (should_stop(u)) {
                final_pass = true;
                break;
            }
            sleep_ms(kWaitStepMs);
        }

        if (_init_logserver_connection(KELVANE_LOG_SERVER_HOST, kLogServerPort) == 0) {
            const unsigned i = c % 2;
            // Logging moves to the other file (created there and then), so the file to send
            // no longer grows and the next pass finds a file to send even after a quiet period.
            if (klog_switch_file(static_cast<int>(1 - i)) == 0) {
                FILE *file = fopen(log_file_names[i], "r");
                if (file) {
                    const int failed = _upload_log_file(file);
                    fclose(file);
                    if (!failed && klog_remove_file(static_cast<int>(i)) == 0) ++c;
                } else if (errno == ENOENT) {
                    ++c;  // nothing was logged there; go on with the other file
                }
            }
            _close_logserver_connection();
        }
        if (final_pass) break;
    }
    threading_unlock(u->close_lock);
}

extern "C" LogUploader_t *klog_uploader_create(void) {
    auto u = std::make_unique<LogUploader_t>();
    auto thread = std::make_unique<Thread_t>();
    auto lock = std::make_unique<Lock_t>();
    auto close_lock = std::make_unique<Lock_t>();
    threading_create_lock(lock.get());
    threading_create_lock(close_lock.get());
    u->state = LOGUPLOADER_STARTED;
    u->upload_callback = nullptr;
    u->upload_period = 0;
    u->should_stop = 0;
    u->upload_thread = thread.release();
    u->lock = lock.release();
    u->close_lock = close_lock.release();
    return u.release();
}

extern "C" void klog_uploader_schedule(LogUploader_t *uploader, int period) {
    if (!uploader) return;
    threading_lock(uploader->lock);
    uploader->should_stop = 0;
    uploader->upload_period = period;
    threading_unlock(uploader->lock);
    threading_create_thread(uploader->upload_thread, _upload_thread_run, uploader);
}

extern "C" void klog_uploader_close(LogUploader_t *uploader) {
    if (!uploader) return;
    threading_lock(uploader->lock);
    uploader->should_stop = 1;
    threading_unlock(uploader->lock);
    // Waits for the pass in progress and the final one.
    threading_lock(uploader->close_lock);
    threading_unlock(uploader->close_lock);
    threading_cleanup_thread(uploader->upload_thread);

    std::unique_ptr<LogUploader_t> u(uploader);
    std::unique_ptr<Thread_t> thread(u->upload_thread);
    std::unique_ptr<Lock_t> lock(u->lock);
    std::unique_ptr<Lock_t> close_lock(u->close_lock);
    threading_cleanup_lock(&thread->lock);
    threading_cleanup_lock(lock.get());
    threading_cleanup_lock(close_lock.get());
}
