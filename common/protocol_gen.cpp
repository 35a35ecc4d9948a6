/*
 * Turns each wire record into its big-endian bytes and back, using a small Writer that appends to
 * a caller buffer and a Reader that tracks how far it has read. Each cp_ function creates a Writer
 * at the start of the output, writes the fields in wire order, and returns how many bytes it
 * wrote. Each dp_ function creates a Reader bounded by bs. It checks the fixed header with have()
 * before any field read, then lets read_part check and copy the variable part. The field order in
 * each cp_/dp_ pair must match exactly, and the total must equal the matching *_SIZE constant in
 * protocol.h.
 */
#include "protocol_gen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Big-endian writer over a caller buffer that is known to be large enough.
class Writer {
  public:
    explicit Writer(char *out) : out_(reinterpret_cast<unsigned char *>(out)) {}

    // pos_ advances after every byte, so successive calls lay fields end to end; nothing checks
    // the buffer's length.
    void u8(uint8_t v) { out_[pos_++] = v; }
    // High byte first: 0x1234 is written as 0x12 then 0x34.
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v >> 8));
        u8(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    // Signed values go out as their two's-complement bits: -2 is written as FF FE.
    void i16(int16_t v) { u16(static_cast<uint16_t>(v)); }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void bytes(const char *src, size_t n) {
        // A zero-length memcpy from a null pointer is undefined in C, hence the early return.
        if (n == 0) return;  // src may be null for an empty part
        std::memcpy(out_ + pos_, src, n);
        pos_ += static_cast<int>(n);
    }
    int size() const { return pos_; }

  private:
    unsigned char *out_;
    int pos_ = 0;
};

// Big-endian reader that never goes past its bs bytes; callers check have() first.
class Reader {
  public:
    Reader(const char *in, int bs)
        : in_(reinterpret_cast<const unsigned char *>(in)), bs_(bs < 0 ? 0 : bs) {}

    // Compared as n <= bs_ - pos_ rather than pos_ + n <= bs_, so a large n cannot overflow; with
    // bs 10 and pos 7, have(3) is true and have(4) is false. A negative n fails too.
    bool have(int n) const { return n >= 0 && n <= bs_ - pos_; }
    uint8_t u8() { return in_[pos_++]; }
    uint16_t u16() {
        // The high byte is read in its own statement because the two operands of | may be
        // evaluated in either order; reading both in one expression could swap the bytes.
        uint16_t hi = u8();
        return static_cast<uint16_t>((hi << 8) | u8());
    }
    uint32_t u32() {
        // Same reason as in u16: the first 16 bits must be read before the second.
        uint32_t hi = u16();
        return (hi << 16) | u16();
    }
    int16_t i16() { return static_cast<int16_t>(u16()); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    const char *here() const { return reinterpret_cast<const char *>(in_ + pos_); }
    // Makes no bound check; callers call it only after have(n) succeeded.
    void skip(int n) { pos_ += n; }
    int pos() const { return pos_; }

  private:
    const unsigned char *in_;
    int bs_;
    int pos_ = 0;
};

// A malloc'd copy of n bytes followed by NUL; null when memory is short.
char *copy_part(const char *src, size_t n) {
    // One extra byte for the NUL, so even n == 0 gets a 1-byte buffer holding just the terminator.
    char *buf = static_cast<char *>(std::malloc(n + 1));
    if (buf == nullptr) return nullptr;
    if (n > 0) std::memcpy(buf, src, n);
    buf[n] = '\0';
    return buf;
}

// Reads a variable part of n bytes into a new buffer; false when short or out of memory.
bool read_part(Reader &r, int n, char **out) {
    // On failure *out is left untouched and the reader does not move.
    if (!r.have(n)) return false;
    char *buf = copy_part(r.here(), static_cast<size_t>(n));
    if (buf == nullptr) return false;
    r.skip(n);
    *out = buf;
    return true;
}

}  // namespace

int cp_NMessageHeader(const NMessage *d, char *ob) {
    Writer w(ob);
    w.u8(d->type);
    w.u16(d->size);
    // The length includes the payload that follows the 3-byte header, whether or not it has been
    // written yet.
    return w.size() + d->size;
}

