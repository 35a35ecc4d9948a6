// rchannel-peer: the far end of the reliable-channel tests, a separate process on the reliable
// network. It echoes every wire message back on the sub-channel and with the delivery its type
// uses, and reports on standard output:
//   "listening PORT", "connect IP PORT", "disconnect TYPE", "bad N" (frames that did not
//   unpack), "result ok", and between them the log lines of the reliable network (its channel
//   metrics at the disconnect among them); log files go to /tmp.
//
//   rchannel-peer listen PORT
//   rchannel-peer connect BIND_PORT HOST PORT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol.h"
#include "protocol_gen.h"
#include "rchannel.h"

namespace {

void say(const std::string &s) {
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    bool listen = argc == 3 && std::strcmp(argv[1], "listen") == 0;
    bool connect = argc == 5 && std::strcmp(argv[1], "connect") == 0;
    if (!listen && !connect) {
        std::fprintf(stderr, "usage: rchannel-peer listen PORT | connect BIND_PORT HOST PORT\n");
        return 2;
    }
    klog_init_with_name_and_path("00000000-0000-4000-8000-000000000002", "rchannel-peer.log",
                                 "/tmp");
    RelNet_t *rn = relnet_create(std::atoi(argv[2]));
    if (!rn) {
        say("result fail create");
        return 1;
    }
    say(std::string("listening ") + argv[2]);
    if (connect && !relnet_connect(rn, argv[3], std::atoi(argv[4]))) {
        say("result fail connect");
        relnet_destroy(rn);
        return 1;
    }
    int bad = 0;
    for (;;) {
        char buf[1500];
        int size = sizeof buf;
        relnet_service(rn, 5, buf, &size);
        RelNetEvent_t *ev = rn->event;
        if (ev->type == RELNET_EVENT_CONNECT) {
            say("connect " + std::string(ev->channel->address.ip) + " " +
                std::to_string(ev->channel->address.port));
        } else if (ev->type == RELNET_EVENT_RECEIVE) {
            NMessage m;
            if (dp_NMessage(&m, buf, size) < 0) {
                ++bad;
                continue;
            }
            int sub = m.type == NM_TYPE_VIDEO ? 1 : m.type == NM_TYPE_AUDIO ? 2 : 0;
            bool reliable = m.type != NM_TYPE_AUDIO && m.type != NM_TYPE_NET_FEEDBACK;
            internal_send_packet(ev->channel, buf, size, sub, reliable);
            std::free(m.payload);
        } else if (ev->type == RELNET_EVENT_DISCONNECT ||
                   ev->type == RELNET_EVENT_DISCONNECT_TIMEOUT) {
            say("disconnect " + std::to_string(ev->type));
            rchannel_close(ev->channel);
            break;
        }
    }
    say("bad " + std::to_string(bad));
    say("result ok");
    relnet_destroy(rn);
    klog_finish();
    return 0;
}
