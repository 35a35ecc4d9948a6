// The marker's folder, its file and the test whether its writer still runs.
#include "kvpulse_marker.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

#include "kvpulse.h"

namespace kvp {

namespace {

// A marker holds a few names; anything larger is not one.
constexpr off_t kMaxMarkerBytes = 4096;

// A folder that nobody but this user may change.
bool PrivateFolder(const struct stat &st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string RuntimeDir(bool create) {
    struct stat st;
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg && xdg[0] == '/' && stat(xdg, &st) == 0 && PrivateFolder(st)) return xdg;
    const std::string fallback = "/tmp/kelvane-runtime-" + std::to_string(geteuid());
    if (create && mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) return "";
    // Not followed if it is a link: it could lead anywhere.
    if (lstat(fallback.c_str(), &st) != 0 || !PrivateFolder(st)) return "";
    return fallback;
}

std::string RestoreMarkerPath(bool create) {
    const std::string dir = RuntimeDir(create);
    return dir.empty() ? dir : dir + "/" + kRestoreMarkerFile;
}

bool WriteMarker(const std::string &path, const std::string &text) {
    const std::string tmp = path + ".new";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else
            ok = n < 0 && errno == EINTR;
    }
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    unlink(tmp.c_str());
    return false;
}

bool ReadMarker(const std::string &path, std::string *text) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              st.st_size <= kMaxMarkerBytes;
    text->clear();
    char buf[kMaxMarkerBytes + 1];
    while (ok) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            ok = errno == EINTR;
            continue;
        }
        text->append(buf, static_cast<size_t>(n));
        ok = text->size() <= static_cast<size_t>(kMaxMarkerBytes);
    }
    close(fd);
    return ok;
}

uint64_t ProcessStartTime(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    // The name in parentheses may hold anything; the fields after it are numbers.
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos) return 0;
    std::istringstream fields(line.substr(name_end + 1));
    std::string field;
    // From the state, the third field, to the start time, the twenty-second.
    for (int i = 3; i <= 22; ++i)
        if (!(fields >> field)) return 0;
    return strtoull(field.c_str(), nullptr, 10);
}

bool ProcessGone(long pid, uint64_t started) {
    if (pid <= 0 || pid > INT_MAX) return true;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
    if (started == 0) return false;
    const uint64_t now = ProcessStartTime(pid);
    return now != 0 && now != started;
}

}  // namespace kvp
