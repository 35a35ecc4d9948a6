// The JSON-RPC thread of the streamer daemon.
#pragma once

#include "daemon-state.h"
#include "jsonrpc-server.h"

// Serves requests on server (owned from here on and closed when the loop ends) until
// state.server_running drops or the socket's context is ended. Answers 0.
int handle_rpc_requests(DaemonState &state, RpcServer *server);
