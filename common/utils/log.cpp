/*
 * Writes each log call as a readable line to standard output and, from info level up, as a
 * one-line JSON object into one of two files that take turns. All state sits in a single Backend
 * behind one mutex. klog_init_with_name_and_path names both files and opens the first.
 * klog_logger_create hands out loggers that share one category record per name, and klog_generic
 * formats outside the lock and writes under it. Loggers used before init, or after klog_finish,
 * write nothing. The uploader calls klog_switch_file and klog_remove_file to move logging off a
 * file, send that file and delete it.
 */
#include "utils/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>

#include "log_private.h"
#include "utils/mutex.h"
#include "utils/version.h"

namespace {

constexpr const char *kVersion = KELVANE_SOFTWARE_VERSION;
constexpr const char *kDefaultName = "kelvane.log";
// Lines written to the current file between two fsync calls.
constexpr unsigned kFsyncPeriod = 1000;
// Each log file is kept below this. At the limit logging goes on in the other file, emptied
// first, so that the two hold at most twice this whether or not a log server takes them.
constexpr off_t kLogFileLimit = 8 << 20;

}  // namespace

// What the back end is handed per log file: version, UUID, (embedded: MAC address,) file path.
// The two differ only in the MAC address field of the JSON line.
#define KV_CONF_HEAD                                                                  \
    "[global] \n"                                                                     \
    "     strict init = true \n"                                                      \
    "     file perms = 666 \n"                                                        \
    "     default format = 'd %%-6V (%%c): %%m%%n' \n"                                \
    "    fsync period = 1K \n"                                                        \
    "    [formats] \n"                                                                \
    "    human_readable = '[%%v/%%c]: %%m%%n' \n"                                     \
    "    json = '{ \"version\":\"%s\", \"host\":\"%%H\", \"short_message\":\"%%m\", " \
    "\"module\":\"%%c\",\"timestamp\":\"%%d(%%s)\", \"klevel\":\"%%v\", "             \
    "\"uuid\":\"%s\","
#define KV_CONF_TAIL                     \
    "\"os\":\"windows\"}%%n' \n"         \
    "    [rules] \n"                     \
    "    *.* >stdout; human_readable \n" \
    "    *.info \"%s\"; json"

// The plain template takes three strings in order: version, UUID and log file path. The embedded
// one takes a MAC address between UUID and path. Each "%%" comes out of snprintf as a single "%".
static const char kConfTemplate[] = KV_CONF_HEAD KV_CONF_TAIL;
static const char kConfTemplateEmbedded[] = KV_CONF_HEAD "\"mac_address\":\"%s\"," KV_CONF_TAIL;

#undef KV_CONF_HEAD
#undef KV_CONF_TAIL

// Heap strings from strdup, set by init and freed when init runs again. They are null until then,
// which klog_switch_file and klog_remove_file check.
char *log_file_names[2] = {nullptr, nullptr};
char conf_strings[2][2048];
const char *CONF_STRING = kConfTemplate;
const char *CONF_STRING_EMBEDDED = kConfTemplateEmbedded;
char json_line_buff[2048];
char raw_line_buff[1024];

// Owned by the Backend's map and never erased, so a Logger_t keeps a valid pointer even after
// klog_finish.
struct KlogCategory {
    std::string name;       // as given, for standard output
    std::string json_name;  // made safe for the JSON line
};

namespace {

// Makes text safe inside a JSON string without escapes: no backslash, no quotation mark, no
// control character, only valid UTF-8. Outside text can then neither end the string nor the line.
std::string json_safe(const char *text, size_t n) {
    std::string out;
    out.reserve(n);
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            if (c == '\\')
                out += '-';
            else if (c == '"')
                out += '\'';
            else if (c < 0x20)
                out += ' ';
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Length and smallest second byte of a well-formed sequence (no overlongs, no
        // surrogates, nothing above U+10FFFF).
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // A sequence cut short by the end of the text fails here too, so a trailing partial
        // character becomes one '?' per byte.
        bool ok = len != 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            const unsigned char b = s[i + k];
            const unsigned char min = k == 1 ? lo : 0x80;
            const unsigned char max = k == 1 ? hi : 0xBF;
            ok = b >= min && b <= max;
        }
        if (ok) {
            out.append(text + i, len);
            i += len;
        } else {
            out += '?';
            ++i;
        }
    }
    return out;
}

std::string json_safe(const std::string &s) {
    return json_safe(s.data(), s.size());
}

// Levels between the named ones print "unknown" but are still compared by number in klog_generic,
// so a level of 50 still reaches the file.
const char *level_name(int level) {
    switch (level) {
        case KLOG_LEVEL_DEBUG:
            return "debug";
        case KLOG_LEVEL_INFO:
            return "info";
        case KLOG_LEVEL_NOTICE:
            return "notice";
        case KLOG_LEVEL_WARN:
            return "warn";
        case KLOG_LEVEL_ERROR:
            return "error";
        case KLOG_LEVEL_FATAL:
            return "fatal";
        default:
            return "unknown";
    }
}

