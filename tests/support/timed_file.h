// Writing a test file with a chosen modification time, so that watchers of the file see each
// write as a change whatever the clock's resolution.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <string>

namespace testsupport {

inline bool write_file_at(const std::string &path, const std::string &text, time_t second,
                          long nsec = 0) {
    {
        std::ofstream out(path, std::ios::trunc | std::ios::binary);
        out << text;
        if (!out) return false;
    }
    struct timespec times[2] = {{second, nsec}, {second, nsec}};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace testsupport
