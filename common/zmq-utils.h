/* One C string as one ZeroMQ frame (no terminating NUL on the wire). */
#ifndef KELVANE_ZMQ_UTILS_H
#define KELVANE_ZMQ_UTILS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Send text as a frame of strlen(text) bytes. 0 sent, -1 failed. */
int zmq_send_string(void *socket, const char *text);
/* As zmq_send_string, with more frames of the same message to follow. */
int zmq_sendm_string(void *socket, const char *text);
/* Receive one frame (blocking) as a new malloc'd NUL-terminated text, freed by the caller
 * with free(); NULL when the receive fails. */
char *zmq_recv_string(void *socket);

#ifdef __cplusplus
}
#endif

#endif
