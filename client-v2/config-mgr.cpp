/*
 * Holds a JSON settings file's text in memory and reports watched keys to one registered callback.
 * Init reads the file once and starts a thread that polls the file's stat every 100 ms and rereads
 * it on any change; after each successful read, every watched key found as a top-level string is
 * passed to the callback. The held text, the watcher list and the callback are shared under one
 * lock, which is released before any parsing and before the callback runs. cfgmgr_get_setting
 * parses a copy of the text on each call. Cleanup stops the thread before freeing what it uses.
 */
#include "config-mgr.h"

#include <errno.h>
#include <fcntl.h>
#include <jansson.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "utils/time.h"

namespace {

constexpr int kPollMs = 100;

// Holds the lock from construction to the end of its scope, so every early return releases it.
struct KV_SCOPED_CAPABILITY Guard {
    explicit Guard(Lock_t *l) KV_ACQUIRE(*l) : lock(l) { threading_lock(lock); }
    ~Guard() KV_RELEASE() { threading_unlock(lock); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
    Lock_t *lock;
};

void key_deallocator(void *key) {
    free(key);
}

// Replaces the held text under the lock; the old one is released.
void hold_text(ConfigMgr_t *m, char *text, long len) {
    char *old;
    {
        Guard g(&m->lock);
        old = m->json_str;
        m->json_str = text;
        m->json_str_len = len;
    }
    // The old text is freed after the lock is released, keeping the locked section short.
    free(old);
}

enum ReadResult { kRead = 0, kFailed = 1, kRefused = 2 };

// Reads the whole file: kRead and the new text held; kFailed (logged) when it cannot be opened,
// which keeps the held text, or fails later, which leaves none; kRefused, in one line, when it
// is larger than any settings file can be, which keeps the held text too.
ReadResult read_file(ConfigMgr_t *m) {
    // Non-blocking, so that a pipe put at the path cannot hold the watcher; and a terminal there
    // must not become the daemon's controlling terminal, whose hang-up would end it.
    const int fd = open(m->path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // st stays zeroed when open fails; the fd < 0 case is handled just below.
    struct stat st {};
    // A directory, pipe or device at the path counts as unopenable, and the held text is kept.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        klog_generic(m->logger, KLOG_LEVEL_ERROR, "[-] Failed to open file [File: %s]", m->path);
        return kFailed;
    }
    if (fd < 0) {
        klog_generic(m->logger, KLOG_LEVEL_ERROR, "[-] Failed to open file [File: %s]", m->path);
        return kFailed;
    }
    // The length is taken once from fstat: a file that grows afterwards is read only up to this
    // length, and one that shrinks ends in a short read and kFailed.
    const long len = static_cast<long>(st.st_size);
    if (len > CFGMGR_MAX_FILE_BYTES) {
        close(fd);
        klog_generic(m->logger, KLOG_LEVEL_ERROR,
                     "[-] Settings file too large, the last settings stay [File: %s][Size: "
                     "%ld][Limit: %d]",
                     m->path, len, CFGMGR_MAX_FILE_BYTES);
        return kRefused;
    }
    if (len == 0) {
        close(fd);
        hold_text(m, nullptr, 0);
        klog_generic(m->logger, KLOG_LEVEL_ERROR, "[-] File has 0 size.");
        return kFailed;
    }
    // One extra zeroed byte ends the text for json_loads.
    char *text = static_cast<char *>(calloc(static_cast<size_t>(len) + 1, 1));
    if (!text) {
        close(fd);
        hold_text(m, nullptr, 0);
        klog_generic(m->logger, KLOG_LEVEL_ERROR, "[-] Failed to allocate memory.");
        return kFailed;
    }
    long got = 0;
    while (got < len) {
        const ssize_t n = read(fd, text + got, static_cast<size_t>(len - got));
        // EINTR is retried; end of file or any other error stops the loop.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    close(fd);
    if (got < len) {
        free(text);
        hold_text(m, nullptr, 0);
        klog_generic(m->logger, KLOG_LEVEL_ERROR, "[-] Invalid read size.");
        return kFailed;
    }
    hold_text(m, text, len);
    return kRead;
}

enum class Lookup { found, no_text, not_json, missing, not_text };

// Looks a top-level string member up in text (logging why not); the value in *value.
Lookup lookup(ConfigMgr_t *m, const char *text, const char *key, std::string *value) {
    if (!text) {
        klog_generic(m->logger, KLOG_LEVEL_ERROR, "[-] Config not loaded.");
        return Lookup::no_text;
    }
    json_error_t error;
    json_t *root = json_loads(text, 0, &error);
    if (!root) {
        klog_generic(m->logger, KLOG_LEVEL_ERROR, "[-] Error parsing the JSON.");
        return Lookup::not_json;
    }
    Lookup result = Lookup::found;
    // Valid JSON that is not an object, such as an array, is reported as a missing key.
    json_t *member = json_is_object(root) ? json_object_get(root, key) : nullptr;
    if (!member) {
        klog_generic(m->logger, KLOG_LEVEL_ERROR, "[-] Key not found. [Key: %s]", key);
        result = Lookup::missing;
    } else if (!json_is_string(member)) {
        klog_generic(m->logger, KLOG_LEVEL_ERROR, "[-] Setting is not a text, ignored. [Key: %s]",
                     key);
        result = Lookup::not_text;
    } else {
        value->assign(json_string_value(member), json_string_length(member));
    }
    json_decref(root);
    return result;
}

// Reports every watched key the held text contains; the callback runs without the lock.
void check_watched_settings(ConfigMgr_t *m) {
    // The text and the keys are copied under the lock, so parsing and the callback do not hold it.
    std::string text;
    bool have_text = false;
    std::vector<std::string> keys;
    cfgmgr_settings_changed_f callback;
    {
        Guard g(&m->lock);
        if (m->json_str) {
            text.assign(m->json_str, static_cast<size_t>(m->json_str_len));
            have_text = true;
        }
        for (LList_t *n = m->notify.watchers; n; n = n->next)
            keys.emplace_back(static_cast<const char *>(n->data));
        callback = m->callback;
    }
    // The text is parsed again for each key; a key watched twice is reported twice.
    for (const std::string &key : keys) {
        std::string value;
        if (lookup(m, have_text ? text.c_str() : nullptr, key.c_str(), &value) != Lookup::found)
            continue;
        if (callback) callback(key.c_str(), value.c_str());
    }
}

bool same_file_state(const struct stat &a, const struct stat &b) {
    // The whole modification time with size and inode: two writes within one second, or a
    // file replaced by rename, are still noticed.
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_size == b.st_size && a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

void watcher_thread(void *user) {
    auto *m = static_cast<ConfigMgr_t *>(user);
    // The acquire load pairs with the release store in cfgmgr_cleanup.
    while (!__atomic_load_n(&m->terminate, __ATOMIC_ACQUIRE)) {
        struct stat st {};
        // A stat failure, such as a missing file, only waits; since file_stat is not updated, the
        // file is read again once it reappears.
        if (stat(m->path, &st) != 0 || same_file_state(st, m->notify.file_stat)) {
            sleep_ms(kPollMs);
            continue;
        }
        // Recorded before reading, so a failed or refused read is not retried until the file
        // changes again.
        m->notify.file_stat = st;
        klog_generic(m->logger, KLOG_LEVEL_DEBUG, "[-] File modification detected.");
        const ReadResult read = read_file(m);
        if (read == kFailed)
            klog_generic(m->logger, KLOG_LEVEL_ERROR, "[-] Failed to load config file.");
        if (read == kRead) check_watched_settings(m);
    }
}

}  // namespace

// The lock is created first because read_file takes it. Returns 0 only when the file was read, yet
// the watcher starts even after a failed read, so a file created or fixed later is picked up.
extern "C" int cfgmgr_init(ConfigMgr_t *m, const char *path) {
    try {
        threading_create_lock(&m->lock);
        m->logger = klog_logger_create("configuration-manager");
        m->notify.watchers_id = 0;
        m->path = strdup(path ? path : "");
        klog_generic(m->logger, KLOG_LEVEL_DEBUG, "[-] Initialized config mgr [Config: %s]",
                     m->path ? m->path : "");
        int result = 1;
        if (m->path) {
            const ReadResult read = read_file(m);
            if (read == kFailed)
                klog_generic(m->logger, KLOG_LEVEL_ERROR, "[-] Failed to load config file.");
            result = read == kRead ? 0 : 1;
            threading_create_thread(&m->notify.watcher_thread, watcher_thread, m);
        }
        return result;
    } catch (...) {
        return 1;
    }
}

extern "C" int cfgmgr_get_setting(ConfigMgr_t *m, const char *key, char **value) {
    try {
        *value = nullptr;
        std::string text;
        bool have_text = false;
        {
            Guard g(&m->lock);
            if (m->json_str) {
                text.assign(m->json_str, static_cast<size_t>(m->json_str_len));
                have_text = true;
            }
        }
        std::string found;
        if (lookup(m, have_text ? text.c_str() : nullptr, key, &found) != Lookup::found) return 1;
        *value = strdup(found.c_str());
        return *value ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

extern "C" int cfgmgr_watch_setting(ConfigMgr_t *m, const char *key, int *id) {
    // The key is copied before the lock is taken; the id handed out is the counter's value before
    // the increment, so ids start at 0 and grow by one.
    char *copy = strdup(key);
    Guard g(&m->lock);
    if (!copy || !llist_add_node(&m->notify.watchers, m->notify.watchers_id, copy)) {
        free(copy);
        klog_generic(m->logger, KLOG_LEVEL_ERROR, "[-] Failed to watch item [Key: %s]", key);
        return 1;
    }
    *id = m->notify.watchers_id++;
    return 0;
}

extern "C" int cfgmgr_unwatch_setting(ConfigMgr_t *m, int id) {
    int removed;
    {
        Guard g(&m->lock);
        // The removed key is freed through key_deallocator.
        removed = llist_del_node(&m->notify.watchers, id, key_deallocator);
    }
    if (!removed)
        klog_generic(m->logger, KLOG_LEVEL_ERROR, "[-] Failed to find watcher [Id: %d]", id);
    return 1;
}

extern "C" int cfgmgr_register_callback(ConfigMgr_t *m, cfgmgr_settings_changed_f callback) {
    Guard g(&m->lock);
    // Only one callback at a time: a second registration returns 1 until the first is
    // unregistered.
    if (m->callback) return 1;
    m->callback = callback;
    return 0;
}

extern "C" int cfgmgr_unregister_callback(ConfigMgr_t *m) {
    Guard g(&m->lock);
    if (!m->callback) return 1;
    m->callback = nullptr;
    return 0;
}

extern "C" int cfgmgr_cleanup(ConfigMgr_t *m) {
    // Set before the watcher thread is cleaned up, so its loop ends at its next check, within one
    // poll of 100 ms.
    __atomic_store_n(&m->terminate, 1, __ATOMIC_RELEASE);
    threading_cleanup_thread(&m->notify.watcher_thread);
    {
        Guard g(&m->lock);
        free(m->json_str);
        m->json_str = nullptr;
        m->json_str_len = 0;
        llist_cleanup(&m->notify.watchers, key_deallocator);
        m->notify.watchers = nullptr;
        m->callback = nullptr;
    }
    free(m->path);
    m->path = nullptr;
    klog_logger_close(m->logger);
    m->logger = nullptr;
    // The lock goes last, after everything that used it.
    threading_cleanup_lock(&m->lock);
    return 0;
}
