// The whole system on one machine: the streamer daemon and the receiver daemon as real processes
// in a private network namespace, the streamer on a private Xvfb, driven over its JSON-RPC as the
// desktop application drives it, the receiver found with the discovery add-on from node.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "command_output.h"
#include "fake_streamer.h"
#include "file_wait.h"
#include "pulse_server.h"
#include "temp_dir.h"
#include "wait.h"
#include "xvfb.h"
#include "zmq_rpc.h"

using testsupport::ChildProcess;
using testsupport::read_file;
using testsupport::RpcClient;

namespace {

std::string build_path(const std::string &rel) {
    return std::string(getenv("KELVANE_BUILD_DIR")) + "/" + rel;
}

std::string req(const std::string &method, const std::string &params, int id) {
    return R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + params + R"(,"id":)" +
           std::to_string(id) + "}";
}

std::string ok(int id) {
    return R"({"result": "ok", "jsonrpc": "2.0", "id": )" + std::to_string(id) + "}";
}

// The first counter named key in a printed state, or -1.
int state_value(const std::string &state, const std::string &key) {
    const auto at = state.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : atoi(state.c_str() + at + key.size() + 4);
}

// Frames received, as the receiver's state tells it.
int frames_received(const std::string &state) {
    return state_value(state, "frames_received");
}

// A counter of the receiver's video jitter buffer in its printed state, or -1.
int video_jb_value(const std::string &state, const std::string &key) {
    const auto jb = state.find("\"video_jb_stats\"");
    return jb == std::string::npos ? -1 : state_value(state.substr(jb), key);
}

// Video frames the receiver's jitter buffer let through to its decoder.
int frames_shown(const std::string &state) {
    return video_jb_value(state, "num_frames_completed") +
           video_jb_value(state, "num_frames_timed_out") +
           video_jb_value(state, "num_frames_force_flushed");
}

// A daemon in a working folder of its own (identity, logs, output files), started through a
// shell so that its folder and output file are its own.
class Daemon {
  public:
    Daemon(const std::string &dir, const std::string &command) : dir_(dir) {
        proc_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "/bin/sh", "-c",
            "cd '" + dir + "' && KELVANE_LOG_PATH='" + dir + "' KELVANE_OUTPUT_DIR='" + dir +
                "' exec " + command + " > '" + dir + "/out.log' 2>&1"});
    }
    std::string output() const { return read_file(dir_ + "/out.log"); }
    bool wait_output(const std::string &text, int timeout_ms) const {
        return testsupport::wait_file_contains(dir_ + "/out.log", text, timeout_ms);
    }
    // The exit code, or -1 when it did not end within timeout_ms or ended by a signal.
    int exit_code(int timeout_ms) {
        const int st = proc_->wait_exit(timeout_ms);
        return st == -1 || !WIFEXITED(st) ? -1 : WEXITSTATUS(st);
    }
    void signal(int sig) { proc_->signal(sig); }
    const std::string &dir() const { return dir_; }

  private:
    std::string dir_;
    std::unique_ptr<ChildProcess> proc_;
};

