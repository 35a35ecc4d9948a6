/* Settings-file manager: holds the text of one JSON settings file, answers the string value of a
   top-level key, and watches the file. A watcher thread looks at the file's status every 100 ms
   and, after a change, reads it again and calls the change callback for every watched key the new
   text holds, changed or not. Messages go to the logger "configuration-manager". */
#ifndef KELVANE_CONFIG_MGR_H
#define KELVANE_CONFIG_MGR_H

#include <stdio.h>
#include <sys/stat.h>

#include "llist.h"
#include "utils/log.h"
#include "utils/threading.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The largest settings file read: far beyond any real one. A larger file is refused with one
   line, and the text held from the last good read stays. */
#define CFGMGR_MAX_FILE_BYTES (64 * 1024)

/* Runs on the watcher thread. value is the manager's and released after the call. */
typedef void (*cfgmgr_settings_changed_f)(const char *key, const char *value);

typedef struct ConfigMgr_Notify_t {
    int fd;                /* unused */
    struct stat file_stat; /* status at the last detected change; all zero at first */
    int watchers_id;       /* id of the next watched key; only grows */
    LList_t *watchers;     /* watched keys: node id = watcher id, data = heap copy of the key */
    Thread_t watcher_thread;
} ConfigMgr_Notify_t;

/* Must start zeroed. */
typedef struct ConfigMgr_t {
    FILE *fp; /* unused */
    char *path;
    Logger_t *logger;
    char *json_str KV_GUARDED_BY(lock); /* the file text as last read, or null */
    long json_str_len KV_GUARDED_BY(lock);
    int terminate; /* the watcher's stop flag (atomic) */
    ConfigMgr_Notify_t notify;
    cfgmgr_settings_changed_f callback KV_GUARDED_BY(lock);
    Lock_t lock; /* also guards notify.watchers(_id) */
} ConfigMgr_t;

/* Copies path, reads the file and starts the watcher thread in both outcomes: 0 read, 1 not
   read. Always pair with cfgmgr_cleanup. */
int cfgmgr_init(ConfigMgr_t *mgr, const char *path);
/* 0 and a heap copy of the key's string value in *value (the caller frees it); 1 when there is
   no text, it is not JSON, or the key is missing or not a string. */
int cfgmgr_get_setting(ConfigMgr_t *mgr, const char *key, char **value);
/* 0 and the watcher id in *id; 1 when the key cannot be stored. */
int cfgmgr_watch_setting(ConfigMgr_t *mgr, const char *key, int *id);
/* Always 1; an unknown id is logged. */
int cfgmgr_unwatch_setting(ConfigMgr_t *mgr, int id);
/* 0 set, 1 a callback is already set (it stays). */
int cfgmgr_register_callback(ConfigMgr_t *mgr, cfgmgr_settings_changed_f callback);
/* 0 cleared, 1 none was set. A call already running may still finish after this. */
int cfgmgr_unregister_callback(ConfigMgr_t *mgr);
/* Stops and joins the watcher, then releases everything; no callback follows. 0. */
int cfgmgr_cleanup(ConfigMgr_t *mgr);

#ifdef __cplusplus
}
#endif

#endif
