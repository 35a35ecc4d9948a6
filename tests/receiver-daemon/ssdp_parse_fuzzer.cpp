// libFuzzer target on the parser of discovery datagrams (what anyone on the local network can
// send), and on the messages built from what it parsed.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ssdp-message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // As the engine receives: at most 1500 bytes, NUL-terminated.
    if (size > SSDP_RECEIVE_SIZE) size = SSDP_RECEIVE_SIZE;
    std::string text(reinterpret_cast<const char *>(data), size);
    SSDP_Options_t o;
    ssdp_parse(text.c_str(), text.size(), &o);
    const char *fields[] = {o.cache, o.location, o.server, o.usn,  o.nts,
                            o.nt,    o.st,       o.man,    o.name, o.security};
    for (const char *f : fields)
        if (strnlen(f, SSDP_VALUE_SIZE) >= SSDP_VALUE_SIZE) abort();
    if (o.req < SSDP_REQ_NONE || o.req > SSDP_REQ_RESPONSE) abort();

    // Values sent back out never break their lines.
    char msg[SSDP_MESSAGE_SIZE];
    const int n = ssdp_format_response(msg, o.st, o.location, o.usn, o.name, o.security);
    if (n >= 0) {
        SSDP_Options_t again;
        ssdp_parse(msg, static_cast<size_t>(n), &again);
        if (again.req != SSDP_REQ_RESPONSE) abort();
        // A header line holds 499 characters, its name included.
        const bool fits_line = strlen("KELVANE-NAME: ") + strlen(o.name) <= SSDP_VALUE_SIZE - 1;
        if (fits_line && strcmp(again.name, o.name) != 0) abort();
    }
    return 0;
}
