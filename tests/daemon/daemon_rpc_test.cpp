// Every JSON-RPC method of the streamer daemon, as a real process driven over its real sockets:
// the exact reply texts before and after the library's start-up (real capture and x264 plug-ins
// on a private Xvfb), bad input of every kind, and the command-line stand-in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "command_output.h"
#include "daemon_process.h"
#include "scripted_receiver.h"
#include "temp_dir.h"
#include "utils/log.h"
#include "zmq_rpc.h"

namespace {

using daemontest::DaemonOnDesktop;
using daemontest::DaemonProcess;
using daemontest::ok;
using daemontest::req;
using testsupport::Frames;
using testsupport::RpcClient;
using testsupport::ScriptedReceiver;
using testsupport::TempDir;

const std::string kInvalidNull =
    R"({"jsonrpc": "2.0", "error": {"code": -32600, "message": "Invalid request"}, "id": null})";

std::string error(int code, const std::string &message, int id) {
    return R"({"jsonrpc": "2.0", "error": {"code": )" + std::to_string(code) + R"(, "message": ")" +
           message + R"("}, "id": )" + std::to_string(id) + "}";
}

struct Case {
    std::string request;
    std::string reply;
};

void expect_replies(RpcClient &client, const std::vector<Case> &cases) {
    for (const Case &c : cases)
        EXPECT_EQ(client.request(c.request).value_or("<no reply>"), c.reply)
            << "request: " << c.request;
}

// A daemon that was asked to stop ends with status 0 (under the sanitizers: without leaks).
void exit_daemon(RpcClient &client, DaemonProcess &daemon) {
    EXPECT_EQ(client.request(req("program_exit", "{}", 99)).value_or("<no reply>"), ok(99));
    EXPECT_EQ(daemon.exit_code(20000), 0) << daemon.output();
}

