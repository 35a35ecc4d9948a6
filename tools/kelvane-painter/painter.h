// Moving content for an X display: a dark background and a rectangle that moves and changes
// colour at every step, so that consecutive captures always differ.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>

namespace kelvane_painter {

// Draws on the root window of one X display. step() requires ok(), because it uses the display
// without checking it.
class Painter {
  public:
    // display: as for XOpenDisplay (nullptr: $DISPLAY).
    explicit Painter(const char *display = nullptr) : dpy_(XOpenDisplay(display)) {
        // If the display cannot be opened, every field keeps its default and the destructor skips
        // the X calls.
        if (!dpy_) return;
        const int screen = DefaultScreen(dpy_);
        root_ = RootWindow(dpy_, screen);
        width_ = DisplayWidth(dpy_, screen);
        height_ = DisplayHeight(dpy_, screen);
        // A single GC is used for all drawing; fill() changes only its foreground.
        gc_ = XCreateGC(dpy_, root_, 0, nullptr);
        const Visual *v = DefaultVisual(dpy_, screen);
        // Channel masks of the default visual. scale() uses them to place each 8-bit colour
        // channel in a pixel value.
        rmask_ = v->red_mask;
        gmask_ = v->green_mask;
        bmask_ = v->blue_mask;
    }
    ~Painter() {
        if (!dpy_) return;
        XFreeGC(dpy_, gc_);
        XCloseDisplay(dpy_);
    }
    Painter(const Painter &) = delete;
    Painter &operator=(const Painter &) = delete;

    bool ok() const { return dpy_ != nullptr; }
    int width() const { return width_; }
    int height() const { return height_; }
    unsigned steps() const { return step_; }

    // Draws the next picture and waits until the server has it.
    void step() {
        // The whole screen is painted once. Later steps repaint only the rectangle drawn last.
        if (step_ == 0) fill(0, 0, width_, height_, kBackground);
        // The side is a quarter of the screen height, but at least 16 pixels: a height of 1080
        // gives 270. It stays the same between steps, so the erase below covers the old rectangle
        // exactly.
        const int size = height_ / 4 > 16 ? height_ / 4 : 16;
        // Moves 12 px across and 7 px down per step, each axis bouncing independently. The colour
        // changes every 15 steps and cycles through the six entries.
        const int x = position(step_ * 12, width_ - size);
        const int y = position(step_ * 7, height_ - size);
        if (step_ > 0) fill(last_x_, last_y_, size, size, kBackground);
        fill(x, y, size, size, kColours[(step_ / 15) % 6]);
        last_x_ = x;
        last_y_ = y;
        ++step_;
        XSync(dpy_, False);
    }

    // As 0xRRGGBB.
    static constexpr uint32_t kBackground = 0x203040;
    static constexpr uint32_t kColours[6] = {0xE04030, 0x40C060, 0x3070E0,
                                             0xE0C030, 0xC040C0, 0x40C0C0};

  private:
    // Back and forth over 0 .. range.
    static int position(unsigned travelled, int range) {
        // Example: range 100 gives period 200. 250 travelled gives p = 50, and 150 gives 200 - 150
        // = 50.
        if (range <= 0) return 0;
        const unsigned period = 2u * static_cast<unsigned>(range);
        const unsigned p = travelled % period;
        return static_cast<int>(p <= static_cast<unsigned>(range) ? p : period - p);
    }

    // Scales v from 0..255 to the width of the mask's field and shifts it into place, rounding to
    // nearest. For mask 0xF800: shift 11 and max 31, so v = 255 gives 31 and v = 128 gives (3968 +
    // 127) / 255 = 16.
    static unsigned long scale(uint32_t v, unsigned long mask) {
        if (!mask) return 0;
        int shift = 0;
        while (!(mask >> shift & 1))
            ++shift;
        const unsigned long max = mask >> shift;
        return ((v * max + 127) / 255) << shift;
    }

    void fill(int x, int y, int w, int h, uint32_t rgb) {
        XSetForeground(dpy_, gc_,
                       scale(rgb >> 16 & 0xFF, rmask_) | scale(rgb >> 8 & 0xFF, gmask_) |
                           scale(rgb & 0xFF, bmask_));
        XFillRectangle(dpy_, root_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    }

    Display *dpy_;
    Window root_ = 0;
    GC gc_{};
    int width_ = 0;
    int height_ = 0;
    unsigned long rmask_ = 0, gmask_ = 0, bmask_ = 0;
    unsigned step_ = 0;
    int last_x_ = 0;
    int last_y_ = 0;
};

}  // namespace kelvane_painter
