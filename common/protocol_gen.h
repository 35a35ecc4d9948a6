/* Pack (cp_) and unpack (dp_) functions of the wire records in protocol.h.
 *
 * cp_X(d, ob): writes the big-endian encoding of *d to ob and returns its length. No bound
 * check: ob must hold the whole encoding (fixed header plus the variable part).
 *
 * dp_X(d, ib, bs): decodes *d from the bs bytes at ib and returns the number of bytes used, or
 * -1 when the input is short or invalid. Never reads beyond bs bytes; bytes after the record
 * are ignored. A variable part is returned in a new malloc'd buffer of length + 1 bytes ending
 * in NUL (also for length 0), which the caller frees with free(). On -1 no buffer is left
 * allocated, except uid after a failed dp_NMLogin second check. */
#ifndef KELVANE_PROTOCOL_GEN_H
#define KELVANE_PROTOCOL_GEN_H

#include "protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

int cp_NMessage(const NMessage *d, char *ob);
int dp_NMessage(NMessage *d, const char *ib, int bs);

int cp_NMVersion(const NMVersion *d, char *ob);
int dp_NMVersion(NMVersion *d, const char *ib, int bs);
/* Fills d as both sides send it: version 1.1 and the text "<uuid>\n<software version>", cut to
   NMVERSION_TEXT_LIMIT bytes with its NUL. 0, or 1 when the text had to be cut (d is still
   filled with what fits). */
int nm_version_fill(NMVersion *d, const char *uuid);

int cp_NMSetVideoParamsPayload(const NMSetVideoParamsPayload *d, char *ob);
int dp_NMSetVideoParamsPayload(NMSetVideoParamsPayload *d, const char *ib, int bs);

int cp_NMVideoPayload(const NMVideoPayload *d, char *ob);
int dp_NMVideoPayload(NMVideoPayload *d, const char *ib, int bs);

int cp_NMAudioPayload(const NMAudioPayload *d, char *ob);
int dp_NMAudioPayload(NMAudioPayload *d, const char *ib, int bs);

int cp_NMAVSettings(const NMAVSettings *d, char *ob);
int dp_NMAVSettings(NMAVSettings *d, const char *ib, int bs);

int cp_NMNetFeedback(const NMNetFeedback *d, char *ob);
int dp_NMNetFeedback(NMNetFeedback *d, const char *ib, int bs);

int cp_NMError(const NMError *d, char *ob);
int dp_NMError(NMError *d, const char *ib, int bs);

int cp_NMPingPayload(const NMPingPayload *d, char *ob);
int dp_NMPingPayload(NMPingPayload *d, const char *ib, int bs);

int cp_NMLogin(const NMLogin *d, char *ob);
int dp_NMLogin(NMLogin *d, const char *ib, int bs);

int cp_NMInputsPayload(const NMInputsPayload *d, char *ob);
int dp_NMInputsPayload(NMInputsPayload *d, const char *ib, int bs);

int cp_NMJoystickPayload(const NMJoystickPayload *d, char *ob);
int dp_NMJoystickPayload(NMJoystickPayload *d, const char *ib, int bs);

#ifdef __cplusplus
}
#endif

#endif
