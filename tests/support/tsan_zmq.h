// ThreadSanitizer and ZeroMQ: libzmq is not built with the sanitizer, so its hand-over of every
// message to its own I/O thread looks like a race. A test program that includes this reads the
// rule itself; children it starts after tsan_zmq_children() read it too.
#pragma once

#include <stdlib.h>

#include <string>

#if defined(__SANITIZE_THREAD__)
// Weak: several sources of one program may include this.
extern "C" __attribute__((weak)) const char *__tsan_default_suppressions() {
    return "called_from_lib:libzmq.so.5\n";
}
#endif

namespace testsupport {

inline void tsan_zmq_children() {
#if defined(__SANITIZE_THREAD__)
    const char *source = getenv("KELVANE_SOURCE_DIR");
    if (!source) return;
    const char *old = getenv("TSAN_OPTIONS");
    std::string options = old ? old : "";
    if (options.find("tsan-zmq.supp") != std::string::npos) return;
    options += std::string(" suppressions=") + source + "/tests/support/tsan-zmq.supp";
    setenv("TSAN_OPTIONS", options.c_str(), 1);
#endif
}

}  // namespace testsupport