struct JsonDeleter {
    void operator()(json_t *v) const { json_decref(v); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

JsonPtr parse(const std::string &text) {
    json_error_t err;
    return JsonPtr(json_loads(text.c_str(), 0, &err));
}

TEST(DaemonRpc, RepliesBeforeInit) {
    unsetenv("DISPLAY");  // no desktop: a start-up of the library fails
    TempDir dir;
    DaemonProcess daemon(dir.path());
    ASSERT_TRUE(daemon.wait_ready()) << daemon.output();
    RpcClient client;
    const std::string not_init = "Not initialized";
    const std::string bad_address = "Invalid IP or port specified";
    const std::string addr = R"({"ip":"127.0.0.1","port":8002})";
    expect_replies(
        client,
        {
            {req("get_state", "{}", 1),
             R"({"state": "not initialized", "id": 1, "jsonrpc": "2.0"})"},
            {req("connect", addr, 2), error(2, not_init, 2)},
            {req("disconnect", addr, 3), error(2, not_init, 3)},
            {req("connect", R"({"ip":"127.0.0.1","port":0})", 4), error(1, bad_address, 4)},
            {req("connect", R"({"ip":2130706433,"port":8002})", 5), error(1, bad_address, 5)},
            {req("connect", R"({"ip":"127.0.0.1","port":"8002"})", 6), error(1, bad_address, 6)},
            {req("connect", R"({"ip":"127.0.0.1"})", 7), error(1, bad_address, 7)},
            // Ports outside 16 bits are refused, not cut to another port.
            {req("connect", R"({"ip":"127.0.0.1","port":73538})", 8), error(1, bad_address, 8)},
            {req("disconnect", R"({"ip":"127.0.0.1","port":-1})", 9), error(1, bad_address, 9)},
            {req("set_settings", R"({"streaming_mode":"work"})", 10),
             error(2, "Can't set settings - not initialized", 10)},
            {req("get_mode_settings", R"({"streaming_mode":"work"})", 11), error(2, not_init, 11)},
            {req("get_mode_settings", R"({"streaming_mode":"manual"})", 12),
             error(1, "Unknown streaming mode name for get_mode_settings()", 12)},
            {req("get_mode_settings", R"({"streaming_mode":"Work"})", 13),
             error(1, "Unknown streaming mode name for get_mode_settings()", 13)},
            {req("get_mode_settings", "{}", 14),
             error(1, "Invalid streaming mode for get_mode_settings()", 14)},
            {req("clean", "{}", 15), ok(15)},
            // Unknown methods and names in another case answer with the request's id.
            {req("reboot", "{}", 16), error(-32600, "Invalid request", 16)},
            {req("Init", "{}", 17), error(-32600, "Invalid request", 17)},
            {req(std::string(30, 'm'), "{}", 18), error(-32600, "Invalid request", 18)},
            // Requests that do not parse answer with a null id.
            {req(std::string(31, 'm'), "{}", 19), kInvalidNull},
            {R"({"jsonrpc":"2.0","method":"get_state","id":20})", kInvalidNull},
            {req("get_state", "{}", 0), kInvalidNull},
            {R"({"jsonrpc":"2.0","method":"get_state","params":{},"id":"21"})", kInvalidNull},
            // Ids come back as they were sent, all 64 bits of them.
            {R"({"jsonrpc":"2.0","method":"clean","params":{},"id":9223372036854775807})",
             R"({"result": "ok", "jsonrpc": "2.0", "id": 9223372036854775807})"},
            {R"({"jsonrpc":"2.0","method":"clean","params":{},"id":4294967296})",
             R"({"result": "ok", "jsonrpc": "2.0", "id": 4294967296})"},
            {R"({"jsonrpc":"2.0","method":"clean","params":{},"id":-4294967297})",
             R"({"result": "ok", "jsonrpc": "2.0", "id": -4294967297})"},
            {R"({"jsonrpc":"2.0","method":"nothing","params":{},"id":-9223372036854775808})",
             R"({"jsonrpc": "2.0", "error": {"code": -32600, "message": "Invalid request"}, )"
             R"("id": -9223372036854775808})"},
            // Beyond 64 bits the request does not parse.
            {R"({"jsonrpc":"2.0","method":"clean","params":{},"id":9223372036854775808})",
             kInvalidNull},
        });

    // The library cannot open its UDP port: "init" fails, and the stop does not wait for it.
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(8001);
    ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
    EXPECT_EQ(client.request(req("init", "{}", 30)).value_or("<no reply>"),
              error(3, "init failed", 30));
    close(udp);
    // Without a desktop the start-up fails on the library's own thread (the library goes back to
    // RESET); the stop that follows does not wait for more.
    EXPECT_EQ(client.request(req("init", "{}", 31)).value_or("<no reply>"), ok(31));
    exit_daemon(client, daemon);
}

TEST(DaemonRpc, BadInputGetsTheErrorReplyAndServingGoesOn) {
    TempDir dir;
    DaemonProcess daemon(dir.path());
    ASSERT_TRUE(daemon.wait_ready()) << daemon.output();
    RpcClient client;
    const std::string valid = req("get_state", "{}", 1);
    std::string binary;
    for (int i = 0; i < 4096; ++i)
        binary += static_cast<char>((i * 131 + 7) & 0xff);
    const std::vector<Frames> bad = {
        {""},
        {"not json"},
        {"[1, 2, 3]"},
        {"42"},
        {"\"text\""},
        {"null"},
        {R"({"jsonrpc":"2.0","method":5,"params":{},"id":1})"},
        {R"({"jsonrpc":"2.0","method":null,"params":{},"id":1})"},
        {R"({"jsonrpc":"2.0","method":"get_state","params":{},"id":1.5})"},
        {std::string(60000, '[')},
        {"{\"a\":" + std::string(60000, '{')},
        {binary},
        // A valid request up to a NUL byte is not read as that request.
        {valid + std::string(1, '\0') + "junk"},
        // A request split over frames is refused whole.
        {valid, "second frame"},
        {valid, valid, valid},
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        EXPECT_EQ(client.request(bad[i], 20000).value_or("<no reply>"), kInvalidNull)
            << "bad input #" << i;
    }
    // A message beyond the size cap is refused by the socket: no reply, and serving goes on.
    const std::vector<Frames> oversized = {
        {"{\"method\":\"get_state\",\"params\":{\"x\":\"" + std::string(65 << 10, 'x') +
         "\"},\"id\":1}"},
        {std::string(8 << 20, '{')},
    };
    for (size_t i = 0; i < oversized.size(); ++i) {
        EXPECT_FALSE(client.request(oversized[i], 3000)) << "oversized #" << i;
        EXPECT_EQ(client.request(valid).value_or("<no reply>"),
                  R"({"state": "not initialized", "id": 1, "jsonrpc": "2.0"})");
    }
    exit_daemon(client, daemon);
}

TEST_F(DaemonOnDesktop, RepliesAfterInit) {
    TempDir dir;
    DaemonProcess daemon(dir.path());
    ASSERT_TRUE(daemon.wait_ready()) << daemon.output();
    RpcClient client;
    ASSERT_EQ(client.request(req("init", "{}", 1)).value_or("<no reply>"), ok(1));
    auto init = client.next_message(15000);
    ASSERT_TRUE(init) << daemon.output();
    EXPECT_EQ((*init)[1],
              R"({"jsonrpc": "2.0", "method": "streaming_state_change", "params": {"new_state": )"
              R"("STREAMING_STATE_INIT", "reason": "ok"}})");

    const std::string failed = "set_settings() failed";
    const std::string unknown_key = "Can't set settings due to unknown parameter";
    expect_replies(
        client,
        {
            // Again once running: answered without a second start-up.
            {req("init", "{}", 2), ok(2)},
            // An address the library cannot connect to is refused; serving goes on.
            {req("connect", R"({"ip":")" + std::string(253, '7') + R"(","port":8002})", 23),
             error(4, "connect failed", 23)},
            // Longer than any host name: refused before it reaches the library (or its log).
            {req("connect", R"({"ip":")" + std::string(5000, '7') + R"(","port":8002})", 24),
             error(1, "Invalid IP or port specified", 24)},
            // The preset modes take no single values.
            {req("set_settings", R"({"streaming_mode":"work","quality":5,"colour":1})", 3), ok(3)},
            {req("get_mode_settings", R"({"streaming_mode":"work"})", 4),
             R"({"result": {"fps": {"default": 20, "min": 10, "max": 20}, "quality": )"
             R"({"default": 2, "min": 0, "max": 2}, "buffer": {"default": 0, "min": 0, )"
             R"("max": 0}, "audio": false, "reliable_transport": true}, "id": 4, )"
             R"("jsonrpc": "2.0"})"},
            {req("set_settings", R"({"streaming_mode":"Work"})", 5),
             error(1, "Unknown streaming mode specified", 5)},
            {req("set_settings", R"({"streaming_mode":3})", 6),
             error(1, "Invalid streaming mode", 6)},
            // The mode is applied first and stays when a later value is refused.
            {req("set_settings", R"({"streaming_mode":"manual","framerate":0})", 7),
             error(4, failed, 7)},
            {req("set_settings", R"({"framerate":25,"quality":1,"reliable_transport":true})", 8),
             ok(8)},
            {req("set_settings", R"({"encode_resolution":"1280x720"})", 9), ok(9)},
            {req("set_settings", R"({"encode_resolution":"1280"})", 10), error(4, failed, 10)},
            {req("set_settings", R"({"encode_resolution":"0x720"})", 11), error(4, failed, 11)},
            {req("set_settings", R"({"encode_resolution":"99999999999x720"})", 12),
             error(4, failed, 12)},
            {req("set_settings", R"({"encode_resolution":1280})", 13), error(4, failed, 13)},
            // Two positive numbers and nothing else; the encoder fits any size to the capture.
            {req("set_settings", R"({"encode_resolution":"1920x1080"})", 60), ok(60)},
            {req("set_settings", R"({"encode_resolution":"-1920x1080"})", 61),
             error(4, failed, 61)},
            {req("set_settings", R"({"encode_resolution":"1920x1080junk"})", 62),
             error(4, failed, 62)},
            {req("set_settings", R"({"encode_resolution":"99999x99999"})", 63), ok(63)},
            {req("set_settings", R"({"encode_resolution":"1921x1080"})", 64), ok(64)},
            {req("set_settings", R"({"encode_resolution":"1920x1081"})", 65), ok(65)},
            {req("set_settings", R"({"encode_resolution":" 1280x720"})", 66), error(4, failed, 66)},
            {req("set_settings", R"({"encode_resolution":"+1280x+720"})", 67),
             error(4, failed, 67)},
            {req("set_settings", R"({"encode_resolution":"1280x720x"})", 68), error(4, failed, 68)},
            // A value that must be a boolean is a JSON boolean, and a refused one changes nothing.
            {req("set_settings", R"({"reliable_transport":true})", 70), ok(70)},
            {req("set_settings", R"({"reliable_transport":"false"})", 71), error(4, failed, 71)},
            {req("set_settings", R"({"reliable_transport":0})", 72), error(4, failed, 72)},
            {req("set_settings", R"({"enable_audio":"yes"})", 73), error(4, failed, 73)},
            {req("set_settings", R"({"enable_video":null})", 74), error(4, failed, 74)},
            // The settings are an object's members.
            {req("set_settings", R"([{"framerate":20}])", 75), error(1, unknown_key, 75)},
            {req("set_settings", R"("manual")", 76), error(1, unknown_key, 76)},
            {req("set_settings", "[]", 77), error(1, unknown_key, 77)},
            // Periods up to 65535 pass (as the 16-bit pattern the receiver reads as unsigned).
            {req("set_settings", R"({"buffer":32768})", 50), ok(50)},
            {req("set_settings", R"({"buffer":65535})", 51), ok(51)},
            {req("set_settings", R"({"buffer":65536})", 52), error(4, failed, 52)},
            {req("set_settings", R"({"buffer":300})", 14), ok(14)},
            {req("set_settings", R"({"buffer":0})", 15), error(4, failed, 15)},
            // Beyond 16 bits, and beyond 32 bits for the frame rate: refused, not cut.
            {req("set_settings", R"({"buffer":65836})", 16), error(4, failed, 16)},
            {req("set_settings", R"({"framerate":4294967326})", 17), error(4, failed, 17)},
            {req("set_settings", R"({"quality":-1})", 18), error(4, failed, 18)},
            {req("set_settings", R"({"quality":"high"})", 19), error(4, failed, 19)},
            {req("set_settings", R"({"enable_video":false})", 20), error(4, failed, 20)},
            {req("set_settings", R"({"colour":1})", 21), error(1, unknown_key, 21)},
            {req("set_settings", R"({"Framerate":20})", 22), error(1, unknown_key, 22)},
        });
    EXPECT_TRUE(
        daemon.wait_output("[INT] Ignoring quality setting, since we aren't in manual mode", 2000));
    // The second "init" did not reach the library.
    EXPECT_EQ(daemon.output().find("already initialized"), std::string::npos);

    const std::string state = client.request(req("get_state", "{}", 30)).value_or("");
    JsonPtr dump = parse(state);
    ASSERT_TRUE(json_is_object(dump.get())) << state;
    EXPECT_EQ(json_object_get(dump.get(), "result"), nullptr);
    EXPECT_EQ(json_integer_value(json_object_get(dump.get(), "current_mode")), 3);
    EXPECT_EQ(json_integer_value(json_object_get(dump.get(), "video_fps")), 25);
    EXPECT_EQ(json_integer_value(json_object_get(dump.get(), "reliable_transport")), 1);
    EXPECT_EQ(json_integer_value(
                  json_object_get(json_object_get(dump.get(), "remote_settings"), "buffer_period")),
              300);
    EXPECT_TRUE(json_is_object(json_object_get(dump.get(), "streaming SM")));
    // "id" and "jsonrpc" are added last, in that order.
    EXPECT_NE(state.rfind(R"(, "id": 30, "jsonrpc": "2.0"})"), std::string::npos) << state;

    ASSERT_EQ(client.request(req("clean", "{}", 40)).value_or(""), ok(40));
    auto reset = client.next_message(15000);
    ASSERT_TRUE(reset);
    EXPECT_NE((*reset)[1].find("STREAMING_STATE_RESET"), std::string::npos);
    expect_replies(client, {
                               {req("get_mode_settings", R"({"streaming_mode":"video"})", 41),
                                error(2, "Not initialized", 41)},
                               {req("set_settings", R"({"streaming_mode":"work"})", 42),
                                error(2, "Can't set settings - not initialized", 42)},
                           });
    exit_daemon(client, daemon);
}

// A desktop larger than any encode size, on which every size asked for is fitted.
class DaemonOnLargeDesktop : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(xvfb_.ok()); }
    testsupport::Xvfb xvfb_{"2560x1600x24"};
};

