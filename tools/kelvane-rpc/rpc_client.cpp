// kelvane-rpc: the desktop application's side of the streamer daemon, for people and scripts.
// Sends one request, or a script of requests, to the daemon's reply socket and prints each reply
// and every notification from its publish socket as it arrives, one line each.
#include <errno.h>
#include <jansson.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zmq.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "end_signals.h"

namespace {

// The daemon's reply socket, reached with a REQ socket; --rpc replaces it.
constexpr const char *kRpcEndpoint = "tcp://127.0.0.1:8004";
// The daemon's publish socket, subscribed to with an empty prefix, so every message is received;
// --notify replaces it.
constexpr const char *kNotificationEndpoint = "tcp://127.0.0.1:8005";
// A subscription takes effect at the publisher a little after the connect; what is published
// before is not seen.
constexpr int kSubscribeSettleMs = 200;
// Longest wait for each reply, unless --timeout is given.
constexpr int kDefaultReplyTimeoutMs = 10000;
// How long notifications keep being printed after the last reply, unless --after is given.
constexpr int kDefaultTailMs = 500;
// Timeout of a script's wait line when it names none.
constexpr int kDefaultWaitTimeoutMs = 10000;
// Notifications kept for the next wait (a long listen keeps no more).
constexpr size_t kMaxRemembered = 1000;

using Clock = std::chrono::steady_clock;

// Lets JsonPtr drop its single jansson reference on scope exit.
struct JsonDeleter {
    void operator()(json_t *v) const { json_decref(v); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDeleter>;

// JSON_ENCODE_ANY lets scalars such as a bare string be encoded too. A failed encoding prints as
// null.
std::string dump(const json_t *v, size_t flags) {
    char *text = json_dumps(v, flags | JSON_ENCODE_ANY);
    std::string out = text ? text : "null";
    free(text);
    return out;
}

// Settings from the command line. Client keeps a reference to them, so they must outlive it.
struct Options {
    bool json = false;
    int reply_timeout_ms = kDefaultReplyTimeoutMs;
    int tail_ms = kDefaultTailMs;
    std::string rpc_endpoint = kRpcEndpoint;
    std::string notification_endpoint = kNotificationEndpoint;
};

// Owns one ZeroMQ context with a REQ socket for requests and a SUB socket for notifications.
// request(), wait_for() and listen() all go through pump(), which prints notifications as they
// arrive while it waits. open() must succeed before any other call.
class Client {
  public:
    explicit Client(const Options &o) : o_(o) {}
    // Linger 0 drops unsent messages, so zmq_ctx_term does not block on a daemon that is gone.
    // Only the sockets created so far are closed, which also covers a partly failed open().
    ~Client() {
        int linger = 0;
        if (req_) {
            zmq_setsockopt(req_, ZMQ_LINGER, &linger, sizeof linger);
            zmq_close(req_);
        }
        if (sub_) {
            zmq_setsockopt(sub_, ZMQ_LINGER, &linger, sizeof linger);
            zmq_close(sub_);
        }
        if (ctx_) zmq_ctx_term(ctx_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool open() {
        ctx_ = zmq_ctx_new();
        if (!ctx_) return false;
        req_ = zmq_socket(ctx_, ZMQ_REQ);
        sub_ = zmq_socket(ctx_, ZMQ_SUB);
        if (!req_ || !sub_) return false;
        if (zmq_connect(req_, o_.rpc_endpoint.c_str()) != 0 ||
            zmq_connect(sub_, o_.notification_endpoint.c_str()) != 0 ||
            zmq_setsockopt(sub_, ZMQ_SUBSCRIBE, "", 0) != 0) {
            fprintf(stderr, "kelvane-rpc: cannot connect: %s\n", zmq_strerror(zmq_errno()));
            return false;
        }
        // Gives the subscription time to take effect. pump() with no condition returns false when
        // the time runs out, so open() fails only if a signal came during the settle time.
        return pump(kSubscribeSettleMs, nullptr) || !tool_support::end_requested;
    }

    // Sends text as one request and prints its reply; false when none came in time.
    bool request(const std::string &text) {
        // A REQ socket allows its next send only after a reply. Once a reply has not come in time,
        // later requests on this client fail here.
        if (zmq_send(req_, text.data(), text.size(), 0) < 0) {
            fprintf(stderr, "kelvane-rpc: cannot send: %s\n", zmq_strerror(zmq_errno()));
            return false;
        }
        got_reply_ = false;
        // Makes pump() poll the REQ socket as well; outside a request, only notifications are
        // read.
        waiting_reply_ = true;
        pump(o_.reply_timeout_ms, [this] { return got_reply_; });
        waiting_reply_ = false;
        if (!got_reply_ && !tool_support::end_requested)
            fprintf(stderr, "kelvane-rpc: no reply within %d ms\n", o_.reply_timeout_ms);
        return got_reply_;
    }

    // Prints notifications until one contains text; one that came since the last wait counts
    // too (it may have come with a reply). False when none did within timeout_ms.
    bool wait_for(const std::string &text, int timeout_ms) {
        // read_notification() checks arriving notifications against wanted_ while pump() runs.
        wanted_ = text;
        seen_wanted_ = false;
        // Notifications printed since the last wait count too. For example, a state change that
        // arrived before the reply of the request that caused it still satisfies the wait.
        for (const std::string &earlier : since_wait_)
            if (earlier.find(text) != std::string::npos) seen_wanted_ = true;
        // Cleared before and after, so one notification can satisfy only one wait.
        since_wait_.clear();
        pump(timeout_ms, [this] { return seen_wanted_; });
        wanted_.clear();
        since_wait_.clear();
        if (!seen_wanted_ && !tool_support::end_requested)
            fprintf(stderr, "kelvane-rpc: no notification with \"%s\" within %d ms\n", text.c_str(),
                    timeout_ms);
        return seen_wanted_;
    }

    // Prints notifications for ms (without limit when ms < 0) or until a signal.
    void listen(int ms) { pump(ms, nullptr); }

  private:
    // Reads and prints what arrives for ms (without limit when ms < 0) until done answers true;
    // false when the time ran out or a signal came first.
    bool pump(int ms, const std::function<bool()> &done) {
        // When ms < 0, end is never used and the loop runs until done, an end signal or a poll
        // error.
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            if (done && done()) return true;
            if (tool_support::end_requested) return false;
            // Each poll lasts at most 200 ms, so an end signal is seen within that time.
            long left = 200;
            if (ms >= 0) {
                left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now())
                           .count();
                if (left <= 0) return false;
                if (left > 200) left = 200;  // looks at the stop flag now and then
            }
            zmq_pollitem_t items[2] = {{sub_, 0, ZMQ_POLLIN, 0}, {req_, 0, ZMQ_POLLIN, 0}};
            // Polls only the first item, the SUB socket, unless a reply is awaited.
            const int n = zmq_poll(items, waiting_reply_ ? 2 : 1, left);
            if (n < 0) {
                // A signal interrupting zmq_poll only restarts the loop. The end flag is checked
                // at the top.
                if (zmq_errno() == EINTR) continue;
                return false;
            }
            if (items[0].revents & ZMQ_POLLIN) read_notification();
            if (waiting_reply_ && (items[1].revents & ZMQ_POLLIN)) read_reply();
        }
    }
    // Reads one whole multipart message without blocking. The result is empty when nothing is
    // waiting and shorter if a later part cannot be read.
    static std::vector<std::string> receive_message(void *socket) {
        std::vector<std::string> frames;
        for (;;) {
            zmq_msg_t msg;
            zmq_msg_init(&msg);
            if (zmq_msg_recv(&msg, socket, ZMQ_DONTWAIT) < 0) {
                zmq_msg_close(&msg);
                break;
            }
            frames.emplace_back(static_cast<const char *>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
            const bool more = zmq_msg_more(&msg);
            zmq_msg_close(&msg);
            if (!more) break;
        }
        return frames;
    }

    void read_reply() {
        // Only the first frame of the reply is printed.
        std::vector<std::string> frames = receive_message(req_);
        if (frames.empty()) return;
        got_reply_ = true;
        const std::string &text = frames[0];
        if (o_.json) {
            json_error_t err;
            // JSON_DECODE_ANY accepts a bare scalar reply. A reply that is not JSON at all is
            // printed as a JSON string instead.
            JsonPtr value(json_loadb(text.data(), text.size(), JSON_DECODE_ANY, &err));
            JsonPtr line(json_object());
            json_object_set_new(
                line.get(), "reply",
                value ? json_incref(value.get()) : json_stringn(text.data(), text.size()));
            print(dump(line.get(), JSON_COMPACT));
        } else {
            print("reply: " + text);
        }
    }

    void read_notification() {
        std::vector<std::string> frames = receive_message(sub_);
        if (frames.empty()) return;
        JsonPtr value;
        // Only a two-frame message whose first frame is "notification" is parsed as JSON.
        // Everything else is shown raw.
        if (frames.size() == 2 && frames[0] == "notification") {
            json_error_t err;
            value.reset(json_loadb(frames[1].data(), frames[1].size(), 0, &err));
        }
        std::string raw;
        for (size_t i = 0; i < frames.size(); ++i)
            raw += (i ? " | " : "") + frames[i];
        if (!wanted_.empty() && raw.find(wanted_) != std::string::npos) seen_wanted_ = true;
        since_wait_.push_back(raw);
        // Keeps only the latest 1000 notifications, dropping the oldest first.
        if (since_wait_.size() > kMaxRemembered) since_wait_.pop_front();
        if (o_.json) {
            JsonPtr line(json_object());
            json_object_set_new(line.get(), "notification",
                                value ? json_incref(value.get()) : json_string(raw.c_str()));
            print(dump(line.get(), JSON_COMPACT));
            return;
        }
        if (!value) {
            print("notification: " + raw);
            return;
        }
        // One readable line: the method, the receiver's address if any, the state, the reason.
        json_t *params = json_object_get(value.get(), "params");
        std::string line = "notification: ";
        const char *method = json_string_value(json_object_get(value.get(), "method"));
        line += method ? method : "?";
        for (const char *key : {"receiver_ip", "new_state"}) {
            const char *v = json_string_value(json_object_get(params, key));
            if (v) line += std::string(" ") + v;
        }
        const char *reason = json_string_value(json_object_get(params, "reason"));
        if (reason) line += std::string(" (") + reason + ")";
        print(line);
    }

    static void print(const std::string &line) {
        fwrite(line.data(), 1, line.size(), stdout);
        fputc('\n', stdout);
        fflush(stdout);
    }

    // Reference to the caller's Options; see Options.
    const Options &o_;
    void *ctx_ = nullptr;
    void *req_ = nullptr;
    void *sub_ = nullptr;
    bool waiting_reply_ = false;
    bool got_reply_ = false;
    std::string wanted_;
    bool seen_wanted_ = false;
    // Filled by every notification, even outside a wait, and emptied by wait_for().
    std::deque<std::string> since_wait_;  // notifications since the last wait
};

// A request text with the next id; false when params is not JSON.
bool build_request(const std::string &method, const std::string &params, int id, std::string *out) {
    // Empty params become an empty object. Otherwise any JSON value is accepted, such as an array
    // or a number.
    json_error_t err;
    JsonPtr p(params.empty() ? json_object() : json_loads(params.c_str(), JSON_DECODE_ANY, &err));
    if (!p) {
        fprintf(stderr, "kelvane-rpc: params are not JSON: %s\n", params.c_str());
        return false;
    }
    JsonPtr r(json_object());
    json_object_set_new(r.get(), "jsonrpc", json_string("2.0"));
    json_object_set_new(r.get(), "method", json_string(method.c_str()));
    // json_object_set adds its own reference, so p can still release its own on return.
    json_object_set(r.get(), "params", p.get());
    // Builds {"jsonrpc":"2.0","method":...,"params":...,"id":id}.
    json_object_set_new(r.get(), "id", json_integer(id));
    *out = dump(r.get(), JSON_COMPACT);
    return true;
}

std::string trim(const std::string &s) {
    // Strips spaces, tabs and carriage returns at both ends, so script files with CRLF line ends
    // work. "  ab \r" becomes "ab"; a blank line becomes "".
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// One script line; false ends the script with a failure.
bool run_line(Client &client, const std::string &raw_line, int *next_id) {
    const std::string line = trim(raw_line);
    if (line.empty() || line[0] == '#') return true;
    // Lines starting with {, [ or " are sent exactly as written and use no id.
    if (line[0] == '{' || line[0] == '[' || line[0] == '"') return client.request(line);
    const size_t sp = line.find_first_of(" \t");
    const std::string word = line.substr(0, sp);
    const std::string rest = sp == std::string::npos ? "" : trim(line.substr(sp));
    if (word == "sleep") {
        // atoi makes "sleep" without a number 0, which returns at once, and a negative number
        // listens without limit.
        client.listen(atoi(rest.c_str()));
        return true;
    }
    if (word == "wait") {
        // wait <text> [timeout ms]
        const size_t last = rest.find_last_of(" \t");
        std::string text = rest;
        int timeout = kDefaultWaitTimeoutMs;
        if (last != std::string::npos &&
            rest.find_first_not_of("0123456789", last + 1) == std::string::npos) {
            timeout = atoi(rest.c_str() + last + 1);
            text = trim(rest.substr(0, last));
        }
        return client.wait_for(text, timeout);
    }
    std::string request;
    // Ids go up by one with each built request, even if its send then fails.
    if (!build_request(word, rest, (*next_id)++, &request)) return false;
    return client.request(request);
}

void usage(const char *self) {
    fprintf(stderr,
            "Usage: %s [options] <method> [params JSON]\n"
            "       %s [options] -f <script file, or - for standard input>\n"
            "       %s [options] --listen [seconds]\n"
            "Options:\n"
            "  --json            print one JSON object per line: {\"reply\": ...} or\n"
            "                    {\"notification\": ...}\n"
            "  --after <ms>      go on printing notifications this long after the last reply\n"
            "                    (default %d)\n"
            "  --timeout <ms>    wait this long for each reply (default %d)\n"
            "  --rpc <endpoint>  the daemon's reply socket (default %s)\n"
            "  --notify <endpoint> its publish socket (default %s)\n"
            "Script lines: <method> [params JSON] | a raw request text starting with { |\n"
            "  sleep <ms> | wait <text> [timeout ms] (until a notification contains text) |\n"
            "  # comment\n",
            self, self, self, kDefaultTailMs, kDefaultReplyTimeoutMs, kRpcEndpoint,
            kNotificationEndpoint);
}

int run(int argc, char **argv) {
    Options o;
    std::string script;
    bool listen = false;
    int listen_seconds = -1;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Options that take a value are matched only when one follows. Otherwise they fall through
        // to the branches below.
        const bool has_value = i + 1 < argc;
        if (a == "--json") {
            o.json = true;
        } else if (a == "--after" && has_value) {
            o.tail_ms = atoi(argv[++i]);
        } else if (a == "--timeout" && has_value) {
            o.reply_timeout_ms = atoi(argv[++i]);
        } else if (a == "--rpc" && has_value) {
            o.rpc_endpoint = argv[++i];
        } else if (a == "--notify" && has_value) {
            o.notification_endpoint = argv[++i];
        } else if (a == "-f" && has_value) {
            script = argv[++i];
        } else if (a == "--listen") {
            listen = true;
            // --listen takes the next argument as seconds only if it does not start with '-';
            // without seconds it listens until a signal.
            if (has_value && argv[i + 1][0] != '-') listen_seconds = atoi(argv[++i]);
        } else if (a == "-h" || a == "--help") {
            usage(argv[0]);
            return 0;
        } else if (a.size() > 1 && a[0] == '-' && words.empty()) {
            usage(argv[0]);
            return 1;
        } else {
            words.push_back(a);
        }
    }
    // Exactly one of script, listen and method must be chosen, and a method takes at most one
    // params argument.
    const int modes = (script.empty() ? 0 : 1) + (listen ? 1 : 0) + (words.empty() ? 0 : 1);
    if (modes != 1 || words.size() > 2) {
        usage(argv[0]);
        return 1;
    }

    tool_support::catch_end_signals();

    Client client(o);
    if (!client.open()) return 1;
    if (listen) {
        // Seconds become milliseconds; -1 means no limit.
        client.listen(listen_seconds < 0 ? -1 : listen_seconds * 1000);
        return 0;
    }
    int next_id = 1;
    bool ok = true;
    if (!words.empty()) {
        std::string request;
        // A command-line request is always sent with id 1.
        ok = build_request(words[0], words.size() > 1 ? words[1] : "", next_id, &request) &&
             client.request(request);
    } else {
        std::ifstream file;
        std::istream *in = &std::cin;
        if (script != "-") {
            file.open(script);
            if (!file) {
                fprintf(stderr, "kelvane-rpc: cannot read %s\n", script.c_str());
                return 1;
            }
            in = &file;
        }
        std::string line;
        // The script stops at its first failing line or at a signal.
        while (ok && !tool_support::end_requested && std::getline(*in, line))
            ok = run_line(client, line, &next_id);
    }
    // Notifications arriving shortly after the last reply are still printed, for o.tail_ms.
    if (ok) client.listen(o.tail_ms);
    // An end signal makes the exit status 1 even when every line succeeded.
    return ok && !tool_support::end_requested ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    // Exceptions from the standard library, such as std::bad_alloc, are printed and turned into
    // exit status 1.
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        fprintf(stderr, "kelvane-rpc: %s\n", e.what());
        return 1;
    }
}
