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
    explicit Xvfb(const std::string &screen, const std::vector<std::string> &extra = {})
        : screen_(screen), extra_(extra) {
        start("");
    }
    ~Xvfb() {
        stop(SIGTERM);
        unsetenv("DISPLAY");
    }
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;

    // Ends the server now (the destructor then has nothing left to end).
    void kill_now() { stop(SIGKILL); }
    // A new server with the same arguments on the same display, as after a desktop's restart; the
    // one running, if any, is ended first. False when the new one did not come up.
    bool restart() {
        kill_now();
        return !display_.empty() && start(display_);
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
    // On display (":N"), or on a free one when empty; true once it accepts clients.
    bool start(const std::string &display) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        std::vector<const char *> argv = {"Xvfb"};
        if (!display.empty()) argv.push_back(display.c_str());
        for (const char *a : {"-displayfd", "3", "-screen", "0"})
            argv.push_back(a);
        argv.push_back(screen_.c_str());
        for (const char *a : {"-nolisten", "tcp", "-noreset", "-ac"})
            argv.push_back(a);
        for (const std::string &e : extra_)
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
        if (number.empty()) {
            stop(SIGKILL);
            return false;
        }
        display_ = ":" + number;
        setenv("DISPLAY", display_.c_str(), 1);
        return true;
    }
    void stop(int sig) {
        if (pid_ <= 0) return;
        kill(pid_, sig);
        if (suspended_) kill(pid_, SIGCONT);
        suspended_ = false;
        int st;
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }

    std::string screen_;
    std::vector<std::string> extra_;
    pid_t pid_ = -1;
    bool suspended_ = false;
    std::string display_;
};

// Sets the mode of the X server that DISPLAY names through RandR, as a user's display settings do
// (Xvfb's one output is "screen"; the mode is added first when the server lacks it). Answers the
// exit status of xrandr's last call (0: done).
inline int set_display_mode(int width, int height) {
    const std::string mode = std::to_string(width) + "x" + std::to_string(height);
    const std::string cmd = "xrandr --newmode " + mode + " 0 " + std::to_string(width) + " 0 0 0 " +
                            std::to_string(height) +
                            " 0 0 0 >/dev/null 2>&1; xrandr --addmode screen " + mode +
                            " >/dev/null 2>&1; xrandr --output screen --mode " + mode;
    return std::system(cmd.c_str());
}

}  // namespace testsupport