int cp_NMessage(const NMessage *d, char *ob) {
    const int n = cp_NMessageHeader(d, ob);
    // The payload goes straight after the header, at offset NMESSAGE_HEADER_SIZE, which is where
    // the Writer stopped.
    if (d->size > 0) std::memcpy(ob + NMESSAGE_HEADER_SIZE, d->payload, d->size);
    return n;
}

int dp_NMessage(NMessage *d, const char *ib, int bs) {
    Reader r(ib, bs);
    if (!r.have(NMESSAGE_HEADER_SIZE)) return -1;
    d->type = r.u8();
    d->size = r.u16();
    // Input 05 00 04 followed by four bytes gives type 5, size 4, a 5-byte copy and a return value
    // of 7; with only three payload bytes present it returns -1.
    if (!read_part(r, d->size, &d->payload)) return -1;
    return r.pos();
}

int cp_NMVersion(const NMVersion *d, char *ob) {
    // The text lives in a fixed array: never encode more of it than the array can hold.
    uint16_t len =
        d->uuid_len < NMVERSION_UUID_CAPACITY ? d->uuid_len : NMVERSION_UUID_CAPACITY - 1;
    Writer w(ob);
    w.u16(d->major);
    w.u16(d->minor);
    w.u16(len);
    w.bytes(d->uuid, len);
    return w.size();
}

int nm_version_fill(NMVersion *d, const char *uuid) {
    // Zeroing first also clears the uuid array, so bytes past the text are always 0.
    std::memset(d, 0, sizeof *d);
    d->major = NM_PROTOCOL_VERSION_MAJOR;
    d->minor = NM_PROTOCOL_VERSION_MINOR;
    // Gives snprintf a size of 99, so it writes at most 98 characters plus the NUL. A
    // 120-character text is cut to 98 bytes, snprintf returns 120, and the function returns 1.
    const int n = std::snprintf(d->uuid, NMVERSION_TEXT_LIMIT, "%s\n%s", uuid ? uuid : "",
                                KELVANE_SOFTWARE_VERSION);
    // Taken from the bytes actually stored, not from snprintf's result, which counts characters
    // that did not fit.
    d->uuid_len = static_cast<uint16_t>(std::strlen(d->uuid));
    return (n < 0 || n >= NMVERSION_TEXT_LIMIT) ? 1 : 0;
}

int dp_NMVersion(NMVersion *d, const char *ib, int bs) {
    Reader r(ib, bs);
    if (!r.have(NMVERSION_HEADER_SIZE)) return -1;
    d->major = r.u16();
    d->minor = r.u16();
    d->uuid_len = r.u16();
    // Rejecting lengths of 100 and up leaves room for the NUL at uuid[uuid_len]. The text is
    // copied into the fixed array, so no buffer is allocated.
    if (d->uuid_len >= NMVERSION_UUID_CAPACITY) return -1;
    if (!r.have(d->uuid_len)) return -1;
    std::memcpy(d->uuid, r.here(), d->uuid_len);
    d->uuid[d->uuid_len] = '\0';
    r.skip(d->uuid_len);
    return r.pos();
}

int cp_NMSetVideoParamsPayload(const NMSetVideoParamsPayload *d, char *ob) {
    Writer w(ob);
    w.u32(d->width);
    w.u32(d->height);
    w.u32(d->enc_width);
    w.u32(d->enc_height);
    w.u8(d->flags);
    return w.size();
}

int dp_NMSetVideoParamsPayload(NMSetVideoParamsPayload *d, const char *ib, int bs) {
    Reader r(ib, bs);
    // 4 x 4 + 1 = 17 bytes, checked once before reading any field.
    if (!r.have(NMSETVIDEOPARAMS_SIZE)) return -1;
    d->width = r.u32();
    d->height = r.u32();
    d->enc_width = r.u32();
    d->enc_height = r.u32();
    d->flags = r.u8();
    return r.pos();
}

int cp_NMVideoPayload(const NMVideoPayload *d, char *ob) {
    Writer w(ob);
    w.u8(d->encoding);
    w.u32(d->totsize);
    w.u16(d->currpart);
    w.u8(d->totpart);
    w.u32(d->tstamp);
    w.u16(d->size);
    w.bytes(d->payload, d->size);
    return w.size();
}

