# libFuzzer target on the streamer daemon's request handling (included from tests/fuzz). The
# handling's sources are compiled into the fuzzer so that libFuzzer sees their coverage.
if(NOT TARGET kelvane-server-lib)
  return()
endif()
kelvane_fuzzer(rpc_dispatch_fuzzer
  SOURCES ${PROJECT_SOURCE_DIR}/tests/daemon/rpc_dispatch_fuzzer.cpp
    ${PROJECT_SOURCE_DIR}/server-v2/rpc-methods.cpp
    ${PROJECT_SOURCE_DIR}/server-v2/notifications.cpp
    ${PROJECT_SOURCE_DIR}/common/kelvane_jsonrpc.cpp
    ${PROJECT_SOURCE_DIR}/common/jsonrpc-server.cpp
  LIBS kelvane-server-lib)
if(TARGET rpc_dispatch_fuzzer)
  target_include_directories(rpc_dispatch_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/server-v2)
endif()
