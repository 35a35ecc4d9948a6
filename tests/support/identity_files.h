// What tests of the device identity look at: the identities a process wrote into its log files,
// and the id of a process that has ended (for scratch files a killed writer left behind).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace testsupport {

// Every identity in the "uuid" member of the JSON log records in dir (both log files).
inline std::set<std::string> log_identities(const std::string &dir) {
    static const std::regex member("\"uuid\":\"([^\"]*)\"");
    std::set<std::string> found;
    for (const char *name : {"/kelvane.log.0", "/kelvane.log.1"}) {
        std::ifstream in(dir + name);
        std::string line;
        std::smatch m;
        while (std::getline(in, line))
            if (std::regex_search(line, m, member)) found.insert(m[1]);
    }
    return found;
}

// The id of a process that has run and ended, or -1.
inline pid_t ended_process_id() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    if (child < 0 || waitpid(child, nullptr, 0) != child) return -1;
    return child;
}

}  // namespace testsupport