int dp_NMVideoPayload(NMVideoPayload *d, const char *ib, int bs) {
    Reader r(ib, bs);
    // 1 + 4 + 2 + 1 + 4 + 2 = 14 bytes of header before the fragment data.
    if (!r.have(NMVIDEOPAYLOAD_HEADER_SIZE)) return -1;
    d->encoding = r.u8();
    d->totsize = r.u32();
    d->currpart = r.u16();
    d->totpart = r.u8();
    d->tstamp = r.u32();
    d->size = r.u16();
    if (!read_part(r, d->size, &d->payload)) return -1;
    return r.pos();
}

int cp_NMAudioPayload(const NMAudioPayload *d, char *ob) {
    Writer w(ob);
    w.u8(d->encoding);
    w.u32(d->tstamp);
    w.u16(d->size);
    w.bytes(d->payload, d->size);
    return w.size();
}

int dp_NMAudioPayload(NMAudioPayload *d, const char *ib, int bs) {
    Reader r(ib, bs);
    // 1 + 4 + 2 = 7 bytes of header.
    if (!r.have(NMAUDIOPAYLOAD_HEADER_SIZE)) return -1;
    d->encoding = r.u8();
    d->tstamp = r.u32();
    d->size = r.u16();
    if (!read_part(r, d->size, &d->payload)) return -1;
    return r.pos();
}

int cp_NMAVSettings(const NMAVSettings *d, char *ob) {
    Writer w(ob);
    w.u8(d->mode_deprecated_do_not_use);
    w.u8(d->caps);
    w.u16(d->buffer_period);
    w.i16(d->AVoffset);
    w.u16(d->video_jb_flags);
    w.u16(d->audio_jb_flags);
    w.i32(d->jb_maxdelay);
    w.i32(d->unused0);
    w.i32(d->unused1);
    w.i32(d->unused2);
    w.i32(d->unused3);
    w.i32(d->unused4);
    w.i32(d->unused5);
    w.i32(d->unused6);
    w.i32(d->unused7);
    w.i16(d->data_size);
    // A negative length has no data to copy.
    if (d->data_size > 0) w.bytes(d->data_ptr, static_cast<size_t>(d->data_size));
    return w.size();
}

int dp_NMAVSettings(NMAVSettings *d, const char *ib, int bs) {
    Reader r(ib, bs);
    // 1 + 1 + 2 + 2 + 2 + 2 + 4 + 8 x 4 + 2 = 48 bytes, ending with data_size.
    if (!r.have(NMAVSETTINGS_HEADER_SIZE)) return -1;
    d->mode_deprecated_do_not_use = r.u8();
    d->caps = r.u8();
    d->buffer_period = r.u16();
    d->AVoffset = r.i16();
    d->video_jb_flags = r.u16();
    d->audio_jb_flags = r.u16();
    d->jb_maxdelay = r.i32();
    d->unused0 = r.i32();
    d->unused1 = r.i32();
    d->unused2 = r.i32();
    d->unused3 = r.i32();
    d->unused4 = r.i32();
    d->unused5 = r.i32();
    d->unused6 = r.i32();
    d->unused7 = r.i32();
    d->data_size = r.i16();
    // Checked before read_part so that a negative length is reported as invalid and nothing is
    // allocated.
    if (d->data_size < 0) return -1;
    if (!read_part(r, d->data_size, &d->data_ptr)) return -1;
    return r.pos();
}

int cp_NMNetFeedback(const NMNetFeedback *d, char *ob) {
    Writer w(ob);
    w.u32(d->throughput);
    w.u32(d->lost);
    w.u32(d->delay);
    w.u32(d->duration);
    w.u32(d->unused1);
    w.u32(d->unused2);
    return w.size();
}

int dp_NMNetFeedback(NMNetFeedback *d, const char *ib, int bs) {
    Reader r(ib, bs);
    // Six 32-bit fields: 24 bytes.
    if (!r.have(NMNETFEEDBACK_SIZE)) return -1;
    d->throughput = r.u32();
    d->lost = r.u32();
    d->delay = r.u32();
    d->duration = r.u32();
    d->unused1 = r.u32();
    d->unused2 = r.u32();
    return r.pos();
}

int cp_NMError(const NMError *d, char *ob) {
    Writer w(ob);
    w.u8(d->error_code);
    w.u32(d->unused1);
    w.u32(d->unused2);
    w.u32(d->unused3);
    w.u32(d->unused4);
    w.u32(d->unused5);
    return w.size();
}

