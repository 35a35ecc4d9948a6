#include "ssdp_uuid.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "utils/mutex.h"

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// 8-4-4-4-12 hexadecimal in either case: this library writes upper case, other tools often
// write lower case, and an identifier in either form is kept as it stands.
bool is_uuid_text(const char *s, size_t len) {
    if (len != KELVANE_UUID_LENGTH) return false;
    for (size_t i = 0; i < len; i++) {
        bool hyphen = (i == 8 || i == 13 || i == 18 || i == 23);
        if (hyphen ? s[i] != '-' : !is_hex(s[i])) return false;
    }
    return true;
}

void random_bytes(uint8_t *out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r < 0 && errno != EINTR) {
            break;
        }
    }
    if (got < n) {
        std::random_device rd;
        for (; got < n; got++)
            out[got] = static_cast<uint8_t>(rd());
    }
}

bool write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        ssize_t w = write(fd, data, len);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        len -= static_cast<size_t>(w);
    }
    return true;
}

// The writers' scratch files, KELVANE_UUID_FILE ".<pid>.<tid>.tmp": the writer's process id of
// a name of that form, else 0.
pid_t scratch_writer(const char *name) {
    const size_t prefix = std::strlen(KELVANE_UUID_FILE);
    if (std::strncmp(name, KELVANE_UUID_FILE, prefix) != 0 || name[prefix] != '.') return 0;
    const char *p = name + prefix + 1;
    auto number = [&p](unsigned long *out) {
        if (*p < '0' || *p > '9') return false;
        char *end = nullptr;
        errno = 0;
        *out = std::strtoul(p, &end, 10);
        p = end;
        return errno == 0;
    };
    unsigned long pid = 0, tid = 0;
    if (!number(&pid) || *p++ != '.' || !number(&tid) || std::strcmp(p, ".tmp") != 0) return 0;
    return pid > 0 && pid <= static_cast<unsigned long>(INT32_MAX) ? static_cast<pid_t>(pid) : 0;
}

// A writer killed between its write and its rename leaves its scratch file behind. Those of
// processes that no longer run are removed, so that they cannot pile up; those of running
// processes (this one included) may still be written.
void remove_stale_scratch() {
    DIR *dir = opendir(".");
    if (dir == nullptr) return;
    while (const dirent *e = readdir(dir)) {
        const pid_t writer = scratch_writer(e->d_name);
        if (writer == 0 || writer == getpid()) continue;
        if (kill(writer, 0) == 0 || errno != ESRCH) continue;
        unlinkat(dirfd(dir), e->d_name, 0);
    }
    closedir(dir);
}

// Holds the working folder's lock while processes that share the folder find or make their
// identity, so that two starting at once with no file settle on one: the second loads what the
// first saved, before it uses any. The lock is on the folder itself, so that no file is added
// beside the identity. Waited on for a bounded time only: past it, or where the folder cannot be
// locked, this process goes on alone.
class FolderLock {
  public:
    FolderLock() : fd_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        constexpr long kStepNs = 1000 * 1000;
        constexpr int kSteps = 5000;  // 5 s
        for (int step = 0; fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0; step++) {
            if ((errno != EWOULDBLOCK && errno != EINTR) || step == kSteps) {
                close(fd_);
                fd_ = -1;
                return;
            }
            const timespec pause{0, kStepNs};
            nanosleep(&pause, nullptr);
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) close(fd_);  // which releases the lock
    }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

  private:
    int fd_;
};

// An identity this process made but could not save: it stays the process's own, so that its
// parts (log lines, announcements, the wire) never use three different ones.
kv::Mutex identity_lock;  // guards unsaved; held while a part of this process makes one
char unsaved[KELVANE_UUID_BUFFER_SIZE] KV_GUARDED_BY(identity_lock) = {0};

}  // namespace

int kelvane_load_uuid(char *uuid, int *len) {
    // Without waiting, and a regular file only: a pipe or a device at the path must neither
    // hold the start-up nor become the identity.
    const int fd = open(KELVANE_UUID_FILE, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return 1;
    }
    FILE *f = fdopen(fd, "r");
    if (f == nullptr) {
        close(fd);
        return 1;
    }
    char word[KELVANE_UUID_BUFFER_SIZE];
    int n = std::fscanf(f, "%99s", word);
    std::fclose(f);
    if (n != 1) return 1;
    size_t word_len = std::strlen(word);
    // A damaged or cut-short file must not become the identity: the caller makes a new one.
    if (!is_uuid_text(word, word_len)) return 1;
    std::memcpy(uuid, word, word_len + 1);
    *len = static_cast<int>(word_len);
    return 0;
}

void kelvane_generate_uuid(char *uuid, int *len) {
    uint8_t b[16];
    random_bytes(b, sizeof b);
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::snprintf(uuid, KELVANE_UUID_BUFFER_SIZE,
                  "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    *len = KELVANE_UUID_LENGTH;
}

int kelvane_save_uuid(const char *uuid) {
    if (uuid == nullptr) return 1;
    // Write a private file and rename it over the old one, so a reader never sees a partial
    // identifier and two processes saving at once leave one whole identifier behind.
    remove_stale_scratch();
    std::string tmp = std::string(KELVANE_UUID_FILE) + "." + std::to_string(getpid()) + "." +
                      std::to_string(gettid()) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return 1;
    std::string line = std::string(uuid) + "\n";
    bool ok = write_all(fd, line.data(), line.size()) && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (ok && std::rename(tmp.c_str(), KELVANE_UUID_FILE) == 0) return 0;
    unlink(tmp.c_str());
    return 1;
}

int kelvane_load_or_create_uuid(char *uuid, int *len) {
    try {
        // Held while loading and saving too, so that two parts of this process that find no
        // file at once make one identity between them (and two processes, with the folder's
        // lock).
        kv::ScopedLock guard(identity_lock);
        if (unsaved[0] != '\0') {
            std::memcpy(uuid, unsaved, sizeof unsaved);
            *len = static_cast<int>(std::strlen(unsaved));
            return 0;
        }
        const FolderLock folder;
        if (kelvane_load_uuid(uuid, len) == 0) return 0;
        kelvane_generate_uuid(uuid, len);
        if (kelvane_save_uuid(uuid) == 0) return 1;
        std::memcpy(unsaved, uuid, sizeof unsaved);
        unsaved[sizeof unsaved - 1] = '\0';
        return 2;
    } catch (...) {  // the lock could not be taken
        kelvane_generate_uuid(uuid, len);
        return 2;
    }
}
