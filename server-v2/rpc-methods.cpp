#include "rpc-methods.h"

#include <string.h>

#include <climits>
#include <cstdint>
#include <memory>

#include "jsonrpc-server.h"
#include "kelvane_jsonrpc.h"
#include "utils/log_budget.h"

namespace {

constexpr int kVideoCaps = 1;
// The wire carries the buffering period as 16 bits. The library takes it as int16_t: periods
// from 32768 on pass as the signed pattern, which the receiver reads back as unsigned.
constexpr json_int_t kMaxBufferPeriod = UINT16_MAX;
constexpr int kMaxPort = 65535;
// Digits of each number of an encode size. The encoders fit any size to the capture (a screen's
// own size, larger or portrait, included); the bound keeps the numbers far from overflow in their
// arithmetic and in the "WxH" text the library hands them.
constexpr int kMaxSizeDigits = 5;
constexpr size_t kMaxHostLength = 253;
// Bound of a command's wait for the state the previous one leads to; a start-up or cleanup
// takes well under a second.
constexpr int kCommandWaitMs = 10000;
constexpr int kStatePollMs = 5;
// Longest part of a sender's settings key that is logged.
constexpr int kLoggedKeyMax = 64;

struct ModeName {
    const char *name;
    IMStreamingMode_t mode;
};
constexpr ModeName kModes[] = {{"video", IM_MODE_VIDEO},
                               {"work", IM_MODE_WORK},
                               {"present", IM_MODE_PRESENT},
                               {"manual", IM_MODE_MANUAL}};

// Names are compared exactly, case included.
bool mode_by_name(const char *name, bool manual_allowed, IMStreamingMode_t *mode) {
    for (const ModeName &m : kModes) {
        if (strcmp(name, m.name) == 0 && (manual_allowed || m.mode != IM_MODE_MANUAL)) {
            *mode = m.mode;
            return true;
        }
    }
    return false;
}

class Methods {
  public:
    explicit Methods(DaemonState &state) : s_(state) {}

    json_t *init() {
        // A start-up still under way decides the state first, and so does a cleanup that a
        // "clean" could not see end: the library starts again once it is over. One that has not
        // ended within the bound holds the library: another would only wait behind it.
        if (!wait_for_start_up())
            return failed(KS_ERROR_INIT_FAILED,
                          "init failed: the start-up under way has not ended");
        if (!wait_until([this] { return s_.clean_pending.load() == 0; }, kStatePollMs,
                        kCommandWaitMs)) {
            klog_generic(s_.logger, KLOG_LEVEL_ERROR, "[RPC] The library did not reach RESET");
            return rpc_command_failed_message(KS_ERROR_INIT_FAILED, "init failed");
        }
        if (s_.streaming_state.load() != STREAMING_STATE_RESET) return rpc_ok_message();
        s_.init_pending.store(1);
        if (s_.library_init(kVideoCaps, &s_.streamer_callbacks) != KELVANE_OK) {
            s_.init_pending.store(0);
            return rpc_command_failed_message(KS_ERROR_INIT_FAILED, "init failed");
        }
        return rpc_ok_message();
    }

    // Answered ok once the library is back in RESET, so that an "init" right after it starts
    // the library again instead of finding it still running; an error when it is not there
    // within the bound (the cleanup goes on, and a later "init" waits for it). The cleanup is
    // asked first, so that a start-up waiting for the desktop gives up at once; it is queued
    // behind that start-up, whose outcome decides the state. A start-up that has not ended
    // within the bound has not been undone, whatever state the library last reported.
    json_t *clean() {
        s_.clean_pending.store(1);
        const bool asked = kelvane_server_cleanup() == KELVANE_OK;
        if (!wait_for_start_up())
            return failed(KS_ERROR_GENERAL_FAILURE,
                          "clean failed: the start-up under way has not ended");
        if (asked &&
            !wait_until([this] { return s_.streaming_state.load() == STREAMING_STATE_RESET; },
                        kStatePollMs, kCommandWaitMs)) {
            klog_generic(s_.logger, KLOG_LEVEL_ERROR, "[RPC] The library did not reach RESET");
            return rpc_command_failed_message(KS_ERROR_GENERAL_FAILURE, "clean failed");
        }
        // Never started, or in RESET: no cleanup is under way.
        s_.clean_pending.store(0);
        return rpc_ok_message();
    }

