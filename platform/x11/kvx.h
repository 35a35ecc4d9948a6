// The desktop layer of the capture plug-ins: outputs, duplication, staging copies, pointer,
// screen copies, display enumeration and a message-window thread, shaped like what the capture
// modules expect and backed by X11 (Xlib, XShm, XRandR, XFixes, XDamage).
//
// The library is loaded once per process and never unloaded (it holds process-wide state such as
// the DPI flag and the X error handlers), so the plug-ins that link it can be unloaded freely.
//
// Threads: the free query functions (monitors, pointer, display devices, modes and paths, cursor
// info) may be called from any thread; they take the layer's own locks. An object (factory,
// adapter, output, device, duplication, texture, device context, bitmap) is used by one thread
// at a time, in practice the capture thread that made it. Windows belong to the thread that
// created them (see the message windows).
// Ownership: objects made through a shared_ptr out-parameter are the caller's, and the out-
// parameter is left null (or untouched) on failure; raw handles are released by the call named
// beside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kv_result.h"

namespace kvx {

// Result codes: kv_result.h (kOk, kFail, kAccessLost, ...).
using namespace kv::result;

// ---- Rectangles (desktop coordinates: the primary monitor's top-left is (0, 0)) ----
struct Rect {
    int32_t left, top, right, bottom;
};
struct Point {
    int32_t x, y;
};
inline int32_t rect_width(const Rect &r) {
    return r.right - r.left;
}
inline int32_t rect_height(const Rect &r) {
    return r.bottom - r.top;
}
void set_rect(Rect *r, int32_t left, int32_t top, int32_t right, int32_t bottom);
void set_rect_empty(Rect *r);
bool is_rect_empty(const Rect &r);
void copy_rect(Rect *dst, const Rect &src);
void offset_rect(Rect *r, int32_t dx, int32_t dy);
// An empty operand is ignored; false (and an empty result) when both are empty.
bool union_rect(Rect *out, const Rect &a, const Rect &b);
bool intersect_rect(Rect *out, const Rect &a, const Rect &b);
bool equal_rect(const Rect &a, const Rect &b);

// ---- Outputs and duplication ----
enum Rotation : int32_t {
    ROTATION_UNSPECIFIED = 0,
    ROTATION_IDENTITY = 1,
    ROTATION_90 = 2,
    ROTATION_180 = 3,
    ROTATION_270 = 4,
};

using MonitorId = int32_t;  // 0: none

struct OutputDesc {
    char device_name[32];
    Rect desktop_coordinates;
    bool attached_to_desktop;
    int32_t rotation;
    MonitorId monitor;
};

struct PointerPosition {
    Point position;  // top-left of the shape relative to the output
    bool visible;
};

struct FrameInfo {
    int64_t last_present_time;       // 100 ns units; 0 when the image did not change
    int64_t last_mouse_update_time;  // non-zero when the pointer moved or changed
    uint32_t accumulated_frames;
    PointerPosition pointer_position;
    uint32_t pointer_shape_buffer_size;  // non-zero only when the shape changed
};

enum PointerShapeType : uint32_t {
    POINTER_SHAPE_MONOCHROME = 1,
    POINTER_SHAPE_COLOR = 2,
    POINTER_SHAPE_MASKED_COLOR = 4,
};

struct PointerShapeInfo {
    uint32_t type;
    uint32_t width;
    uint32_t height;
    uint32_t pitch;
    Point hot_spot;
};

constexpr uint32_t FORMAT_B8G8R8A8 = 87;
constexpr uint32_t USAGE_DEFAULT = 0;
constexpr uint32_t USAGE_STAGING = 3;
constexpr uint32_t CPU_ACCESS_READ = 0x20000;

struct TextureDesc {
    uint32_t width, height, mip_levels, array_size, format, sample_count, sample_quality, usage,
        bind_flags, cpu_access_flags, misc_flags;
};

// count B, G, R, X pixels from src to dst as B, G, R, A with A = 0xFF (src may be dst).
void copy_opaque(const uint8_t *src, int count, uint8_t *dst);

struct MappedSurface {
    int32_t pitch;
    uint8_t *bits;
    // The fourth byte of every pixel is the X server's padding, not alpha: readers take it as
    // 0xFF. Set for a shared-memory grab, which is thus read once instead of fixed up in place.
    bool alpha_padding = false;
};

struct TexturePool;

// A picture of BGRA pixels in memory. Staging textures with CPU read access can be mapped.
class Texture {
  public:
    explicit Texture(const TextureDesc &desc, std::shared_ptr<TexturePool> pool = nullptr);
    ~Texture();
    Texture(const Texture &) = delete;
    Texture &operator=(const Texture &) = delete;
    void get_desc(TextureDesc *out) const { *out = desc_; }
    // The pixels until unmap. kInvalidCall for a texture that is not a staging one with
    // CPU_ACCESS_READ, for one mapped already, or out NULL.
    Result map(MappedSurface *out);
    void unmap();
    // Layer use: the pixels, for reading; the texture's own store is made at first use.
    uint8_t *data();
    // For writing: the texture's own store, leaving pixels it shared.
    uint8_t *writable();
    int32_t pitch() const { return shared_ ? shared_pitch_ : pitch_; }
    // Shows pixels held elsewhere (a shared-memory grab) without copying them; the next grab
    // goes to new memory while a texture still shows them.
    void share(std::shared_ptr<uint8_t> pixels, int32_t pitch, bool alpha_padding = false);
    const std::shared_ptr<uint8_t> &shared() const { return shared_; }
    bool alpha_padding() const { return shared_ && shared_alpha_padding_; }

