// The names a shared library defines in its dynamic symbol table, as nm reads them.
#pragma once

#include <set>
#include <sstream>
#include <string>

#include "command_output.h"

namespace testsupport {

// Version suffixes ("@@V") are cut off; the version node's own marker is left out. On failure
// the set is empty and error, where given, holds what nm printed.
inline std::set<std::string> defined_dynamic_symbols(const std::string &library,
                                                     std::string *error = nullptr) {
    int status = -1;
    const std::string out = command_output("nm -D --defined-only '" + library + "' 2>&1", &status);
    std::set<std::string> names;
    if (status != 0) {
        if (error) *error = out;
        return names;
    }
    for (const std::string &line : lines_of(out)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name)) continue;
        if (type == "A") continue;
        names.insert(name.substr(0, name.find('@')));
    }
    return names;
}

}  // namespace testsupport
