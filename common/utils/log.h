#ifndef KELVANE_UTILS_LOG_H
#define KELVANE_UTILS_LOG_H

#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>

#include "utils/threading.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Levels. */
enum {
    KLOG_LEVEL_DEBUG = 20,
    KLOG_LEVEL_INFO = 40,
    KLOG_LEVEL_NOTICE = 60,
    KLOG_LEVEL_WARN = 80,
    KLOG_LEVEL_ERROR = 100,
    KLOG_LEVEL_FATAL = 120,
};

/* Conventions of every caller: each component creates its logger under its own name (the
   daemons "kelvane-server" and "kelvane-client", libraries and modules under their component
   names); every message begins with a bracketed tag, "[STA] ", "[NET] ", "[RPC] ", "[MOD] ",
   "[INT] ", "[PRF] ", "[PRO] ", "[BUF] ", "[DSC] ", "[NOT] " or "[-] ", and values follow in
   brackets, as in "[port: %d]". Logging through a null logger does nothing. */

/* Category record of the logging back end. */
typedef struct KlogCategory KlogCategory;

typedef struct Logger_t {
    KlogCategory *c;
} Logger_t;

/* Paths of log file 0 and log file 1. */
extern char *log_file_names[2];
/* Configuration texts that write to log file 0 and to log file 1. */
extern char conf_strings[2][2048];
extern const char *CONF_STRING;
extern const char *CONF_STRING_EMBEDDED;
extern char json_line_buff[2048];
extern char raw_line_buff[1024];

/* 0 started, 1 the first log file could not be opened (or logging was already started). */
int klog_init_with_name_and_path(const char *uuid, const char *name, const char *path);
int klog_init_with_name(const char *uuid, const char *name);
int klog_init(const char *uuid);
int klog_finish(void);

Logger_t *klog_logger_create(const char *name);
void klog_logger_close(Logger_t *logger);
void klog_generic(Logger_t *logger, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

void klog_sigpipe_callback_handler(int signum);
void replace_backslashes(char *text);

/* Log upload. */

typedef enum LogUploaderState_T {
    LOGUPLOADER_STARTED = 0,
    LOGUPLOADER_WORKING = 1,
    LOGUPLOADER_FINISHED = 2,
} LogUploaderState_T;

typedef int (*logger_upload_callback)(LogUploaderState_T state, int value);

typedef struct LogUploader_t {
    Thread_t *upload_thread;
    LogUploaderState_T state;
    logger_upload_callback upload_callback;
    Lock_t *lock;       /* guards upload_period and should_stop */
    Lock_t *close_lock; /* held by the upload thread while it runs */
    int upload_period;  /* seconds */
    int should_stop;
} LogUploader_t;

struct _loguploader_global_data {
    int sockfd;
    struct sockaddr_in serv_addr;
    struct addrinfo *server;
    int first_log; /* 1: logging started in log file 1, 0: in log file 0 */
    char *uuid;
};

extern struct _loguploader_global_data _uploader_data;
extern struct _loguploader_global_data *uploader_data;

/* The caller owns the uploader until it hands it to klog_uploader_close, which frees it. */
LogUploader_t *klog_uploader_create(void);
/* A pass every period seconds; with 0 or less only the final pass at close. */
void klog_uploader_schedule(LogUploader_t *uploader, int period);
/* Ends within a few seconds: the connect and each record's send are bounded. */
void klog_uploader_close(LogUploader_t *uploader);
void _upload_thread_run(void *uploader);
/* 0 connected, 1 failed or timed out. */
int _init_logserver_connection(const char *host, int port);
/* 0 every line sent, 1 a send failed. */
int _upload_log_file(FILE *file);
int _close_logserver_connection(void);

#ifdef __cplusplus
}
#endif

#endif
