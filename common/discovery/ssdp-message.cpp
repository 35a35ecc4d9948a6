/*
 * Builds and parses the text datagrams of discovery. ssdp_parse splits the received text at each
 * LF, cuts every line to 499 characters and hands it to parse_line. parse_line either recognises a
 * start line or stores a header value into the record through the offset table. The three
 * formatters pass every value through ssdp_copy_value, print into an SSDP_MESSAGE_SIZE buffer, and
 * report -1 through fits when the text was cut.
 */
#include "ssdp-message.h"

#include <stdio.h>
#include <string.h>

const char *const ssdp_nts_text[3] = {"ssdp:alive", "ssdp:byebye", "ssdp:update"};

namespace {

constexpr size_t kMaxValue = SSDP_VALUE_SIZE - 1;

void lower_ascii(char *s) {
    for (; *s; ++s)
        if (*s >= 'A' && *s <= 'Z') *s = static_cast<char>(*s - 'A' + 'a');
}

bool starts_with(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Header keys matched as prefixes of the lower-cased line, first match wins: "nts" must come
// before "nt", and any line that merely begins with "st" counts as ST.
struct Key {
    const char *key;
    size_t offset;
};
const Key kKeys[] = {
    {"cache-control", offsetof(SSDP_Options_t, cache)},
    {"location", offsetof(SSDP_Options_t, location)},
    {"nts", offsetof(SSDP_Options_t, nts)},
    {"nt", offsetof(SSDP_Options_t, nt)},
    {"server", offsetof(SSDP_Options_t, server)},
    {"usn", offsetof(SSDP_Options_t, usn)},
    {"st", offsetof(SSDP_Options_t, st)},
    {"man", offsetof(SSDP_Options_t, man)},
    {"kelvane-name", offsetof(SSDP_Options_t, name)},
    {"kelvane-security", offsetof(SSDP_Options_t, security)},
};

// Handles one line without its LF. Start lines are tested before CR is stripped and before
// lower-casing, so a lower-case "notify" is not a start line.
void parse_line(char *line, SSDP_Options_t *o) {
    // Start lines are recognised in the case they came in, on any line of the datagram.
    if (starts_with(line, "NOTIFY")) {
        o->req = SSDP_REQ_NOTIFY;
        return;
    }
    if (starts_with(line, "M-SEARCH")) {
        o->req = SSDP_REQ_SEARCH;
        return;
    }
    if (starts_with(line, "HTTP/1.1")) {
        o->req = SSDP_REQ_RESPONSE;
        return;
    }
    // The CR is cut before both copies, so neither the name's kept case nor any other value ends
    // in it.
    char *cr = strchr(line, '\r');
    if (cr) *cr = '\0';
    // The line as received, before lower-casing; it fits because ssdp_parse passes at most 499
    // characters.
    char received[SSDP_VALUE_SIZE];
    memcpy(received, line, strlen(line) + 1);
    lower_ascii(line);
    const char *colon = strchr(line, ':');
    if (!colon) return;
    // The first colon splits key from value, so colons inside a value stay. E.g. "ST: urn:x" gives
    // colon 2, value 4 and the stored text "urn:x". Both copies share these indices because
    // lower-casing keeps the length.
    size_t value = static_cast<size_t>(colon - line) + 1;
    if (line[value] == ' ') ++value;  // one blank only; further ones belong to the value
    for (const Key &k : kKeys) {
        if (!starts_with(line, k.key)) continue;
        char *field = reinterpret_cast<char *>(o) + k.offset;
        // Only name takes its text from received and keeps its case; every other field gets the
        // lower-cased text.
        const char *src = (k.offset == offsetof(SSDP_Options_t, name) ? received : line) + value;
        memcpy(field, src, strlen(src) + 1);  // at most 499 characters: the line was cut
        return;
    }
}

// snprintf reports the length it wanted. 1000 or more means the text was cut (999 characters plus
// the NUL still fit), and a negative result is an error; both give -1.
int fits(int n) {
    return n >= 0 && n < SSDP_MESSAGE_SIZE ? n : -1;
}

}  // namespace

extern "C" int ssdp_parse(const char *text, size_t size, SSDP_Options_t *options) {
    // Cleared first, so the fields of absent headers are empty and req stays SSDP_REQ_NONE when no
    // start line comes.
    memset(options, 0, sizeof(*options));
    if (!text) return 0;
    const size_t len = strnlen(text, size);
    size_t pos = 0;
    while (pos < len) {
        const char *nl = static_cast<const char *>(memchr(text + pos, '\n', len - pos));
        if (!nl) break;  // an unterminated last line is not parsed
        size_t n = static_cast<size_t>(nl - (text + pos));
        char line[SSDP_VALUE_SIZE];
        // A longer line is cut, but pos still moves past its LF below, so its rest is never read
        // as a line of its own.
        if (n > kMaxValue) n = kMaxValue;
        memcpy(line, text + pos, n);
        line[n] = '\0';
        pos = static_cast<size_t>(nl - text) + 1;
        parse_line(line, options);
    }
    return 0;
}

extern "C" void ssdp_copy_value(char dst[SSDP_VALUE_SIZE], const char *src) {
    size_t n = 0;
    if (src) {
        for (; n < kMaxValue && src[n]; ++n)
            dst[n] = (src[n] == '\r' || src[n] == '\n') ? ' ' : src[n];
    }
    dst[n] = '\0';
}

extern "C" int ssdp_format_notify(char *buf, const char *nts, const char *service,
                                  const char *location, const char *usn, const char *name,
                                  const char *security) {
    char v[6][SSDP_VALUE_SIZE];
    // The slots follow the order of the format's placeholders: location, service as NT, nts, usn,
    // name, security.
    ssdp_copy_value(v[0], location);
    ssdp_copy_value(v[1], service);
    ssdp_copy_value(v[2], nts);
    ssdp_copy_value(v[3], usn);
    ssdp_copy_value(v[4], name);
    ssdp_copy_value(v[5], security);
    return fits(snprintf(buf, SSDP_MESSAGE_SIZE,
                         "NOTIFY * HTTP/1.1\r\nHOST: %s:%d\r\nCACHE-CONTROL: max-age=%d\r\n"
                         "LOCATION: %s\r\nNT: %s\r\nNTS: %s\r\nSERVER: " SSDP_PRODUCT
                         "\r\nUSN: %s\r\nKELVANE-NAME: %s\r\nKELVANE-SECURITY: %s\r\n\r\n",
                         SSDP_GROUP, SSDP_MULTICAST_PORT, SSDP_MAX_AGE, v[0], v[1], v[2], v[3],
                         v[4], v[5]));
}

extern "C" int ssdp_format_search(char *buf, const char *st) {
    char v[SSDP_VALUE_SIZE];
    ssdp_copy_value(v, st);
    return fits(snprintf(buf, SSDP_MESSAGE_SIZE,
                         "M-SEARCH * HTTP/1.1\r\nHOST: %s:%d\r\nMAN: \"ssdp:discover\"\r\n"
                         "MX: %d\r\nST: %s\r\nUSER-AGENT: " SSDP_PRODUCT "\r\n\r\n",
                         SSDP_GROUP, SSDP_MULTICAST_PORT, SSDP_MX, v));
}

extern "C" int ssdp_format_response(char *buf, const char *st, const char *location,
                                    const char *usn, const char *name, const char *security) {
    char v[5][SSDP_VALUE_SIZE];
    ssdp_copy_value(v[0], st);
    ssdp_copy_value(v[1], location);
    ssdp_copy_value(v[2], usn);
    ssdp_copy_value(v[3], name);
    ssdp_copy_value(v[4], security);
    return fits(
        snprintf(buf, SSDP_MESSAGE_SIZE,
                 "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=%d\r\nST: %s\r\nLOCATION: %s\r\n"
                 "USN: %s\r\nKELVANE-NAME: %s\r\nKELVANE-SECURITY: %s\r\n\r\n",
                 SSDP_MAX_AGE, v[0], v[1], v[2], v[3], v[4]));
}