class System : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok());
        ASSERT_FALSE(tmp_.path().empty());
        ASSERT_EQ(system(("mkdir -p " + tmp_.path() + "/s " + tmp_.path() + "/r").c_str()), 0);
        const std::string settings = tmp_.path() + "/r/kelvane-manager.json";
        std::ofstream(settings) << R"({"hostname": "system-test"})";
        setenv("KELVANE_SETTINGS_FILE", settings.c_str(), 1);
    }

    void start_receiver(const std::string &args) {
        receiver_ = std::make_unique<Daemon>(tmp_.path() + "/r",
                                             "'" + build_path("bin/kelvane-client") + "' " + args);
    }
    void start_streamer() {
        streamer_ = std::make_unique<Daemon>(tmp_.path() + "/s",
                                             "'" + build_path("bin/kelvane-server") + "'");
        ASSERT_TRUE(streamer_->wait_output("[STA] kelvane-server [version", 10000))
            << streamer_->output();
        app_ = std::make_unique<RpcClient>();
    }
    // The receiver's JSON-RPC answer, or "" when none came.
    static std::string receiver_state() {
        RpcClient r("tcp://127.0.0.1:8006", "");
        return r.request(req("get_state", "{}", 1), 3000).value_or("");
    }
    // Asks the receiver until its state satisfies done or timeout_ms has passed; the last state
    // it gave. A loaded machine streams slower: tests wait for counts, not for a fixed time.
    static std::string wait_receiver_state(const std::function<bool(const std::string &)> &done,
                                           int timeout_ms) {
        std::string state;
        testsupport::wait_until(
            [&] {
                state = receiver_state();
                return done(state);
            },
            timeout_ms, 100);
        return state;
    }
    static bool wait_receiver(const std::string &text, int timeout_ms) {
        return wait_receiver_state(
                   [&](const std::string &s) { return s.find(text) != std::string::npos; },
                   timeout_ms)
                   .find(text) != std::string::npos;
    }
    // Waits for a notification containing text; the ones before it are kept in seen_.
    bool wait_note(const std::string &text, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) return false;
            auto m = app_->next_message(static_cast<int>(left));
            if (!m) return false;
            const std::string body = m->size() > 1 ? (*m)[1] : (*m)[0];
            seen_ += body + "\n";
            if (body.find(text) != std::string::npos) return true;
        }
    }
    // more_settings: further members of the settings object, each after a comma.
    void init_and_connect(const std::string &mode, const std::string &more_settings = "") {
        ASSERT_EQ(app_->request(req("init", "{}", 2)), ok(2));
        ASSERT_TRUE(wait_note("STREAMING_STATE_INIT", 10000)) << seen_;
        ASSERT_EQ(
            app_->request(req("set_settings",
                              R"({"streaming_mode":")" + mode + "\"" + more_settings + "}", 3)),
            ok(3));
        ASSERT_EQ(app_->request(req("connect", R"({"ip":"127.0.0.1","port":8002})", 4)), ok(4));
        ASSERT_TRUE(wait_note("RECEIVER_STATE_READY", 20000)) << seen_ << streamer_->output();
    }
    // Both daemons end on program_exit with status 0.
    void exit_both() {
        EXPECT_EQ(app_->request(req("program_exit", "{}", 8)), ok(8));
        EXPECT_EQ(streamer_->exit_code(5000), 0) << streamer_->output();
        RpcClient r("tcp://127.0.0.1:8006", "");
        EXPECT_EQ(r.request(req("program_exit", "{}", 9)),
                  R"({"result": "ok", "jsonrpc": "2.0", "id": 9})");
        EXPECT_EQ(receiver_->exit_code(20000), 0) << receiver_->output();
    }
    // Frames the receiver's display wrote, as ffprobe reads them: "h264 640 480 <count>".
    std::string probe_display() const {
        return testsupport::command_output(
            "ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries "
            "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
            receiver_->dir() + "/display.h264' 2>/dev/null");
    }
    // Of the frames the receiver's display wrote, how many ffprobe found and how many of them
    // it decoded (none before the first key frame can be).
    struct Written {
        int found = -1, decoded = -1;
        std::string text;  // ffprobe's answer
    };
    Written probe_display_decoded() const {
        Written w;
        w.text = testsupport::command_output(
            "ffprobe -v error -f h264 -count_frames -count_packets -select_streams v:0 "
            "-show_entries stream=nb_read_packets,nb_read_frames -of "
            "default=noprint_wrappers=1 '" +
            receiver_->dir() + "/display.h264' 2>/dev/null");
        const auto value = [&](const std::string &key) {
            const auto at = w.text.find(key + "=");
            return at == std::string::npos ? -1 : atoi(w.text.c_str() + at + key.size() + 1);
        };
        w.found = value("nb_read_packets");
        w.decoded = value("nb_read_frames");  // "N/A", read as 0, when none decodes
        return w;
    }

    testsupport::Xvfb xvfb_{"640x480x24"};
    testsupport::TempDir tmp_{"kelvane-system"};
    std::unique_ptr<Daemon> receiver_, streamer_;
    std::unique_ptr<RpcClient> app_;
    std::string seen_;
};

