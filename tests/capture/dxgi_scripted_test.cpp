// The duplication plug-in on the X11 layer's scripted desktop, for what Xvfb cannot show: rotated
// outputs, several outputs, monochrome and masked pointers, lost duplications, device and
// window-thread failures, and a frame image that could not be allocated. No X server is used.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "capture_host.h"
#include "kvx.h"
#include "kvx_fault.h"

using namespace capture_test;

namespace {

uint32_t coded(int32_t x, int32_t y) {
    return 0xFF000000u | static_cast<uint32_t>(x + 100) << 12 | static_cast<uint32_t>(y + 100);
}
uint32_t plain(int32_t, int32_t) {
    return 0xFF204060u;
}

kvx::ScriptedOutput output(kvx::Rect r, int32_t rotation, bool primary,
                           uint32_t (*pixel)(int32_t, int32_t) = coded) {
    return kvx::ScriptedOutput{r, rotation, primary, true, pixel};
}

uint32_t px(const std::vector<uint8_t> &f, int width, int x, int y) {
    uint32_t v;
    std::memcpy(&v, f.data() + (static_cast<size_t>(y) * width + x) * 4, 4);
    return v;
}

class ScriptedDxgi : public ::testing::Test {
  protected:
    void SetUp() override {
        start_logging();
        kvx::test_set_faults(0);
        unsetenv("DISPLAY");  // nothing here may reach an X server
    }
    void TearDown() override {
        kvx::test_set_faults(0);
        kvx::test_use_scripted_desktop(nullptr);
    }
    void use(const kvx::ScriptedDesktop &d) { kvx::test_use_scripted_desktop(&d); }
    // One upright 16x8 primary output showing coded().
    void use_one_output() {
        kvx::ScriptedDesktop d;
        d.outputs = {output({0, 0, 16, 8}, 1, true)};
        use(d);
    }
    // A get that captures that output whole.
    void expect_coded_frame(Host &host) {
        EXPECT_EQ(host.get(), 0);
        auto f = host.newest_frame();
        ASSERT_EQ(f.size(), 16u * 8 * 4);
        EXPECT_EQ(px(f, 16, 15, 7), coded(15, 7));
    }
    // One frame from a fresh init of the module on the current script.
    std::vector<uint8_t> one_frame(Host &host, uint8_t fill = 0) {
        EXPECT_EQ(host.api->init(&host.rec), 0);
        if (host.rec.raw_frame.data)
            std::memset(host.rec.raw_frame.data, fill,
                        static_cast<size_t>(host.rec.raw_frame.size));
        EXPECT_EQ(host.get(), 0);
        return host.newest_frame();
    }
};

TEST_F(ScriptedDxgi, RotatedOutputsComeOutUpright) {
    struct Case {
        int32_t rotation;
        bool copied;
    } cases[] = {{kvx::ROTATION_IDENTITY, true},
                 {kvx::ROTATION_90, true},
                 {kvx::ROTATION_180, true},
                 {kvx::ROTATION_270, true},
                 {kvx::ROTATION_UNSPECIFIED, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rotation);
        kvx::ScriptedDesktop d;
        d.outputs = {output({0, 0, 7, 5}, c.rotation, true)};
        use(d);
        Host host;
        ASSERT_TRUE(host.load("libvidcap_dxgi.so"));
        auto f = one_frame(host, 0xAB);
        ASSERT_EQ(host.rec.raw_frame.width, 7);
        ASSERT_EQ(host.rec.raw_frame.height, 5);
        ASSERT_EQ(f.size(), 7u * 5 * 4);
        for (int y = 0; y < 5; y++)
            for (int x = 0; x < 7; x++)
                ASSERT_EQ(px(f, 7, x, y), c.copied ? coded(x, y) : 0xABABABABu) << x << "," << y;
        EXPECT_EQ(host.api->cleanup(&host.rec), 0);
    }
}

TEST_F(ScriptedDxgi, CopiesStayWithinASurfaceSmallerThanItsOutput) {
    // The surface is half the output's size (as right after a mode change): only what it holds
    // is copied, each pixel to its upright place, and nothing is read beyond it.
    kvx::test_set_faults(kvx::FAULT_SMALL_SURFACE);
    for (int32_t rotation : {1, 2, 3, 4}) {
        SCOPED_TRACE(rotation);
        kvx::ScriptedDesktop d;
        d.outputs = {output({0, 0, 9, 7}, rotation, true)};
        use(d);
        Host host;
        ASSERT_TRUE(host.load("libvidcap_dxgi.so"));
        auto f = one_frame(host, 0xAB);
        ASSERT_EQ(f.size(), 9u * 7 * 4);
        int copied = 0;
        for (int y = 0; y < 7; y++)
            for (int x = 0; x < 9; x++) {
                uint32_t p = px(f, 9, x, y);
                if (p == coded(x, y))
                    copied++;
                else
                    ASSERT_EQ(p, 0xABABABABu) << x << "," << y;
            }
        EXPECT_EQ(copied, 5 * 4);
        EXPECT_EQ(host.api->cleanup(&host.rec), 0);
    }
}

TEST_F(ScriptedDxgi, CapturesTheFirstOutputOffThePrimaryMonitor) {
    struct Case {
        std::vector<kvx::ScriptedOutput> outputs;
        kvx::Rect expect;
    } cases[] = {
        {{output({0, 0, 8, 6}, 1, true), output({8, 0, 13, 6}, 1, false)}, {8, 0, 13, 6}},
        {{output({-5, 0, 0, 6}, 1, false), output({0, 0, 8, 6}, 1, true)}, {-5, 0, 0, 6}},
        {{output({0, 0, 8, 6}, 1, true)}, {0, 0, 8, 6}},
    };
    for (const Case &c : cases) {
        kvx::ScriptedDesktop d;
        d.outputs = c.outputs;
        use(d);
        Host host;
        ASSERT_TRUE(host.load("libvidcap_dxgi.so"));
        auto f = one_frame(host);
        const int w = kvx::rect_width(c.expect), h = kvx::rect_height(c.expect);
        ASSERT_EQ(host.rec.raw_frame.width, w);
        ASSERT_EQ(host.rec.raw_frame.height, h);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++)
                ASSERT_EQ(px(f, w, x, y), coded(c.expect.left + x, c.expect.top + y));
        EXPECT_EQ(host.api->cleanup(&host.rec), 0);
    }
}

