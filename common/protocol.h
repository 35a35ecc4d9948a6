/* Wire messages between streamer and receiver: the NMessage frame and its payload records.
 * Every record has a plain in-memory form (host byte order) declared here and a packed
 * big-endian encoding produced by the cp_/dp_ functions of protocol_gen.h. */
#ifndef KELVANE_PROTOCOL_H
#define KELVANE_PROTOCOL_H

#include <stdint.h>

#include "utils/version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Protocol version carried in NMVersion. */
#define NM_PROTOCOL_VERSION_MAJOR 1
#define NM_PROTOCOL_VERSION_MINOR 1

/* Message types (NMessage.type). */
enum {
    NM_TYPE_INIT = 1,
    NM_TYPE_VERSION = 2,
    NM_TYPE_RESERVED_3 = 3, /* nobody sends it; the receiver drops it without a word */
    NM_TYPE_SET_VIDEO_PARAMS = 4,
    NM_TYPE_VIDEO = 5,
    NM_TYPE_AUDIO = 6,
    NM_TYPE_PING = 7,
    NM_TYPE_RESERVED_14 = 14, /* nobody sends it; the streamer drops it without a word */
    NM_TYPE_AV_SETTINGS = 15,
    NM_TYPE_NET_FEEDBACK = 17,
    NM_TYPE_ERROR = 18
};

/* Transport sub-channels of every connection, by what they carry. */
enum { NM_SUBCHANNEL_CONTROL = 0, NM_SUBCHANNEL_VIDEO = 1, NM_SUBCHANNEL_AUDIO = 2 };

/* NMVideoPayload.encoding and NMAudioPayload.encoding as the streamer writes them; receivers do
   not read them, and no other value is defined. */
#define NM_ENCODING_VIDEO 20
#define NM_ENCODING_AUDIO 1

/* NMError.error_code: the receiver already serves another streamer. */
#define NM_ERROR_BUSY 1

/* NMAVSettings.caps bits. */
#define NM_CAPS_VIDEO 1
#define NM_CAPS_AUDIO 2

/* Encoded sizes of the fixed headers (the whole record where there is no variable part). */
#define NMESSAGE_HEADER_SIZE 3
#define NMVERSION_HEADER_SIZE 6
#define NMSETVIDEOPARAMS_SIZE 17
#define NMVIDEOPAYLOAD_HEADER_SIZE 14
#define NMAUDIOPAYLOAD_HEADER_SIZE 7
#define NMAVSETTINGS_HEADER_SIZE 48
#define NMNETFEEDBACK_SIZE 24
#define NMERROR_SIZE 21
#define NMPINGPAYLOAD_SIZE 8
#define NMLOGIN_HEADER_SIZE 2
#define NMINPUTSPAYLOAD_SIZE 14
#define NMJOYSTICKPAYLOAD_SIZE 23

/* NMVersion.uuid holds the text and its NUL, so uuid_len is at most 99. */
#define NMVERSION_UUID_CAPACITY 100
/* Senders write the text with a limit one byte short of the array (99 bytes with the NUL, so
   at most 98 characters); readers accept up to 99. Both are what peers expect. */
#define NMVERSION_TEXT_LIMIT (NMVERSION_UUID_CAPACITY - 1)

/* Frame of every packet: 3 + size bytes. */
typedef struct NMessage {
    uint8_t type;
    uint16_t size;
    char *payload;
} NMessage;

/* 6 + uuid_len bytes. */
typedef struct NMVersion {
    uint16_t major;
    uint16_t minor;
    uint16_t uuid_len;
    char uuid[NMVERSION_UUID_CAPACITY];
} NMVersion;

/* 17 bytes. */
typedef struct NMSetVideoParamsPayload {
    uint32_t width;
    uint32_t height;
    uint32_t enc_width;
    uint32_t enc_height;
    uint8_t flags;
} NMSetVideoParamsPayload;

/* One fragment of an encoded video frame: 14 + size bytes. */
typedef struct NMVideoPayload {
    uint8_t encoding;
    uint32_t totsize;
    uint16_t currpart;
    uint8_t totpart;
    uint32_t tstamp;
    uint16_t size;
    char *payload;
} NMVideoPayload;

/* One encoded audio frame: 7 + size bytes. */
typedef struct NMAudioPayload {
    uint8_t encoding;
    uint32_t tstamp;
    uint16_t size;
    char *payload;
} NMAudioPayload;

/* 48 + data_size bytes; a negative data_size is invalid. */
typedef struct NMAVSettings {
    uint8_t mode_deprecated_do_not_use;
    uint8_t caps;
    uint16_t buffer_period;
    int16_t AVoffset;
    uint16_t video_jb_flags;
    uint16_t audio_jb_flags;
    int32_t jb_maxdelay;
    int32_t unused0;
    int32_t unused1;
    int32_t unused2;
    int32_t unused3;
    int32_t unused4;
    int32_t unused5;
    int32_t unused6;
    int32_t unused7;
    int16_t data_size;
    char *data_ptr;
} NMAVSettings;

/* 24 bytes. */
typedef struct NMNetFeedback {
    uint32_t throughput;
    uint32_t lost;
    uint32_t delay;
    uint32_t duration;
    uint32_t unused1;
    uint32_t unused2;
} NMNetFeedback;

/* 21 bytes. */
typedef struct NMError {
    uint8_t error_code;
    uint32_t unused1;
    uint32_t unused2;
    uint32_t unused3;
    uint32_t unused4;
    uint32_t unused5;
} NMError;

/* 8 bytes. */
typedef struct NMPingPayload {
    uint32_t sec;
    uint32_t usec;
} NMPingPayload;

/* 2 + uid_len + pass_len bytes. */
typedef struct NMLogin {
    uint8_t uid_len;
    char *uid;
    uint8_t pass_len;
    char *pass;
} NMLogin;

/* 14 bytes. */
typedef struct NMInputsPayload {
    int16_t mouseX;
    int16_t mouseY;
    uint8_t mousemode;
    uint8_t mousebtn;
    uint8_t mousett;
    uint16_t keyupdn;
    uint16_t keycode;
    uint16_t scancode;
    uint8_t flags;
} NMInputsPayload;

/* 23 bytes. */
typedef struct NMJoystickPayload {
    uint8_t id;
    int16_t axis0;
    int16_t axis1;
    int16_t axis2;
    int16_t axis3;
    int16_t axis4;
    int16_t axis5;
    int16_t axis6;
    int16_t axis7;
    uint16_t buttons;
    uint32_t changed;
} NMJoystickPayload;

#ifdef __cplusplus
}
#endif

#endif
