// Internals shared by the layer's source files.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrender.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kvx.h"
#include "kvx_fault.h"

namespace kvx {

// One connection to the X server. Xlib is thread safe here, but sequences of calls (and the
// shared-memory image) are guarded by `m`, always taken through a Call.
//
// No call waits on a server for good: Xlib has no time-out, so a watchdog thread of the layer
// shuts the receiving side of a connection whose Call has waited longer than a bound; the call
// then fails as on a server that went away (`dead`), and so does every later one. A server is
// opened only once it has answered within the bound, and the open itself is cut at the bound
// (open). A connection that is given up closes its socket.
struct Conn {
    Display *dpy = nullptr;
    int screen = 0;
    ::Window root = 0;
    bool has_shm = false;
    // Render can draw into shared-memory pixmaps: grabs into a target then arrive opaque.
    bool has_render_shm = false;
    bool has_damage = false;
    bool has_fixes = false;
    bool has_randr = false;
    int damage_event = 0;
    int fixes_event = 0;
    int randr_event = 0;
    std::string name;
    std::recursive_mutex m;
    std::atomic<bool> dead{false};
    // A second descriptor of the socket, through which the watchdog shuts its receiving side:
    // it stays valid until the Conn is gone, whatever Xlib has closed by then.
    int watch_fd = -1;
    // Steady-clock milliseconds at which the outermost Call began; 0 while none runs.
    std::atomic<int64_t> call_since{0};
    int call_depth = 0;  // guarded by m

    // Holds `m` for a sequence of calls, under the watchdog's eye.
    class Call {
      public:
        explicit Call(Conn &c);
        ~Call();
        Call(const Call &) = delete;
        Call &operator=(const Call &) = delete;

      private:
        Conn &c_;
        std::lock_guard<std::recursive_mutex> lock_;
    };

    // A connection to DISPLAY, or null when there is none, it cannot be opened, or its server
    // does not answer within the bound.
    static std::shared_ptr<Conn> open();
    ~Conn();
    // Runs XSync and answers the X error code raised since the last call (0: none).
    int sync_error();
    int take_error();
};

// The connection used for queries (pointer, monitors); shared while someone holds it.
std::shared_ptr<Conn> shared_conn();

struct MonitorState {
    std::string name;
    Rect desktop;  // desktop coordinates
    Rect root;     // root-window coordinates
    bool primary = false;
    bool attached = true;
    int32_t rotation = ROTATION_IDENTITY;
    uint32_t (*pixel)(int32_t x, int32_t y) = nullptr;  // scripted desktops only
};

enum class PixelLayout { Bgrx8888, Rgb565, Bgr888, Other };

struct Topology {
    std::vector<MonitorState> monitors;  // primary first
    int depth = 0;
    int bits_per_pixel = 0;
    PixelLayout layout = PixelLayout::Other;
    int root_width = 0;
    int root_height = 0;
    Point origin{0, 0};  // root coordinates of the primary monitor's top-left
    // Bits per pixel as display modes report it (16, 24, 32; otherwise the X depth).
    int mode_bits_per_pixel() const;
};

bool read_topology(Conn &c, Topology *out);
// The current desktop: the scripted one, or X through the shared connection.
bool current_topology(Topology *out);

// The scripted desktop when one is set (guarded copy).
std::shared_ptr<const ScriptedDesktop> scripted_desktop();

bool fault(Fault f);
// Clears a one-shot fault; answers whether it was set.
bool take_fault(Fault f);

double logical_scale();  // 1.0 when the process is DPI aware or no scale is set
bool process_dpi_aware();

// A grabbed region of the root window.
struct Grab {
    uint8_t *data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    int bits_per_pixel = 0;
    // The shared memory that holds data, when the grab went through it: textures may show it
    // (Texture::share) and the next grab then goes elsewhere.
    std::shared_ptr<uint8_t> shared;
    // The fourth byte of each pixel is already opaque alpha, not the server's padding.
    bool opaque = false;
};

// Copies regions of the root window, through shared memory when the server offers it.
class Grabber {
  public:
    ~Grabber();
    // Lets go of what the server holds for the grabs (before their connection goes).
    void reset();
    // root_rect is clipped by the caller; false on an X error.
    bool grab(Conn &c, const Rect &root_rect, Grab *out);
    // Grabs into pixels, inside memory from alloc_grab_memory, with pitch bytes a row: 1 done,
    // 0 not possible there (the caller grabs as usual), -1 an X error.
    int grab_into(Conn &c, const Rect &root_rect, uint8_t *pixels, int32_t pitch, Grab *out);

  private:
    void release(Conn &c);
    void release_target();
    // 1 drawn into pixels through Render, 0 not (the caller grabs as usual). Lock held.
    int render_into(Conn &c, const Rect &r, uint8_t *pixels);
    XImage *image_ = nullptr;
    XShmSegmentInfo shm_{};
    std::shared_ptr<uint8_t> memory_;  // shm_'s mapping; detached when the last holder goes
    bool shm_attached_ = false;
    Conn *owner_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    XImage *plain_ = nullptr;
    // The grab memory segment the server has attached for grab_into, held while attached.
    Conn *target_owner_ = nullptr;
    std::shared_ptr<uint8_t> target_memory_;
    XShmSegmentInfo target_shm_{};
    XImage *target_image_ = nullptr;  // its data pointer is set for each grab
    // Render's view of the root, and a depth-32 pixmap over each target address drawn into.
    struct TargetPixmap {
        uint8_t *pixels;
        int width;
        int height;
        Pixmap pixmap;
        Picture picture;
    };
    Picture root_picture_ = None;
    std::vector<TargetPixmap> target_pixmaps_;
    bool render_failed_ = false;  // an X error on that path: grabs go through GetImage from then
};

// Converts one pixel of the given layout to B, G, R, A bytes (A = 0xFF).
void convert_row_to_bgra(const uint8_t *src, int bits_per_pixel, PixelLayout layout, int count,
                         uint8_t *dst);

// Current X pointer image as premultiplied ARGB words.
struct CursorImage {
    int width = 0;
    int height = 0;
    int xhot = 0;
    int yhot = 0;
    unsigned long serial = 0;
    std::vector<uint32_t> argb;
};
bool read_cursor_image(Conn &c, CursorImage *out);

void gdi_count(int delta);

}  // namespace kvx
