// Plug-ins of the process under test: which are mapped, and a module list set for a scope.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

// Libraries of this process mapped from the plug-in folders (KELVANE_MODULES and
// KELVANE_TEST_MODULES), each once.
inline std::vector<std::string> mapped_plugins() {
    std::vector<std::string> dirs;
    for (const char *name : {"KELVANE_MODULES", "KELVANE_TEST_MODULES"})
        if (const char *v = getenv(name))
            dirs.push_back(std::filesystem::weakly_canonical(v).string() + "/");
    std::set<std::string> found;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::string path = line.substr(slash);
        for (const std::string &d : dirs)
            if (path.compare(0, d.size(), d) == 0) found.insert(path);
    }
    return {found.begin(), found.end()};
}

// Sets a library's 256-byte module list for its scope, and restores it when it goes.
class ListOverride {
  public:
    ListOverride(char *list, const std::string &value) : list_(list) {
        memcpy(saved_, list, sizeof(saved_));
        snprintf(list, sizeof(saved_), "%s", value.c_str());
    }
    ~ListOverride() { memcpy(list_, saved_, sizeof(saved_)); }
    ListOverride(const ListOverride &) = delete;
    ListOverride &operator=(const ListOverride &) = delete;

  private:
    char *list_;
    char saved_[256];
};

}  // namespace testsupport
