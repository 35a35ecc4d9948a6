# libFuzzer target on the transport's datagram receive path (included from tests/fuzz).
# The transport's sources are compiled into the fuzzer so that libFuzzer sees their coverage.
set(enet_dir ${PROJECT_SOURCE_DIR}/common/enet)
kelvane_fuzzer(enet_datagram_fuzzer
  SOURCES ${PROJECT_SOURCE_DIR}/tests/enet/enet_datagram_fuzzer.cpp ${enet_dir}/socket.cpp ${enet_dir}/packet.cpp
    ${enet_dir}/peer.cpp ${enet_dir}/protocol.cpp ${enet_dir}/host.cpp)
if(TARGET enet_datagram_fuzzer)
  target_include_directories(enet_datagram_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/common)
endif()