    json_t *do_connect(json_t *params) {
        const char *ip;
        int port;
        if (!address(params, &ip, &port)) return invalid_address();
        const int r = kelvane_server_connect(ip, port);
        if (r == KELVANE_NOT_INITIALIZED) return not_initialized();
        // No slot for it, too many connects under way, or the library is not running.
        if (r != KELVANE_OK) return failed(KS_ERROR_GENERAL_FAILURE, "connect failed");
        return rpc_ok_message();
    }

    json_t *disconnect(json_t *params) {
        const char *ip;
        int port;
        if (!address(params, &ip, &port)) return invalid_address();
        if (kelvane_server_disconnect(ip, port) == KELVANE_NOT_INITIALIZED)
            return not_initialized();
        return rpc_ok_message();
    }

    json_t *set_settings(json_t *params) {
        if (s_.streaming_state.load() == STREAMING_STATE_RESET)
            return failed(KS_ERROR_NOT_INITIALIZED, "Can't set settings - not initialized");
        // The settings are the members of an object; anything else would set nothing.
        if (!json_is_object(params))
            return failed(KS_ERROR_INVALID_PARAMETERS,
                          "Can't set settings due to unknown parameter");
        json_t *mode_value = json_object_get(params, "streaming_mode");
        if (mode_value != nullptr) {
            if (!json_is_string(mode_value))
                return failed(KS_ERROR_INVALID_PARAMETERS, "Invalid streaming mode");
            IMStreamingMode_t mode;
            if (!mode_by_name(json_string_value(mode_value), true, &mode))
                return failed(KS_ERROR_INVALID_PARAMETERS, "Unknown streaming mode specified");
            if (kelvane_server_set_streaming_mode(mode) != KELVANE_OK)
                return failed(KS_ERROR_GENERAL_FAILURE,
                              "set_streaming_mode() did not return KELVANE_OK");
        }
        const char *key;
        json_t *value;
        json_object_foreach(params, key, value) {
            if (strcmp(key, "streaming_mode") == 0) continue;
            IMStreamingMode_t current;
            // The preset modes take no single values; unknown keys pass unnoticed there too.
            if (kelvane_server_get_streaming_mode(&current) == KELVANE_OK &&
                current != IM_MODE_MANUAL) {
                static KlogBudget ignored_lines{"Ignoring setting", "[INT]"};
                if (ignored_lines.allow(s_.logger))
                    klog_generic(s_.logger, KLOG_LEVEL_DEBUG,
                                 "[INT] Ignoring %.*s setting, since we aren't in manual mode",
                                 kLoggedKeyMax, key);
                continue;
            }
            int applied;
            if (!apply_setting(key, value, &applied))
                return failed(KS_ERROR_INVALID_PARAMETERS,
                              "Can't set settings due to unknown parameter");
            if (applied != KELVANE_OK)
                return failed(KS_ERROR_GENERAL_FAILURE, "set_settings() failed");
        }
        return rpc_ok_message();
    }

    json_t *get_state() {
        json_t *dump = kelvane_server_json_dump_state();
        if (!json_is_object(dump)) {
            json_decref(dump);
            return failed(KS_ERROR_GENERAL_FAILURE, "get_state() failed");
        }
        return dump;
    }

