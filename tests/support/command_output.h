// Running a shell command of the test's own making (an outside tool such as ffprobe or ffmpeg on
// a file in the test's temporary folder) and reading back what it printed.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace testsupport {

// The command's standard output; status, where given, receives its exit status as pclose
// answers it (left as it was when the command could not be started).
inline std::string command_output(const std::string &cmd, int *status = nullptr) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    const int rc = pclose(p);
    if (status) *status = rc;
    return out;
}

// The text's lines without their line ends; a last line without one counts as well.
inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

// How often needle stands in text (overlapping places count).
inline size_t occurrences(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

}  // namespace testsupport
