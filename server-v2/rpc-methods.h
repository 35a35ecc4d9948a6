// The JSON-RPC methods of the streamer daemon: one received request frame in, one completed
// reply text out.
#pragma once

#include <cstddef>
#include <string>

#include "daemon-state.h"
#include "jsonrpc-server.h"

struct RpcOutcome {
    std::string reply;            // the completed reply, one line of JSON
    bool exit_requested = false;  // "program_exit": stop once the reply is out
};

// Handles one request of any content: data/size are the bytes of its first frame, and
// extra_frames tells that more frames came with it (such a request is invalid). Runs the
// matching method on the library of state and answers its reply with "id" and "jsonrpc"
// completed.
RpcOutcome handle_rpc_frame(DaemonState &state, const char *data, size_t size, bool extra_frames);

// The method table of the daemon of state, for the serving loop; state must outlive its use.
RpcMethods rpc_methods_of(DaemonState &state);
