/*
 * Loads one plug-in module from a shared library and keeps its handle, entry points and attribute
 * table in a Module_depr_t. module_depr_load_from_string tries each comma-separated name under a
 * directory until module_depr_init succeeds. module_depr_init opens the library, resolves
 * module_load, module_unload and module_test, and lets module_test veto the module; only then does
 * it call module_load and record copies of name and path. module_depr_cleanup reverses this, and
 * module_depr_funcs hands out the table only while the module is loaded.
 */
#include "module_depr.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Longest module path the loader accepts; a longer one would have to be cut and could then name
// a different file, so it is refused instead.
constexpr size_t kMaxModulePath = 1023;

void internal_log_load_failure(Logger_t *logger, const char *name, const char *path, int err,
                               const char *loader_error) {
    klog_generic(logger, KLOG_LEVEL_ERROR,
                 "[MOD] Failed to load module [module: %s] [path: %s][error_code: %d]", name, path,
                 err);
    if (loader_error != nullptr)
        klog_generic(logger, KLOG_LEVEL_ERROR, "[MOD] [loader_error: %s]", loader_error);
}

// Keeps the loader's text: the next dl* call would overwrite it.
std::string internal_dlerror() {
    const char *e = dlerror();
    return e != nullptr ? std::string(e) : std::string();
}

// Closes the library and forgets its entry points and table, which lived in it.
void release_library(Module_depr_t *m) {
    if (m->lib != nullptr) dlclose(m->lib);
    m->lib = nullptr;
    m->mod_load = nullptr;
    m->mod_test = nullptr;
    m->mod_unload = nullptr;
    std::memset(&m->mod_attrib, 0, sizeof(m->mod_attrib));
    m->loaded = 0;
}

}  // namespace

