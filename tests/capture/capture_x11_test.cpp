// Both capture plug-ins against a real X server (a private Xvfb per test), loaded through the
// module loader: painted pixels and the pointer compared exactly, a 16-bit desktop, a display
// mode change made through RandR, and the fall-back from the duplication module to screen copies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture_host.h"
#include "kvx.h"
#include "kvx_fault.h"
#include "xvfb_fixture.h"

using namespace capture_test;

namespace {

constexpr uint32_t kCursor = 0xFF00FF;

// The painted desktop: four quadrants and a two-row strip of one-pixel columns, so that a stride
// or an off-by-one error shows.
struct Pattern {
    int w, h;
    uint32_t at(int x, int y) const {
        if (y >= 400 && y < 402) return (x % 2) ? 0xFFFFFF : 0x000000;
        bool right = x >= w / 2, bottom = y >= h / 2;
        if (!bottom) return right ? 0x00FF00 : 0xFF0000;
        return right ? 0x84C3FF : 0x0000FF;
    }
    void paint(XClient &x) const {
        x.fill(0, 0, w / 2, h / 2, at(0, 0));
        x.fill(w / 2, 0, w - w / 2, h / 2, at(w - 1, 0));
        x.fill(0, h / 2, w / 2, h - h / 2, at(0, h - 1));
        x.fill(w / 2, h / 2, w - w / 2, h - h / 2, at(w - 1, h - 1));
        for (int c = 0; c < w; c += 2)
            x.fill(c, 400, 1, 2, 0x000000);
        for (int c = 1; c < w; c += 2)
            x.fill(c, 400, 1, 2, 0xFFFFFF);
    }
};

struct Cursor {
    int x, y, size;
    bool covers(int px, int py) const {
        return px >= x && px < x + size && py >= y && py < y + size;
    }
};

// Paints the pattern and puts an 8-pixel pointer of kCursor's colour at (px, py) of the desktop.
void paint_with_pointer(XClient &x, const Pattern &pat, int px, int py) {
    pat.paint(x);
    x.set_cursor(8, 0, 0, kCursor);
    x.warp(px, py);
}

// 0xRRGGBB as a 32-bit frame reads it (bytes B, G, R), or a 16-bit frame after expansion.
uint32_t rgb_at32(const std::vector<uint8_t> &f, int stride, int x, int y) {
    const uint8_t *p = f.data() + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
    return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
}

// First mismatch as text, or empty.
std::string compare(const std::vector<uint8_t> &f, const Image_t_new &img, const Pattern &pat,
                    const Cursor &cur, const std::function<uint32_t(uint32_t)> &expect,
                    bool sixteen, int ox = 0) {
    if (f.size() != static_cast<size_t>(img.size)) return "frame size " + std::to_string(f.size());
    for (int y = 0; y < img.height; y++)
        for (int x = 0; x < img.width; x++) {
            uint32_t want = expect(cur.covers(x, y) ? kCursor : pat.at(x + ox, y));
            uint32_t got;
            if (sixteen) {
                const uint8_t *p = f.data() + static_cast<size_t>(y) * img.bytesperrow +
                                   static_cast<size_t>(x) * 2;
                got = static_cast<uint32_t>(p[0] | p[1] << 8);
            } else {
                got = rgb_at32(f, img.bytesperrow, x, y);
            }
            if (got != want) {
                char buf[128];
                std::snprintf(buf, sizeof buf, "(%d,%d): got %06X want %06X", x, y, got, want);
                return buf;
            }
        }
    return "";
}

// Captures until a frame shows the pattern and the pointer (or the time runs out); the first
// mismatch of the last frame, empty when none. The frame goes to *frame when given.
std::string capture_mismatch(Host &host, const Pattern &pat, const Cursor &cur,
                             const std::function<uint32_t(uint32_t)> &expect, bool sixteen,
                             int ox = 0, std::vector<uint8_t> *frame = nullptr) {
    const Image_t_new &img = host.rec.raw_frame;
    const std::vector<uint8_t> f = host.capture_until([&](const std::vector<uint8_t> &fr) {
        return compare(fr, img, pat, cur, expect, sixteen, ox).empty();
    });
    if (frame) *frame = f;
    return compare(f, img, pat, cur, expect, sixteen, ox);
}

uint32_t same(uint32_t c) {
    return c;
}

class CaptureX11 : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override {
        start_logging();
        kvx::test_set_faults(0);
    }
    void TearDown() override { kvx::test_set_faults(0); }
};

