// libFuzzer target on the streamer daemon's request handling: any bytes as one request frame,
// parsed, dispatched against the streaming server library in RESET (never started) and
// completed. The daemon's mirrored state is tried both as RESET and as INIT, so the settings'
// value checks run too. Every reply must be one JSON-RPC object with "jsonrpc" and an "id".
#include <jansson.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "daemon-state.h"
#include "rpc-methods.h"

namespace {

// Stands in for the library's start-up, which would open UDP port 8001 and start threads;
// answers failure and success in turn.
int stand_in_init(int, Streamer_Callback_t *) {
    static int calls = 0;
    return (calls++ % 2) ? KELVANE_ERROR : KELVANE_OK;
}

void check_reply(const std::string &reply, bool expect_null_id) {
    json_error_t err;
    json_t *r = json_loads(reply.c_str(), 0, &err);
    if (!json_is_object(r)) abort();
    const char *version = json_string_value(json_object_get(r, "jsonrpc"));
    if (!version || strcmp(version, "2.0") != 0) abort();
    json_t *id = json_object_get(r, "id");
    if (!id || (expect_null_id && !json_is_null(id))) abort();
    json_decref(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    daemon_state.library_init = stand_in_init;
    const char *text = reinterpret_cast<const char *>(data);
    for (int mirrored : {STREAMING_STATE_RESET, STREAMING_STATE_INIT}) {
        daemon_state.streaming_state.store(mirrored);
        check_reply(handle_rpc_frame(daemon_state, text, size, false).reply, false);
        daemon_state.init_pending.store(0);  // the stand-in reports no start-up
    }
    check_reply(handle_rpc_frame(daemon_state, text, size, true).reply, true);
    return 0;
}