extern "C" {

int module_depr_init(Module_depr_t *m, const char *name, const char *path) {
    if (m == nullptr || name == nullptr || path == nullptr) return 1;

    std::memset(&m->mod_attrib, 0, sizeof(m->mod_attrib));
    m->mod_load = nullptr;
    m->mod_test = nullptr;
    m->mod_unload = nullptr;

    // Clears any earlier loader error so that the text read after a failure belongs to this
    // dlopen.
    dlerror();
    m->lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    int err = 0;
    std::string loader_error;
    if (m->lib == nullptr) {
        loader_error = internal_dlerror();
        // dlopen leaves errno unreliable: a file that is there but cannot be loaded is ENOEXEC.
        struct stat st;
        err = stat(path, &st) != 0 ? errno : ENOEXEC;
    }
    // The logger is created even on failure, so the failure can be logged under the module name;
    // it is closed again before returning 1.
    m->logger = klog_logger_create(name);

    bool ok = m->lib != nullptr;
    if (ok) {
        // Looked up in this order; the first one missing fails the module.
        const char *const symbols[] = {"module_load", "module_unload", "module_test"};
        void *found[3] = {};
        for (int i = 0; i < 3 && ok; i++) {
            // Reset before each lookup so that the text kept on a miss is that lookup's own.
            dlerror();
            found[i] = dlsym(m->lib, symbols[i]);
            if (found[i] == nullptr) {
                err = ENOENT;
                loader_error = internal_dlerror();
                klog_generic(m->logger, KLOG_LEVEL_ERROR,
                             "[MOD] Failed to export function [function: %s]", symbols[i]);
                ok = false;
            }
        }
        if (ok) {
            m->mod_load = reinterpret_cast<module_load_f>(found[0]);
            m->mod_unload = reinterpret_cast<module_unload_f>(found[1]);
            m->mod_test = reinterpret_cast<module_test_f>(found[2]);
        }
    }
    // A module_test answer of 1 vetoes the module; it receives mod_attrib before module_load ever
    // runs.
    if (ok && m->mod_test(&m->mod_attrib, 1, 0) == 1) {
        err = 0;  // a refusal is not a system error
        klog_generic(m->logger, KLOG_LEVEL_ERROR, "[MOD] Module failed to pass test. Aborting.");
        ok = false;
    }

    char *name_copy = nullptr;
    char *path_copy = nullptr;
    if (ok) {
        name_copy = strdup(name);
        path_copy = strdup(path);
        if (name_copy == nullptr || path_copy == nullptr) {
            err = ENOMEM;
            ok = false;
        }
    }

    // On every failure the library is closed and the entry points reset, so m is left with loaded
    // 0.
    if (!ok) {
        std::free(name_copy);
        std::free(path_copy);
        release_library(m);
        internal_log_load_failure(m->logger, name, path, err,
                                  loader_error.empty() ? nullptr : loader_error.c_str());
        klog_logger_close(m->logger);
        m->logger = nullptr;
        return 1;
    }

    // module_load runs only after every check and copy has succeeded, so no module is loaded here
    // and then abandoned.
    m->mod_load(&m->mod_attrib);
    m->loaded = 1;
    m->name = name_copy;
    m->filename = path_copy;
    return 0;
}

char *module_depr_search_path(Logger_t *logger, char *default_path) {
    char *path = std::getenv("KELVANE_MODULES");
    if (path == nullptr) {
        klog_generic(logger, KLOG_LEVEL_INFO,
                     "[STA] Env variable not set [env: %s]. Use default modules search path "
                     "[path: %s]",
                     "KELVANE_MODULES", default_path);
        path = default_path;
    }
    klog_generic(logger, KLOG_LEVEL_INFO, "[STA] Using the modules search path [path: %s]", path);
    return path;
}

int module_depr_load_from_string(Module_depr_t *m, const char *directory, const char *list) {
    if (m == nullptr || list == nullptr || directory == nullptr) return 1;

    const std::string entries(list);
    size_t pos = 0;
    bool first = true;
    // The loop runs while pos <= size, so a list ending in a comma, or an empty list, still yields
    // one final empty entry, which is skipped before the loop ends.
    while (pos <= entries.size()) {
        size_t comma = entries.find(',', pos);
        if (comma == std::string::npos) comma = entries.size();
        std::string entry = entries.substr(pos, comma - pos);
        pos = comma + 1;
        // Leading spaces are trimmed from every entry after the first: "a.so, b.so" yields a.so
        // and b.so. An all-space entry becomes empty and is skipped.
        if (!first) entry.erase(0, entry.find_first_not_of(' '));
        first = false;
        if (entry.empty()) continue;

        const std::string path = std::string(directory) + "/" + entry;
        // A path that is too long is logged under a short-lived logger and skipped, and the next
        // entry is still tried.
        if (path.size() > kMaxModulePath) {
            Logger_t *logger = klog_logger_create(entry.c_str());
            internal_log_load_failure(logger, entry.c_str(), path.c_str(), ENAMETOOLONG, nullptr);
            klog_logger_close(logger);
            continue;
        }
        // The first module that loads wins, and later entries are not tried.
        if (module_depr_init(m, entry.c_str(), path.c_str()) == 0) return 0;
    }

    // Reached when no entry loaded, including when the list was empty.
    m->name = nullptr;
    m->filename = nullptr;
    return 1;
}

int module_depr_cleanup(Module_depr_t *m) {
    if (m == nullptr || !m->loaded) return 1;
    // module_unload runs before the library is closed, because its code and the table in
    // mod_attrib live in the library.
    if (m->mod_unload != nullptr) m->mod_unload(&m->mod_attrib);
    klog_logger_close(m->logger);
    m->logger = nullptr;
    release_library(m);
    std::free(m->name);
    std::free(m->filename);
    m->name = nullptr;
    m->filename = nullptr;
    return 0;
}

void *module_depr_funcs(Module_depr_t *m) {
    if (m == nullptr || !m->loaded) return nullptr;
    return m->mod_attrib.f.ptr;
}

const char *module_depr_get_name(Module_depr_t *m) {
    return m != nullptr ? m->name : nullptr;
}

const char *module_depr_get_path(Module_depr_t *m) {
    return m != nullptr ? m->filename : nullptr;
}

}  // extern "C"
