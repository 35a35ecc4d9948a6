// The receiver's device name, as its announcements carry it: taken from the "hostname" key of
// the settings file, followed while the file changes, the computer's host name otherwise.
#ifndef KELVANE_DEVICE_NAME_H
#define KELVANE_DEVICE_NAME_H

#include <atomic>
#include "utils/mutex.h"
#include <string>

#include "config-mgr.h"
#include "utils/log.h"

namespace kelvane {

// Written by the settings watcher, read by the SSDP thread.
class DeviceName {
  public:
    // Sets the name without asking for an announcement (the start-up name).
    void init(const std::string &name);
    // Sets the name and asks the SSDP thread to announce it at once.
    void change(const std::string &name);
    std::string get() const;
    // True once after each change.
    bool take_announce_request() { return force_announce_.exchange(false); }

  private:
    mutable kv::Mutex lock_;
    std::string name_ KV_GUARDED_BY(lock_);
    std::atomic<bool> force_announce_{false};
};

// The computer's host name; "receiver" when it cannot be had.
std::string receiver_host_name();

// The settings file: KELVANE_SETTINGS_FILE when set, else the built-in path.
std::string settings_file_path();

// Follows the "hostname" setting of the settings file into a device name. start() reads it (or
// falls back to the host name) and leaves the manager watching; stop() ends the watching. One
// per process: the manager's callback has no user word.
class NameFromSettings {
  public:
    NameFromSettings(DeviceName *name, Logger_t *logger) : name_(name), logger_(logger) {}
    ~NameFromSettings() { stop(); }
    NameFromSettings(const NameFromSettings &) = delete;
    NameFromSettings &operator=(const NameFromSettings &) = delete;

    void start(const std::string &path);
    void stop();

  private:
    static void settings_changed(const char *key, const char *value);

    DeviceName *name_;
    Logger_t *logger_;
    ConfigMgr_t config_mgr_{};
    bool started_ = false;
    bool watching_ = false;
    int watcher_id_ = -1;
};

}  // namespace kelvane

#endif
