// Writing a test file with a chosen modification time, so that watchers of the file see each
// write as a change whatever the clock's resolution.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// text, then zero bytes up to size (a sparse file: it takes no room on the disk), with the
// modification time second.
inline bool write_sized_file_at(const std::string &path, const std::string &text, off_t size,
                                time_t second) {
    if (!write_file_at(path, text, second) || truncate(path.c_str(), size) != 0) return false;
    struct timespec times[2] = {{second, 0}, {second, 0}};
    return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace testsupport
