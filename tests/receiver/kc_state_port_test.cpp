// The connection state and port the network thread posts to the state machine in one value.
#include <gtest/gtest.h>

#include "libkc-sm.h"

namespace {

TEST(KcStatePort, EveryStateAndPortComeBack) {
    const ClientConnectionState_t states[] = {
        CLIENT_STATE_CONNECTING, CLIENT_STATE_CONNECTED,     CLIENT_STATE_HANDSHAKING,
        CLIENT_STATE_READY,      CLIENT_STATE_DISCONNECTING, CLIENT_STATE_DISCONNECTED};
    for (ClientConnectionState_t s : states) {
        for (int port : {0, 1, 255, 256, 8001, 8002, 0x8000, 65535}) {
            SCOPED_TRACE(testing::Message() << "state " << s << " port " << port);
            ClientConnectionState_t state = CLIENT_STATE_CONNECTING;
            int back = -1;
            kc_state_port_unpack(kc_state_port_pack(s, port), &state, &back);
            EXPECT_EQ(state, s);
            EXPECT_EQ(back, port);
        }
    }
}

// A port is 16 bits on the wire; what lies above never reaches the state.
TEST(KcStatePort, PortIsCutToSixteenBits) {
    ClientConnectionState_t state;
    int port;
    kc_state_port_unpack(kc_state_port_pack(CLIENT_STATE_READY, 0x12345), &state, &port);
    EXPECT_EQ(state, CLIENT_STATE_READY);
    EXPECT_EQ(port, 0x2345);
    kc_state_port_unpack(kc_state_port_pack(CLIENT_STATE_DISCONNECTED, -1), &state, &port);
    EXPECT_EQ(state, CLIENT_STATE_DISCONNECTED);
    EXPECT_EQ(port, 65535);
}

}  // namespace
