// Outputs, devices, staging textures and desktop duplication over X11 (or the scripted desktop).
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "kvx_internal.h"

namespace kvx {

// Shared by the factory and everything made from it. After a successful create_factory exactly one
// of conn and script is set, and the X11 paths use conn only when script is null.
struct Backend {
    std::shared_ptr<Conn> conn;                     // X11; null for the scripted desktop
    std::shared_ptr<const ScriptedDesktop> script;  // scripted desktop; null for X11
    // Outputs index into this snapshot, so an index that enum_outputs accepted stays valid after
    // the monitors change. monitor_unchanged compares the live layout against the copy that each
    // duplication takes from here.
    Topology topo;                                  // as it was when the factory was made
};

// ---- Textures ----
struct TexturePool {
    // Guards stores. Textures of one device can be released and allocated from different threads.
    std::mutex m;
    // Released pixel buffers kept for reuse. The destructor keeps at most two, and writable reuses
    // one only when its size matches exactly.
    std::vector<std::vector<uint8_t>> stores;
};

// Example: width 100 gives 400 bytes, rounded up to 448. Width 16 gives exactly 64, which stays
// 64.
Texture::Texture(const TextureDesc &desc, std::shared_ptr<TexturePool> pool)
    : desc_(desc), pool_(std::move(pool)) {
    // Rows are padded as graphics memory would be, so a pitch is never mistaken for a width.
    pitch_ = static_cast<int32_t>((desc.width * 4 + 63) / 64 * 64);
}

Texture::~Texture() {
    // Textures made without a pool, such as each duplication's desktop texture, and textures that
    // never allocated simply free their memory here.
    if (!pool_ || pixels_.empty()) return;
    std::lock_guard<std::mutex> l(pool_->m);
    // Once the pool holds two buffers, further ones are freed, so a device never keeps more than
    // two idle buffers.
    if (pool_->stores.size() < 2) pool_->stores.push_back(std::move(pixels_));
}

uint8_t *Texture::data() {
    // Reading does not end sharing: a texture that shows another texture's or a grab's pixels
    // returns them directly. Only when nothing is shared does it fall back to its own buffer,
    // allocating it on first use.
    return shared_ ? shared_.get() : writable();
}

// Makes the texture show memory owned elsewhere. The shared_ptr keeps that memory alive for as
// long as the texture shows it. Passing nullptr ends sharing, which acquire_next_frame does before
// each grab.
void Texture::share(std::shared_ptr<uint8_t> pixels, int32_t pitch, bool alpha_padding) {
    shared_ = std::move(pixels);
    shared_pitch_ = pitch;
    shared_alpha_padding_ = alpha_padding;
}

uint8_t *Texture::writable() {
    // Sharing ends before any write, so a write never reaches memory that another texture or a
    // grab still shows.
    shared_.reset();
    // The buffer is allocated lazily, pitch times height bytes. Example: 100x50 gives 448 * 50 =
    // 22400 bytes.
    if (pixels_.empty()) {
        const size_t size = static_cast<size_t>(pitch_) * desc_.height;
        if (pool_) {
            std::lock_guard<std::mutex> l(pool_->m);
            for (auto it = pool_->stores.begin(); it != pool_->stores.end(); ++it)
                if (it->size() == size) {
                    // A reused buffer keeps whatever the earlier texture left in it. Only a fresh
                    // allocation starts zeroed.
                    pixels_ = std::move(*it);
                    pool_->stores.erase(it);
                    break;
                }
        }
        if (pixels_.empty()) pixels_.assign(size, 0);
    }
    return pixels_.data();
}

Result Texture::map(MappedSurface *out) {
    // Only staging textures with CPU read access can be mapped, and only one mapping at a time. A
    // second map before unmap returns kInvalidCall.
    if (!out || desc_.usage != USAGE_STAGING || !(desc_.cpu_access_flags & CPU_ACCESS_READ) ||
        mapped_)
        return kInvalidCall;
    mapped_ = true;
    // A staging texture that received a shared copy maps the shared pixels themselves, not a
    // private copy.
    out->bits = data();
    out->pitch = pitch();
    out->alpha_padding = alpha_padding();
    return kOk;
}

void Texture::unmap() {
    mapped_ = false;
}

// Every texture this device creates returns its buffer to this one pool.
Device::Device() : pool_(std::make_shared<TexturePool>()) {}

Result Device::create_texture(const TextureDesc &desc, std::shared_ptr<Texture> *out) {
    if (!out) return kInvalidArg;
    *out = nullptr;
    // Only 32-bit BGRA is supported, 1 to 16384 pixels on each side. Everything is validated
    // before the injected fault and the allocation, so invalid arguments win over a fault.
    if (desc.format != FORMAT_B8G8R8A8 || desc.width == 0 || desc.height == 0 ||
        desc.width > 16384 || desc.height > 16384)
        return kInvalidArg;
    if (desc.usage == USAGE_STAGING && desc.bind_flags != 0) return kInvalidArg;
    if (fault(FAULT_STAGING_TEXTURE)) return kOutOfMemory;
    // Allocation failure is reported as kOutOfMemory rather than thrown. The pixel buffer itself
    // is only allocated later, in writable.
    try {
        *out = std::make_shared<Texture>(desc, pool_);
    } catch (const std::bad_alloc &) {
        return kOutOfMemory;
    }
    return kOk;
}

void DeviceContext::copy_resource(Texture *dst, Texture *src) {
    // Null, identical or mismatched textures are ignored without reporting anything. Callers
    // cannot tell such a copy from a successful one.
    if (!dst || !src || dst == src) return;
    TextureDesc a, b;
    dst->get_desc(&a);
    src->get_desc(&b);
    if (a.width != b.width || a.height != b.height || a.format != b.format) return;
    if (src->shared()) {
        // Pixels of a shared-memory grab stay where they are; the next grab leaves them alone
        // while dst shows them.
        dst->share(src->shared(), src->pitch(), src->alpha_padding());
        return;
    }
    // Only width * 4 bytes of each row are copied, because the two pitches can differ, for example
    // when src shares a grab with its own stride. Any padding bytes of dst keep their old values.
    size_t row = static_cast<size_t>(a.width) * 4;
    uint8_t *out = dst->writable();
    for (uint32_t y = 0; y < a.height; y++)
        std::memcpy(out + static_cast<size_t>(y) * dst->pitch(),
                    src->data() + static_cast<size_t>(y) * src->pitch(), row);
}

// ---- Factory, adapters, outputs ----
Result create_factory(std::shared_ptr<Factory> *out) {
    // A scripted desktop, when one is installed, takes precedence over X11. The topology is read
    // once here and is never refreshed for this factory.
    if (!out) return kInvalidArg;
    *out = nullptr;
    if (fault(FAULT_CREATE_FACTORY)) return kFail;
    auto b = std::make_shared<Backend>();
    if ((b->script = scripted_desktop())) {
        if (!current_topology(&b->topo)) return kFail;
    } else {
        b->conn = shared_conn();
        if (!b->conn || !read_topology(*b->conn, &b->topo)) return kFail;
    }
    *out = std::make_shared<Factory>(b);
    return kOk;
}

// There is a single adapter, at index 0. Every Adapter shares the factory's backend.
Result Factory::enum_adapters(uint32_t i, std::shared_ptr<Adapter> *out) {
    if (!out) return kInvalidArg;
    *out = nullptr;
    if (i != 0) return kIndexNotFound;
    *out = std::make_shared<Adapter>(backend_, 0);
    return kOk;
}

// Valid indexes run from 0 to the number of monitors in the snapshot minus one. Anything else
// gives kIndexNotFound.
Result Adapter::enum_outputs(uint32_t i, std::shared_ptr<Output> *out) {
    if (!out) return kInvalidArg;
    *out = nullptr;
    if (i >= backend_->topo.monitors.size()) return kIndexNotFound;
    *out = std::make_shared<Output>(backend_, static_cast<int>(i));
    return kOk;
}

Result Output::get_desc(OutputDesc *out) const {
    if (!out) return kInvalidArg;
    const MonitorState &m = backend_->topo.monitors[static_cast<size_t>(index_)];
    *out = OutputDesc{};
    // snprintf truncates a long monitor name to fit device_name and always terminates it.
    std::snprintf(out->device_name, sizeof out->device_name, "%s", m.name.c_str());
    out->desktop_coordinates = m.desktop;
    out->attached_to_desktop = m.attached;
    out->rotation = m.rotation;
    // Monitor numbers start at 1: index 0 reports monitor 1.
    out->monitor = index_ + 1;
    return kOk;
}

Result create_device(const std::shared_ptr<Adapter> &adapter, std::shared_ptr<Device> *device,
                     std::shared_ptr<DeviceContext> *context) {
    // The adapter is only checked for null. Every successful call gets a new device, with its own
    // texture pool, and a new context.
    if (!adapter || !device || !context) return kInvalidArg;
    *device = nullptr;
    *context = nullptr;
    if (fault(FAULT_CREATE_DEVICE)) return kUnsupported;
    *device = std::make_shared<Device>();
    *context = std::make_shared<DeviceContext>();
    return kOk;
}

// ---- Duplication ----
struct DuplicationState {
    std::shared_ptr<Backend> backend;
    // A copy of the monitor taken when duplication starts. Later topology changes do not alter it;
    // they set lost instead.
    MonitorState mon;
    std::shared_ptr<Conn> conn;  // its own connection: its events are its own
    Grabber grabber;             // after conn: released before it
    // Damage handle on the root window, or 0 when the server lacks the damage extension. In that
    // case dirty is only set by the first frame.
    Damage damage = 0;
    PixelLayout layout = PixelLayout::Other;
    std::shared_ptr<Texture> desktop;
    std::vector<uint8_t> row;
    // A frame was acquired and not yet released. Another acquire is refused until release_frame
    // clears it.
    bool held = false;
    // No frame delivered yet. It forces a grab and a read of the pointer shape on the first
    // acquire.
    bool first = true;
    // Once set, it stays set: every later acquire returns kAccessLost, and the caller must create
    // a new duplication.
    bool lost = false;
    // A damage event arrived since the last grab. It starts true so that the first acquire grabs.
    bool dirty = true;
    bool shape_dirty = true;
    // INT_MIN makes any real pointer position count as moved on the first acquire.
    Point last_pointer{INT_MIN, INT_MIN};
    CursorImage cursor;
    bool cursor_valid = false;
    uint8_t *target = nullptr;  // set_grab_target, for the next acquire
    int32_t target_pitch = 0;
    // The desktop texture shows a grab target, which its owner draws on (the pointer), so it
    // is grabbed again before it is shown again.
    bool desktop_in_target = false;