// Loops over short writes and EINTR; any other error drops the rest of the text without a report.
void write_all(int fd, const std::string &s) {
    size_t off = 0;
    while (off < s.size()) {
        const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        off += static_cast<size_t>(n);
    }
}

// With O_APPEND every write lands at the current end of the file.
int open_log_file(const char *path, int extra_flags = 0) {
    // 0666 under the process's umask.
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | extra_flags, 0666);
}

// A failed fstat counts as an empty file, so the size limit starts counting from 0.
off_t file_size(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 ? st.st_size : 0;
}

struct Backend {
    kv::Mutex mutex;
    bool running KV_GUARDED_BY(mutex) = false;
    int fd KV_GUARDED_BY(mutex) = -1;
    int index KV_GUARDED_BY(mutex) = 0;   // which of log_file_names fd writes
    off_t size KV_GUARDED_BY(mutex) = 0;  // of that file
    // Reset whenever use_file changes the file, so fsync counting starts anew in each file.
    unsigned lines_since_sync KV_GUARDED_BY(mutex) = 0;
    std::string version KV_GUARDED_BY(mutex);
    std::string host KV_GUARDED_BY(mutex);
    std::string uuid KV_GUARDED_BY(mutex);
    std::map<std::string, std::unique_ptr<KlogCategory>> categories KV_GUARDED_BY(mutex);
};

// Never destroyed: threads may still log while static objects are torn down at exit.
union BackendHolder {
    Backend backend;
    BackendHolder() : backend() {}
    ~BackendHolder() {}
};
BackendHolder holder;
Backend &backend() {
    return holder.backend;
}

// Makes file `index` the current one; `extra_flags` O_TRUNC empties it.
int use_file(Backend &b, int index, int extra_flags) KV_REQUIRES(b.mutex) {
    // Open the new file first, so that a failure leaves logging where it was.
    const int fd = open_log_file(log_file_names[index], extra_flags);
    if (fd < 0) return 1;
    if (b.fd >= 0) ::close(b.fd);
    b.fd = fd;
    b.index = index;
    // An existing file is appended to, so its bytes already count toward kLogFileLimit; after
    // O_TRUNC this is 0.
    b.size = file_size(fd);
    b.lines_since_sync = 0;
    return 0;
}

// Example: dir "/var/log", name "kelvane.log" and index 1 give "/var/log/kelvane.log.1". Null when
// strdup fails.
char *dup_path(const std::string &dir, const std::string &name, int index) {
    const std::string path = dir + "/" + name + "." + std::to_string(index);
    return strdup(path.c_str());
}

}  // namespace

extern "C" int klog_init_with_name_and_path(const char *uuid, const char *name, const char *path) {
    Backend &b = backend();
    kv::ScopedLock guard(b.mutex);
    // A second init while running fails and leaves the open file and names as they are; after
    // klog_finish it runs again.
    if (b.running) return 1;

    // The environment variable wins over path, and path over the current directory. With all
    // defaults the files are "./kelvane.log.0" and "./kelvane.log.1".
    const char *env = getenv("KELVANE_LOG_PATH");
    const std::string dir = env ? env : (path ? path : ".");
    const std::string base = name ? name : kDefaultName;
    if (!uuid) uuid = "";

    for (int i = 0; i < 2; ++i) {
        free(log_file_names[i]);
        log_file_names[i] = dup_path(dir, base, i);
        if (!log_file_names[i]) return 1;
        snprintf(conf_strings[i], sizeof(conf_strings[i]), CONF_STRING, kVersion, uuid,
                 log_file_names[i]);
    }

    // An existing file 0 is continued; otherwise logging starts in file 1. The upload thread
    // starts its counter at first_log, moves logging to the other file and sends this one first.
    FILE *probe = fopen(log_file_names[0], "r");
    const int first_log = probe ? 0 : 1;
    if (probe) fclose(probe);
    uploader_data->first_log = first_log;

    // On failure running stays false, though the names and conf strings are already set.
    if (use_file(b, first_log, 0) != 0) return 1;

    // The buffer is zeroed and one byte kept back, so a truncated host name still ends in NUL.
    char host[256] = {0};
    if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
    // Escaped once here, so that each JSON line only concatenates these.
    b.version = json_safe(kVersion, strlen(kVersion));
    b.host = json_safe(host, strlen(host));
    b.uuid = json_safe(uuid, strlen(uuid));
    b.running = true;
    return 0;
}

extern "C" int klog_init_with_name(const char *uuid, const char *name) {
    return klog_init_with_name_and_path(uuid, name, nullptr);
}

extern "C" int klog_init(const char *uuid) {
    return klog_init_with_name_and_path(uuid, nullptr, nullptr);
}

extern "C" int klog_finish(void) {
    // Categories and file names are kept, so existing loggers stay valid but write nothing, and
    // init may run again.
    Backend &b = backend();
    kv::ScopedLock guard(b.mutex);
    if (b.fd >= 0) ::close(b.fd);
    b.fd = -1;
    b.running = false;
    return 0;
}

int klog_switch_file(int index) {
    Backend &b = backend();
    kv::ScopedLock guard(b.mutex);
    // Refused while logging is stopped, so the uploader cannot reopen a file after klog_finish.
    if (!b.running || index < 0 || index > 1 || !log_file_names[index]) return 1;
    return use_file(b, index, 0);
}