TEST_F(System, ListeningReceiverFoundFromNodeGetsTheStream) {
    start_receiver("-L");
    ASSERT_TRUE(wait_receiver("STRSM_INIT", 10000)) << receiver_->output();
    // The desktop application's way to the receiver: the discovery add-on in node.
    const std::string found =
        testsupport::command_output("node '" + std::string(getenv("KELVANE_SOURCE_DIR")) +
                                    "/kelvane-discovery/list-receivers.js' 2 '" +
                                    build_path("lib/kelvanediscovery.node") + "'");
    EXPECT_NE(found.find("system-test\t127.0.0.1\t"), std::string::npos) << found;

    ASSERT_NO_FATAL_FAILURE(start_streamer());
    ASSERT_NO_FATAL_FAILURE(init_and_connect("work"));
    EXPECT_NE(seen_.find("RECEIVER_STATE_CONNECTING"), std::string::npos) << seen_;
    // Shown, not only received: the display's file is probed at the end.
    const std::string rstate =
        wait_receiver_state([](const std::string &s) { return frames_shown(s) >= 40; }, 60000);
    EXPECT_GE(frames_received(rstate), 40) << rstate;
    EXPECT_NE(rstate.find("\"client_state\": \"CLIENT_STATE_READY\""), std::string::npos);

    const std::string state = app_->request(req("get_state", "{}", 5)).value_or("");
    EXPECT_NE(state.find("\"state\": \"CLIENT_STATE_READY\""), std::string::npos) << state;
    EXPECT_NE(state.find("STRSM_STREAMING"), std::string::npos) << state;

    EXPECT_EQ(app_->request(req("disconnect", R"({"ip":"127.0.0.1","port":8002})", 7)), ok(7));
    EXPECT_TRUE(wait_note("RECEIVER_STATE_DISCONNECTED", 10000)) << seen_;
    EXPECT_TRUE(wait_receiver("CLIENT_STATE_DISCONNECTED", 10000));
    exit_both();
    const std::string probe = probe_display();
    EXPECT_EQ(probe.rfind("h264,640,480,", 0), 0u) << probe;
    EXPECT_GE(atoi(probe.c_str() + 13), 20) << probe;
}

// The mode goes to "work" (no buffering) while the receiver buffers for a long period (30 s,
// set in the manual mode): the receiver ends its buffering at once and shows the stream, long
// before the period, or the frames its buffer can hold, would have ended it; and what it shows
// decodes.
TEST_F(System, ModeSwitchWhileTheReceiverBuffersEndsTheBufferingAtOnceDecodably) {
    start_receiver("-L");
    ASSERT_TRUE(wait_receiver("STRSM_INIT", 10000)) << receiver_->output();
    ASSERT_NO_FATAL_FAILURE(start_streamer());
    ASSERT_NO_FATAL_FAILURE(init_and_connect("manual", R"(,"buffer":30000)"));
    // Buffering: frames come, none is let through.
    std::string rstate = wait_receiver_state(
        [](const std::string &s) { return video_jb_value(s, "frames_received") >= 10; }, 60000);
    ASSERT_GE(video_jb_value(rstate, "frames_received"), 10) << rstate;
    ASSERT_EQ(frames_shown(rstate), 0) << rstate;

    ASSERT_EQ(app_->request(req("set_settings", R"({"streaming_mode":"work"})", 5)), ok(5));
    // A buffering that ran on would hold every frame for 25 s at least (its buffer fills at
    // 512 frames of 20 per second); this bound stays well short of that.
    rstate = wait_receiver_state([](const std::string &s) { return frames_shown(s) >= 20; }, 15000);
    EXPECT_GE(frames_shown(rstate), 20) << "the buffering went on after the switch\n" << rstate;
    exit_both();
    // The new period dropped what was buffered, the key frame among it; the streamer makes a
    // key frame for the new period, so what the display wrote after the switch decodes from
    // its first frames on, not from the encoder's next periodic key frame 250 frames later.
    // A few frames sent while the switch was under way come before that key frame: at least
    // half of what was written decodes. (The display may not have written the last frames let
    // through before the receiver ended.)
    const Written w = probe_display_decoded();
    ASSERT_GE(w.found, 10) << w.text;
    EXPECT_GE(w.decoded * 2, w.found) << w.text;
}

TEST_F(System, ConnectingReceiverIsServed) {
    ASSERT_NO_FATAL_FAILURE(start_streamer());
    ASSERT_EQ(app_->request(req("init", "{}", 2)), ok(2));
    ASSERT_TRUE(wait_note("STREAMING_STATE_INIT", 10000)) << seen_;
    start_receiver("127.0.0.1");
    ASSERT_TRUE(wait_note("RECEIVER_STATE_READY", 20000)) << seen_ << receiver_->output();
    // The receiver opened the connection: the streamer never was connecting.
    EXPECT_EQ(seen_.find("RECEIVER_STATE_CONNECTING"), std::string::npos) << seen_;
    EXPECT_NE(seen_.find("RECEIVER_STATE_CONNECTED"), std::string::npos) << seen_;
    ASSERT_TRUE(wait_receiver("\"frames_received\": 1", 10000)) << receiver_state();
    exit_both();
}