    ~DuplicationState() {
        // The damage object lives on this duplication's own connection, so it is destroyed there.
        // This is skipped if the connection died. sync_error collects any error from the request
        // so it cannot reach a later call.
        if (conn && damage && !conn->dead) {
            Conn::Call l(*conn);
            XDamageDestroy(conn->dpy, damage);
            conn->sync_error();
        }
    }
};

namespace {
int64_t now_100ns() {
    // Steady-clock time in 100 ns units. It only suits comparing frame times with one another, not
    // reading wall-clock time.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
               .count() /
           100;
}

// Whether the duplicated monitor still has the place it had.
bool monitor_unchanged(Conn &c, const MonitorState &mon) {
    // A topology that cannot be read counts as changed, so the duplication is then marked lost.
    Topology t;
    if (!read_topology(c, &t)) return false;
    for (auto &m : t.monitors)
        if (equal_rect(m.root, mon.root))
            return mon.root.right <= t.root_width && mon.root.bottom <= t.root_height;
    return false;
}

void pump_events(DuplicationState &s) {
    Conn &c = *s.conn;
    bool topology = false;
    // Drains everything queued without blocking. XPending returns 0 when nothing is pending, so a
    // quiet connection costs one check.
    while (!c.dead && XPending(c.dpy) > 0) {
        XEvent ev;
        XNextEvent(c.dpy, &ev);
        if (c.has_damage && ev.type == c.damage_event + XDamageNotify) {
            s.dirty = true;
        } else if (c.has_fixes && ev.type == c.fixes_event + XFixesCursorNotify) {
            s.shape_dirty = true;
        } else if (c.has_randr && ev.type == c.randr_event + RRScreenChangeNotify) {
            // Xlib keeps its own copy of the screen size. It is updated here so that later reads
            // see the new mode.
            XRRUpdateConfiguration(&ev);
            topology = true;
        } else if (ev.type == ConfigureNotify) {
            XRRUpdateConfiguration(&ev);
            topology = true;
        } else if (c.has_randr && ev.type == c.randr_event + RRNotify) {
            topology = true;
        }
    }
    // The topology is re-read at most once per drain, however many change events arrived. A dead
    // connection marks the duplication lost even without events.
    if (c.dead || (topology && !monitor_unchanged(c, s.mon))) s.lost = true;
}

bool query_pointer(Conn &c, Point *p) {
    ::Window r, ch;
    int rx, ry, wx, wy;
    unsigned mask;
    // XQueryPointer returns False when the pointer is on another screen of the display. Callers
    // treat that the same as losing access.
    if (!XQueryPointer(c.dpy, c.root, &r, &ch, &rx, &ry, &wx, &wy, &mask)) return false;
    *p = Point{rx, ry};
    return true;
}

bool point_in(const Rect &r, Point p) {
    // Half-open: the right and bottom edges lie outside. Example: with right 1920, x 1919 is
    // inside and x 1920 is not.
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

// Redraws the whole texture from the script's pixel callback on every call and never waits. The
// timeout is ignored and every call delivers a frame.
Result acquire_scripted(DuplicationState &s, FrameInfo *fi) {
    // The pointer follows the script as it is now, so that a test can change it between frames.
    auto current = scripted_desktop();
    const ScriptedDesktop &d = current ? *current : *s.backend->script;
    Texture &t = *s.desktop;
    TextureDesc td;
    t.get_desc(&td);
    int32_t ow = rect_width(s.mon.desktop), oh = rect_height(s.mon.desktop);
    uint8_t *pixels = t.writable();
    // Each texture pixel maps back to its upright desktop pixel. Example: ROTATION_90 on a 4x2
    // output gives a 2x4 texture, and texture pixel (0,0) takes desktop x 3, y 0, the top-right
    // pixel.
    for (uint32_t r = 0; r < td.height; r++) {
        auto *row = reinterpret_cast<uint32_t *>(pixels + static_cast<size_t>(r) * t.pitch());
        for (uint32_t col = 0; col < td.width; col++) {
            int32_t x = 0, y = 0, c = static_cast<int32_t>(col), rr = static_cast<int32_t>(r);
            switch (s.mon.rotation) {
                case ROTATION_90:
                    x = ow - 1 - rr, y = c;
                    break;
                case ROTATION_180:
                    x = ow - 1 - c, y = oh - 1 - rr;
                    break;
                case ROTATION_270:
                    x = rr, y = oh - 1 - c;
                    break;
                default:
                    x = c, y = rr;
                    break;
            }
            // An output with no pixel callback shows black, fully transparent pixels.
            row[col] = s.mon.pixel ? s.mon.pixel(s.mon.desktop.left + x, s.mon.desktop.top + y) : 0;
        }
    }
    const ScriptedPointer &p = d.pointer;
    fi->last_present_time = now_100ns();
    fi->last_mouse_update_time = fi->last_present_time;
    fi->accumulated_frames = 1;
    fi->pointer_position.visible = p.visible && point_in(s.mon.desktop, p.position);
    // This is the position of the shape's top-left corner relative to the output. The hot spot is
    // subtracted from the script's hot-spot position.
    fi->pointer_position.position = Point{p.position.x - p.info.hot_spot.x - s.mon.desktop.left,
                                          p.position.y - p.info.hot_spot.y - s.mon.desktop.top};
    // The full shape size is reported on every frame, whether or not the shape changed.
    fi->pointer_shape_buffer_size = static_cast<uint32_t>(p.shape.size());
    s.held = true;
    s.first = false;
    return kOk;
}
}  // namespace

Result Output::duplicate_output(const std::shared_ptr<Device> &device,
                                std::shared_ptr<Duplication> *out) {
    // On every failure *out stays null, and the partly built state is destroyed along with any
    // damage object it created.
    if (!device || !out) return kInvalidArg;
    *out = nullptr;
    if (fault(FAULT_DUPLICATE_OUTPUT)) return kUnsupported;
    auto s = std::make_unique<DuplicationState>();
    s->backend = backend_;
    s->mon = backend_->topo.monitors[static_cast<size_t>(index_)];
    s->layout = backend_->topo.layout;
    // Pixel layouts that convert_row_to_bgra is not given here are rejected up front rather than
    // at the first grab.
    if (s->layout == PixelLayout::Other) return kUnsupported;
    uint32_t w = static_cast<uint32_t>(rect_width(s->mon.desktop)),
             h = static_cast<uint32_t>(rect_height(s->mon.desktop));
    // Outputs rotated by 90 or 270 degrees deliver a surface with width and height swapped.
    // Example: a 1080x1920 desktop rectangle at ROTATION_90 gives a 1920x1080 texture.
    if (s->mon.rotation == ROTATION_90 || s->mon.rotation == ROTATION_270) std::swap(w, h);
    if (w == 0 || h == 0) return kUnsupported;
    if (fault(FAULT_SMALL_SURFACE)) {
        // As after a mode change that the output's description does not show yet.
        w = (w + 1) / 2;
        // Rounded up, so 1921x1081 becomes 961x541 and a 1x1 output stays 1x1.
        h = (h + 1) / 2;
    }
    TextureDesc td{w, h, 1, 1, FORMAT_B8G8R8A8, 1, 0, USAGE_DEFAULT, 0, 0, 0};
    // No pool: this texture's buffer is freed with it, not reused by the device.
    s->desktop = std::make_shared<Texture>(td);
    if (!backend_->script) {
        // A dedicated connection, so that only this duplication consumes the damage, cursor and
        // RandR events selected below.
        s->conn = Conn::open();
        if (!s->conn) return kAccessLost;
        Conn &c = *s->conn;
        Conn::Call l(c);
        if (c.has_damage) s->damage = XDamageCreate(c.dpy, c.root, XDamageReportNonEmpty);
        if (c.has_fixes) XFixesSelectCursorInput(c.dpy, c.root, XFixesDisplayCursorNotifyMask);
        if (c.has_randr)
            XRRSelectInput(
                c.dpy, c.root,
                RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        XSelectInput(c.dpy, c.root, StructureNotifyMask);
        // Any X error raised by the selections above, for example from a missing extension
        // feature, makes the duplication unsupported rather than failing later.
        if (c.sync_error() != 0) return kUnsupported;
    }
    *out = std::make_shared<Duplication>(std::move(s));
    return kOk;
}

Duplication::Duplication(std::unique_ptr<DuplicationState> state) : s_(std::move(state)) {}
Duplication::~Duplication() = default;

void Duplication::set_grab_target(uint8_t *pixels, int32_t pitch) {
    // The target applies only to the next acquire_next_frame, which clears it even when that call
    // fails.
    s_->target = pixels;
    s_->target_pitch = pitch;
}

Result Duplication::acquire_next_frame(uint32_t timeout_ms, FrameInfo *fi,
                                       std::shared_ptr<Texture> *desktop) {
    if (!fi || !desktop) return kInvalidArg;
    *desktop = nullptr;
    *fi = FrameInfo{};
    DuplicationState &s = *s_;
    uint8_t *const target = s.target;
    // The target is taken and cleared before any check, so a call that is rejected because a frame
    // is still held drops it as well.
    s.target = nullptr;
    if (s.held) return kInvalidCall;
    // take_fault consumes the one-shot fault. The loss it causes is sticky like a real one.
    if (take_fault(FAULT_ACCESS_LOST_ONCE)) s.lost = true;
    if (s.lost) return kAccessLost;
    if (s.backend->script) {
        Result r = acquire_scripted(s, fi);
        if (r == kOk) *desktop = s.desktop;
        return r;
    }
    Conn &c = *s.conn;
    Conn::Call l(c);
    // Pending events are applied before deciding whether anything changed. A topology change found
    // here ends the call before any pointer query.
    pump_events(s);
    if (s.lost) return kAccessLost;
    Point p{0, 0};
    if (!query_pointer(c, &p)) return kAccessLost;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    auto changed = [&] {
        return s.first || s.dirty || s.shape_dirty || p.x != s.last_pointer.x ||
               p.y != s.last_pointer.y;
    };
    // Pointer motion, a damage event, a cursor change or the first frame each end the wait. With
    // timeout 0 the loop body never runs, so only the pending state is checked.
    while (!changed()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) break;
        // Pointer motion brings no event here, so it is looked at every few milliseconds.
        pollfd pf{ConnectionNumber(c.dpy), POLLIN, 0};
        // The poll result is ignored. Either X data or the poll timeout of at most 5 ms leads to
        // another drain and pointer query.
        poll(&pf, 1, static_cast<int>(std::min<long long>(left, 5)));
        pump_events(s);
        if (s.lost) return kAccessLost;
        if (!query_pointer(c, &p)) return kAccessLost;
    }
    // On timeout nothing is held and *desktop stays null. A later acquire can try again.
    if (!changed()) return kWaitTimeout;

    int64_t now = now_100ns();
    const bool fresh = s.first || s.dirty;
    // A texture that shows the owner's target must be regrabbed before it is handed out again,
    // even without damage, because the owner has drawn the pointer into it.
    if (fresh || s.desktop_in_target) {
        // Damage is cleared before the grab, so changes made while the grab runs are reported to
        // the next acquire instead of being lost.
        if (s.damage) XDamageSubtract(c.dpy, s.damage, None, None);
        Texture &t = *s.desktop;
        // The grab may land where the last one was, so the desktop lets go of it first.
        t.share(nullptr, 0);
        TextureDesc td;
        t.get_desc(&td);
        Grab g;
        int direct = 0;
        // Grabbing straight into the caller's target is tried only for BGRX layout, and only when
        // the monitor's size equals the texture's. Rotated outputs and the small-surface fault use
        // the normal grab.
        if (target && s.layout == PixelLayout::Bgrx8888 &&
            rect_width(s.mon.root) == static_cast<int>(td.width) &&
            rect_height(s.mon.root) == static_cast<int>(td.height))
            direct = s.grabber.grab_into(c, s.mon.root, target, s.target_pitch, &g);
        // grab_into returns a negative value on failure, 0 when it did not grab, and a positive
        // value on success. A value of 0 falls back to the ordinary grab, and any failure marks
        // the duplication lost.
        if (direct < 0 || (direct == 0 && !s.grabber.grab(c, s.mon.root, &g))) {
            s.lost = true;
            return kAccessLost;
        }
        s.desktop_in_target = direct > 0;
        if (g.shared && s.layout == PixelLayout::Bgrx8888 && g.bits_per_pixel == 32 &&
            g.width == static_cast<int>(td.width) && g.height == static_cast<int>(td.height)) {
            // The desktop image is the grab itself; its padding bytes, if the grab has them,
            // are read as opaque alpha.
            t.share(g.shared, g.stride, !g.opaque);
        } else {
            // A grab smaller than the texture fills only its top-left part. The rest of the
            // texture keeps what earlier frames left there.
            int rows = std::min<int>(g.height, static_cast<int>(td.height));
            int cols = std::min<int>(g.width, static_cast<int>(td.width));
            uint8_t *pixels = t.writable();
            for (int y = 0; y < rows; y++)
                convert_row_to_bgra(g.data + static_cast<size_t>(y) * g.stride, g.bits_per_pixel,
                                    s.layout, cols, pixels + static_cast<size_t>(y) * t.pitch());
        }
    }
    // The pointer image is read again only on the first frame or after a cursor notification. A
    // failed read makes the pointer invisible until the next shape change.
    bool shape_changed = s.shape_dirty || s.first;
    if (shape_changed) s.cursor_valid = read_cursor_image(c, &s.cursor);
    bool moved = p.x != s.last_pointer.x || p.y != s.last_pointer.y;

    // Only a frame with damage or the first frame counts as presented. A regrab made only because
    // the texture showed the target reports time 0 and 0 accumulated frames.
    fi->last_present_time = fresh ? now : 0;
    fi->last_mouse_update_time = (moved || shape_changed) ? now : 0;
    fi->accumulated_frames = fresh ? 1 : 0;
    fi->pointer_position.visible = s.cursor_valid && point_in(s.mon.root, p);
    // This gives the shape's top-left corner on the monitor. Example: pointer at (2000, 300), hot
    // spot (4, 4), monitor root at (1920, 0) gives (76, 296).
    fi->pointer_position.position =
        Point{p.x - (s.cursor_valid ? s.cursor.xhot : 0) - s.mon.root.left,
              p.y - (s.cursor_valid ? s.cursor.yhot : 0) - s.mon.root.top};
    // The size is non-zero only when a new, valid shape was read, so 0 tells the caller to keep
    // the shape it already has.
    fi->pointer_shape_buffer_size =
        shape_changed && s.cursor_valid
            ? static_cast<uint32_t>(s.cursor.width * s.cursor.height * 4)
            : 0;

    s.first = s.dirty = s.shape_dirty = false;
    s.last_pointer = p;
    s.held = true;
    *desktop = s.desktop;
    return kOk;
}

Result Duplication::get_frame_pointer_shape(uint32_t buffer_size, void *buffer, uint32_t *required,
                                            PointerShapeInfo *info) {
    DuplicationState &s = *s_;
    // Both the shape and its size may only be read while a frame is held.
    if (!required || !info) return kInvalidArg;
    if (!s.held) return kInvalidCall;
    if (s.backend->script) {
        auto current = scripted_desktop();
        // The current script is used, not the one the factory was made with, so a test can change
        // the shape between frames.
        const ScriptedPointer &p = (current ? *current : *s.backend->script).pointer;
        *required = static_cast<uint32_t>(p.shape.size());
        // *required is set before the size check, so a caller that gets kMoreData can allocate
        // that many bytes and call again.
        if (buffer_size < *required) return kMoreData;
        if (*required) std::memcpy(buffer, p.shape.data(), *required);
        *info = p.info;
        return kOk;
    }
    if (!s.cursor_valid) {
        // No pointer known yet: an empty answer, never a failure (a failure means a lost
        // duplication).
        *required = 0;
        *info = PointerShapeInfo{};
        return kOk;
    }
    const CursorImage &ci = s.cursor;
    *required = static_cast<uint32_t>(ci.width * ci.height * 4);
    // A null buffer also gives kMoreData, with the size already in *required.
    if (buffer_size < *required || !buffer) return kMoreData;
    auto *out = static_cast<uint8_t *>(buffer);
    // Each ARGB value is written out as the bytes B, G, R and A, so a row of the shape is width *
    // 4 bytes.
    for (size_t i = 0; i < ci.argb.size(); i++) {
        uint32_t p = ci.argb[i];
        uint32_t a = p >> 24;
        // The pointer comes premultiplied; the shape is handed over with straight alpha.
        auto unpremultiply = [a](uint32_t v) -> uint8_t {
            if (a == 0) return 0;
            // Rounded division by alpha, clamped at 255. Example: alpha 128 and value 64 give
            // (16320 + 64) / 128 = 128.
            return static_cast<uint8_t>(std::min<uint32_t>(255, (v * 255 + a / 2) / a));
        };
        out[4 * i] = unpremultiply(p & 0xFF);
        out[4 * i + 1] = unpremultiply((p >> 8) & 0xFF);
        out[4 * i + 2] = unpremultiply((p >> 16) & 0xFF);
        out[4 * i + 3] = static_cast<uint8_t>(a);
    }
    *info = PointerShapeInfo{POINTER_SHAPE_COLOR, static_cast<uint32_t>(ci.width),
                             static_cast<uint32_t>(ci.height), static_cast<uint32_t>(ci.width * 4),
                             Point{ci.xhot, ci.yhot}};
    return kOk;
}

Result Duplication::release_frame() {
    // Releasing only clears held. The texture stays with the caller but is overwritten by the next
    // acquire.
    if (!s_->held) return kInvalidCall;
    s_->held = false;
    return kOk;
}

}  // namespace kvx
