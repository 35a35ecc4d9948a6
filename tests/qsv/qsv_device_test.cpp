// Why the hardware encoder cannot run on a machine: each case fails the module's test cleanly
// with one log line and leaves nothing open. The VA layer runs for real here (libva on real
// device files); the SDK session in front of it is the fake of fake_sdk.h where a case needs a
// session to open, since no machine here has a GPU. The plain VA allocator checks run without a
// device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../common/test_log.h"
#include "command_output.h"
#include "fake_sdk.h"
#include "kva.h"
#include "self_counts.h"
#include "temp_dir.h"
#include "test_va_display.h"
#include "videnc_qsv_internal.h"

namespace {

const std::string kFailLine = "[MOD] Module failed the test sequence!";

using testsupport::occurrences;

using testsupport::open_descriptors;

// The JSON log lines written by one module_test run, and its answer.
struct Trial {
    int answer;
    std::string lines;
};

Trial run_module_test() {
    const std::string before = TestLog::get().contents();
    ModuleAttrib_t attrib{};
    const int answer = module_test(&attrib, 1, 0);
    const std::string after = TestLog::get().contents();
    return {answer, after.substr(std::min(before.size(), after.size()))};
}

class QsvDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(TestLog::get().started());
        fakeqsv::reset();
    }
    void TearDown() override {
        qsv_install_backend(nullptr);
        qsv_set_sdk_library(nullptr);
    }
};