TEST_F(System, CleanThenInitAgainAndBusyReceiver) {
    start_receiver("-L");
    ASSERT_TRUE(wait_receiver("STRSM_INIT", 10000)) << receiver_->output();
    ASSERT_NO_FATAL_FAILURE(start_streamer());
    ASSERT_NO_FATAL_FAILURE(init_and_connect("work"));
    ASSERT_TRUE(wait_receiver("\"frames_received\": 1", 10000)) << receiver_state();

    // A second streamer is refused while the first one streams: VERSION 0x15 0x01 and zeros.
    {
        testsupport::FakeStreamer second;
        ASSERT_TRUE(second.connect("127.0.0.1", 8002));
        testsupport::FakeStreamer::Received got;
        ASSERT_TRUE(second.wait_message(0x12, &got, 5000));
        std::vector<uint8_t> refusal(24, 0);
        refusal[0] = 0x12;
        refusal[2] = 0x15;
        refusal[3] = 0x01;
        EXPECT_EQ(got.bytes, refusal);
    }
    const int before = frames_received(receiver_state());
    const std::string after = wait_receiver_state(
        [before](const std::string &s) { return frames_received(s) > before; }, 20000);
    EXPECT_GT(frames_received(after), before) << "the first stream stopped";

    seen_.clear();
    EXPECT_EQ(app_->request(req("clean", "{}", 5)), ok(5));
    EXPECT_TRUE(wait_note("STREAMING_STATE_RESET", 10000)) << seen_;
    EXPECT_NE(seen_.find("RECEIVER_STATE_DISCONNECTED"), std::string::npos) << seen_;
    EXPECT_TRUE(wait_receiver("CLIENT_STATE_DISCONNECTED", 10000));
    // Initialised again, it streams again.
    ASSERT_EQ(app_->request(req("init", "{}", 6)), ok(6));
    ASSERT_TRUE(wait_note("STREAMING_STATE_INIT", 10000)) << seen_;
    ASSERT_EQ(app_->request(req("connect", R"({"ip":"127.0.0.1","port":8002})", 7)), ok(7));
    EXPECT_TRUE(wait_note("RECEIVER_STATE_READY", 20000)) << seen_;
    exit_both();
}

TEST_F(System, SoundReachesTheReceiver) {
    testsupport::PulseServer pulse;
    ASSERT_TRUE(pulse.start());
    pulse.pactl("load-module module-null-sink sink_name=speakers");
    ASSERT_TRUE(pulse.set_default("speakers"));
    pulse.pactl("load-module module-sine sink=speakers frequency=440");
    start_receiver("-L");
    ASSERT_TRUE(wait_receiver("STRSM_INIT", 10000)) << receiver_->output();
    ASSERT_NO_FATAL_FAILURE(start_streamer());
    ASSERT_NO_FATAL_FAILURE(init_and_connect("video"));
    // Frames let through to the decoder, past the mode's buffering: what is played is read at
    // the end.
    const auto audio_played = [](const std::string &s) {
        const auto audio = s.find("\"audio_jb_stats\"");
        return audio == std::string::npos ? -1
                                          : state_value(s.substr(audio), "num_frames_completed");
    };
    const std::string rstate =
        wait_receiver_state([&](const std::string &s) { return audio_played(s) >= 200; }, 60000);
    EXPECT_NE(rstate.find("\"audio_decode_module\": \"libauddec_opus.so\""), std::string::npos);
    ASSERT_GE(audio_played(rstate), 200) << rstate;
    exit_both();
    // The tone came through decoded, not as silence nor as encoded bytes read as samples.
    const std::string volume = testsupport::command_output(
        "ffmpeg -i '" + receiver_->dir() +
        "/playback.wav' -af volumedetect -f null - 2>&1 | sed -n 's/.*max_volume: //p'");
    ASSERT_NE(volume.find(" dB"), std::string::npos) << volume;
    EXPECT_GT(atof(volume.c_str()), -30.0) << volume;
    EXPECT_LE(atof(volume.c_str()), 0.0) << volume;
}

TEST_F(System, InterruptEitherDaemon) {
    start_receiver("-L");
    ASSERT_TRUE(wait_receiver("STRSM_INIT", 10000)) << receiver_->output();
    ASSERT_NO_FATAL_FAILURE(start_streamer());
    ASSERT_NO_FATAL_FAILURE(init_and_connect("work"));

    // The streamer interrupted: it ends 0, the receiver goes back to waiting.
    streamer_->signal(SIGINT);
    EXPECT_EQ(streamer_->exit_code(10000), 0) << streamer_->output();
    const std::string log = read_file(streamer_->dir() + "/kelvane.log.0") +
                            read_file(streamer_->dir() + "/kelvane.log.1");
    EXPECT_NE(log.find("[STA] Caught Ctrl-C"), std::string::npos);
    EXPECT_TRUE(wait_receiver("CLIENT_STATE_DISCONNECTED", 10000)) << receiver_state();

    // A new streamer connects; then the receiver is interrupted and ends 0.
    seen_.clear();
    ASSERT_NO_FATAL_FAILURE(start_streamer());
    ASSERT_NO_FATAL_FAILURE(init_and_connect("work"));
    receiver_->signal(SIGINT);
    EXPECT_EQ(receiver_->exit_code(20000), 0) << receiver_->output();
    EXPECT_EQ(app_->request(req("program_exit", "{}", 8)), ok(8));
    EXPECT_EQ(streamer_->exit_code(5000), 0) << streamer_->output();
}

