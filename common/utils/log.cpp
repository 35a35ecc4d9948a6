#include "utils/log.h"

// Placeholder until the back end lands.
char *log_file_names[2] = {nullptr, nullptr};
char conf_strings[2][2048];
const char *CONF_STRING = "";
const char *CONF_STRING_EMBEDDED = "";
char json_line_buff[2048];
char raw_line_buff[1024];

extern "C" int klog_init_with_name_and_path(const char *, const char *, const char *) {
    return 1;
}
extern "C" int klog_init_with_name(const char *uuid, const char *name) {
    return klog_init_with_name_and_path(uuid, name, nullptr);
}
extern "C" int klog_init(const char *uuid) {
    return klog_init_with_name_and_path(uuid, nullptr, nullptr);
}
extern "C" int klog_finish(void) {
    return 0;
}
extern "C" Logger_t *klog_logger_create(const char *) {
    return nullptr;
}
extern "C" void klog_logger_close(Logger_t *) {}
extern "C" void klog_generic(Logger_t *, int, const char *, ...) {}
extern "C" void klog_sigpipe_callback_handler(int) {}
extern "C" void replace_backslashes(char *text) {
    for (; text && *text; ++text)
        if (*text == '\\') *text = '-';
}