  private:
    TextureDesc desc_;
    int32_t pitch_;
    std::vector<uint8_t> pixels_;
    std::shared_ptr<uint8_t> shared_;
    int32_t shared_pitch_ = 0;
    bool shared_alpha_padding_ = false;
    bool mapped_ = false;
    std::shared_ptr<TexturePool> pool_;
};

class Device;
class DeviceContext;
class Duplication;
class Adapter;
class Factory;
struct Backend;

class Output {
  public:
    Output(std::shared_ptr<Backend> backend, int index)
        : backend_(std::move(backend)), index_(index) {}
    Result get_desc(OutputDesc *out) const;
    // kOk with *out; kUnsupported when the output is empty, the display's pixel layout is
    // not one the layer converts, or the X server refuses; kAccessLost without a connection
    // to the display; kInvalidArg for a NULL argument.
    Result duplicate_output(const std::shared_ptr<Device> &device,
                            std::shared_ptr<Duplication> *out);
    int index() const { return index_; }

  private:
    std::shared_ptr<Backend> backend_;
    int index_;
};

class Adapter {
  public:
    Adapter(std::shared_ptr<Backend> backend, int index)
        : backend_(std::move(backend)), index_(index) {}
    // The monitors, the primary first; kIndexNotFound past the last.
    Result enum_outputs(uint32_t i, std::shared_ptr<Output> *out);
    const std::shared_ptr<Backend> &backend() const { return backend_; }

  private:
    std::shared_ptr<Backend> backend_;
    int index_;
};

class Factory {
  public:
    explicit Factory(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
    // One adapter: index 0; kIndexNotFound for any other.
    Result enum_adapters(uint32_t i, std::shared_ptr<Adapter> *out);

  private:
    std::shared_ptr<Backend> backend_;
};

// Opens the desktop (the scripted one when set); kFail when no display can be opened,
// kInvalidArg for out NULL.
Result create_factory(std::shared_ptr<Factory> *out);

class Device {
  public:
    Device();
    // Format FORMAT_B8G8R8A8 only, 1 to 16384 pixels a side, and no bind flags on a staging
    // texture; kInvalidArg otherwise, kOutOfMemory when its memory cannot be had.
    Result create_texture(const TextureDesc &desc, std::shared_ptr<Texture> *out);

  private:
    // Stores of released textures, handed to the next texture of the same size: a new staging
    // texture per frame then costs no fresh memory.
    std::shared_ptr<TexturePool> pool_;
};

class DeviceContext {
  public:
    // Row copy when sizes and formats match; otherwise nothing.
    void copy_resource(Texture *dst, Texture *src);
};

// kOk with both; kInvalidArg for a NULL argument; kUnsupported when refused.
Result create_device(const std::shared_ptr<Adapter> &adapter, std::shared_ptr<Device> *device,
                     std::shared_ptr<DeviceContext> *context);

struct DuplicationState;

// Pixel memory the X server can write grabs into (shared memory), or null where the server
// cannot share memory with this process. The memory goes with its last holder.
std::shared_ptr<uint8_t> alloc_grab_memory(size_t bytes);

class Duplication {
  public:
    explicit Duplication(std::unique_ptr<DuplicationState> state);
    ~Duplication();
    // The next acquire grabs straight into pixels (pitch bytes a row, inside memory from
    // alloc_grab_memory) when the output's image is exactly that size, and the desktop texture
    // then shows those pixels; otherwise it grabs as usual. Holds for one acquire.
    void set_grab_target(uint8_t *pixels, int32_t pitch);
    // Waits at most timeout_ms for the image or the pointer to change. kOk: *desktop shows
    // the frame, held until release_frame. kWaitTimeout: nothing changed. kAccessLost:
    // the desktop changed under the duplication (mode, monitors) or its connection is gone; make
    // a new one. kInvalidCall while a frame is still held; kInvalidArg for NULL.
    Result acquire_next_frame(uint32_t timeout_ms, FrameInfo *info,
                              std::shared_ptr<Texture> *desktop);
    // The held frame's pointer shape into buffer; *required tells its size. kMoreData when
    // buffer is smaller; kInvalidCall with no frame held.
    Result get_frame_pointer_shape(uint32_t buffer_size, void *buffer, uint32_t *required,
                                   PointerShapeInfo *info);
    // kInvalidCall with no frame held.
    Result release_frame();