    json_t *get_mode_settings(json_t *params) {
        json_t *name = json_object_get(params, "streaming_mode");
        if (!json_is_string(name))
            return failed(KS_ERROR_INVALID_PARAMETERS,
                          "Invalid streaming mode for get_mode_settings()");
        IMStreamingMode_t mode;
        if (!mode_by_name(json_string_value(name), false, &mode))
            return failed(KS_ERROR_INVALID_PARAMETERS,
                          "Unknown streaming mode name for get_mode_settings()");
        // The library holds no modes before the first start-up and after a cleanup.
        IMModeSpec_t *mode_settings = kelvane_server_get_mode_settings(mode);
        if (mode_settings == nullptr) return failed(KS_ERROR_NOT_INITIALIZED, "Not initialized");
        json_t *result = json_object();
        json_object_set_new(result, "fps", im_range_setting_to_json(mode_settings->fps));
        json_object_set_new(result, "quality", im_range_setting_to_json(mode_settings->quality));
        json_object_set_new(result, "buffer", im_range_setting_to_json(mode_settings->buffer));
        json_object_set_new(result, "audio",
                            json_boolean(mode_settings->audio && mode_settings->audio->enabled));
        json_object_set_new(result, "reliable_transport",
                            json_boolean(mode_settings->reliable_transport &&
                                         mode_settings->reliable_transport->enabled));
        json_t *reply = json_object();
        json_object_set_new(reply, "result", result);
        return reply;
    }

  private:
    // False when a start-up under way has not reported within the bound.
    bool wait_for_start_up() {
        if (wait_until([this] { return s_.init_pending.load() == 0; }, kStatePollMs,
                       kCommandWaitMs))
            return true;
        klog_generic(s_.logger, KLOG_LEVEL_ERROR, "[RPC] The library did not report its start-up");
        return false;
    }

    static json_t *im_range_setting_to_json(const IMRangeSetting_t *r) {
        json_t *o = json_object();
        json_object_set_new(o, "default", json_integer(r ? r->default_val : 0));
        json_object_set_new(o, "min", json_integer(r ? r->min : 0));
        json_object_set_new(o, "max", json_integer(r ? r->max : 0));
        return o;
    }

    json_t *failed(int code, const char *message) {
        // The sender chooses how often a command fails.
        static KlogBudget failed_lines{"failed JSONRPC command", "[RPC]"};
        if (failed_lines.allow(s_.logger))
            klog_generic(s_.logger, KLOG_LEVEL_ERROR, "[RPC] %s", message);
        return rpc_command_failed_message(code, message);
    }

    static json_t *not_initialized() {
        return rpc_command_failed_message(KS_ERROR_NOT_INITIALIZED, "Not initialized");
    }

    json_t *invalid_address() {
        return failed(KS_ERROR_INVALID_PARAMETERS, "Invalid IP or port specified");
    }

    // A text "ip" and an integer "port" of 1 to 65535; a port outside that range would be cut
    // to another port on the wire.
    static bool address(json_t *params, const char **ip, int *port) {
        json_t *ip_value = json_object_get(params, "ip");
        json_t *port_value = json_object_get(params, "port");
        if (!json_is_string(ip_value) || !json_is_integer(port_value)) return false;
        // No address or host name is longer; the library would log the whole text.
        if (json_string_length(ip_value) > kMaxHostLength) return false;
        const json_int_t p = json_integer_value(port_value);
        if (p <= 0 || p > kMaxPort) return false;
        *ip = json_string_value(ip_value);
        *port = static_cast<int>(p);
        return true;
    }

    // An integer from min to max, or false.
    static bool int_in(json_t *value, json_int_t min, json_int_t max, int *out) {
        if (!json_is_integer(value)) return false;
        const json_int_t v = json_integer_value(value);
        if (v < min || v > max) return false;
        *out = static_cast<int>(v);
        return true;
    }

    // "WxH": two positive decimal numbers and nothing else (no sign, space or trailing text).
    static bool resolution(json_t *value, int *width, int *height) {
        if (!json_is_string(value)) return false;
        const char *p = json_string_value(value);
        return dimension(&p, width) && *p++ == 'x' && dimension(&p, height) && *p == '\0';
    }

    // One to kMaxSizeDigits decimal digits of a number above 0; *p moves past them.
    static bool dimension(const char **p, int *out) {
        const char *start = *p;
        int v = 0;
        for (; **p >= '0' && **p <= '9'; ++*p) {
            if (*p - start == kMaxSizeDigits) return false;
            v = v * 10 + (**p - '0');
        }
        if (*p == start || v == 0) return false;
        *out = v;
        return true;
    }

