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
/* Writes only the frame's header (type and size, NMESSAGE_HEADER_SIZE bytes), for a payload
   packed in place behind it; answers the whole frame's length, as cp_NMessage would. */
int cp_NMessageHeader(const NMessage *d, char *ob);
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

/* Encoded length of a record: what its cp_ function writes (a negative or oversized length is
   written as cp_ writes it). */
inline int nm_encoded_size(const NMessage *d) {
    return NMESSAGE_HEADER_SIZE + d->size;
}
inline int nm_encoded_size(const NMVersion *d) {
    return NMVERSION_HEADER_SIZE +
           (d->uuid_len < NMVERSION_UUID_CAPACITY ? d->uuid_len : NMVERSION_UUID_CAPACITY - 1);
}
inline int nm_encoded_size(const NMSetVideoParamsPayload *) {
    return NMSETVIDEOPARAMS_SIZE;
}
inline int nm_encoded_size(const NMVideoPayload *d) {
    return NMVIDEOPAYLOAD_HEADER_SIZE + d->size;
}
inline int nm_encoded_size(const NMAudioPayload *d) {
    return NMAUDIOPAYLOAD_HEADER_SIZE + d->size;
}
inline int nm_encoded_size(const NMAVSettings *d) {
    return NMAVSETTINGS_HEADER_SIZE + (d->data_size > 0 ? d->data_size : 0);
}
inline int nm_encoded_size(const NMNetFeedback *) {
    return NMNETFEEDBACK_SIZE;
}
inline int nm_encoded_size(const NMError *) {
    return NMERROR_SIZE;
}
inline int nm_encoded_size(const NMPingPayload *) {
    return NMPINGPAYLOAD_SIZE;
}
inline int nm_encoded_size(const NMLogin *d) {
    return NMLOGIN_HEADER_SIZE + d->uid_len + d->pass_len;
}
inline int nm_encoded_size(const NMInputsPayload *) {
    return NMINPUTSPAYLOAD_SIZE;
}
inline int nm_encoded_size(const NMJoystickPayload *) {
    return NMJOYSTICKPAYLOAD_SIZE;
}
#endif

#endif