// Pointer shapes as the duplication hands them over, drawn over a plain 40 x 40 desktop.
kvx::ScriptedPointer pointer(uint32_t type, uint32_t w, uint32_t h, uint32_t pitch, kvx::Point at,
                             std::vector<uint8_t> bytes) {
    return kvx::ScriptedPointer{{type, w, h, pitch, {0, 0}}, std::move(bytes), at, true};
}

std::vector<uint8_t> words(const std::vector<uint32_t> &v) {
    std::vector<uint8_t> b(v.size() * 4);
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

TEST_F(ScriptedDxgi, PointerShapesAreComposedByType) {
    const uint32_t bg = plain(0, 0);
    kvx::ScriptedDesktop d;
    d.outputs = {output({0, 0, 40, 40}, 1, true, plain)};

    // Monochrome 32 x 64: an AND mask above an XOR mask; it covers 32 x 32 pixels.
    std::vector<uint8_t> mono(4 * 64, 0);
    for (int row = 0; row < 32; row++) {
        mono[static_cast<size_t>(row) * 4] = 0xFF;                     // AND 1 in columns 0-7
        mono[static_cast<size_t>(32 + row) * 4 + 1] = 0xFF;            // XOR 1 in columns 8-15
        mono[static_cast<size_t>(32 + row) * 4] = row < 4 ? 0xFF : 0;  // AND and XOR in rows 0-3
    }
    d.pointer = pointer(kvx::POINTER_SHAPE_MONOCHROME, 32, 64, 4, {4, 4}, mono);
    use(d);
    Host host;
    ASSERT_TRUE(host.load("libvidcap_dxgi.so"));
    auto f = one_frame(host);
    EXPECT_EQ(px(f, 40, 4 + 0, 4 + 10), bg);               // AND 1, XOR 0: unchanged
    EXPECT_EQ(px(f, 40, 4 + 0, 4 + 1), bg ^ 0x00FFFFFFu);  // AND 1, XOR 1: inverted
    EXPECT_EQ(px(f, 40, 4 + 9, 4 + 10), (bg & 0xFF000000u) ^ 0x00FFFFFFu);  // AND 0, XOR 1: white
    EXPECT_EQ(px(f, 40, 4 + 20, 4 + 10), bg & 0xFF000000u);                 // AND 0, XOR 0: black
    EXPECT_EQ(px(f, 40, 4 + 20, 4 + 31), bg & 0xFF000000u);                 // last row of the 32
    EXPECT_EQ(px(f, 40, 4 + 20, 4 + 32), bg);  // the mask rows are not drawn
    EXPECT_EQ(px(f, 40, 3, 3), bg);
    EXPECT_EQ(host.api->cleanup(&host.rec), 0);

    // Masked colour: a pixel with alpha 0 replaces, one with alpha set is XOR-ed and made opaque.
    std::vector<uint32_t> masked(16, 0x00112233u);
    for (int i = 8; i < 16; i++)
        masked[static_cast<size_t>(i)] = 0xFF0000FFu;
    d.pointer = pointer(kvx::POINTER_SHAPE_MASKED_COLOR, 8, 2, 32, {10, 10}, words(masked));
    use(d);
    f = one_frame(host);
    EXPECT_EQ(px(f, 40, 10, 10), 0x00112233u);
    EXPECT_EQ(px(f, 40, 17, 11), (bg ^ 0xFF0000FFu) | 0xFF000000u);
    EXPECT_EQ(host.api->cleanup(&host.rec), 0);

    // Colour, straight alpha over the frame; partly outside the frame, clipped.
    std::vector<uint32_t> colour = {0xFF00FF00u, 0x00FFFFFFu, 0x80FF0000u, 0xFF0000FFu};
    d.pointer = pointer(kvx::POINTER_SHAPE_COLOR, 2, 2, 8, {38, 38}, words(colour));
    use(d);
    f = one_frame(host);
    EXPECT_EQ(px(f, 40, 38, 38), 0xFF00FF00u);
    EXPECT_EQ(px(f, 40, 39, 38), bg);
    const uint32_t a = 0x80;
    uint32_t r = (0xFF * a + 0x20 * (255 - a) + 127) / 255, g = (0x40 * (255 - a) + 127) / 255,
             b = (0x60 * (255 - a) + 127) / 255;
    EXPECT_EQ(px(f, 40, 38, 39), 0xFF000000u | r << 16 | g << 8 | b);
    d.pointer.position = {39, 39};
    use(d);
    EXPECT_EQ(host.get(), 0);
    f = host.newest_frame();
    EXPECT_EQ(px(f, 40, 39, 39), 0xFF00FF00u);

    // A shape larger than 128 x 128 keeps the held one, which only follows the position.
    d.pointer = pointer(kvx::POINTER_SHAPE_COLOR, 256, 256, 1024, {5, 6},
                        std::vector<uint8_t>(1024 * 256, 0xFF));
    use(d);
    EXPECT_EQ(host.get(), 0);
    f = host.newest_frame();
    EXPECT_EQ(px(f, 40, 5, 6), 0xFF00FF00u);
    EXPECT_EQ(px(f, 40, 6, 7), 0xFF0000FFu);
    EXPECT_EQ(px(f, 40, 7, 8), bg);

    // A shape whose bytes do not cover its rows is not used either.
    d.pointer =
        pointer(kvx::POINTER_SHAPE_COLOR, 8, 8, 32, {20, 20}, std::vector<uint8_t>(40, 0xFF));
    use(d);
    EXPECT_EQ(host.get(), 0);
    f = host.newest_frame();
    EXPECT_EQ(px(f, 40, 20, 20), 0xFF00FF00u);
    EXPECT_EQ(px(f, 40, 22, 22), bg);
    EXPECT_EQ(host.api->cleanup(&host.rec), 0);
}

TEST_F(ScriptedDxgi, LostDuplicationIsReportedFromGetAndRebuilt) {
    use_one_output();
    Host host;
    ASSERT_TRUE(host.load("libvidcap_dxgi.so"));
    ASSERT_EQ(host.api->init(&host.rec), 0);
    ASSERT_EQ(host.api->set_notify(Host::on_notify), 0);
    kvx::test_set_faults(kvx::FAULT_ACCESS_LOST_ONCE);
    EXPECT_EQ(host.get(), 0);
    EXPECT_EQ(host.notifications.load(), 1);
    EXPECT_EQ(host.reinit_answer.load(), 0);
    EXPECT_NE(kvx::find_window("Message", "Message window"), nullptr);
    expect_coded_frame(host);

    // With 14 frames waiting (the ring is full) get captures nothing and answers 2.
    for (int i = 0; i < 14; i++)
        ASSERT_EQ(host.get(), 0);
    EXPECT_EQ(cb_get_occupancy(&host.rec.raw_frame.cb), 14);
    EXPECT_EQ(host.get(), MODULE_NO_DATA);
    EXPECT_EQ(cb_get_occupancy(&host.rec.raw_frame.cb), 14);
    host.newest_frame();

    // A staging copy that cannot be made is a plain failure: no frame, no report.
    kvx::test_set_faults(kvx::FAULT_STAGING_TEXTURE);
    EXPECT_EQ(host.get(), 1);
    EXPECT_TRUE(cb_is_empty(&host.rec.raw_frame.cb));
    EXPECT_EQ(host.notifications.load(), 1);
    kvx::test_set_faults(0);

    // The latency text stays the module's, valid across a rebuild.
    host.rec.metrics.avgms = 7.8f;
    char *latency = host.api->get_param(&host.rec, "latency");
    ASSERT_NE(latency, nullptr);
    EXPECT_STREQ(latency, "7");
    EXPECT_EQ(host.api->reinit(&host.rec), 0);
    EXPECT_STREQ(latency, "7");
    EXPECT_EQ(host.api->cleanup(&host.rec), 0);
}

TEST_F(ScriptedDxgi, DeviceFailureFailsTheModuleTest) {
    kvx::ScriptedDesktop d;
    d.outputs = {output({0, 0, 16, 8}, 1, true)};
    use(d);
    for (uint32_t fault :
         {kvx::FAULT_CREATE_DEVICE, kvx::FAULT_DUPLICATE_OUTPUT, kvx::FAULT_CREATE_FACTORY}) {
        kvx::test_set_faults(fault);
        Host host;
        EXPECT_FALSE(host.load("libvidcap_dxgi.so")) << fault;
    }
    // No attached output: an empty capture area, which the test rejects.
    kvx::test_set_faults(0);
    d.outputs = {};
    use(d);
    Host host;
    EXPECT_FALSE(host.load("libvidcap_dxgi.so"));
}

TEST_F(ScriptedDxgi, InitGoesOnWhenTheWindowThreadFails) {
    use_one_output();
    Host host;
    ASSERT_TRUE(host.load("libvidcap_dxgi.so"));
    kvx::test_set_faults(kvx::FAULT_REGISTER_CLASS);
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(host.api->init(&host.rec), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(kvx::find_window("Message", "Message window"), nullptr);
    EXPECT_EQ(host.get(), 0);
    EXPECT_EQ(host.api->cleanup(&host.rec), 0);

    // Once the class can be registered again, the window comes back with the next init.
    kvx::test_set_faults(0);
    ASSERT_EQ(host.api->init(&host.rec), 0);
    EXPECT_NE(kvx::find_window("Message", "Message window"), nullptr);
    EXPECT_EQ(host.api->cleanup(&host.rec), 0);
}

// A desktop that goes away between the read of its area and that of its mode: init waits for it
// again rather than failing, which would leave no capture until the next display change.
TEST_F(ScriptedDxgi, InitThatLosesTheDesktopBeforeItsModeWaitsForItAgain) {
    use_one_output();
    Host host;
    ASSERT_TRUE(host.load("libvidcap_dxgi.so"));
    for (const bool rebuild : {false, true}) {
        SCOPED_TRACE(rebuild ? "reinit" : "init");
        kvx::test_set_faults(kvx::FAULT_ADAPTER_MODE_ONCE);
        ASSERT_EQ(rebuild ? host.api->reinit(&host.rec) : host.api->init(&host.rec), 0);
        EXPECT_EQ(kvx::test_faults() & kvx::FAULT_ADAPTER_MODE_ONCE, 0u);  // the fault was met
        ASSERT_NE(host.rec.raw_frame.data, nullptr);
        expect_coded_frame(host);
    }
    EXPECT_EQ(host.api->cleanup(&host.rec), 0);
}

TEST_F(ScriptedDxgi, GetDoesNotWriteWithoutAFrameImage) {
    // An area whose 32-bit frame cannot be allocated (its size does not fit an int).
    kvx::ScriptedDesktop d;
    d.outputs = {output({0, 0, 46341, 46341}, 1, true, plain)};
    use(d);
    Host host;
    ASSERT_TRUE(host.load("libvidcap_dxgi.so"));
    ASSERT_EQ(host.api->init(&host.rec), 0);
    EXPECT_EQ(host.rec.raw_frame.data, nullptr);
    EXPECT_EQ(host.get(), 1);
    EXPECT_EQ(host.get(), 1);
    EXPECT_EQ(host.api->cleanup(&host.rec), 0);
}

}  // namespace
