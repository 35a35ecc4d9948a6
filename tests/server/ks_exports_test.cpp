// The shared streaming server library offers its host the public interface and nothing else:
// every symbol it defines in its dynamic symbol table is a kelvane_server_ function, and all of
// those of the public header are there.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dynamic_symbols.h"

namespace {

TEST(ServerLibrary, ExportsOnlyItsPublicInterface) {
    std::string error;
    const std::set<std::string> exported =
        testsupport::defined_dynamic_symbols(KS_SERVER_LIBRARY, &error);
    ASSERT_FALSE(exported.empty()) << error;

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