// Whether a whole key frame came among the fragments from `from` on.
bool key_frame_since(const std::vector<ScriptedReceiver::Fragment> &video, size_t from) {
    std::vector<ScriptedReceiver::Fragment> rest(video.begin() + static_cast<long>(from),
                                                 video.end());
    ScriptedReceiver::Frame frame;
    while (ScriptedReceiver::first_whole_frame(rest, &frame)) {
        if (ScriptedReceiver::is_key_frame(frame.bytes)) return true;
        const uint32_t done = frame.tstamp;
        rest.erase(std::remove_if(rest.begin(), rest.end(),
                                  [done](const auto &f) { return f.tstamp == done; }),
                   rest.end());
    }
    return false;
}

// Every "WxH" of two positive decimal numbers is taken, the screen's own size, larger ones and
// portrait ones included: the encoder fits it to the capture and the receiver goes on getting
// pictures, a key frame of the new encoder first. Signs, other text, a zero, a sixth digit and
// values that are not a text are refused.
TEST_F(DaemonOnLargeDesktop, EveryEncodeSizeIsFittedAndTheStreamGoesOn) {
    TempDir dir, logs;
    klog_init_with_name_and_path("RPC-SIZE-TEST", nullptr, logs.path().c_str());
    ScriptedReceiver receiver(8002);
    ASSERT_TRUE(receiver.ok());
    DaemonProcess daemon(dir.path());
    ASSERT_TRUE(daemon.wait_ready()) << daemon.output();
    RpcClient client("tcp://127.0.0.1:8004", "");
    ASSERT_EQ(client.request(req("init", "{}", 1)).value_or(""), ok(1));
    ASSERT_TRUE(daemon.wait_streaming_state("STREAMING_STATE_INIT", 20000)) << daemon.output();
    ASSERT_EQ(client.request(req("set_settings", R"({"streaming_mode":"manual"})", 2)).value_or(""),
              ok(2));
    ASSERT_EQ(
        client.request(req("connect", R"({"ip":"127.0.0.1","port":8002})", 3), 20000).value_or(""),
        ok(3));
    ASSERT_TRUE(
        receiver.wait([](const auto &s) { return !s.empty() && !s[0].video.empty(); }, 20000))
        << daemon.output();

    struct Size {
        std::string value;   // the JSON value sent
        std::string fitted;  // the encode size of a 2560x1600 capture; empty: refused
    };
    const std::vector<Size> sizes = {
        {R"("2560x1440")", "1728x1072"},
        {R"("720x1280")", "720x448"},
        {R"("3840x2160")", "1728x1072"},
        {R"("1080x1920")", "1072x672"},
        {R"("1920x1200")", "1728x1072"},
        {R"("1x1")", "16x16"},
        {R"("2560x1600")", "1728x1072"},
        {R"("99999x99999")", "1728x1072"},
        {R"("1280x720")", "1136x704"},
        {R"("-1920x1080")", ""},
        {R"("+1280x720")", ""},
        {R"("1280x-720")", ""},
        {R"(" 1280x720")", ""},
        {R"("1280x720 ")", ""},
        {R"("1280x720junk")", ""},
        {R"("1280x720x")", ""},
        {R"("0x720")", ""},
        {R"("1280x0")", ""},
        {R"("100000x720")", ""},
        {R"("1280x100000")", ""},
        {R"("1280")", ""},
        {R"("x720")", ""},
        {R"("")", ""},
        {"1280", ""},
        {"null", ""},
        {R"(["1280x720"])", ""},
    };
    int id = 10;
    for (const Size &size : sizes) {
        SCOPED_TRACE("encode_resolution " + size.value);
        const size_t mark = receiver.sessions()[0].video.size();
        const std::string fitted_line = "[encode_res: " + size.fitted + "]";
        const int fitted_before = daemon.count(fitted_line);
        const std::string reply =
            client
                .request(req("set_settings", R"({"encode_resolution":)" + size.value + "}", id),
                         20000)
                .value_or("<no reply>");
        if (size.fitted.empty()) {
            EXPECT_EQ(reply, error(4, "set_settings() failed", id));
        } else {
            EXPECT_EQ(reply, ok(id));
            EXPECT_TRUE(testsupport::wait_until(
                [&] { return daemon.count(fitted_line) > fitted_before; }, 20000))
                << daemon.output();
            EXPECT_TRUE(receiver.wait(
                [mark](const auto &s) { return key_frame_since(s[0].video, mark); }, 20000))
                << daemon.output();
        }
        ++id;
    }
    EXPECT_EQ(client.request(req("program_exit", "{}", 99)).value_or("<no reply>"), ok(99));
    EXPECT_EQ(daemon.exit_code(20000), 0) << daemon.output();
}

