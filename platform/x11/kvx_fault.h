// The X11 layer's test backend, for tests only: faults injected into the real X11 backend, and a
// scripted desktop standing in for what Xvfb cannot show (rotation, monochrome and masked
// pointers). The layer itself reads the faults; production code never sets them.
#pragma once

#include <cstdint>
#include <vector>

#include "kvx.h"

namespace kvx {

enum Fault : uint32_t {
    FAULT_NONE = 0,
    FAULT_CREATE_FACTORY = 1u << 0,  // no desktop: the duplication module's test fails
    FAULT_CREATE_DEVICE = 1u << 1,
    FAULT_DUPLICATE_OUTPUT = 1u << 2,
    FAULT_STAGING_TEXTURE = 1u << 3,
    FAULT_ACCESS_LOST_ONCE = 1u << 4,  // the next acquire answers kAccessLost
    FAULT_REGISTER_CLASS = 1u << 5,    // the window thread cannot register its class
    FAULT_CURSOR_INFO = 1u << 6,
    FAULT_DISPLAY_CONFIG = 1u << 7,
    FAULT_SMALL_SURFACE = 1u << 8,  // duplications deliver a surface smaller than their output
    FAULT_RENDER_GRAB = 1u << 9,    // drawing a grab through Render raises an X error
    // The next read of a named adapter's mode finds no desktop, as when the server goes away
    // just before it.
    FAULT_ADAPTER_MODE_ONCE = 1u << 10,
};
// Faults also come from the environment: KELVANE_X11_FAULTS="create_factory,access_lost_once,...".
void test_set_faults(uint32_t faults);
uint32_t test_faults();

struct ScriptedOutput {
    Rect desktop;  // desktop coordinates
    int32_t rotation;
    bool primary;
    bool attached;
    uint32_t (*pixel)(int32_t x, int32_t y);  // upright desktop content (BGRA as 0xAARRGGBB)
};
struct ScriptedPointer {
    PointerShapeInfo info;
    std::vector<uint8_t> shape;
    Point position;  // hot-spot position in desktop coordinates
    bool visible;
};
struct ScriptedDesktop {
    std::vector<ScriptedOutput> outputs;
    int bits_per_pixel = 32;
    ScriptedPointer pointer{};
};
// Replaces X11 by the scripted desktop (nullptr: back to X11).
void test_use_scripted_desktop(const ScriptedDesktop *desktop);
// Live device contexts, bitmaps and cursors, for leak checks.
int test_live_gdi_objects();
// Scale of logical coordinates for a process that is not DPI aware (1.0: none).
void test_set_logical_scale(double scale);
void test_reset_dpi_awareness();

}  // namespace kvx
