// The three entry points that every plug-in under modules/common exports: a test that accepts
// any machine, a load that fills version 1.0, the kind and the table and opens the plug-in's
// logger, and an unload that logs, releases what the plug-in still holds and closes the logger.
#pragma once

#include <stdint.h>

#include "module_depr.h"
#include "utils/log.h"

namespace plugin_exports {

// What one plug-in tells its entry points; static data of the plug-in.
struct Plugin {
    const char *name;   // the logger's name
    uint8_t type;       // written into ModuleAttrib_t.type; 0 for kinds without a number
    void *table;        // the function table, valid until the plug-in is unloaded
    Logger_t **logger;  // the plug-in's logger slot, opened by load and closed by unload
    int unload_level;   // level of the unload line
    void (*release)();  // frees what the plug-in still holds at unload; may be null
};

inline int load(ModuleAttrib_t *attrib, const Plugin &plugin) {
    attrib->type = plugin.type;
    attrib->major = 1;
    attrib->minor = 0;
    attrib->f.ptr = plugin.table;
    if (!*plugin.logger) *plugin.logger = klog_logger_create(plugin.name);
    return 0;
}

inline int unload(const Plugin &plugin) {
    klog_generic(*plugin.logger, plugin.unload_level, "[MOD] Module unloaded!");
    if (plugin.release) plugin.release();
    klog_logger_close(*plugin.logger);
    *plugin.logger = nullptr;
    return 0;
}

}  // namespace plugin_exports

// Defines module_test, module_load and module_unload of a plug-in, outside any namespace, from
// its plugin_exports::Plugin.
#define KELVANE_PLUGIN_EXPORTS(plugin)                                  \
    KELVANE_MODULE_EXPORT int module_test(ModuleAttrib_t *, int, int) { \
        return 0;                                                       \
    }                                                                   \
    KELVANE_MODULE_EXPORT int module_load(ModuleAttrib_t *attrib) {     \
        return plugin_exports::load(attrib, plugin);                    \
    }                                                                   \
    KELVANE_MODULE_EXPORT int module_unload(ModuleAttrib_t *) {         \
        return plugin_exports::unload(plugin);                          \
    }
