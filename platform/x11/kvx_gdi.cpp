// Screen device contexts, bitmaps and pointer images over X11.
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cstring>

#include "kvx_internal.h"

namespace kvx {

namespace {
// Live objects made here: contexts, bitmaps and copied cursors. Each create adds to it and each
// delete subtracts, and test_live_gdi_objects reads it for leak checks.
std::atomic<int> g_live{0};
}
void gdi_count(int delta) {
    g_live += delta;
}
int test_live_gdi_objects() {
    return g_live.load();
}

// Pixels are stored row by row, stride bytes per row, height rows.
struct Bitmap {
    int width = 0;
    int height = 0;
    int bits_per_pixel = 32;
    int stride = 0;
    std::vector<uint8_t> bits;
};

// A screen context reads from X11 and only serves as a bit_blt source. A memory context draws into
// its selected bitmap. Deleting a context never deletes that bitmap.
struct Dc {
    bool screen = false;
    std::shared_ptr<Conn> conn;  // screen contexts only; replaced when its server goes away
    Grabber grabber;             // after conn: released before it
    int bits_per_pixel = 32;
    PixelLayout layout = PixelLayout::Bgrx8888;
    // Not owned: it points at stock until select_object replaces it, and the caller deletes
    // bitmaps it selected.
    Bitmap *selected = nullptr;
    Bitmap stock;  // what a new memory context holds before a bitmap is selected
    // A value of 0 means never set, and set_stretch_blt_mode then reports 1 as the previous mode.
    // Nothing here reads the mode.
    int stretch_mode = 0;
};

struct Cursor {
    std::shared_ptr<const CursorImage> image;
    bool shared = false;  // the current system pointer or the stock arrow: never destroyed
};

struct Window;  // defined with the message windows

namespace {
std::shared_ptr<const CursorImage> arrow_image() {
    // Built once on first use. Static initialization makes concurrent first calls wait for that
    // one build.
    static const std::shared_ptr<const CursorImage> img = [] {
        auto a = std::make_shared<CursorImage>();
        a->width = 12;
        a->height = 19;
        a->argb.assign(12 * 19, 0);
        // A plain arrow: black edge, white inside.
        for (int y = 0; y < 19; y++) {
            // Rows 0 to 11 widen from 1 to 12 pixels, then narrow again. Row 12 has 11 pixels and
            // row 18 has 5.
            int w = y < 12 ? y + 1 : 12 - (y - 11);
            for (int x = 0; x < w && x < 12; x++) {
                bool edge = x == 0 || x == w - 1 || y == 18;
                a->argb[static_cast<size_t>(y * 12 + x)] = edge ? 0xFF000000u : 0xFFFFFFFFu;
            }
        }
        return a;
    }();
    return img;
}

// Guards the image pointers of every Cursor: get_cursor_info and load_arrow_cursor replace them
// while other threads read them.
std::mutex g_cursor_m;
// get_cursor_info replaces its image on each call. Copies made by copy_icon keep the image they
// took.
Cursor g_current_cursor{nullptr, true};
Cursor g_arrow{nullptr, true};

uint16_t to565(uint32_t r, uint32_t g, uint32_t b) {
    // Keeps the top 5, 6 and 5 bits of each channel. Example: white (255, 255, 255) gives 0xFFFF.
    return static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}
}  // namespace

Dc *get_dc(Window *window) {
    // Only the desktop window has a context. The depth and layout are recorded now, so a later
    // mode change does not reach this context.
    if (!window || window != get_desktop_window()) return nullptr;
    auto c = shared_conn();
    if (!c) return nullptr;
    Topology t;
    if (!read_topology(*c, &t)) return nullptr;
    auto dc = std::make_unique<Dc>();
    dc->screen = true;
    dc->conn = c;
    dc->bits_per_pixel = t.bits_per_pixel;
    dc->layout = t.layout;
    gdi_count(1);
    // Ownership passes to the caller, who must hand the context back through release_dc, not
    // delete_dc.
    return dc.release();
}

int release_dc(Window *window, Dc *dc) {
    // Returns 1 on success. It returns 0 for memory contexts and for any window but the desktop,
    // and then leaves the context alone.
    if (!dc || !dc->screen || window != get_desktop_window()) return 0;
    delete dc;  // owned through the handle, as the platform's contexts are
    gdi_count(-1);
    return 1;
}

Dc *create_compatible_dc(Dc *dc) {
    auto m = std::make_unique<Dc>();
    // Without a reference context the new one defaults to 32-bit BGRX.
    m->bits_per_pixel = dc ? dc->bits_per_pixel : 32;
    m->layout = dc ? dc->layout : PixelLayout::Bgrx8888;
    m->stock.width = m->stock.height = 1;
    m->stock.bits_per_pixel = m->bits_per_pixel;
    // The stock bitmap is one pixel: 4 bytes at 32 bits, 3 at 24, 2 at 16.
    m->stock.stride = (m->bits_per_pixel + 7) / 8;
    m->stock.bits.assign(static_cast<size_t>(m->stock.stride), 0);
    m->selected = &m->stock;
    gdi_count(1);
    return m.release();
}

bool delete_dc(Dc *dc) {
    // Screen contexts are refused here, because they go through release_dc.
    if (!dc || dc->screen) return false;
    delete dc;
    gdi_count(-1);
    return true;
}

Bitmap *create_compatible_bitmap(Dc *dc, int width, int height) {
    if (!dc || width <= 0 || height <= 0 || width > 32768 || height > 32768) return nullptr;
    auto b = std::make_unique<Bitmap>();
    b->width = width;
    b->height = height;
    b->bits_per_pixel = dc->bits_per_pixel;
    // Rows packed without padding, as the frame images are laid out.
    b->stride = width * b->bits_per_pixel / 8;
    b->bits.assign(static_cast<size_t>(b->stride) * height, 0);
    gdi_count(1);
    return b.release();
}

bool delete_object(Bitmap *bitmap) {
    if (!bitmap) return false;
    delete bitmap;
    gdi_count(-1);
    return true;
}

Bitmap *select_object(Dc *dc, Bitmap *bitmap) {
    // The previous bitmap, initially the stock one, is returned so the caller can select it back
    // before deleting its own.
    if (!dc || dc->screen || !bitmap) return nullptr;
    Bitmap *prev = dc->selected;
    dc->selected = bitmap;
    return prev;
}

int set_stretch_blt_mode(Dc *dc, int mode) {
    if (!dc) return 0;
    int prev = dc->stretch_mode ? dc->stretch_mode : 1;
    dc->stretch_mode = mode;
    return prev;
}

bool bit_blt(Dc *dst, int x, int y, int w, int h, Dc *src, int sx, int sy, uint32_t rop) {
    // Only a screen-to-memory copy with SRCCOPY is supported. Every other combination fails and
    // copies nothing.
    if (!dst || !src || dst->screen || !src->screen || !dst->selected || rop != ROP_SRCCOPY)
        return false;
    if (src->conn->dead) {
        // The screen outlives its X server: a context whose server went away copies from the
        // one that answers on the display now (until one does, the copy fails).
        std::shared_ptr<Conn> now = shared_conn();
        if (!now) return false;
        // The old grabber holds resources of the dead connection, so it is reset before switching
        // to the new one.
        src->grabber.reset();
        src->conn = std::move(now);
    }
    Conn &c = *src->conn;
    Topology t;
    if (!read_topology(c, &t)) return false;
    Bitmap &b = *dst->selected;
    // Clip the source to the screen as it is now and the destination to the bitmap: after a mode
    // change the screen can be smaller than the bitmap until the capture is rebuilt.
    Rect srect{t.origin.x + sx, t.origin.y + sy, t.origin.x + sx + w, t.origin.y + sy + h};
    Rect clipped;
    // Source coordinates are relative to t.origin. A rectangle that lies fully off the screen, or
    // fully off the bitmap below, copies nothing yet still succeeds.
    if (!intersect_rect(&clipped, srect, Rect{0, 0, t.root_width, t.root_height})) return true;
    // Example: origin (0, 0), sx -10 and w 100 give srect from -10 to 90. It clips to 0 to 90, so
    // the destination starts 10 pixels right of x.
    int dx = x + (clipped.left - srect.left), dy = y + (clipped.top - srect.top);
    Rect drect{dx, dy, dx + rect_width(clipped), dy + rect_height(clipped)};
    Rect dclip;
    if (!intersect_rect(&dclip, drect, Rect{0, 0, b.width, b.height})) return true;
    // The source is trimmed by the same amount the destination lost. Example: an 80-wide bitmap
    // with dx 10 keeps destination 10 to 80, so the source becomes 0 to 70.
    clipped.left += dclip.left - drect.left;
    clipped.top += dclip.top - drect.top;
    clipped.right = clipped.left + rect_width(dclip);
    clipped.bottom = clipped.top + rect_height(dclip);
    Grab g;
    if (!src->grabber.grab(c, clipped, &g)) return false;
    int bpp = b.bits_per_pixel / 8;
    for (int row = 0; row < g.height; row++) {
        uint8_t *d = b.bits.data() + static_cast<size_t>(dclip.top + row) * b.stride +
                     static_cast<size_t>(dclip.left) * bpp;
        const uint8_t *s = g.data + static_cast<size_t>(row) * g.stride;
        // Rows of equal depth are copied as they are. A 32-bit bitmap gets converted rows. Any
        // other depth mismatch leaves the rows untouched, and the call still returns true.
        if (g.bits_per_pixel == b.bits_per_pixel) {
            std::memcpy(d, s, static_cast<size_t>(g.width) * bpp);
        } else if (b.bits_per_pixel == 32) {
            convert_row_to_bgra(s, g.bits_per_pixel, t.layout, g.width, d);
        }
    }
    return true;
}

long get_bitmap_bits(Bitmap *bitmap, long bytes, void *out) {
    if (!bitmap || !out || bytes <= 0) return 0;
    // At most the bitmap's size is copied, raw from its first row. The return value is the byte
    // count.
    long n = std::min<long>(bytes, static_cast<long>(bitmap->bits.size()));
    std::memcpy(out, bitmap->bits.data(), static_cast<size_t>(n));
    return n;
}

bool get_cursor_info(CursorInfo *out) {
    // The caller must set size to sizeof(CursorInfo) first. Each failure records its own error
    // code for the caller to read.
    if (!out || out->size != sizeof(CursorInfo)) {
        set_last_error(ERR_INVALID_PARAMETER);
        return false;
    }
    if (fault(FAULT_CURSOR_INFO)) {
        set_last_error(ERR_ACCESS_DENIED);
        return false;
    }
    auto c = shared_conn();
    if (!c) {
        set_last_error(ERR_INVALID_WINDOW_HANDLE);
        return false;
    }
    auto img = std::make_shared<CursorImage>();
    if (!read_cursor_image(*c, img.get())) {
        set_last_error(ERR_ACCESS_DENIED);
        return false;
    }
    Point p;
    if (!get_cursor_pos(&p)) {
        set_last_error(ERR_ACCESS_DENIED);
        return false;
    }
    // The image is published under the lock, because copy_icon and draw_icon read cursor images
    // from other threads.
    std::lock_guard<std::mutex> l(g_cursor_m);
    g_current_cursor.image = img;
    out->flags = CURSOR_SHOWING;
    // The returned handle is the shared global cursor, not a new object. destroy_cursor on it
    // succeeds without freeing it.
    out->cursor = &g_current_cursor;
    out->screen_pos = p;
    return true;
}

Cursor *copy_icon(Cursor *cursor) {
    if (!cursor) return nullptr;
    std::shared_ptr<const CursorImage> img;
    {
        std::lock_guard<std::mutex> l(g_cursor_m);
        img = cursor->image;
    }
    // This is null for a cursor with no image yet, such as the current cursor before any
    // get_cursor_info.
    if (!img) return nullptr;
    gdi_count(1);
    // The copy holds its own reference to the image, so later get_cursor_info calls do not change
    // it. The caller frees it with destroy_cursor.
    return new Cursor{img, false};
}

Cursor *load_arrow_cursor() {
    std::lock_guard<std::mutex> l(g_cursor_m);
    // The arrow image is attached on first use. Every call returns the same shared cursor.
    if (!g_arrow.image) g_arrow.image = arrow_image();
    return &g_arrow;
}

bool destroy_cursor(Cursor *cursor) {
    // Shared cursors report success without being freed. Only a null cursor reports failure.
    if (!cursor || cursor->shared) return cursor != nullptr;
    delete cursor;
    gdi_count(-1);
    return true;
}

bool get_icon_info(Cursor *cursor, IconInfo *out) {
    if (!cursor || !out) return false;
    std::shared_ptr<const CursorImage> img;
    {
        std::lock_guard<std::mutex> l(g_cursor_m);
        img = cursor->image;
    }
    if (!img) return false;
    out->is_icon = false;
    out->x_hotspot = static_cast<uint32_t>(img->xhot);
    out->y_hotspot = static_cast<uint32_t>(img->yhot);
    // The caller owns and deletes both bitmaps.
    out->mask = new Bitmap{img->width, img->height, 1, (img->width + 7) / 8, {}};
    out->mask->bits.assign(static_cast<size_t>(out->mask->stride) * img->height, 0);
    out->color = new Bitmap{img->width, img->height, 32, img->width * 4, {}};
    out->color->bits.resize(img->argb.size() * 4);
    // The color bitmap takes the ARGB values byte for byte in memory order, unconverted.
    std::memcpy(out->color->bits.data(), img->argb.data(), out->color->bits.size());
    // Both bitmaps count as live until the caller deletes them with delete_object.
    gdi_count(2);
    return true;
}

bool draw_icon(Dc *dc, int x, int y, Cursor *cursor) {
    // Only a memory context with a selected bitmap can be drawn on. Parts of the pointer outside
    // the bitmap are skipped.
    if (!dc || dc->screen || !dc->selected || !cursor) return false;
    std::shared_ptr<const CursorImage> img;
    {
        std::lock_guard<std::mutex> l(g_cursor_m);
        img = cursor->image;
    }
    if (!img) return false;
    Bitmap &b = *dc->selected;
    for (int r = 0; r < img->height; r++) {
        int by = y + r;
        if (by < 0 || by >= b.height) continue;
        for (int col = 0; col < img->width; col++) {
            int bx = x + col;
            if (bx < 0 || bx >= b.width) continue;
            uint32_t s = img->argb[static_cast<size_t>(r * img->width + col)];
            uint32_t a = s >> 24;
            // Fully transparent pixels leave the destination as it is.
            if (a == 0) continue;
            uint32_t sr = (s >> 16) & 0xFF, sg = (s >> 8) & 0xFF, sb = s & 0xFF;
            auto over = [a](uint32_t sc, uint32_t dcol) {
                // Source-over with premultiplied source: the destination is scaled by 255 - a,
                // rounded, then the source is added. Example: a 128, source 100, destination 200
                // gives 100 + 25527 / 255 = 200.
                return sc + (dcol * (255 - a) + 127) / 255;
            };
            if (b.bits_per_pixel == 32) {
                uint8_t *p = b.bits.data() + static_cast<size_t>(by) * b.stride +
                             static_cast<size_t>(bx) * 4;
                p[0] = static_cast<uint8_t>(std::min<uint32_t>(255, over(sb, p[0])));
                p[1] = static_cast<uint8_t>(std::min<uint32_t>(255, over(sg, p[1])));
                // At 32 bits the fourth byte of the destination is left as it was.
                p[2] = static_cast<uint8_t>(std::min<uint32_t>(255, over(sr, p[2])));
            } else if (b.bits_per_pixel == 16) {
                uint8_t *p = b.bits.data() + static_cast<size_t>(by) * b.stride +
                             static_cast<size_t>(bx) * 2;
                uint16_t v = static_cast<uint16_t>(p[0] | (p[1] << 8));
                // Each 565 channel is widened to 8 bits by repeating its top bits. Example: 5-bit
                // 31 gives 248 | 7 = 255.
                uint32_t dr = ((v >> 11) & 31) << 3 | ((v >> 11) & 31) >> 2;
                uint32_t dg = ((v >> 5) & 63) << 2 | ((v >> 5) & 63) >> 4;
                uint32_t db = (v & 31) << 3 | (v & 31) >> 2;
                uint16_t o = to565(std::min<uint32_t>(255, over(sr, dr)),
                                   std::min<uint32_t>(255, over(sg, dg)),
                                   std::min<uint32_t>(255, over(sb, db)));
                p[0] = static_cast<uint8_t>(o & 0xFF);
                p[1] = static_cast<uint8_t>(o >> 8);
            } else if (b.bits_per_pixel == 24) {
                uint8_t *p = b.bits.data() + static_cast<size_t>(by) * b.stride +
                             static_cast<size_t>(bx) * 3;
                p[0] = static_cast<uint8_t>(std::min<uint32_t>(255, over(sb, p[0])));
                p[1] = static_cast<uint8_t>(std::min<uint32_t>(255, over(sg, p[1])));
                // Bitmaps of any other depth are left unchanged, and the call still returns true.
                p[2] = static_cast<uint8_t>(std::min<uint32_t>(255, over(sr, p[2])));
            }
        }
    }
    return true;
}

}  // namespace kvx
