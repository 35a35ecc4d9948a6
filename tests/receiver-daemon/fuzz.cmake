# libFuzzer target on the discovery datagram parser (included from tests/fuzz).
kelvane_fuzzer(ssdp_parse_fuzzer
  SOURCES ${PROJECT_SOURCE_DIR}/tests/receiver-daemon/ssdp_parse_fuzzer.cpp
    ${PROJECT_SOURCE_DIR}/common/discovery/ssdp-message.cpp)
if(TARGET ssdp_parse_fuzzer)
  target_include_directories(ssdp_parse_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/common/discovery)
endif()