TEST_P(CaptureX11, CapturesPaintedDesktopAndPointerExactly) {
    XDesktop desktop("1366x768x24");
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    XClient &x = desktop.x();
    Pattern pat{1366, 768};
    paint_with_pointer(x, pat, 100, 50);

    Host host;
    ASSERT_TRUE(started(host, GetParam()));
    const Image_t_new &img = host.rec.raw_frame;
    EXPECT_EQ(img.type, IMAGE_TYPE_BGRA);
    EXPECT_EQ(img.width, 1366);
    EXPECT_EQ(img.height, 768);
    EXPECT_EQ(img.bytesperrow, 1366 * 4);
    EXPECT_EQ(img.size, 1366 * 768 * 4);

    std::vector<uint8_t> f;
    EXPECT_EQ(capture_mismatch(host, pat, Cursor{100, 50, 8}, same, false, 0, &f), "");
    if (std::string(GetParam()) == "vidcap_dxgi") {
        // The X server's padding bytes never reach a duplicated frame: every pixel is opaque.
        size_t translucent = 0;
        for (size_t i = 3; i < f.size(); i += 4)
            translucent += f[i] != 0xFF;
        EXPECT_EQ(translucent, 0u);
    }

    // Only the pointer moves: the next frames show it at its new place and the desktop where it
    // was.
    x.warp(300, 500);
    const Cursor moved{300, 500, 8};
    EXPECT_EQ(capture_mismatch(host, pat, moved, same, false), "");

    // A still desktop still gives a frame at every call, the picture shown before, stamped anew.
    while (!cb_is_empty(&host.rec.raw_frame.cb))
        host.newest_frame();
    const uint32_t last = cb_get_least_recent_tstamp(&host.rec.raw_frame.cb);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(host.get(), 0);
        EXPECT_EQ(cb_get_occupancy(&host.rec.raw_frame.cb), 1);
        EXPECT_EQ(compare(host.newest_frame(), img, pat, moved, same, false), "");
        EXPECT_GT(cb_get_least_recent_tstamp(&host.rec.raw_frame.cb), last);
    }

    EXPECT_EQ(host.api->get_param(&host.rec, "quality"), nullptr);

    EXPECT_EQ(host.api->cleanup(&host.rec), 0);
    EXPECT_EQ(host.rec.raw_frame.data, nullptr);
    EXPECT_EQ(kvx::find_window("Message", "Message window"), nullptr);
}

