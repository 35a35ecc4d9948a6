// The shared streaming client library offers its host the public interface and the data a host
// may set before start-up, nothing else: every symbol in its dynamic symbol table is a
// kelvane_client_ function or one of the named data, and all of them are there.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "dynamic_symbols.h"

namespace {

TEST(ClientLibrary, ExportsOnlyItsPublicInterface) {
    std::string error;
    const std::set<std::string> exported =
        testsupport::defined_dynamic_symbols(KC_CLIENT_LIBRARY, &error);
    ASSERT_FALSE(exported.empty()) << error;

    const std::set<std::string> data{"kelvane_send_version",
                                     "ks",
                                     "internal_ks_recv",
                                     "kc_strsm",
                                     "client_state_name",
                                     "kv_default_modules_path",
                                     "kv_video_module_decode",
                                     "kv_video_module_display",
                                     "kv_audio_module_decode",
                                     "kv_audio_module_playback",
                                     "_strsm_RESET",
                                     "_strsm_INIT",
                                     "_strsm_STREAMING",
                                     "strsm_RESET",
                                     "strsm_INIT",
                                     "strsm_STREAMING"};
    for (const std::string &name : exported)
        EXPECT_TRUE(name.rfind("kelvane_client_", 0) == 0 || data.count(name))
            << name << " is exported";

    std::set<std::string> wanted = data;
    for (const char *name :
         {"kelvane_client_init", "kelvane_client_connect", "kelvane_client_disconnect",
          "kelvane_client_cleanup", "kelvane_client_destroy", "kelvane_client_json_dump_state",
          "kelvane_client_sync", "kelvane_client_send_settings", "kelvane_client_set_resolution"})
        wanted.insert(name);
    for (const std::string &name : wanted)
        EXPECT_EQ(exported.count(name), 1u) << name << " is missing";
}

}  // namespace
