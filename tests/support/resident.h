// The test process's resident memory, for bounds on what an outside sender can make it hold.
#pragma once

#include <fstream>
#include <string>

namespace testsupport {

// VmRSS in KiB, or -1 when it cannot be read.
inline long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace testsupport
