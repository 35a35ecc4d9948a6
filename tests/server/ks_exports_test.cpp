// The shared streaming server library offers its host the public interface and nothing else:
// every symbol it defines in its dynamic symbol table is a kelvane_server_ function, and all of
// those of the public header are there.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "command_output.h"

using testsupport::command_output;
using testsupport::lines_of;

namespace {

TEST(ServerLibrary, ExportsOnlyItsPublicInterface) {
    int status = -1;
    const std::string out = command_output(
        std::string("nm -D --defined-only '") + KS_SERVER_LIBRARY + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << out;

    std::set<std::string> exported;
    for (const std::string &line : lines_of(out)) {
        std::istringstream fields(line);
        std::string address, type, name;
        if (!(fields >> address >> type >> name)) continue;
        if (type == "A") continue;  // the version node's own marker, not a symbol of ours
        exported.insert(name.substr(0, name.find('@')));
    }
    for (const std::string &name : exported)
        EXPECT_EQ(name.rfind("kelvane_server_", 0), 0u) << name << " is exported";

    for (const char *name :
         {"kelvane_server_init", "kelvane_server_cleanup", "kelvane_server_destroy",
          "kelvane_server_connect", "kelvane_server_disconnect", "kelvane_server_set_callbacks",
          "kelvane_server_set_video_framerate", "kelvane_server_get_mode_settings",
          "kelvane_server_dump_state", "kelvane_server_json_dump_state"})
        EXPECT_EQ(exported.count(name), 1u) << name << " is missing";
}

}  // namespace
