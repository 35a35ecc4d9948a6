// A private Xvfb for one test (from the shared test support) and a small X client that paints the
// screen, sets and moves the pointer and changes the display mode.
#pragma once

// GoogleTest first: Xlib's macros (None, Bool) would break its headers.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "xvfb.h"

namespace capture_test {

using testsupport::Xvfb;

// Runs a command with the test's DISPLAY; answers its exit status.
inline int run(const std::string &cmd) {
    return std::system(cmd.c_str());
}

class XClient {
  public:
    XClient() : dpy_(XOpenDisplay(nullptr)) {
        if (!dpy_) return;
        XSetIOErrorExitHandler(dpy_, lost_server, nullptr);
        root_ = DefaultRootWindow(dpy_);
        gc_ = XCreateGC(dpy_, root_, 0, nullptr);
        Visual *v = DefaultVisual(dpy_, DefaultScreen(dpy_));
        rmask_ = v->red_mask;
        gmask_ = v->green_mask;
        bmask_ = v->blue_mask;
    }
    ~XClient() {
        if (!dpy_) return;
        if (cursor_) XFreeCursor(dpy_, cursor_);
        XFreeGC(dpy_, gc_);
        XCloseDisplay(dpy_);
    }
    XClient(const XClient &) = delete;
    XClient &operator=(const XClient &) = delete;
    bool ok() const { return dpy_ != nullptr; }

    // rgb as 0xRRGGBB, scaled into the visual's masks.
    unsigned long pixel(uint32_t rgb) const {
        return scale(rgb >> 16 & 0xFF, rmask_) | scale(rgb >> 8 & 0xFF, gmask_) |
               scale(rgb & 0xFF, bmask_);
    }
    void fill(int x, int y, int w, int h, uint32_t rgb) {
        XSetForeground(dpy_, gc_, pixel(rgb));
        XFillRectangle(dpy_, root_, gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
        XSync(dpy_, False);
    }
    // An opaque square pointer of one colour with its hot spot at (hx, hy).
    void set_cursor(int size, int hx, int hy, uint32_t rgb) {
        Pixmap bits =
            XCreatePixmap(dpy_, root_, static_cast<unsigned>(size), static_cast<unsigned>(size), 1);
        GC g = XCreateGC(dpy_, bits, 0, nullptr);
        XSetForeground(dpy_, g, 1);
        XFillRectangle(dpy_, bits, g, 0, 0, static_cast<unsigned>(size),
                       static_cast<unsigned>(size));
        XColor fg{}, bg{};
        fg.red = static_cast<unsigned short>((rgb >> 16 & 0xFF) * 257);
        fg.green = static_cast<unsigned short>((rgb >> 8 & 0xFF) * 257);
        fg.blue = static_cast<unsigned short>((rgb & 0xFF) * 257);
        fg.flags = bg.flags = DoRed | DoGreen | DoBlue;
        Cursor c = XCreatePixmapCursor(dpy_, bits, bits, &fg, &bg, static_cast<unsigned>(hx),
                                       static_cast<unsigned>(hy));
        XDefineCursor(dpy_, root_, c);
        if (cursor_) XFreeCursor(dpy_, cursor_);
        cursor_ = c;
        XFreeGC(dpy_, g);
        XFreePixmap(dpy_, bits);
        XSync(dpy_, False);
    }
    void warp(int x, int y) {
        XWarpPointer(dpy_, None, root_, 0, 0, 0, 0, x, y);
        XSync(dpy_, False);
    }

  private:
    // Xlib ends the process when a connection breaks, and the layer under test has replaced its
    // message with silence: say so, and end at once rather than in exit handlers that may wait on
    // threads still at work.
    [[noreturn]] static void lost_server(Display *, void *) {
        std::fputs("test X client: the connection to the X server broke\n", stderr);
        std::_Exit(1);
    }
    static unsigned long scale(uint32_t v, unsigned long mask) {
        if (!mask) return 0;
        int shift = 0;
        while (!(mask >> shift & 1))
            shift++;
        unsigned long max = mask >> shift;
        return ((v * max + 127) / 255) << shift;
    }
    Display *dpy_;
    ::Window root_ = 0;
    GC gc_{};
    Cursor cursor_ = 0;
    unsigned long rmask_ = 0, gmask_ = 0, bmask_ = 0;
};

// A private Xvfb (screen "WxHxD") and a client painting on it.
class XDesktop {
  public:
    explicit XDesktop(const std::string &screen, const std::vector<std::string> &server_args = {})
        : xvfb_(screen, server_args) {
        // Without its own X server the client would paint on whatever DISPLAY names.
        if (xvfb_.ok()) client_ = std::make_unique<XClient>();
    }
    // What did not start; empty when both did.
    std::string failure() const {
        if (!xvfb_.ok()) return "Xvfb did not start";
        if (!client_ || !client_->ok()) return "no client on the X server";
        return "";
    }
    bool ok() const { return failure().empty(); }
    XClient &x() { return *client_; }

  private:
    Xvfb xvfb_;
    std::unique_ptr<XClient> client_;
};

}  // namespace capture_test