// The stand-in for the desktop application runs a script and prints a JSON line per reply and
// per notification.
TEST_F(DaemonOnDesktop, StandInDrivesTheDaemon) {
    TempDir dir;
    DaemonProcess daemon(dir.path());
    ASSERT_TRUE(daemon.wait_ready()) << daemon.output();
    const std::string script = dir.path() + "/script";
    {
        std::ofstream s(script);
        s << "# start, look and stop\n"
             "init\n"
             "wait STREAMING_STATE_INIT 15000\n"
             "get_mode_settings {\"streaming_mode\": \"work\"}\n"
             "{\"jsonrpc\":\"2.0\",\"method\":\"nothing\",\"params\":{},\"id\":77}\n"
             "program_exit\n";
    }
    int status = -1;
    const std::string out = testsupport::command_output(
        std::string(KELVANE_RPC_BIN) + " --json --after 100 -f " + script, &status);
    EXPECT_EQ(status, 0) << out;
    const std::vector<std::string> lines = testsupport::lines_of(out);
    const std::vector<std::string> expected = {
        R"({"reply":{"result":"ok","jsonrpc":"2.0","id":1}})",
        R"({"notification":{"jsonrpc":"2.0","method":"streaming_state_change","params":)"
        R"({"new_state":"STREAMING_STATE_INIT","reason":"ok"}}})",
        R"({"reply":{"result":{"fps":{"default":20,"min":10,"max":20},"quality":{"default":2,)"
        R"("min":0,"max":2},"buffer":{"default":0,"min":0,"max":0},"audio":false,)"
        R"("reliable_transport":true},"id":2,"jsonrpc":"2.0"}})",
        R"({"reply":{"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"},)"
        R"("id":77}})",
        R"({"reply":{"result":"ok","jsonrpc":"2.0","id":3}})",
    };
    EXPECT_EQ(lines, expected) << out;
    EXPECT_EQ(daemon.exit_code(20000), 0) << daemon.output();

    // The readable form: the reply text as it came, a notification in words.
    DaemonProcess again(dir.path());
    ASSERT_TRUE(again.wait_ready()) << again.output();
    const std::string human = testsupport::command_output(
        std::string(KELVANE_RPC_BIN) + " --after 3000 init; " + KELVANE_RPC_BIN + " program_exit");
    EXPECT_EQ(testsupport::lines_of(human),
              (std::vector<std::string>{"reply: " + ok(1),
                                        "notification: streaming_state_change "
                                        "STREAMING_STATE_INIT (ok)",
                                        "reply: " + ok(1)}))
        << human;
    EXPECT_EQ(again.exit_code(20000), 0) << again.output();
}

}  // namespace
