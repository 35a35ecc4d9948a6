// A libva display on a private X server, served by the test driver of fake_va_driver/: no machine
// here has a GPU or a render node. The environment names the driver while the display lives.
#pragma once

#include <cstdlib>

#include <X11/Xlib.h>
#include <va/va.h>
#include <va/va_x11.h>

#include "xvfb.h"

class TestVaDisplay {
  public:
    TestVaDisplay() {
        if (!xvfb_.ok()) return;
        x_ = XOpenDisplay(xvfb_.display().c_str());
        if (!x_) return;
        setenv("LIBVA_DRIVER_NAME", "libkelvane_refuse", 1);
        setenv("LIBVA_DRIVERS_PATH", getenv("KELVANE_TEST_MODULES"), 1);
        dpy_ = vaGetDisplay(x_);
        int major = 0, minor = 0;
        if (dpy_ && vaInitialize(dpy_, &major, &minor) != VA_STATUS_SUCCESS) {
            vaTerminate(dpy_);
            dpy_ = nullptr;
        }
    }
    ~TestVaDisplay() {
        if (dpy_) vaTerminate(dpy_);
        if (x_) XCloseDisplay(x_);
        unsetenv("LIBVA_DRIVER_NAME");
        unsetenv("LIBVA_DRIVERS_PATH");
    }
    TestVaDisplay(const TestVaDisplay &) = delete;
    TestVaDisplay &operator=(const TestVaDisplay &) = delete;

    // Null when it could not be opened.
    VADisplay display() const { return dpy_; }

  private:
    testsupport::Xvfb xvfb_{"320x240x24"};
    Display *x_ = nullptr;
    VADisplay dpy_ = nullptr;
};