int dp_NMError(NMError *d, const char *ib, int bs) {
    Reader r(ib, bs);
    // One code byte followed by five 32-bit fields: 21 bytes.
    if (!r.have(NMERROR_SIZE)) return -1;
    d->error_code = r.u8();
    d->unused1 = r.u32();
    d->unused2 = r.u32();
    d->unused3 = r.u32();
    d->unused4 = r.u32();
    d->unused5 = r.u32();
    return r.pos();
}

int cp_NMPingPayload(const NMPingPayload *d, char *ob) {
    Writer w(ob);
    w.u32(d->sec);
    w.u32(d->usec);
    return w.size();
}

int dp_NMPingPayload(NMPingPayload *d, const char *ib, int bs) {
    Reader r(ib, bs);
    if (!r.have(NMPINGPAYLOAD_SIZE)) return -1;
    d->sec = r.u32();
    d->usec = r.u32();
    return r.pos();
}

int cp_NMLogin(const NMLogin *d, char *ob) {
    Writer w(ob);
    // Each string is preceded by its own 1-byte length, so each part is at most 255 bytes.
    w.u8(d->uid_len);
    w.bytes(d->uid, d->uid_len);
    w.u8(d->pass_len);
    w.bytes(d->pass, d->pass_len);
    return w.size();
}

int dp_NMLogin(NMLogin *d, const char *ib, int bs) {
    Reader r(ib, bs);
    // The two length bytes are the minimum; the strings are checked as their lengths are read.
    if (!r.have(NMLOGIN_HEADER_SIZE)) return -1;
    d->uid_len = r.u8();
    // The uid and the pass_len byte after it must both be present.
    if (!r.have(d->uid_len + 1)) return -1;
    if (!read_part(r, d->uid_len, &d->uid)) return -1;
    d->pass_len = r.u8();
    // On failure here uid stays allocated; the caller frees it.
    if (!read_part(r, d->pass_len, &d->pass)) return -1;
    return r.pos();
}

int cp_NMInputsPayload(const NMInputsPayload *d, char *ob) {
    Writer w(ob);
    w.i16(d->mouseX);
    w.i16(d->mouseY);
    w.u8(d->mousemode);
    w.u8(d->mousebtn);
    w.u8(d->mousett);
    w.u16(d->keyupdn);
    w.u16(d->keycode);
    w.u16(d->scancode);
    w.u8(d->flags);
    return w.size();
}

int dp_NMInputsPayload(NMInputsPayload *d, const char *ib, int bs) {
    Reader r(ib, bs);
    // 2 + 2 + 1 + 1 + 1 + 2 + 2 + 2 + 1 = 14 bytes.
    if (!r.have(NMINPUTSPAYLOAD_SIZE)) return -1;
    d->mouseX = r.i16();
    d->mouseY = r.i16();
    d->mousemode = r.u8();
    d->mousebtn = r.u8();
    d->mousett = r.u8();
    d->keyupdn = r.u16();
    d->keycode = r.u16();
    d->scancode = r.u16();
    d->flags = r.u8();
    return r.pos();
}

int cp_NMJoystickPayload(const NMJoystickPayload *d, char *ob) {
    Writer w(ob);
    w.u8(d->id);
    w.i16(d->axis0);
    w.i16(d->axis1);
    w.i16(d->axis2);
    w.i16(d->axis3);
    w.i16(d->axis4);
    w.i16(d->axis5);
    w.i16(d->axis6);
    w.i16(d->axis7);
    w.u16(d->buttons);
    w.u32(d->changed);
    return w.size();
}

int dp_NMJoystickPayload(NMJoystickPayload *d, const char *ib, int bs) {
    Reader r(ib, bs);
    // 1 + 8 x 2 + 2 + 4 = 23 bytes.
    if (!r.have(NMJOYSTICKPAYLOAD_SIZE)) return -1;
    d->id = r.u8();
    d->axis0 = r.i16();
    d->axis1 = r.i16();
    d->axis2 = r.i16();
    d->axis3 = r.i16();
    d->axis4 = r.i16();
    d->axis5 = r.i16();
    d->axis6 = r.i16();
    d->axis7 = r.i16();
    d->buttons = r.u16();
    d->changed = r.u32();
    return r.pos();
}
