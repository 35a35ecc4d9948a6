// A private Xvfb for one test: started on a display number it picks itself (-displayfd), so
// parallel tests never share one, and ended by its process id.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char **environ;

namespace testsupport {

// While it runs, DISPLAY names it, so that the test's X clients and its child programs reach it.
class Xvfb {
  public:
    // extra: more server arguments, e.g. {"-extension", "RENDER"} for a server without Render.
    explicit Xvfb(const std::string &screen, const std::vector<std::string> &extra = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<const char *> argv = {"Xvfb",         "-displayfd", "3",   "-screen",  "0",
                                          screen.c_str(), "-nolisten",  "tcp", "-noreset", "-ac"};
        for (const std::string &e : extra)
            argv.push_back(e.c_str());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char **>(argv.data()), environ) !=
            0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        std::string number;
        // Xvfb writes its display number once it accepts clients; allow a slow machine.
        for (int waited = 0; pid_ > 0 && waited < 30000;) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) {
                waited += 100;
                continue;
            }
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (!number.empty()) {
            display_ = ":" + number;
            setenv("DISPLAY", display_.c_str(), 1);
        }
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (suspended_) kill(pid_, SIGCONT);
            int st;
            waitpid(pid_, &st, 0);
        }
        unsetenv("DISPLAY");
    }
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;

    // Ends the server now (the destructor then has nothing left to end).
    void kill_now() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        int st;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    // Stops the server's process, or lets it go on: its clients' requests wait meanwhile, as
    // on a desktop that hangs.
    void suspend(bool on) {
        if (pid_ <= 0 || suspended_ == on) return;
        kill(pid_, on ? SIGSTOP : SIGCONT);
        suspended_ = on;
    }
    bool ok() const { return !display_.empty(); }
    const std::string &display() const { return display_; }

  private:
    pid_t pid_ = -1;
    bool suspended_ = false;
    std::string display_;
};

}  // namespace testsupport
