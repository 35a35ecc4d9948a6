/* JSON-RPC 2.0 request parsing and the reply and notification objects of both daemons. */
#ifndef KELVANE_JSONRPC_H
#define KELVANE_JSONRPC_H

#include <jansson.h>

#include "utils/log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest method name a request may carry. */
#define RPC_METHOD_MAX_LEN 30

/* JSON-RPC error code of the invalid-request reply. */
#define RPC_INVALID_REQUEST_CODE (-32600)

/* Error codes the daemons put into rpc_command_failed_message. */
typedef enum KS_ERROR_CODE {
    KS_ERROR_INVALID_PARAMETERS = 1,
    KS_ERROR_NOT_INITIALIZED = 2,
    KS_ERROR_INIT_FAILED = 3,
    KS_ERROR_GENERAL_FAILURE = 4
} KS_ERROR_CODE;

typedef struct rpc_request_t {
    json_int_t id;  /* "id" as sent (64 bits); 0 when missing or not an integer */
    json_t *params; /* deep copy of "params", owned by the caller; NULL when missing */
    char method[RPC_METHOD_MAX_LEN + 1];
} rpc_request_t;

/* Longest part of a request text that is written to the log. */
#define RPC_LOGGED_REQUEST_MAX 256

/* Answers 0 for a valid request, 1 otherwise. After 1, request->params is not to be used
 * (it was released or never set) and request->id is the id read before the request was found
 * invalid (0 if none). The lines a sender can cause here are budgeted. */
int parse_jsonrpc_request(const char *text, Logger_t *logger, rpc_request_t *request);

/* Each builder answers a new object with one reference, owned by the caller. */
json_t *rpc_ok_message(void);
json_t *rpc_invalid_request_message(void);
/* The invalid-request reply to a method the daemon does not have; logs it (budgeted). */
json_t *rpc_method_not_found(Logger_t *logger);
json_t *rpc_command_failed_message(int code, const char *message);
json_t *rpc_receiver_state_notification(const char *receiver_ip, const char *new_state,
                                        const char *reason);
json_t *rpc_streaming_state_notification(const char *new_state, const char *reason);

#ifdef __cplusplus
}
#endif

#endif
