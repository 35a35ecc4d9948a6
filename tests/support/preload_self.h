// Runs the test process again with a library preloaded, before main: the library's path comes
// from the environment variable named by the caller, so that only the test process (not the
// tools that start it) carries the library.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace testsupport {

inline void preload_self(const char *path_variable) {
    const char *lib = getenv(path_variable);
    if (!lib || !*lib) return;
    const char *have = getenv("LD_PRELOAD");
    if (have && strstr(have, lib)) return;
    setenv("LD_PRELOAD", lib, 1);
    // The arguments as the process got them.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0'))
        args.push_back(arg);
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv("/proc/self/exe", argv.data());
}

}  // namespace testsupport