  private:
    std::unique_ptr<DuplicationState> s_;
};

// ---- Monitors, pointer, DPI ----
constexpr uint32_t MONITOR_FLAG_PRIMARY = 1;
struct MonitorInfo {
    Rect monitor;
    Rect work;
    uint32_t flags;
    char device[32];
};
// Monitors are numbered from 1, the primary first; false for another id or without a desktop.
bool get_monitor_info(MonitorId monitor, MonitorInfo *out);
// Hot-spot position in desktop coordinates (logical when the process is not DPI aware).
bool get_cursor_pos(Point *out);
bool is_process_dpi_aware();
bool set_process_dpi_aware();
// proc runs on the caller's thread for each monitor until it answers false; false without a
// desktop.
using MonitorEnumProc = bool (*)(MonitorId monitor, const Rect &rect, void *user);
bool enum_display_monitors(MonitorEnumProc proc, void *user);
constexpr int METRIC_CX_VIRTUAL_SCREEN = 78;
// Only METRIC_CX_VIRTUAL_SCREEN (the width of all monitors together); 0 for any other index or
// without a desktop.
int get_system_metrics(int index);

// ---- Display devices and modes ----
constexpr uint32_t DISPLAY_DEVICE_ATTACHED_TO_DESKTOP = 1;
constexpr uint32_t DISPLAY_DEVICE_PRIMARY_DEVICE = 4;
struct DisplayDevice {
    uint32_t size;  // sizeof(DisplayDevice)
    char device_name[32];
    char device_string[128];
    uint32_t state_flags;
    char device_id[128];
    char device_key[128];
};
// device null: adapters; otherwise the monitors of that adapter. out->size must be set; false
// past the last entry.
bool enum_display_devices(const char *device, uint32_t index, DisplayDevice *out);
struct DisplayMode {
    uint32_t size;  // sizeof(DisplayMode)
    uint32_t bits_per_pel;
    uint32_t pels_width;
    uint32_t pels_height;
};
// The primary monitor's mode; out->size must be set. False for another adapter name or without
// a desktop.
bool enum_display_settings_current(const char *device, DisplayMode *out);

constexpr uint32_t QUERY_ONLY_ACTIVE_PATHS = 2;
constexpr uint32_t PATH_ACTIVE = 1;
constexpr uint32_t MODE_INFO_TYPE_SOURCE = 1;
constexpr uint32_t MODE_INFO_TYPE_TARGET = 2;
struct PathInfo {
    uint32_t source_mode_index;
    uint32_t target_mode_index;
    uint32_t flags;
};
struct ModeInfo {
    uint32_t info_type;
    uint32_t width, height;                                           // source: mode size
    Point position;                                                   // source: desktop position
    uint32_t active_width, active_height, total_width, total_height;  // target
};
// flags must be QUERY_ONLY_ACTIVE_PATHS. Answers 0; 87 for a bad argument; 31 without a desktop;
// query_display_config 122 when the arrays are smaller than the sizes asked before (one path and
// two modes, source and target, per monitor).
int32_t get_display_config_buffer_sizes(uint32_t flags, uint32_t *num_paths, uint32_t *num_modes);
int32_t query_display_config(uint32_t flags, uint32_t *num_paths, PathInfo *paths,
                             uint32_t *num_modes, ModeInfo *modes);

// ---- Screen copies (device contexts and bitmaps) ----
struct Window;
struct Dc;
struct Bitmap;
struct Cursor;

// Screen contexts, memory contexts, bitmaps and copied cursors are the caller's until released
// with release_dc, delete_dc, delete_object and destroy_cursor.
Window *get_desktop_window();
// A screen device context of the primary display, for the desktop window only (else null). It
// copies from the server that answers on the display now, also after that server's restart.
Dc *get_dc(Window *window);
int release_dc(Window *window, Dc *dc);  // 1 released, 0 not a screen context
Dc *create_compatible_dc(Dc *dc);
// 1 to 32768 pixels a side; null otherwise.
Bitmap *create_compatible_bitmap(Dc *dc, int width, int height);
// Answers the previously selected bitmap (still the caller's), null on a screen context.
Bitmap *select_object(Dc *dc, Bitmap *bitmap);
constexpr int STRETCH_COLORONCOLOR = 3;
int set_stretch_blt_mode(Dc *dc, int mode);
constexpr uint32_t ROP_SRCCOPY = 0x00CC0020;
bool bit_blt(Dc *dst, int x, int y, int w, int h, Dc *src, int sx, int sy, uint32_t rop);
long get_bitmap_bits(Bitmap *bitmap, long bytes, void *out);
bool delete_dc(Dc *dc);
bool delete_object(Bitmap *bitmap);

constexpr uint32_t CURSOR_SHOWING = 1;
struct CursorInfo {
    uint32_t size;  // sizeof(CursorInfo)
    uint32_t flags;
    Cursor *cursor;
    Point screen_pos;
};
// out->size must be set. The cursor it names is the layer's: copy it to keep it.
bool get_cursor_info(CursorInfo *out);
Cursor *copy_icon(Cursor *cursor);
// The layer's own arrow, valid for the process; destroy_cursor leaves it alone.
Cursor *load_arrow_cursor();
struct IconInfo {
    bool is_icon;
    uint32_t x_hotspot, y_hotspot;
    Bitmap *mask;
    Bitmap *color;
};
// On success the caller owns out's two bitmaps and deletes them with delete_object.
bool get_icon_info(Cursor *cursor, IconInfo *out);
bool draw_icon(Dc *dc, int x, int y, Cursor *cursor);
bool destroy_cursor(Cursor *cursor);

// ---- Message windows ----
constexpr uint32_t MSG_DESTROY = 0x0002;
constexpr uint32_t MSG_CLOSE = 0x0010;
constexpr uint32_t MSG_QUIT = 0x0012;
constexpr uint32_t MSG_DISPLAYCHANGE = 0x007E;
using WindowProc = intptr_t (*)(Window *window, uint32_t msg, uintptr_t wparam, intptr_t lparam);
struct Message {
    Window *window;
    uint32_t msg;
    uintptr_t wparam;
    intptr_t lparam;
};
constexpr uint32_t ERR_ACCESS_DENIED = 5;
constexpr uint32_t ERR_INVALID_PARAMETER = 87;
constexpr uint32_t ERR_CLASS_ALREADY_EXISTS = 1410;
constexpr uint32_t ERR_CLASS_DOES_NOT_EXIST = 1411;
constexpr uint32_t ERR_CLASS_HAS_WINDOWS = 1412;
constexpr uint32_t ERR_INVALID_WINDOW_HANDLE = 1400;
constexpr uint32_t ERR_CANNOT_FIND_WND_CLASS = 1407;
// The calling thread's last error code (each thread has its own), set by the window calls that
// answer false or null.
uint32_t get_last_error();
void set_last_error(uint32_t code);
// Process-wide classes. False with ERR_INVALID_PARAMETER or ERR_CLASS_ALREADY_EXISTS.
bool register_class(const char *name, WindowProc proc);
// False with ERR_CLASS_DOES_NOT_EXIST or ERR_CLASS_HAS_WINDOWS (windows of it still exist).
bool unregister_class(const char *name);
// The window belongs to the calling thread; that thread's message loop receives a
// MSG_DISPLAYCHANGE (wparam bits per pixel, lparam width | height << 16) when the primary
// display's mode changes, also across a restart of the display's X server (the loop hears of
// the new server within about two seconds, and reports its mode then, even one equal to the
// last one reported). Null with ERR_CANNOT_FIND_WND_CLASS for a class not registered.
Window *create_window(const char *class_name, const char *title);
// Only on the window's own thread (else false with ERR_ACCESS_DENIED); runs its procedure with
// MSG_DESTROY and frees it. False with ERR_INVALID_WINDOW_HANDLE for a window that is gone.
bool destroy_window(Window *window);
// A null class name or title matches any.
Window *find_window(const char *class_name, const char *title);
// Synchronous: on another thread's window, waits without a bound until that thread's
// get_message has run the procedure, so the owner must be in its loop (0 when that thread is
// gone). On the caller's own window the procedure runs at once.
intptr_t send_message(Window *window, uint32_t msg, uintptr_t wparam, intptr_t lparam);
// On a window's own thread: waits for the next message to that thread's windows. 1 a message,
// 0 the quit message, -1 error (out NULL).
int get_message(Message *out);
intptr_t dispatch_message(const Message *msg);
// The calling thread's next get_message answers 0.
void post_quit_message(int code);
intptr_t def_window_proc(Window *window, uint32_t msg, uintptr_t wparam, intptr_t lparam);

}  // namespace kvx
