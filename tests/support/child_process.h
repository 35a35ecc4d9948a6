// A helper process for tests: started with posix_spawn, its standard output read line by line,
// ended by its own process id.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "wait.h"

extern char **environ;

namespace testsupport {

class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string> &argv) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        // The helper must not keep the test's own sockets (a bound port) alive after the test
        // closed them.
        posix_spawn_file_actions_addclosefrom_np(&fa, 3);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        out_ = fds[0];
    }
    ~ChildProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            wait_exit(5000);
        }
        if (out_ >= 0) close(out_);
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Next line of output, or false when none came within timeout_ms (or the output ended).
    bool read_line(std::string *line, int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                *line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                lines_.push_back(*line);
                return true;
            }
            if (eof_) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) {
                if (left <= 0) return false;
                continue;
            }
            char chunk[4096];
            ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0)
                eof_ = true;
            else
                buf_.append(chunk, static_cast<size_t>(n));
        }
    }

    // Reads lines until one starts with `prefix`; the whole line goes to *line.
    bool wait_for(const std::string &prefix, std::string *line, int timeout_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::string l;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0 || !read_line(&l, static_cast<int>(left))) return false;
            if (l.compare(0, prefix.size(), prefix) == 0) {
                if (line) *line = l;
                return true;
            }
        }
    }

    // Like wait_for, but a line already read (by an earlier drain) counts too: for lines that
    // come once, such as a final result.
    bool saw(const std::string &prefix, int timeout_ms) {
        return count(prefix) > 0 || wait_for(prefix, nullptr, timeout_ms);
    }

    const std::vector<std::string> &lines() const { return lines_; }

    // Lines read so far that start with `prefix`.
    int count(const std::string &prefix) const {
        int n = 0;
        for (const auto &l : lines_)
            if (l.compare(0, prefix.size(), prefix) == 0) ++n;
        return n;
    }

    // Every line read so far, for failure messages.
    std::string transcript() const {
        std::string t;
        for (const auto &l : lines_)
            t += l + "\n";
        return t;
    }

    void signal(int sig) {
        if (pid_ > 0 && !exited_) kill(pid_, sig);
    }

    // Exit status (as waitpid reports it), or -1 when the process did not end within timeout_ms.
    int wait_exit(int timeout_ms) {
        if (exited_) return status_;
        exited_ = wait_until([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, timeout_ms);
        return exited_ ? status_ : -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    bool eof_ = false;
    bool exited_ = false;
    int status_ = 0;
    std::string buf_;
    std::vector<std::string> lines_;
};

}  // namespace testsupport
