# Shared helpers for the project's targets.

# kelvane_streaming_library(<name> SOURCES ... VERSION_SCRIPT <file> [HEADERS ...])
# A streaming library, its objects built once into three targets: <name>-objects, <name>-lib
# (lib<name>.so, exporting only what the version script names; installed with HEADERS) and
# <name>-internal, the same objects as a static library for tests that look inside.
function(kelvane_streaming_library name)
  cmake_parse_arguments(L "" "VERSION_SCRIPT" "SOURCES;HEADERS" ${ARGN})
  set(deps kelvane-common kelvane-utils Threads::Threads)
  add_library(${name}-objects OBJECT ${L_SOURCES})
  target_include_directories(${name}-objects PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}-objects PUBLIC ${deps})

  add_library(${name}-lib SHARED $<TARGET_OBJECTS:${name}-objects>)
  set_target_properties(${name}-lib PROPERTIES
    OUTPUT_NAME ${name}
    VERSION ${PROJECT_VERSION}
    SOVERSION 1
    LINK_DEPENDS ${L_VERSION_SCRIPT})
  target_include_directories(${name}-lib PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}-lib PUBLIC ${deps})
  target_link_options(${name}-lib PRIVATE -Wl,--no-undefined -Wl,--version-script=${L_VERSION_SCRIPT})
  install(TARGETS ${name}-lib LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kelvane)
  install(FILES ${L_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvane)

  add_library(${name}-internal STATIC $<TARGET_OBJECTS:${name}-objects>)
  target_include_directories(${name}-internal PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name}-internal PUBLIC ${deps})
endfunction()

# kelvane_module(<name> SOURCES ... [LIBS ...])
# A media plug-in: lib<name>.so in the build's modules/ folder, only its entry points visible,
# linked to the one utilities library of the process.
function(kelvane_module name)
  cmake_parse_arguments(M "" "OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${M_SOURCES})
  if(NOT M_OUTPUT_DIR)
    set(M_OUTPUT_DIR ${KELVANE_MODULE_DIR})
  endif()
  set_target_properties(${name} PROPERTIES
    PREFIX "lib"
    LIBRARY_OUTPUT_DIRECTORY ${M_OUTPUT_DIR}
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_link_libraries(${name} PRIVATE kelvane-utils ${M_LIBS})
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
  if(NOT M_OUTPUT_DIR STREQUAL KELVANE_MODULE_DIR)
    return()
  endif()
  # Test modules (elsewhere) also show controls to their tests; the system's show only these.
  target_link_options(${name} PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/plugin.map)
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/plugin.map)
  install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kelvane/modules)
endfunction()

# kelvane_test(<name> SOURCES ... [LIBS ...] [TSAN] [LABELS ...] [TIMEOUT s] [NETNS] [COMMAND_PREFIX ...])
# A GoogleTest program registered with CTest. TSAN marks tests that also run under
# ThreadSanitizer; NETNS runs the test in a private network and mount namespace.
function(kelvane_test name)
  cmake_parse_arguments(T "TSAN;NETNS" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT;DEPENDS" ${ARGN})
  if(KELVANE_TSAN_ONLY AND NOT T_TSAN)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main Threads::Threads ${T_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  set(cmd $<TARGET_FILE:${name}>)
  if(T_NETNS)
    set(cmd ${PROJECT_SOURCE_DIR}/tests/support/netns-run ${cmd})
  endif()
  add_test(NAME ${name} COMMAND ${cmd})
  set(labels ${T_LABELS})
  if(T_TSAN)
    list(APPEND labels tsan)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${T_TIMEOUT}
    LABELS "${labels}"
    ENVIRONMENT "KELVANE_MODULES=${KELVANE_MODULE_DIR};KELVANE_TEST_MODULES=${CMAKE_BINARY_DIR}/test-modules;KELVANE_BUILD_DIR=${CMAKE_BINARY_DIR};KELVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR};${T_ENVIRONMENT}")
endfunction()

# kelvane_fuzzer(<name> SOURCES ... [LIBS ...])
# A libFuzzer target; its seed corpus lives in tests/fuzz/corpus/<name>.
function(kelvane_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KELVANE_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
endfunction()

# kelvane_test_module(<name> SOURCES ...): a small plug-in built for the tests, kept out of modules/.
function(kelvane_test_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS" ${ARGN})
  kelvane_module(${name} SOURCES ${M_SOURCES} LIBS ${M_LIBS} OUTPUT_DIR ${CMAKE_BINARY_DIR}/test-modules)
endfunction()
