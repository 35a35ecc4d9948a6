#include "rpc-server.h"

#include "rpc-methods.h"

int handle_rpc_requests(DaemonState &state, RpcServer *server) {
    // The loop ends after "program_exit" once its reply is queued, so that the shutdown cannot
    // end the context before it; a loop that can no longer answer stops the daemon too. The
    // socket must still be closed for the shutdown to complete.
    rpc_server_serve(server, rpc_methods_of(state));
    state.server_running.store(0);
    rpc_server_close(server);
    return 0;
}
