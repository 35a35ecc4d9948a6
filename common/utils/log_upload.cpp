#include "utils/log.h"

struct _loguploader_global_data _uploader_data = {-1, {}, nullptr, 0, nullptr};
struct _loguploader_global_data *uploader_data = &_uploader_data;

extern "C" LogUploader_t *klog_uploader_create(void) {
    return nullptr;
}
extern "C" void klog_uploader_schedule(LogUploader_t *, int) {}
extern "C" void klog_uploader_close(LogUploader_t *) {}
extern "C" void _upload_thread_run(void *) {}
extern "C" int _init_logserver_connection(const char *, int) {
    return 1;
}
extern "C" int _upload_log_file(FILE *) {
    return 1;
}
extern "C" int _close_logserver_connection(void) {
    return 0;
}
