// A plug-in that lacks module_unload: rejected although its other two entry points exist.
#include "module_depr.h"

KELVANE_MODULE_EXPORT int module_test(ModuleAttrib_t *, int, int) {
    return 0;
}

KELVANE_MODULE_EXPORT int module_load(ModuleAttrib_t *) {
    Logger_t *logger = klog_logger_create("tm_no_unload");
    klog_generic(logger, KLOG_LEVEL_INFO, "[MOD] tm_no_unload module_load called");
    klog_logger_close(logger);
    return 0;
}
