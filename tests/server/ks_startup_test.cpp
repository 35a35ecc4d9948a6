// Start-ups of the server library that fail in one of its four plug-ins: each refused by the
// loader and each loaded with an init that fails. The start-up answers with its error line and
// RESET, every plug-in whose init succeeded is cleaned up, none stays mapped, and the next
// start-up works; after kelvane_server_destroy no plug-in is mapped either.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "ks_test_support.h"
#include "plugins.h"

using namespace kstest;

namespace {

using testsupport::ListOverride;
using testsupport::mapped_plugins;

const char kFailed[] = "[STA] Error on initializing the A/V pipelines. Going back to RESET state";
// The loader's refusing plug-in: it is mapped to be asked, and must be let go again.
const char kReject[] = "libtm_reject" KELVANE_MODULE_SUFFIX;

TEST(Startup, EachPluginFailingToLoadOrInitIsUndone) {
    reset_control();
    struct Case {
        const char *name;
        char *list;                     // null: the list stays, the init fails
        std::atomic<int> *init_result;  // null: the list names the refusing plug-in
        const char *line;
    };
    KsTestControl &c = ks_test_control;
    const Case cases[] = {
        {"video capture load", kv_video_modules_capture, nullptr,
         "[STA] Video capture modules load failed [modules_name: libtm_reject.so]"},
        {"video capture init", nullptr, &c.cap_init_result,
         "[STA] Video capture module init failed [module_name: libks_test_vidcap.so]"},
        {"video encode load", kv_video_modules_encode, nullptr,
         "[STA] Video encode modules load failed [modules_name: libtm_reject.so]"},
        {"video encode init", nullptr, &c.enc_init_result,
         "[STA] Video encode module init failed [module_name: libks_test_videnc.so]"},
        {"audio capture load", kv_audio_modules_capture, nullptr,
         "[STA] Audio capture module load failed [module_names: libtm_reject.so]"},
        {"audio capture init", nullptr, &c.acap_init_result,
         "[STA] Audio capture init failed [name: libks_test_audcap.so]!"},
        {"audio encode load", kv_audio_modules_encode, nullptr,
         "[STA] Audio encode module load failed [module_names: libtm_reject.so]"},
        {"audio encode init", nullptr, &c.aenc_init_result,
         "[STA] Audio encode init failed [name: libks_test_audenc.so]!"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<ListOverride> list;
        if (k.list) list = std::make_unique<ListOverride>(k.list, kReject);
        if (k.init_result) k.init_result->store(1);
        const size_t cb = Callbacks::get().mark();
        const size_t log = log_capture().mark();
        ASSERT_EQ(0, kelvane_server_init(KS_CAPS_VIDEO | KS_CAPS_AUDIO, Callbacks::get().table()));
        EXPECT_TRUE(log_capture().wait_for(kFailed, 10000, log));
        EXPECT_TRUE(log_capture().wait_for(k.line, 1000, log));
        EXPECT_TRUE(Callbacks::get().wait_streaming(STREAMING_STATE_RESET, cb));
        if (k.init_result) k.init_result->store(0);
        // Undone at once, not at destroy: nothing published, nothing inited, nothing mapped.
        EXPECT_EQ(nullptr, ks->video_capture_stage.api.load());
        EXPECT_EQ(nullptr, ks->video_encode_stage.api.load());
        EXPECT_EQ(nullptr, ks->audio_capture_stage.api.load());
        EXPECT_EQ(nullptr, ks->audio_encode_stage.api.load());
        EXPECT_EQ(0, c.modules_inited.load());
        EXPECT_EQ(std::vector<std::string>{}, mapped_plugins());
        EXPECT_EQ(KELVANE_NOT_INITIALIZED, kelvane_server_set_video_framerate(20));
    }
    // The next start-up builds both pipelines; a destroy straight from INIT unloads them all.
    start_server(KS_CAPS_VIDEO | KS_CAPS_AUDIO);
    EXPECT_EQ(4, c.modules_inited.load());
    EXPECT_EQ(4u, mapped_plugins().size());
    EXPECT_EQ(0, kelvane_server_destroy());
    EXPECT_EQ(0, c.modules_inited.load());
    EXPECT_EQ(std::vector<std::string>{}, mapped_plugins());
}

}  // namespace