// The receiver daemon interrupted while connected to a streamer, in either direction of
// connection: showing the stream (also in the video mode with sound), or still in the handshake,
// where it stays while the streamer's first frame is late (its X server stopped). It ends 0, and
// its orderly disconnect reaches the streamer, which reports the receiver DISCONNECTED with the
// reason "ok" at once, not after the transport's peer time-out of 15 s.
struct InterruptCase {
    const char *name;
    bool listening;  // the receiver waits for the streamer (-L), else it connects
    const char *mode;
    bool sound;
    bool showing;  // interrupted once the receiver shows the stream, else during the handshake
};

class ReceiverInterrupted : public System, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(ReceiverInterrupted, StreamerLearnsAtOnce) {
    const InterruptCase &c = GetParam();
    std::unique_ptr<testsupport::PulseServer> pulse;
    if (c.sound) {
        pulse = std::make_unique<testsupport::PulseServer>();
        ASSERT_TRUE(pulse->running());
        pulse->pactl("load-module module-null-sink sink_name=speakers");
        ASSERT_TRUE(pulse->set_default("speakers"));
        pulse->pactl("load-module module-sine sink=speakers frequency=440");
    }
    if (c.listening) {
        start_receiver("-L");
        ASSERT_TRUE(wait_receiver("STRSM_INIT", 10000)) << receiver_->output();
    }
    ASSERT_NO_FATAL_FAILURE(start_streamer());
    ASSERT_EQ(app_->request(req("init", "{}", 2)), ok(2));
    ASSERT_TRUE(wait_note("STREAMING_STATE_INIT", 10000)) << seen_;
    ASSERT_EQ(app_->request(
                  req("set_settings", R"({"streaming_mode":")" + std::string(c.mode) + "\"}", 3)),
              ok(3));
    if (!c.showing) xvfb_.suspend(true);
    if (c.listening) {
        ASSERT_EQ(app_->request(req("connect", R"({"ip":"127.0.0.1","port":8002})", 4)), ok(4));
    } else {
        start_receiver("127.0.0.1");
    }
    ASSERT_TRUE(wait_note("RECEIVER_STATE_READY", 20000)) << seen_ << receiver_->output();
    const std::string expected =
        c.showing ? "CLIENT_STATE_READY" : "\"client_state\": \"CLIENT_STATE_HANDSHAKING\"";
    ASSERT_TRUE(wait_receiver(expected, 10000)) << receiver_state();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!c.showing) {
        ASSERT_NE(receiver_state().find(expected), std::string::npos) << "a frame came";
    }

    seen_.clear();
    receiver_->signal(SIGINT);
    EXPECT_TRUE(wait_note("RECEIVER_STATE_DISCONNECTED", 3000))
        << "no DISCONNECTED within 3 s of the interrupt\n"
        << seen_ << receiver_->output();
    EXPECT_NE(seen_.find(R"("reason": "ok")"), std::string::npos) << seen_;
    EXPECT_EQ(seen_.find("timeout"), std::string::npos) << seen_;
    xvfb_.suspend(false);
    EXPECT_TRUE(wait_note("STREAMING_STATE_INIT", 5000)) << seen_;
    EXPECT_EQ(receiver_->exit_code(10000), 0) << receiver_->output();
    EXPECT_EQ(app_->request(req("program_exit", "{}", 8)), ok(8));
    EXPECT_EQ(streamer_->exit_code(5000), 0) << streamer_->output();
}

INSTANTIATE_TEST_SUITE_P(
    System, ReceiverInterrupted,
    ::testing::Values(InterruptCase{"ListeningShowing", true, "work", false, true},
                      InterruptCase{"ConnectingShowingVideoWithSound", false, "video", true, true},
                      InterruptCase{"ListeningInHandshake", true, "work", false, false},
                      InterruptCase{"ConnectingInHandshake", false, "work", false, false}),
    [](const ::testing::TestParamInfo<InterruptCase> &i) { return std::string(i.param.name); });

}  // namespace