int klog_remove_file(int index) {
    Backend &b = backend();
    kv::ScopedLock guard(b.mutex);
    if (index < 0 || index > 1 || !log_file_names[index]) return 1;
    // The back end rolls over into the other file when one passes kLogFileLimit, so the file the
    // uploader just sent may be current again. Removing it would drop the lines now going into it.
    if (b.running && b.fd >= 0 && b.index == index) return 1;  // logging went back to it
    return remove(log_file_names[index]) == 0 ? 0 : 1;
}

extern "C" Logger_t *klog_logger_create(const char *name) {
    Backend &b = backend();
    KlogCategory *category = nullptr;
    {
        kv::ScopedLock guard(b.mutex);
        if (b.running && name) {
            // operator[] makes an empty slot the first time a name is used, and every later logger
            // of that name shares the same record. The unique_ptr keeps the record's address fixed
            // while the map grows.
            auto &slot = b.categories[name];
            if (!slot) {
                slot = std::make_unique<KlogCategory>();
                slot->name = name;
                slot->json_name = json_safe(slot->name);
            }
            category = slot.get();
        }
    }
    // Reached when logging is not running or name is null.
    if (!category) {
        fputs("Cannot initialize the KELVANE logger", stderr);
        return nullptr;
    }
    auto logger = std::make_unique<Logger_t>();
    logger->c = category;
    return logger.release();
}

// Frees only the Logger_t; its category stays in the map. A null logger is accepted.
extern "C" void klog_logger_close(Logger_t *logger) {
    std::unique_ptr<Logger_t> owned(logger);
}

extern "C" void klog_generic(Logger_t *logger, int level, const char *format, ...) {
    if (!logger || !logger->c || !format) return;

    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so the second pass needs its own copy.
    va_copy(again, args);
    char small[512];
    const int n = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    std::string message;
    if (n < 0) {
        va_end(again);
        return;
    }
    // Example: a 600-character message gives n = 600, too long for small. message is sized 601 for
    // the terminating NUL, filled from again, then cut back to 600.
    if (static_cast<size_t>(n) < sizeof(small)) {
        message.assign(small, static_cast<size_t>(n));
    } else {
        message.resize(static_cast<size_t>(n) + 1);
        vsnprintf(message.data(), message.size(), format, again);
        message.resize(static_cast<size_t>(n));
    }
    va_end(again);

    const KlogCategory &category = *logger->c;
    const char *lname = level_name(level);
    // The console line uses name and message unescaped; only the JSON line needs them made safe.
    const std::string console =
        std::string("[") + lname + "/" + category.name + "]: " + message + "\n";
    // Escaped before taking the lock, and only when the line will reach the file.
    const std::string short_message = level >= KLOG_LEVEL_INFO ? json_safe(message) : std::string();

    Backend &b = backend();
    kv::ScopedLock guard(b.mutex);
    if (!b.running) return;
    write_all(STDOUT_FILENO, console);
    // Debug lines, below KLOG_LEVEL_INFO, stop at standard output.
    if (level < KLOG_LEVEL_INFO || b.fd < 0) return;

    std::string json;
    json.reserve(256 + message.size());
    // Fields and their order follow the json format of the configuration template.
    json += "{ \"version\":\"";
    json += b.version;
    json += "\", \"host\":\"";
    json += b.host;
    json += "\", \"short_message\":\"";
    json += short_message;
    json += "\", \"module\":\"";
    json += category.json_name;
    json += "\",\"timestamp\":\"";
    json += std::to_string(static_cast<long long>(time(nullptr)));
    json += "\", \"klevel\":\"";
    json += lname;
    json += "\", \"uuid\":\"";
    json += b.uuid;
    json += "\",\"os\":\"windows\"}\n";
    // Example: with 8388500 bytes written and a 200-byte line, 8388700 passes the 8388608-byte
    // limit. Logging then moves to the other file, emptied by O_TRUNC, and use_file sets size to
    // 0. Only if that open fails is the current file emptied and reused. If both fail, the line is
    // appended past the limit.
    if (b.size + static_cast<off_t>(json.size()) > kLogFileLimit &&
        use_file(b, 1 - b.index, O_TRUNC) != 0 && ftruncate(b.fd, 0) == 0)
        b.size = 0;  // the other file cannot be opened: this one starts again
    write_all(b.fd, json);
    b.size += static_cast<off_t>(json.size());
    // fsync runs every kFsyncPeriod lines, counting anew after each file switch.
    if (++b.lines_since_sync >= kFsyncPeriod) {
        fsync(b.fd);
        b.lines_since_sync = 0;
    }
}

// A handler that returns at once, so a SIGPIPE it is installed for no longer ends the process.
extern "C" void klog_sigpipe_callback_handler(int /*signum*/) {}

// Replaces each backslash with the same '-' as json_safe; a null text is accepted.
extern "C" void replace_backslashes(char *text) {
    for (; text && *text; ++text)
        if (*text == '\\') *text = '-';
}