    // A JSON boolean as 1 or 0; false for any other value.
    static bool flag(json_t *value, int *out) {
        if (!json_is_boolean(value)) return false;
        *out = json_is_true(value) ? 1 : 0;
        return true;
    }

    // False for a key outside the seven; else *result is the setter's answer, or
    // KELVANE_ERROR for a refused value.
    static bool apply_setting(const char *key, json_t *value, int *result) {
        int n = 0, w = 0, h = 0;
        if (strcmp(key, "reliable_transport") == 0) {
            *result = flag(value, &n) ? kelvane_server_set_reliable_transport(n) : KELVANE_ERROR;
        } else if (strcmp(key, "enable_video") == 0) {
            *result = flag(value, &n) ? kelvane_server_set_video_enabled(n) : KELVANE_ERROR;
        } else if (strcmp(key, "enable_audio") == 0) {
            *result = flag(value, &n) ? kelvane_server_set_audio_enabled(n) : KELVANE_ERROR;
        } else if (strcmp(key, "quality") == 0) {
            *result = int_in(value, 0, INT_MAX, &n) ? kelvane_server_set_video_encode_quality(n)
                                                    : KELVANE_ERROR;
        } else if (strcmp(key, "encode_resolution") == 0) {
            *result = resolution(value, &w, &h) ? kelvane_server_set_encode_resolution(w, h)
                                                : KELVANE_ERROR;
        } else if (strcmp(key, "framerate") == 0) {
            *result = int_in(value, 1, INT_MAX, &n) ? kelvane_server_set_video_framerate(n)
                                                    : KELVANE_ERROR;
        } else if (strcmp(key, "buffer") == 0) {
            *result = int_in(value, 1, kMaxBufferPeriod, &n)
                          ? kelvane_server_set_buffering_period(static_cast<int16_t>(n))
                          : KELVANE_ERROR;
        } else {
            return false;
        }
        return true;
    }

    DaemonState &s_;
};

json_t *dispatch(DaemonState &state, const rpc_request_t &request, bool *exit_requested) {
    Methods m(state);
    const char *method = request.method;
    if (strcmp(method, "init") == 0) return m.init();
    if (strcmp(method, "clean") == 0) return m.clean();
    if (strcmp(method, "program_exit") == 0) {
        *exit_requested = true;
        return rpc_ok_message();
    }
    if (strcmp(method, "connect") == 0) return m.do_connect(request.params);
    if (strcmp(method, "disconnect") == 0) return m.disconnect(request.params);
    if (strcmp(method, "set_settings") == 0) return m.set_settings(request.params);
    if (strcmp(method, "get_state") == 0) return m.get_state();
    if (strcmp(method, "get_mode_settings") == 0) return m.get_mode_settings(request.params);
    return rpc_method_not_found(state.logger);
}

json_t *dispatch_request(void *user, const rpc_request_t *request, int *stop) {
    try {
        bool exit_requested = false;
        json_t *reply = dispatch(*static_cast<DaemonState *>(user), *request, &exit_requested);
        if (exit_requested) *stop = 1;
        return reply;
    } catch (...) {
        return nullptr;  // answered as an invalid request
    }
}

int serving(void *user) {
    return static_cast<DaemonState *>(user)->server_running.load();
}

}  // namespace

RpcMethods rpc_methods_of(DaemonState &state) {
    return RpcMethods{dispatch_request, &state, serving, RPC_INVALID_ID_NULL, state.logger};
}

RpcOutcome handle_rpc_frame(DaemonState &state, const char *data, size_t size, bool extra_frames) {
    RpcOutcome outcome;
    int stop = 0;
    outcome.reply = rpc_answer_message(rpc_methods_of(state), data, size, extra_frames, &stop);
    outcome.exit_requested = stop != 0;
    return outcome;
}
