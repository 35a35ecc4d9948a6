// A private PulseAudio server for one test: user mode, no default script, null sinks only, its own
// runtime and home folders, reached through PULSE_SERVER, and ended by its process id (or with
// the test process, should that die first). Nothing of
// a real sound set-up is touched. While it exists, the test process's HOME, XDG_RUNTIME_DIR,
// XDG_CONFIG_HOME and PULSE_SERVER point at its folder; the old values come back at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "command_output.h"
#include "wait.h"

namespace testsupport {

class PulseServer {
  public:
    PulseServer() {
        char tmpl[] = "/tmp/kelvane-pulse-XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        mkdir((dir_ + "/run").c_str(), 0700);
        mkdir((dir_ + "/config").c_str(), 0700);
        for (const char *name : {"HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "PULSE_SERVER"}) {
            const char *old = getenv(name);
            saved_.push_back({name, old ? old : "", old != nullptr});
        }
        setenv("HOME", dir_.c_str(), 1);
        setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
        setenv("PULSE_SERVER", server().c_str(), 1);
        start();
    }
    ~PulseServer() {
        stop();
        for (const auto &s : saved_) {
            if (s.set)
                setenv(s.name.c_str(), s.value.c_str(), 1);
            else
                unsetenv(s.name.c_str());
        }
        if (!dir_.empty()) command_output("rm -rf '" + dir_ + "'");
    }
    PulseServer(const PulseServer &) = delete;
    PulseServer &operator=(const PulseServer &) = delete;

    bool running() const { return pid_ > 0; }
    const std::string &dir() const { return dir_; }
    // The runtime folder of the processes started meanwhile ($XDG_RUNTIME_DIR).
    std::string runtime_dir() const { return dir_ + "/run"; }
    // Where a capture notes what it changed on this server, to be put back after a crash.
    std::string restore_marker() const { return runtime_dir() + "/kelvane-audio-restore"; }
    std::string server() const { return "unix:" + dir_ + "/native"; }

    // Starts the server (again, on the same socket); true once it answers.
    bool start() {
        if (dir_.empty() || pid_ > 0) return pid_ > 0;
        const std::string log = dir_ + "/pulse.log";
        const std::string native =
            "module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1";
        const char *argv[] = {"pulseaudio",
                              "-n",
                              "--daemonize=no",
                              "--use-pid-file=no",
                              "--exit-idle-time=-1",
                              "--log-target=stderr",
                              "-L",
                              native.c_str(),
                              nullptr};
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out < 0) return false;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // The server goes with the test, also when the test dies without its destructors.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            dup2(out, 1);
            dup2(out, 2);
            // Nor does it keep the test's own sockets (a bound port) open.
            close_range(3, ~0U, 0);
            execvp("pulseaudio", const_cast<char **>(argv));
            _exit(127);
        }
        close(out);
        if (pid_ <= 0) return false;
        if (wait_until([&] { return answers(); }, 15000, 25)) return true;
        stop();
        return false;
    }

    // Stops the server's process where it stands, as a stalled server would (SIGSTOP), and lets
    // it go on (SIGCONT).
    void pause() {
        if (pid_ > 0) kill(pid_, SIGSTOP);
    }
    void resume() {
        if (pid_ > 0) kill(pid_, SIGCONT);
    }

    // Ends the server by its process id (as a crash would when kill is true).
    void stop(bool kill_hard = false) {
        if (pid_ <= 0) return;
        kill(pid_, kill_hard ? SIGKILL : SIGTERM);
        kill(pid_, SIGCONT);  // a paused server handles its end only once it runs
        int st;
        if (!wait_until([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 2000, 10)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
        pid_ = -1;
    }

    bool answers() { return pactl("info").find("Server Name") != std::string::npos; }

    // pactl with the given arguments (of the test's own making); its standard output.
    std::string pactl(const std::string &args, int *status = nullptr) {
        return command_output("pactl " + args + " 2>/dev/null", status);
    }

    // A null sink; answers its module index, -1 on failure.
    int add_sink(const std::string &name, int rate = 48000,
                 const std::string &format = "float32le") {
        const std::string out = pactl(
            "load-module module-null-sink sink_name=" + name + " rate=" + std::to_string(rate) +
            " channels=2 format=" + format + " sink_properties=device.description=" + name);
        return out.empty() ? -1 : atoi(out.c_str());
    }
    bool remove_module(int index) {
        int st = -1;
        pactl("unload-module " + std::to_string(index), &st);
        return st == 0;
    }
    bool set_default(const std::string &sink) {
        int st = -1;
        pactl("set-default-sink " + sink, &st);
        return st == 0;
    }
    std::string default_sink() {
        std::string out = pactl("get-default-sink");
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        return out;
    }
    // 1 muted, 0 not, -1 unknown sink.
    int muted(const std::string &sink) {
        const std::string out = pactl("get-sink-mute " + sink);
        if (out.find("yes") != std::string::npos) return 1;
        if (out.find("no") != std::string::npos) return 0;
        return -1;
    }
    bool set_mute(const std::string &sink, bool mute) {
        int st = -1;
        pactl("set-sink-mute " + sink + (mute ? " 1" : " 0"), &st);
        return st == 0;
    }
    bool has_sink(const std::string &name) {
        for (const auto &line : lines_of(pactl("list short sinks")))
            if (line.find("\t" + name + "\t") != std::string::npos) return true;
        return false;
    }
    int count_sink_inputs() {
        return static_cast<int>(lines_of(pactl("list short sink-inputs")).size());
    }
    int count_modules(const std::string &module) {
        int n = 0;
        for (const auto &line : lines_of(pactl("list short modules")))
            if (line.find("\t" + module + "\t") != std::string::npos) ++n;
        return n;
    }

    // Plays a sine of freq Hz and the given peak level for seconds into the sink (the default
    // sink when empty), stereo float at the given rate; the player ends with the sound or the
    // returned process.
    std::unique_ptr<ChildProcess> play_tone(const std::string &sink, double freq, double level,
                                            double seconds, int rate = 48000) {
        const std::string path = dir_ + "/tone-" + std::to_string(++tones_) + ".raw";
        {
            std::ofstream out(path, std::ios::binary);
            const int frames = static_cast<int>(seconds * rate);
            std::vector<float> buf(static_cast<size_t>(frames) * 2);
            for (int i = 0; i < frames; ++i)
                buf[2 * i] = buf[2 * i + 1] =
                    static_cast<float>(level * std::sin(2 * M_PI * freq * i / rate));
            out.write(reinterpret_cast<const char *>(buf.data()),
                      static_cast<std::streamsize>(buf.size() * sizeof(float)));
        }
        std::vector<std::string> argv = {
            "/usr/bin/pacat",     "--playback",  "--raw", "--rate=" + std::to_string(rate),
            "--format=float32le", "--channels=2"};
        if (!sink.empty()) argv.push_back("--device=" + sink);
        argv.push_back(path);
        return std::make_unique<ChildProcess>(argv);
    }

  private:
    struct Saved {
        std::string name;
        std::string value;
        bool set;
    };
    std::string dir_;
    pid_t pid_ = -1;
    int tones_ = 0;
    std::vector<Saved> saved_;
};

}  // namespace testsupport
