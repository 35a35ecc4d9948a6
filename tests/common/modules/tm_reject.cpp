// A plug-in that cannot work here: its test answers 1, so it must never be loaded.
#include "module_depr.h"

KELVANE_MODULE_EXPORT int module_test(ModuleAttrib_t *, int, int) {
    return 1;
}

KELVANE_MODULE_EXPORT int module_load(ModuleAttrib_t *) {
    Logger_t *logger = klog_logger_create("tm_reject");
    klog_generic(logger, KLOG_LEVEL_INFO, "[MOD] tm_reject module_load called");
    klog_logger_close(logger);
    return 0;
}

KELVANE_MODULE_EXPORT int module_unload(ModuleAttrib_t *) {
    return 0;
}