// "latency" is the mean time of a get over the last reported statistics window, in whole
// milliseconds. The first window is reported some six seconds after the first get and covers
// every get until then: its mean is this host's mean, give or take the module's
// whole-millisecond clock.
TEST_P(CaptureX11, LatencyIsTheMeanTimeOfAGet) {
    Xvfb xvfb("1366x768x24");
    ASSERT_TRUE(xvfb.ok()) << "Xvfb did not start";
    Host host;
    ASSERT_TRUE(started(host, GetParam()));
    struct Cleanup {
        Host &h;
        ~Cleanup() { h.api->cleanup(&h.rec); }  // also when an assertion ends the test early
    } cleanup{host};

    std::string latency = "0";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(9);
    while (latency == "0" && std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(host.get(), 0);
        host.newest_frame();
        const char *text = host.api->get_param(&host.rec, "latency");
        ASSERT_NE(text, nullptr);
        latency = text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    char *end = nullptr;
    const long ms = std::strtol(latency.c_str(), &end, 10);
    EXPECT_TRUE(end != latency.c_str() && *end == '\0') << "not a whole number: " << latency;
    ASSERT_GT(host.frames_got, 1);
    const double mean = host.frames_got_ms / host.frames_got;
    EXPECT_GE(ms, static_cast<long>(mean) - 2) << "mean " << mean << " ms";
    EXPECT_LE(ms, static_cast<long>(mean) + 1) << "mean " << mean << " ms";
}

TEST_P(CaptureX11, SixteenBitDesktop) {
    XDesktop desktop("1024x768x16");
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    XClient &x = desktop.x();
    Pattern pat{1024, 768};
    paint_with_pointer(x, pat, 700, 100);

    Host host;
    ASSERT_TRUE(started(host, GetParam()));
    const Image_t_new &img = host.rec.raw_frame;
    const bool gdi = std::string(GetParam()) == "vidcap_gdi";
    // Screen copies keep the display's 5-6-5 words; duplication always hands over 32-bit pixels.
    EXPECT_EQ(img.type, gdi ? IMAGE_TYPE_RGB565 : IMAGE_TYPE_BGRA);
    EXPECT_EQ(img.bpp, gdi ? 16 : 32);
    EXPECT_EQ(img.size, 1024 * 768 * (gdi ? 2 : 4));

    auto word = [&](uint32_t c) { return static_cast<uint32_t>(x.pixel(c)); };
    auto expanded = [&](uint32_t c) {
        uint32_t p = static_cast<uint32_t>(x.pixel(c));
        uint32_t r = p >> 11 & 31, g = p >> 5 & 63, b = p & 31;
        return (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2);
    };
    std::function<uint32_t(uint32_t)> expect =
        gdi ? std::function<uint32_t(uint32_t)>(word) : expanded;
    EXPECT_EQ(capture_mismatch(host, pat, Cursor{700, 100, 8}, expect, gdi), "");
    EXPECT_EQ(host.api->cleanup(&host.rec), 0);
}

TEST_P(CaptureX11, ModeChangeThroughRandRReportsAndRebuilds) {
    XDesktop desktop("1366x768x24");
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    XClient &x = desktop.x();
    x.fill(0, 0, 1366, 768, 0x336699);

    Host host;
    ASSERT_TRUE(started(host, GetParam()));
    ASSERT_EQ(host.api->set_notify(Host::on_notify), 0);
    EXPECT_EQ(host.get(), 0);
    kvx::Window *window = kvx::find_window("Message", "Message window");
    ASSERT_NE(window, nullptr);

    ASSERT_EQ(testsupport::set_display_mode(1024, 768), 0);
    // The window thread reports the change (code 4) and the handler rebuilds the capture there.
    ASSERT_TRUE(wait_until(
        [&] { return host.notifications.load() >= 1 && host.reinit_answer.load() == 0; }));
    x.fill(0, 0, 1024, 768, 0x00FF00);
    auto f = host.capture_until([&](const std::vector<uint8_t> &fr) {
        return host.rec.raw_frame.width == 1024 && fr.size() == 1024u * 768 * 4 &&
               rgb_at32(fr, 4096, 1023, 767) == 0x00FF00;
    });
    EXPECT_EQ(host.rec.raw_frame.width, 1024);
    EXPECT_EQ(host.rec.raw_frame.height, 768);
    ASSERT_EQ(f.size(), 1024u * 768 * 4);
    EXPECT_EQ(rgb_at32(f, 4096, 0, 0), 0x00FF00u);
    EXPECT_EQ(rgb_at32(f, 4096, 1023, 767), 0x00FF00u);
    // The window survived the rebuild.
    EXPECT_EQ(kvx::find_window("Message", "Message window"), window);

    // More reports, sent as the window thread sends them. One of the mode the capture was just
    // rebuilt on (as a second report of the same change) rebuilds nothing. One that keeps the
    // size with another depth rebuilds the duplication, but not the screen copies, which look
    // at the size alone.
    const bool gdi = std::string(GetParam()) == "vidcap_gdi";
    const struct {
        uintptr_t bits_per_pixel;
        bool rebuilds;
    } reports[] = {{32, false}, {16, !gdi}};
    for (const auto &r : reports) {
        const int before = host.notifications.load();
        kvx::send_message(window, kvx::MSG_DISPLAYCHANGE, r.bits_per_pixel, 1024 | (768 << 16));
        EXPECT_EQ(host.notifications.load(), before + (r.rebuilds ? 1 : 0)) << r.bits_per_pixel;
    }
    std::lock_guard<std::recursive_mutex> l(host.capture_lock);
    EXPECT_EQ(host.api->cleanup(&host.rec), 0);
    EXPECT_EQ(kvx::find_window("Message", "Message window"), nullptr);
}

TEST_P(CaptureX11, TwoMonitorsWithThePrimaryOnTheRight) {
    XDesktop desktop("1366x768x24");
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    XClient &x = desktop.x();
    // Two RandR monitors of 683 x 768; the primary one on the right takes over the output.
    ASSERT_EQ(run("xrandr --setmonitor left 683/180x768/200+0+0 none && "
                  "xrandr --setmonitor '*right' 683/180x768/200+683+0 screen"),
              0);
    // Duplication takes the first monitor off the primary one (the left, at desktop x -683);
    // screen copies take the primary one.
    const bool gdi = std::string(GetParam()) == "vidcap_gdi";
    const int ox = gdi ? 683 : 0;
    Pattern pat{1366, 768};
    paint_with_pointer(x, pat, ox + 100, 50);
    Host host;
    ASSERT_TRUE(started(host, GetParam()));
    const Image_t_new &img = host.rec.raw_frame;
    EXPECT_EQ(img.width, 683);
    EXPECT_EQ(img.height, 768);
    EXPECT_EQ(capture_mismatch(host, pat, Cursor{100, 50, 8}, same, false, ox), "");
    EXPECT_EQ(host.api->cleanup(&host.rec), 0);
}

INSTANTIATE_TEST_SUITE_P(Modules, CaptureX11, ::testing::Values("vidcap_dxgi", "vidcap_gdi"));

TEST(ScreenCopy, ScaledPointerFailedPointerQueriesAndNoLeakedObjects) {
    start_logging();
    XDesktop desktop("1200x600x24");
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    XClient &x = desktop.x();
    x.fill(0, 0, 1200, 600, 0x0000FF);
    x.set_cursor(4, 0, 0, kCursor);
    x.warp(150, 90);

    // A process that is not DPI aware on a display scaled by 1.5 sees logical coordinates: the
    // pointer at logical (100, 60) is drawn at (150, 90) of the physical frame.
    kvx::test_reset_dpi_awareness();
    kvx::test_set_logical_scale(1.5);
    const int objects = kvx::test_live_gdi_objects();
    {
        Host host;
        ASSERT_TRUE(host.load("libvidcap_gdi.so"));
        ASSERT_EQ(host.api->init(&host.rec), 0);
        auto f = host.capture_until(
            [](const std::vector<uint8_t> &fr) { return rgb_at32(fr, 4800, 150, 90) == kCursor; });
        ASSERT_FALSE(f.empty());
        EXPECT_EQ(rgb_at32(f, 4800, 150, 90), kCursor);
        EXPECT_EQ(rgb_at32(f, 4800, 153, 93), kCursor);
        EXPECT_EQ(rgb_at32(f, 4800, 149, 90), 0x0000FFu);
        EXPECT_EQ(rgb_at32(f, 4800, 154, 94), 0x0000FFu);

        // Pointer queries that fail leave the desktop captured and every frame answered.
        const int during = kvx::test_live_gdi_objects();
        kvx::test_set_faults(kvx::FAULT_CURSOR_INFO);
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(host.get(), 0);
        f = host.newest_frame();
        EXPECT_EQ(rgb_at32(f, 4800, 150, 90), 0x0000FFu);
        kvx::test_set_faults(0);
        for (int i = 0; i < 20; i++)
            EXPECT_EQ(host.get(), 0);
        EXPECT_EQ(kvx::test_live_gdi_objects(), during);

        // Screen copies write into a full ring too, which then reads as empty.
        host.newest_frame();
        for (int i = 0; i < 14; i++)
            ASSERT_EQ(host.get(), 0);
        EXPECT_EQ(cb_get_occupancy(&host.rec.raw_frame.cb), 14);
        EXPECT_EQ(host.get(), 0);
        EXPECT_EQ(cb_get_occupancy(&host.rec.raw_frame.cb), 0);
        EXPECT_EQ(host.get(), 0);
        EXPECT_EQ(cb_get_occupancy(&host.rec.raw_frame.cb), 1);
        EXPECT_EQ(host.api->cleanup(&host.rec), 0);
    }
    EXPECT_EQ(kvx::test_live_gdi_objects(), objects);
    kvx::test_set_logical_scale(1.0);
}

TEST(CaptureFallback, DepthWithoutAnImageTypeIsRejected) {
    start_logging();
    Xvfb xvfb("640x480x15");
    ASSERT_TRUE(xvfb.ok());
    // Duplication fails its test on a 15-bit desktop; screen copies pass theirs but cannot init.
    Host host;
    ASSERT_TRUE(host.load("libvidcap_dxgi.so,libvidcap_gdi.so"));
    EXPECT_EQ(host.name(), "libvidcap_gdi.so");
    EXPECT_EQ(host.api->init(&host.rec), 1);
    EXPECT_EQ(host.api->cleanup(&host.rec), 0);
}

TEST(CaptureFallback, ScreenCopyServesWhenDuplicationFailsItsTest) {
    start_logging();
    XDesktop desktop("1366x768x24");
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    XClient &x = desktop.x();
    x.fill(0, 0, 1366, 768, 0xFF0000);

    // The duplication module's own test, unhindered, passes.
    {
        Host dxgi;
        ASSERT_TRUE(dxgi.load("libvidcap_dxgi.so,libvidcap_gdi.so"));
        EXPECT_EQ(dxgi.name(), "libvidcap_dxgi.so");
    }
    kvx::test_set_faults(kvx::FAULT_CREATE_FACTORY);
    Host host;
    ASSERT_TRUE(host.load("libvidcap_dxgi.so,libvidcap_gdi.so"));
    EXPECT_EQ(host.name(), "libvidcap_gdi.so");
    ASSERT_EQ(host.api->init(&host.rec), 0);
    auto f = host.capture_until([](const std::vector<uint8_t> &fr) {
        return rgb_at32(fr, 1366 * 4, 683, 700) == 0xFF0000;
    });
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(rgb_at32(f, 1366 * 4, 683, 700), 0xFF0000u);
    EXPECT_EQ(host.api->cleanup(&host.rec), 0);
    kvx::test_set_faults(0);
}

}  // namespace