// A session opens (fake SDK), then the device on the render nodes of a folder of the test.
TEST_F(QsvDeviceTest, DeviceFailuresFailTheTestWithOneLine) {
    struct Case {
        const char *what;
        const char *node_target;  // what renderD128 links to; null: no node at all
        const char *reason;
    };
    const Case cases[] = {
        {"no render node", nullptr, "No render node"},
        {"not a graphics device", "/dev/null", "Render node is not a graphics device"},
        {"a plain file", "plain", "Render node is not a graphics device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir("kelvane-qsv-dri");
        ASSERT_FALSE(dir.path().empty());
        if (c.node_target) {
            std::string target = c.node_target;
            if (target == "plain") {
                target = dir.path() + "/plain";
                FILE *f = fopen(target.c_str(), "w");
                ASSERT_NE(f, nullptr);
                fclose(f);
            }
            ASSERT_EQ(symlink(target.c_str(), (dir.path() + "/renderD128").c_str()), 0);
        }
        const qsv_backend_t backend{fakeqsv::sdk(), qsv_va_device(dir.path().c_str())};
        qsv_install_backend(&backend);
        const int fds = open_descriptors();
        const Trial t = run_module_test();
        EXPECT_EQ(t.answer, 1);
        EXPECT_EQ(occurrences(t.lines, "\"klevel\""), 1u) << t.lines;
        EXPECT_EQ(occurrences(t.lines, kFailLine), 1u) << t.lines;
        EXPECT_NE(t.lines.find("MFX_ERR_DEVICE_FAILED"), std::string::npos) << t.lines;
        EXPECT_NE(t.lines.find(c.reason), std::string::npos) << t.lines;
        EXPECT_EQ(open_descriptors(), fds);
        EXPECT_EQ(fakeqsv::rec.sdk_closes, fakeqsv::rec.sdk_inits);
    }
}

TEST_F(QsvDeviceTest, MissingSdkFailsTheTestWithOneLine) {
    qsv_install_backend(nullptr);
    qsv_set_sdk_library("libkelvane-no-such-media-sdk.so.1");
    const Trial t = run_module_test();
    EXPECT_EQ(t.answer, 1);
    EXPECT_EQ(occurrences(t.lines, kFailLine), 1u) << t.lines;
    EXPECT_NE(t.lines.find("Media SDK library not found"), std::string::npos) << t.lines;
}

TEST_F(QsvDeviceTest, SessionThatCannotOpenFailsTheTestWithOneLine) {
    const qsv_backend_t backend{fakeqsv::sdk(), fakeqsv::device()};
    qsv_install_backend(&backend);
    fakeqsv::script.init_status = MFX_ERR_UNSUPPORTED;
    const Trial t = run_module_test();
    EXPECT_EQ(t.answer, 1);
    EXPECT_EQ(occurrences(t.lines, kFailLine), 1u) << t.lines;
    EXPECT_NE(t.lines.find("MFX_ERR_UNSUPPORTED"), std::string::npos) << t.lines;
    EXPECT_EQ(fakeqsv::rec.device_creates, 0);
}

TEST_F(QsvDeviceTest, WorkingSessionAndDevicePassAndLeaveNothingOpen) {
    const qsv_backend_t backend{fakeqsv::sdk(), fakeqsv::device()};
    qsv_install_backend(&backend);
    const Trial t = run_module_test();
    EXPECT_EQ(t.answer, 0);
    EXPECT_EQ(occurrences(t.lines, kFailLine), 0u);
    EXPECT_EQ(fakeqsv::rec.sdk_closes, 1);
    EXPECT_EQ(fakeqsv::rec.device_releases, 1);
}

// This machine as it is: the real SDK and device layer. Without a usable GPU the test fails with
// one line; on a machine with one it passes.
TEST_F(QsvDeviceTest, ThisMachine) {
    qsv_install_backend(nullptr);
    const int fds = open_descriptors();
    const Trial t = run_module_test();
    if (t.answer == 0) GTEST_SKIP() << "a hardware encoder is usable here";
    EXPECT_EQ(t.answer, 1);
    EXPECT_EQ(occurrences(t.lines, kFailLine), 1u) << t.lines;
    EXPECT_EQ(occurrences(t.lines, "\"klevel\""), 1u) << t.lines;
    EXPECT_EQ(qsv_backend(), nullptr);  // the SDK library was released again
    EXPECT_EQ(open_descriptors(), fds);
}

// A VA display whose driver (the test driver in fake_va_driver/, loaded by the real libva) has
// no H.264 encoder. No render node exists here, so the display is opened on a private X server;
// the device check the module runs on it is the real one.
VADisplay g_x11_va = nullptr;
mfxStatus check_x11_device(unsigned, mfxHDL *handle, Logger_t *logger) {
    if (qsv_va_check_encoder(g_x11_va, logger) != 0) return MFX_ERR_DEVICE_FAILED;
    *handle = g_x11_va;
    return MFX_ERR_NONE;
}

TEST_F(QsvDeviceTest, VaDriverWithoutAnH264EncoderFailsTheTestWithOneLine) {
    TestVaDisplay va;
    g_x11_va = va.display();
    ASSERT_NE(g_x11_va, nullptr);

    qsv_device_t device = fakeqsv::device();
    device.create = check_x11_device;
    device.last_error = qsv_va_last_error;
    const qsv_backend_t backend{fakeqsv::sdk(), device};
    qsv_install_backend(&backend);
    const Trial t = run_module_test();
    EXPECT_EQ(t.answer, 1);
    EXPECT_EQ(occurrences(t.lines, "\"klevel\""), 1u) << t.lines;
    EXPECT_NE(t.lines.find("VA driver offers no H.264 encoder [driver: kelvane test driver"),
              std::string::npos)
        << t.lines;

    // The same driver with an encoder passes.
    setenv("KELVANE_FAKE_VA_ENCODE", "1", 1);
    EXPECT_EQ(run_module_test().answer, 0);
    unsetenv("KELVANE_FAKE_VA_ENCODE");
    g_x11_va = nullptr;
}

TEST(QsvVa, AdapterIndexFollowsTheImplementation) {
    const std::pair<mfxIMPL, unsigned> cases[] = {
        {MFX_IMPL_HARDWARE, 0},
        {MFX_IMPL_HARDWARE2, 1},
        {MFX_IMPL_HARDWARE3 | MFX_IMPL_VIA_VAAPI, 2},
        {MFX_IMPL_HARDWARE4, 3},
        {MFX_IMPL_HARDWARE_ANY, 0},
        {0x77, 0},
    };
    for (const auto &[impl, index] : cases)
        EXPECT_EQ(qsv_va_adapter_index(impl, nullptr), index) << impl;
}

TEST(QsvVa, PlanePointers) {
    uint8_t base[64];
    mfxFrameData d{};
    ASSERT_EQ(qsv_va_set_planes(&d, MFX_FOURCC_NV12, base, 80000, 20), MFX_ERR_NONE);
    EXPECT_EQ(d.Y, base);
    EXPECT_EQ(d.UV, base + 20);
    EXPECT_EQ(d.V, base + 21);
    EXPECT_EQ(d.PitchLow, 80000 & 0xFFFF);
    EXPECT_EQ(d.PitchHigh, 80000 >> 16);
    ASSERT_EQ(qsv_va_set_planes(&d, MFX_FOURCC_RGB4, base, 64, 0), MFX_ERR_NONE);
    EXPECT_EQ(d.B, base);
    EXPECT_EQ(d.G, base + 1);
    EXPECT_EQ(d.R, base + 2);
    EXPECT_EQ(d.A, base + 3);
    ASSERT_EQ(qsv_va_set_planes(&d, MFX_FOURCC_YUY2, base, 64, 0), MFX_ERR_NONE);
    EXPECT_EQ(d.Y, base);
    EXPECT_EQ(d.U, base + 1);
    EXPECT_EQ(d.V, base + 3);
    ASSERT_EQ(qsv_va_set_planes(&d, MFX_FOURCC_P8, base, 64, 0), MFX_ERR_NONE);
    EXPECT_EQ(d.Y, base);
    EXPECT_EQ(d.U, nullptr);
    EXPECT_EQ(d.V, nullptr);
    EXPECT_EQ(qsv_va_set_planes(&d, MFX_FOURCC_YV12, base, 64, 0), MFX_ERR_LOCK_MEMORY);
}

TEST(QsvVa, AllocatorRefusesWhatItCannotMake) {
    mfxFrameAllocRequest r{};
    mfxFrameAllocResponse resp{};
    r.NumFrameSuggested = 2;
    r.Info.Width = 64;
    r.Info.Height = 64;
    r.Info.FourCC = MFX_FOURCC_NV12;
    r.Type = MFX_MEMTYPE_SYSTEM_MEMORY | MFX_MEMTYPE_FROM_ENCODE;
    EXPECT_EQ(qsv_va_frame_alloc(nullptr, &r, &resp), MFX_ERR_UNSUPPORTED);
    r.Type = MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET;
    r.Info.FourCC = MFX_FOURCC_YV12;
    EXPECT_EQ(qsv_va_frame_alloc(nullptr, &r, &resp), MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(resp.mids, nullptr);
    EXPECT_EQ(qsv_va_frame_free(nullptr, nullptr), MFX_ERR_NULL_PTR);
    EXPECT_EQ(qsv_va_frame_gethdl(nullptr, &r, nullptr), MFX_ERR_INVALID_HANDLE);
    mfxFrameData d{};
    EXPECT_EQ(qsv_va_frame_lock(nullptr, nullptr, &d), MFX_ERR_INVALID_HANDLE);
    // Releasing a device never made, twice, does nothing.
    qsv_va_release_device();
    qsv_va_release_device();
}

}  // namespace
