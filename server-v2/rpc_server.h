// The JSON-RPC thread of the streamer daemon.
#pragma once

#include "daemon_state.h"

// Serves one request at a time on rpc_server (a bound ZeroMQ REP socket, owned from here on and
// closed when the loop ends) until state.server_running drops or the socket's context is ended.
// Answers 0.
int handle_rpc_requests(DaemonState &state, void *rpc_server);