constexpr int kPitch = 640 * 4;
constexpr size_t kFrame = static_cast<size_t>(kPitch) * 480;

// The duplication's grab straight into memory the caller owns: the frame lands where it was told,
// memory the server cannot share falls back to an ordinary grab, and a target the caller drew
// on (the pointer) is grabbed again rather than shown again.
// With Render the server draws the grab opaque; without it, or when Render fails, the grab goes
// through GetImage and the layer leaves the padding to be made opaque by its caller.
struct GrabServer {
    const char *name;
    std::vector<std::string> args;
    uint32_t faults;
    bool opaque;  // what the first grab into a target should be
};

void PrintTo(const GrabServer &s, std::ostream *os) {
    *os << s.name;
}

class GrabTarget : public ::testing::TestWithParam<GrabServer> {
  protected:
    void TearDown() override { kvx::test_set_faults(0); }
};

TEST_P(GrabTarget, LandsInTargetFallsBackAndNeverShowsWhatTheCallerDrew) {
    const GrabServer &server = GetParam();
    kvx::test_set_faults(server.faults);
    XDesktop desktop("640x480x24", server.args);
    ASSERT_TRUE(desktop.ok()) << desktop.failure();
    XClient &x = desktop.x();
    const Pattern pat{640, 480};
    pat.paint(x);
    x.warp(10, 10);

    std::shared_ptr<kvx::Factory> factory;
    ASSERT_EQ(kvx::create_factory(&factory), kvx::kOk);
    std::shared_ptr<kvx::Adapter> adapter;
    ASSERT_EQ(factory->enum_adapters(0, &adapter), kvx::kOk);
    std::shared_ptr<kvx::Output> output;
    ASSERT_EQ(adapter->enum_outputs(0, &output), kvx::kOk);
    std::shared_ptr<kvx::Device> device;
    std::shared_ptr<kvx::DeviceContext> context;
    ASSERT_EQ(kvx::create_device(adapter, &device, &context), kvx::kOk);
    std::shared_ptr<kvx::Duplication> dup;
    ASSERT_EQ(output->duplicate_output(device, &dup), kvx::kOk);

    // Whether the last desktop's fourth bytes are the server's padding rather than alpha.
    bool padding = false;
    auto mismatch = [&](const uint8_t *bits) -> std::string {
        for (int y = 0; y < 480; y++)
            for (int xx = 0; xx < 640; xx++) {
                const uint8_t *p = bits + static_cast<size_t>(y) * kPitch + xx * 4;
                const uint32_t got = static_cast<uint32_t>(p[2]) << 16 | p[1] << 8 | p[0];
                if (got != pat.at(xx, y) || (!padding && p[3] != 0xFF))
                    return "(" + std::to_string(xx) + "," + std::to_string(y) + ")";
            }
        return "";
    };
    // One acquire with a target; answers the desktop's bits, or null when nothing new came.
    auto acquire = [&](uint8_t *target, int pitch = kPitch) -> const uint8_t * {
        dup->set_grab_target(target, pitch);
        kvx::FrameInfo fi{};
        std::shared_ptr<kvx::Texture> desktop;
        if (dup->acquire_next_frame(500, &fi, &desktop) != kvx::kOk) return nullptr;
        const uint8_t *bits = desktop->data();
        padding = desktop->alpha_padding();
        dup->release_frame();
        return bits;
    };

    std::shared_ptr<uint8_t> grab_memory = kvx::alloc_grab_memory(2 * kFrame);
    ASSERT_TRUE(grab_memory);
    uint8_t *a = grab_memory.get();
    uint8_t *b = a + kFrame;
    EXPECT_EQ(acquire(a), a);
    EXPECT_EQ(mismatch(a), "");
    EXPECT_EQ(padding, !server.opaque);

    // The caller draws on what it was given; the pointer then moves, with no damage to the
    // desktop: the desktop comes from a fresh grab, clean, in the new target.
    std::memset(a, 0x55, kFrame);
    x.warp(200, 200);
    EXPECT_EQ(acquire(b), b);
    EXPECT_EQ(mismatch(b), "");

    // Where the server cannot land the grab, an ordinary one serves. The desktop is painted
    // again before each so that a grab is due.
    std::vector<uint8_t> plain(kFrame);
    struct Case {
        const char *what;
        uint8_t *target;
        int pitch;
    } cases[] = {
        {"ordinary memory", plain.data(), kPitch},
        {"a pitch the server does not write rows at", a, kPitch + 64},
        {"a frame running past the memory's end", b + 4, kPitch},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::memset(a, 0x55, 2 * kFrame);
        pat.paint(x);
        const uint8_t *bits = acquire(c.target, c.pitch);
        ASSERT_NE(bits, nullptr);
        EXPECT_NE(bits, c.target);
        EXPECT_EQ(mismatch(bits), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Server, GrabTarget,
    ::testing::Values(GrabServer{"WithRender", {}, 0, true},
                      GrabServer{"WithoutRender", {"-extension", "RENDER"}, 0, false},
                      GrabServer{"RenderFails", {}, kvx::FAULT_RENDER_GRAB, false}),
    [](const ::testing::TestParamInfo<GrabServer> &i) { return std::string(i.param.name); });
