/*
 * Turns request text into an rpc_request_t and builds the reply and notification objects the
 * daemons send. parse_jsonrpc_request parses into a temporary root held by JsonRef, copies out
 * method, id and a deep copy of params, and the root is released on every return. The builders
 * assemble fresh objects with json_object_set_new, which takes over each nested value's reference,
 * so the caller ends up holding one reference to the whole message.
 */
#include "kelvane_jsonrpc.h"

#include <cstring>

#include "utils/log_budget.h"

namespace {

// Anyone who reaches a daemon's port can send requests at will.
KlogBudget received_lines{"Received JSONRPC request", "[RPC]"};
KlogBudget invalid_lines{"invalid JSONRPC request", "[RPC]"};

// Owns one jansson reference.
struct JsonRef {
    json_t *value;
    explicit JsonRef(json_t *v) : value(v) {}
    ~JsonRef() { json_decref(value); }
    JsonRef(const JsonRef &) = delete;
    JsonRef &operator=(const JsonRef &) = delete;
};

json_t *error_object(int code, const char *message) {
    json_t *error = json_object();
    json_object_set_new(error, "code", json_integer(code));
    json_object_set_new(error, "message", json_string(message));
    return error;
}

// A notification carries no id: nothing answers it.
json_t *notification(const char *method, json_t *params) {
    json_t *msg = json_object();
    json_object_set_new(msg, "jsonrpc", json_string("2.0"));
    json_object_set_new(msg, "method", json_string(method));
    json_object_set_new(msg, "params", params);
    return msg;
}

}  // namespace

int parse_jsonrpc_request(const char *text, Logger_t *logger, rpc_request_t *request) {
    if (request == nullptr) return 1;
    // Cleared first so that every failure path leaves params unset, and id stays 0 until an id has
    // actually been read.
    request->params = nullptr;
    request->id = 0;
    if (text == nullptr) {
        if (invalid_lines.allow(logger))
            klog_generic(logger, KLOG_LEVEL_ERROR, "[RPC] Request is not valid JSON");
        return 1;
    }
    // Only the first RPC_LOGGED_REQUEST_MAX bytes are logged, because strnlen stops there and %.*s
    // prints exactly that many.
    if (received_lines.allow(logger))
        klog_generic(logger, KLOG_LEVEL_DEBUG, "[RPC] Received JSONRPC request: %.*s",
                     static_cast<int>(strnlen(text, RPC_LOGGED_REQUEST_MAX)), text);

    json_error_t parse_error;
    JsonRef root(json_loads(text, 0, &parse_error));
    if (root.value == nullptr) {
        if (invalid_lines.allow(logger))
            klog_generic(logger, KLOG_LEVEL_ERROR, "[RPC] Request is not valid JSON");
        return 1;
    }

    // json_object_get answers null for a document that is not an object.
    json_t *method = json_object_get(root.value, "method");
    // A missing or non-string method fails without a log line, and id is still 0 at this point.
    if (!json_is_string(method)) return 1;
    size_t method_len = json_string_length(method);
    if (method_len > RPC_METHOD_MAX_LEN) {
        if (invalid_lines.allow(logger))
            klog_generic(logger, KLOG_LEVEL_ERROR, "[RPC] Method exceeds max length %d",
                         RPC_METHOD_MAX_LEN);
        return 1;
    }
    // method_len was checked against RPC_METHOD_MAX_LEN, so the copy and its terminator fit the
    // RPC_METHOD_MAX_LEN + 1 buffer.
    std::memcpy(request->method, json_string_value(method), method_len);
    request->method[method_len] = '\0';

    // json_integer_value answers 0 for anything that is not an integer. Integers beyond 64 bits
    // do not parse at all.
    request->id = json_integer_value(json_object_get(root.value, "id"));
    // Deep-copied so that params outlives root, which JsonRef releases on return.
    request->params = json_deep_copy(json_object_get(root.value, "params"));

    // Example: {"method":"start","id":5} has no params, so it fails here with id left at 5 for the
    // caller to answer with. An id of 0 counts as missing.
    if (request->method[0] != '\0' && request->params != nullptr && request->id != 0) return 0;

    if (invalid_lines.allow(logger))
        klog_generic(logger, KLOG_LEVEL_ERROR, "[RPC] JSON object is not valid JSONRPC 2.0");
    // json_decref on NULL does nothing in jansson, so this also covers a request whose params were
    // missing.
    json_decref(request->params);
    request->params = nullptr;
    return 1;
}

// The success reply has no id member, unlike the invalid-request reply, which sets id to null.
json_t *rpc_ok_message(void) {
    json_t *msg = json_object();
    json_object_set_new(msg, "result", json_string("ok"));
    json_object_set_new(msg, "jsonrpc", json_string("2.0"));
    return msg;
}

json_t *rpc_invalid_request_message(void) {
    json_t *msg = json_object();
    json_object_set_new(msg, "jsonrpc", json_string("2.0"));
    json_object_set_new(msg, "error", error_object(RPC_INVALID_REQUEST_CODE, "Invalid request"));
    json_object_set_new(msg, "id", json_null());
    return msg;
}

json_t *rpc_method_not_found(Logger_t *logger) {
    if (invalid_lines.allow(logger))
        klog_generic(logger, KLOG_LEVEL_DEBUG, "[RPC] Method not found");
    // An unknown method gets the same reply as a malformed request: code RPC_INVALID_REQUEST_CODE
    // and a null id.
    return rpc_invalid_request_message();
}

json_t *rpc_command_failed_message(int code, const char *message) {
    json_t *msg = json_object();
    json_object_set_new(msg, "jsonrpc", json_string("2.0"));
    json_object_set_new(msg, "error", error_object(code, message));
    return msg;
}

json_t *rpc_receiver_state_notification(const char *receiver_ip, const char *new_state,
                                        const char *reason) {
    json_t *params = json_object();
    json_object_set_new(params, "receiver_ip", json_string(receiver_ip));
    json_object_set_new(params, "new_state", json_string(new_state));
    json_object_set_new(params, "reason", json_string(reason));
    return notification("receiver_state_change", params);
}

json_t *rpc_streaming_state_notification(const char *new_state, const char *reason) {
    json_t *params = json_object();
    json_object_set_new(params, "new_state", json_string(new_state));
    json_object_set_new(params, "reason", json_string(reason));
    return notification("streaming_state_change", params);
}
