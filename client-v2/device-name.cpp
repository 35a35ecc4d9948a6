/*
 * Keeps the device name under a mutex with a one-shot announce flag and feeds it from the settings
 * file. start() points the file-scope pointers at this object's targets for the static callback,
 * starts the manager, watches the name key and seeds the name. stop() undoes these steps in
 * reverse and zeroes the manager for a later start().
 */
#include "device-name.h"

#include <stdlib.h>
#include <unistd.h>

#ifndef KELVANE_SETTINGS_FILE
#define KELVANE_SETTINGS_FILE "/etc/kelvane-manager.json"
#endif

namespace kelvane {

namespace {

constexpr const char *kNameKey = "hostname";

// What the manager's callback works on: set before the watcher starts, cleared after it ended.
DeviceName *g_name = nullptr;
Logger_t *g_logger = nullptr;

}  // namespace

void DeviceName::init(const std::string &name) {
    kv::ScopedLock guard(lock_);
    name_ = name;
}

void DeviceName::change(const std::string &name) {
    {
        kv::ScopedLock guard(lock_);
        name_ = name;
    }
    // Raised after the name is stored, so a thread that takes the request then reads the new name.
    force_announce_ = true;
}

std::string DeviceName::get() const {
    kv::ScopedLock guard(lock_);
    return name_;
}

std::string receiver_host_name() {
    char host[256] = {0};
    // Passing one byte less keeps the last byte zero, so a truncated name still ends in a
    // terminator; an empty name also falls back.
    if (gethostname(host, sizeof(host) - 1) != 0 || host[0] == '\0') return "receiver";
    return host;
}

std::string settings_file_path() {
    const char *env = getenv("KELVANE_SETTINGS_FILE");
    // An empty variable counts as unset.
    return env && *env ? env : KELVANE_SETTINGS_FILE;
}

void NameFromSettings::settings_changed(const char *key, const char *value) {
    klog_generic(g_logger, KLOG_LEVEL_DEBUG, "[-] Received settings [Key: %s][Value: %s]", key,
                 value);
    // The manager calls this for every watched key after each file change, changed or not, so each
    // rewrite of the file raises an announce request.
    if (g_name && std::string(key) == kNameKey) g_name->change(value);
}

void NameFromSettings::start(const std::string &path) {
    if (started_) return;
    started_ = true;
    // Set before the manager starts, since its watcher thread may call back as soon as it runs.
    g_name = name_;
    g_logger = logger_;
    // The manager is cleaned up whatever its start answered: its watcher runs either way.
    if (cfgmgr_init(&config_mgr_, path.c_str()) != 0) {
        klog_generic(logger_, KLOG_LEVEL_ERROR, "[-] Failed to load configuration file.");
        name_->init(receiver_host_name());
        return;
    }
    cfgmgr_register_callback(&config_mgr_, settings_changed);
    watching_ = cfgmgr_watch_setting(&config_mgr_, kNameKey, &watcher_id_) == 0;
    char *value = nullptr;
    if (cfgmgr_get_setting(&config_mgr_, kNameKey, &value) != 0) {
        klog_generic(logger_, KLOG_LEVEL_ERROR, "[-] Failed to read name, reverting to hostname.");
        name_->init(receiver_host_name());
    } else {
        name_->init(value);
    }
    free(value);
}

void NameFromSettings::stop() {
    if (!started_) return;
    if (watching_) cfgmgr_unwatch_setting(&config_mgr_, watcher_id_);
    watching_ = false;
    cfgmgr_unregister_callback(&config_mgr_);
    cfgmgr_cleanup(&config_mgr_);
    // The manager must start zeroed, so a later start() can init it again.
    config_mgr_ = ConfigMgr_t{};
    g_name = nullptr;
    started_ = false;
}

}  // namespace kelvane
