// Connections, error handling, desktop topology, screen grabs, pointer and display enumeration.
#include <X11/Xatom.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xge.h>
#include <X11/extensions/Xrandr.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <setjmp.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "kvx_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define KVX_LEFT_ALLOCATIONS_BEGIN() __lsan_disable()
#define KVX_LEFT_ALLOCATIONS_END() __lsan_enable()
#else
#define KVX_LEFT_ALLOCATIONS_BEGIN() (void)0
#define KVX_LEFT_ALLOCATIONS_END() (void)0
#endif

namespace kvx {

// ---- Rectangles ----
void set_rect(Rect *r, int32_t l, int32_t t, int32_t rr, int32_t b) {
    *r = Rect{l, t, rr, b};
}
void set_rect_empty(Rect *r) {
    *r = Rect{0, 0, 0, 0};
}
bool is_rect_empty(const Rect &r) {
    return r.right <= r.left || r.bottom <= r.top;
}
void copy_rect(Rect *dst, const Rect &src) {
    *dst = src;
}
void offset_rect(Rect *r, int32_t dx, int32_t dy) {
    r->left += dx;
    r->right += dx;
    r->top += dy;
    r->bottom += dy;
}
bool union_rect(Rect *out, const Rect &a, const Rect &b) {
    bool ea = is_rect_empty(a), eb = is_rect_empty(b);
    if (ea && eb) {
        set_rect_empty(out);
        return false;
    }
    if (ea) {
        *out = b;
        return true;
    }
    if (eb) {
        *out = a;
        return true;
    }
    *out = Rect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                std::max(a.bottom, b.bottom)};
    return true;
}
bool intersect_rect(Rect *out, const Rect &a, const Rect &b) {
    Rect r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
           std::min(a.bottom, b.bottom)};
    if (is_rect_empty(r)) {
        set_rect_empty(out);
        return false;
    }
    *out = r;
    return true;
}
bool equal_rect(const Rect &a, const Rect &b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// ---- Faults, scripted desktop, DPI ----
namespace {
std::atomic<uint32_t> g_faults{0};
std::atomic<uint32_t> g_env_consumed{0};  // one-shot faults from the environment already used
std::mutex g_script_m;
std::shared_ptr<const ScriptedDesktop> g_script;
std::atomic<bool> g_dpi_aware{false};
std::atomic<double> g_scale{1.0};

uint32_t env_faults() {
    const char *e = std::getenv("KELVANE_X11_FAULTS");
    if (!e || !*e) return 0;
    static const std::pair<const char *, Fault> names[] = {
        {"create_factory", FAULT_CREATE_FACTORY},     {"create_device", FAULT_CREATE_DEVICE},
        {"duplicate_output", FAULT_DUPLICATE_OUTPUT}, {"staging_texture", FAULT_STAGING_TEXTURE},
        {"access_lost_once", FAULT_ACCESS_LOST_ONCE}, {"register_class", FAULT_REGISTER_CLASS},
        {"cursor_info", FAULT_CURSOR_INFO},           {"display_config", FAULT_DISPLAY_CONFIG},
        {"small_surface", FAULT_SMALL_SURFACE},       {"render_grab", FAULT_RENDER_GRAB}};
    uint32_t f = 0;
    std::string s(e);
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        std::string item =
            s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        for (auto &n : names)
            if (item == n.first) f |= n.second;
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return f & ~g_env_consumed.load();
}
}  // namespace

void test_set_faults(uint32_t faults) {
    g_faults = faults;
}
uint32_t test_faults() {
    return g_faults.load() | env_faults();
}
bool fault(Fault f) {
    return (test_faults() & f) != 0;
}
bool take_fault(Fault f) {
    if (g_faults.fetch_and(~static_cast<uint32_t>(f)) & f) return true;
    if (env_faults() & f) {
        g_env_consumed.fetch_or(f);
        return true;
    }
    return false;
}

void test_use_scripted_desktop(const ScriptedDesktop *desktop) {
    std::lock_guard<std::mutex> l(g_script_m);
    g_script = desktop ? std::make_shared<const ScriptedDesktop>(*desktop) : nullptr;
}
std::shared_ptr<const ScriptedDesktop> scripted_desktop() {
    std::lock_guard<std::mutex> l(g_script_m);
    return g_script;
}

bool is_process_dpi_aware() {
    return g_dpi_aware.load();
}
bool set_process_dpi_aware() {
    g_dpi_aware = true;
    return true;
}
bool process_dpi_aware() {
    return g_dpi_aware.load();
}
void test_reset_dpi_awareness() {
    g_dpi_aware = false;
}
void test_set_logical_scale(double scale) {
    g_scale = scale > 0 ? scale : 1.0;
}
double logical_scale() {
    return g_dpi_aware.load() ? 1.0 : g_scale.load();
}

// ---- Connections and X errors ----
namespace {
std::mutex g_err_m;
std::map<Display *, int> *g_errors =
    new std::map<Display *, int>;  // never freed: handlers outlive statics

int on_x_error(Display *dpy, XErrorEvent *ev) {
    std::lock_guard<std::mutex> l(g_err_m);
    (*g_errors)[dpy] = ev->error_code ? ev->error_code : 1;
    return 0;
}
// Set on a thread while its XOpenDisplay runs (open_display): where to go instead of returning,
// which would let Xlib end the process, and the half-made connection met there.
thread_local jmp_buf *t_open_escape = nullptr;
thread_local Display *t_open_left = nullptr;
// Half-made connections given up (open_display), kept as Xlib keeps the dead ones it has made:
// freeing what Xlib left in the middle of its open is not safe.
std::vector<Display *> *g_left_opens = new std::vector<Display *>;  // guarded by g_err_m

int on_io_error(Display *dpy) {
    if (jmp_buf *escape = t_open_escape) {
        t_open_escape = nullptr;
        t_open_left = dpy;
        longjmp(*escape, 1);
    }
    return 0;
}
void on_io_exit(Display *, void *data) {
    static_cast<Conn *>(data)->dead = true;
}

void install_handlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(on_x_error);
        XSetIOErrorHandler(on_io_error);
    });
}
}  // namespace

// ---- The watchdog and bounded opens ----
namespace {

// A server that keeps a call waiting this long is taken as gone. Every call answers in
// milliseconds, a whole screen grab on a loaded machine included; a server that does not answer
// is stopped or hangs.
constexpr int kReplyBoundMs = 3000;
constexpr int kWatchPeriodMs = 250;
// How long an open waits for the server's answer.
constexpr int kOpenBoundMs = kReplyBoundMs;

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An XOpenDisplay under way on a local display.
struct Opening {
    std::string name;  // the display
    std::string path;  // its server's socket
    int64_t since;     // steady-clock milliseconds
};

struct Watch {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Conn *> conns;              // guarded by m: every open connection
    std::vector<Conn *> cut;                // guarded by m: connections shut down
    std::vector<const Opening *> openings;  // guarded by m
    std::set<std::string> unanswered;       // guarded by m: displays whose server did not answer
    bool running = false;                   // guarded by m: the thread has been started
};

// Never freed: the watchdog thread may run while the process's statics go.
Watch &watch() {
    static Watch *w = new Watch;
    return *w;
}

// Shuts the receiving side of c's socket: the call that waits for an answer reads the end of the
// stream and fails as on a server that went away, and so does every later one. The sending side
// stays, so no write raises SIGPIPE. Lock held.
void cut_locked(Watch &w, Conn *c) {
    if (std::find(w.cut.begin(), w.cut.end(), c) != w.cut.end()) return;
    shutdown(c->watch_fd, SHUT_RD);
    w.cut.push_back(c);
    w.unanswered.insert(c->name);
}

// Whether a Unix socket's peer address (len bytes) is the file or abstract name path.
bool peer_is(const sockaddr_un &peer, socklen_t len, const std::string &path) {
    const size_t off = offsetof(sockaddr_un, sun_path);
    if (peer.sun_family != AF_UNIX || len <= off) return false;
    const char *p = peer.sun_path;
    size_t n = len - off;
    if (p[0] == '\0') {
        ++p;
        --n;
    } else {
        n = strnlen(p, n);
    }
    return n == path.size() && std::memcmp(p, path.data(), n) == 0;
}

// Shuts the receiving side of every socket of the process connected to the server of o that is
// none of the watchdog's connections: among them the one o waits on, which Xlib does not tell
// while it opens. An open of that display at the same moment fails with it, as its server does
// not answer. Each socket is looked at through a copy of its descriptor, so that the checks and
// the shutdown meet one socket whatever becomes of the number meanwhile. Lock held.
void cut_opening_locked(Watch &w, const Opening &o) {
    std::set<ino_t> known;
    for (Conn *c : w.conns) {
        struct stat st {};
        if (fstat(c->watch_fd, &st) == 0) known.insert(st.st_ino);
    }
    w.unanswered.insert(o.name);
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return;
    while (const dirent *e = readdir(dir)) {
        char *end = nullptr;
        const long n = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0') continue;
        const int fd = fcntl(static_cast<int>(n), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) continue;
        struct stat st {};
        sockaddr_un peer{};
        socklen_t len = sizeof peer;
        if (fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && !known.count(st.st_ino) &&
            getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0 &&
            peer_is(peer, len, o.path))
            shutdown(fd, SHUT_RD);
        close(fd);
    }
    closedir(dir);
}

// Looks at the calls and opens under way every kWatchPeriodMs while there are any (a call
// begins without a word to it: the Call guard only stamps its start).
void watch_loop() {
    Watch &w = watch();
    std::unique_lock<std::mutex> l(w.m);
    for (;;) {
        if (w.conns.empty() && w.openings.empty()) {
            w.cv.wait(l);
            continue;
        }
        w.cv.wait_for(l, std::chrono::milliseconds(kWatchPeriodMs));
        const int64_t now = steady_ms();
        for (Conn *c : w.conns) {
            const int64_t since = c->call_since.load();
            if (since != 0 && now - since >= kReplyBoundMs) cut_locked(w, c);
        }
        for (const Opening *o : w.openings)
            if (now - o->since >= kOpenBoundMs) cut_opening_locked(w, *o);
    }
}

// Starts the watchdog's thread unless it runs. Lock held.
bool start_watch_locked(Watch &w) {
    if (w.running) return true;
    try {
        std::thread(watch_loop).detach();
    } catch (const std::system_error &) {
        return false;
    }
    w.running = true;
    return true;
}

// Puts c, just opened, under the watchdog.
bool watch_conn(Conn *c) {
    c->watch_fd = fcntl(ConnectionNumber(c->dpy), F_DUPFD_CLOEXEC, 0);
    if (c->watch_fd < 0) return false;
    Watch &w = watch();
    std::lock_guard<std::mutex> l(w.m);
    if (!start_watch_locked(w)) return false;
    w.conns.push_back(c);
    w.unanswered.erase(c->name);
    w.cv.notify_all();
    return true;
}

// An open under the watchdog's eye while it lives; false from ok() when the watchdog cannot run.
class WatchedOpening {
  public:
    explicit WatchedOpening(const std::string &name, const std::string &path)
        : o_{name, path, steady_ms()} {
        if (path.empty()) return;  // a display elsewhere is not asked either (server_answers)
        Watch &w = watch();
        std::lock_guard<std::mutex> l(w.m);
        if (!start_watch_locked(w)) return;
        w.openings.push_back(&o_);
        watched_ = true;
        w.cv.notify_all();
    }
    ~WatchedOpening() {
        if (!watched_) return;
        Watch &w = watch();
        std::lock_guard<std::mutex> l(w.m);
        w.openings.erase(std::remove(w.openings.begin(), w.openings.end(), &o_), w.openings.end());
    }
    WatchedOpening(const WatchedOpening &) = delete;
    WatchedOpening &operator=(const WatchedOpening &) = delete;
    bool ok() const { return watched_ || o_.path.empty(); }

  private:
    Opening o_;
    bool watched_ = false;
};

// XOpenDisplay, which the watchdog cuts at the bound. Xlib meets the cut either while it reads
// the server's answer to the opening (the open then answers null) or in the requests it makes
// once that has come, where it would end the process as after any lost connection that has no
// exit handler yet: on_io_error comes back here instead, and the half-made connection is left
// (its memory, as for a dead connection), its socket closed. Nothing here has a destructor to
// skip, as the jump passes over Xlib's frames only. What Xlib allocates in an open is not
// counted as leaked by the leak checker: the jump leaves some of it unreachable.
//
// The generic event extension is set up here too, under the same jump. Its set-up asks the
// server for its version once per connection (on the first extension looked up through libXext),
// and when no answer comes it frees its record of the connection while the record stays in its
// list of connections, which then corrupts the heap of the whole process. A connection lost at
// that request jumps back here before the record is freed, and is left as above.
Display *open_display(const char *name) {
    jmp_buf escape;
    if (setjmp(escape) != 0) {
        KVX_LEFT_ALLOCATIONS_END();
        Display *left = t_open_left;
        t_open_left = nullptr;
        if (left) {
            close(ConnectionNumber(left));
            std::lock_guard<std::mutex> l(g_err_m);
            g_errors->erase(left);
            g_left_opens->push_back(left);
        }
        return nullptr;
    }
    t_open_escape = &escape;
    KVX_LEFT_ALLOCATIONS_BEGIN();
    Display *dpy = XOpenDisplay(name);
    if (dpy) {
        int event_base = 0, error_base = 0;
        XGEQueryExtension(dpy, &event_base, &error_base);
    }
    KVX_LEFT_ALLOCATIONS_END();
    t_open_escape = nullptr;
    return dpy;
}

void unwatch_conn(Conn *c) {
    Watch &w = watch();
    std::lock_guard<std::mutex> l(w.m);
    w.conns.erase(std::remove(w.conns.begin(), w.conns.end(), c), w.conns.end());
    w.cut.erase(std::remove(w.cut.begin(), w.cut.end(), c), w.cut.end());
}

// The socket of a local display's server ("/tmp/.X11-unix/X0" for ":0"); empty for a display
// on another host or a name that is not understood.
std::string local_socket(const std::string &name) {
    const size_t colon = name.rfind(':');
    if (colon == std::string::npos) return "";
    const std::string host = name.substr(0, colon);
    if (!host.empty() && host != "unix") return "";
    const std::string number = name.substr(colon + 1, name.find('.', colon) - colon - 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return "";
    return "/tmp/.X11-unix/X" + number;
}

// Whether the X server of a local display answers a connection's opening within the bound, on
// a socket of our own: Xlib's open waits for that answer without a bound, and holds a lock of the
// whole process meanwhile (every extension call of every connection waits for it). Only a server
// that has just answered is opened, so that a silent one costs no open; one that answers this
// and not Xlib has its open cut by the watchdog at the bound. Displays on other hosts are not
// asked (their server is not the one that hangs with the desktop); a display that is not there
// is taken as silent.
bool server_answers(const std::string &name) {
    const std::string path = local_socket(name);
    if (path.empty()) return true;
    // The server's abstract socket first, as Xlib tries it, then the file.
    for (const bool abstract : {true, false}) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + (abstract ? 1 : 0), path.data(), path.size());
        const socklen_t len =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
        bool answered = false;
        if (connect(fd, reinterpret_cast<sockaddr *>(&addr), len) == 0) {
            // The connection's opening (X11 protocol 11.0, least significant byte first, no
            // authorisation): any answer, a refusal included, is an answer.
            const uint8_t opening[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            pollfd p{fd, POLLIN, 0};
            uint8_t reply = 0;
            answered = send(fd, opening, sizeof opening, MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(sizeof opening) &&
                       poll(&p, 1, kOpenBoundMs) == 1 && recv(fd, &reply, 1, 0) == 1;
            close(fd);
            return answered;
        }
        close(fd);
    }
    return false;
}

}  // namespace

Conn::Call::Call(Conn &c) : c_(c), lock_(c.m) {
    if (c_.call_depth++ == 0) c_.call_since.store(steady_ms());
}

Conn::Call::~Call() {
    if (--c_.call_depth == 0) c_.call_since.store(0);
}

std::shared_ptr<Conn> Conn::open() {
    install_handlers();
    const char *env = std::getenv("DISPLAY");
    if (!env || !*env) return nullptr;
    const std::string name = env;
    if (!server_answers(name)) {
        Watch &w = watch();
        std::lock_guard<std::mutex> l(w.m);
        w.unanswered.insert(name);
        return nullptr;
    }
    auto c = std::make_shared<Conn>();
    c->name = name;
    Display *dpy = nullptr;
    {
        WatchedOpening watched(name, local_socket(name));
        if (!watched.ok()) return nullptr;
        dpy = open_display(name.c_str());
    }
    if (!dpy) return nullptr;
    c->dpy = dpy;
    // At once: a cut that meets the connection from here on only makes it dead.
    XSetIOErrorExitHandler(dpy, on_io_exit, c.get());
    if (!watch_conn(c.get())) return nullptr;
    Call call(*c);
    c->screen = DefaultScreen(dpy);
    c->root = RootWindow(dpy, c->screen);
    int major = 0, minor = 0, ev = 0, err = 0;
    Bool pixmaps = False;
    c->has_shm = XShmQueryExtension(dpy) && XShmQueryVersion(dpy, &major, &minor, &pixmaps);
    c->has_render_shm = c->has_shm && pixmaps && XShmPixmapFormat(dpy) == ZPixmap &&
                        XRenderQueryExtension(dpy, &ev, &err) &&
                        XRenderFindStandardFormat(dpy, PictStandardARGB32) &&
                        XRenderFindVisualFormat(dpy, DefaultVisual(dpy, c->screen));
    if (XDamageQueryExtension(dpy, &ev, &err)) {
        c->has_damage = XDamageQueryVersion(dpy, &major, &minor) != 0;
        c->damage_event = ev;
    }
    if (XFixesQueryExtension(dpy, &ev, &err)) {
        major = 4;
        minor = 0;
        c->has_fixes = XFixesQueryVersion(dpy, &major, &minor) != 0;
        c->fixes_event = ev;
    }
    if (XRRQueryExtension(dpy, &ev, &err)) {
        major = 1;
        minor = 5;
        c->has_randr = XRRQueryVersion(dpy, &major, &minor) != 0 && (major > 1 || minor >= 5);
        c->randr_event = ev;
    }
    if (c->dead) return nullptr;
    return c;
}

Conn::~Conn() {
    if (!dpy) return;
    {
        Watch &w = watch();
        std::lock_guard<std::mutex> l(w.m);
        // A server that did not answer another connection would keep this close waiting too.
        if (watch_fd >= 0 && !dead && w.unanswered.count(name)) cut_locked(w, this);
    }
    if (dead) {
        // Xlib leaves a connection that met the end of its stream locked by the thread that met
        // it (it expects the process to end there), so XCloseDisplay here could wait for good:
        // the socket is closed, and the connection's memory (some tens of kilobytes) is left.
        close(ConnectionNumber(dpy));
    } else {
        Call call(*this);
        XCloseDisplay(dpy);
    }
    if (watch_fd >= 0) {
        unwatch_conn(this);
        close(watch_fd);
    }
    std::lock_guard<std::mutex> l(g_err_m);
    g_errors->erase(dpy);
}

int Conn::take_error() {
    std::lock_guard<std::mutex> l(g_err_m);
    auto it = g_errors->find(dpy);
    if (it == g_errors->end()) return 0;
    int e = it->second;
    g_errors->erase(it);
    return e;
}

int Conn::sync_error() {
    if (dead) return -1;
    XSync(dpy, False);
    if (dead) return -1;
    return take_error();
}

namespace {
std::mutex g_shared_m;
std::weak_ptr<Conn> g_shared;
}  // namespace

std::shared_ptr<Conn> shared_conn() {
    std::lock_guard<std::mutex> l(g_shared_m);
    auto c = g_shared.lock();
    const char *name = std::getenv("DISPLAY");
    if (c && !c->dead && name && c->name == name) return c;
    c = Conn::open();
    g_shared = c;
    return c;
}

// ---- Topology ----
int Topology::mode_bits_per_pixel() const {
    switch (layout) {
        case PixelLayout::Rgb565:
            return 16;
        case PixelLayout::Bgr888:
            return 24;
        case PixelLayout::Bgrx8888:
            return 32;
        default:
            return depth;
    }
}

bool read_topology(Conn &c, Topology *out) {
    Conn::Call l(c);
    if (c.dead) return false;
    Topology t;
    Display *dpy = c.dpy;
    t.depth = DefaultDepth(dpy, c.screen);
    int n = 0;
    XPixmapFormatValues *fmts = XListPixmapFormats(dpy, &n);
    for (int i = 0; i < n; i++)
        if (fmts[i].depth == t.depth) t.bits_per_pixel = fmts[i].bits_per_pixel;
    if (fmts) XFree(fmts);
    Visual *v = DefaultVisual(dpy, c.screen);
    if (t.depth == 16 && t.bits_per_pixel == 16 && v->red_mask == 0xF800 &&
        v->green_mask == 0x07E0 && v->blue_mask == 0x001F)
        t.layout = PixelLayout::Rgb565;
    else if (t.depth == 24 && v->red_mask == 0xFF0000 && v->green_mask == 0xFF00 &&
             v->blue_mask == 0xFF)
        t.layout = t.bits_per_pixel == 32   ? PixelLayout::Bgrx8888
                   : t.bits_per_pixel == 24 ? PixelLayout::Bgr888
                                            : PixelLayout::Other;
    t.root_width = DisplayWidth(dpy, c.screen);
    t.root_height = DisplayHeight(dpy, c.screen);
    // The root size changes with RandR; ask the server rather than the connection's cache.
    {
        ::Window r;
        int x, y;
        unsigned w, h, b, d;
        if (XGetGeometry(dpy, c.root, &r, &x, &y, &w, &h, &b, &d)) {
            t.root_width = static_cast<int>(w);
            t.root_height = static_cast<int>(h);
        }
    }
    std::vector<MonitorState> mons;
    if (c.has_randr) {
        int nm = 0;
        XRRMonitorInfo *mi = XRRGetMonitors(dpy, c.root, True, &nm);
        for (int i = 0; i < nm; i++) {
            MonitorState m;
            char *an = mi[i].name ? XGetAtomName(dpy, mi[i].name) : nullptr;
            m.name = an ? an : "monitor";
            if (an) XFree(an);
            m.root = Rect{mi[i].x, mi[i].y, mi[i].x + mi[i].width, mi[i].y + mi[i].height};
            m.primary = mi[i].primary;
            mons.push_back(m);
        }
        if (mi) XRRFreeMonitors(mi);
    }
    if (mons.empty()) {
        MonitorState m;
        m.name = "screen";
        m.root = Rect{0, 0, t.root_width, t.root_height};
        mons.push_back(m);
    }
    auto prim =
        std::find_if(mons.begin(), mons.end(), [](const MonitorState &m) { return m.primary; });
    if (prim == mons.end())
        prim = std::find_if(mons.begin(), mons.end(), [](const MonitorState &m) {
            return m.root.left == 0 && m.root.top == 0;
        });
    if (prim == mons.end()) prim = mons.begin();
    std::rotate(mons.begin(), prim, prim + 1);
    for (auto &m : mons)
        m.primary = false;
    mons[0].primary = true;
    t.origin = Point{mons[0].root.left, mons[0].root.top};
    for (auto &m : mons) {
        m.desktop = m.root;
        offset_rect(&m.desktop, -t.origin.x, -t.origin.y);
    }
    t.monitors = std::move(mons);
    *out = std::move(t);
    return true;
}

bool current_topology(Topology *out) {
    if (auto s = scripted_desktop()) {
        Topology t;
        for (auto &o : s->outputs) {
            MonitorState m;
            m.name = "scripted";
            m.desktop = o.desktop;
            m.root = o.desktop;
            m.primary = o.primary;
            m.attached = o.attached;
            m.rotation = o.rotation;
            m.pixel = o.pixel;
            t.monitors.push_back(m);
        }
        t.depth = s->bits_per_pixel == 32 ? 24 : s->bits_per_pixel;
        t.bits_per_pixel = s->bits_per_pixel;
        t.layout = s->bits_per_pixel == 32   ? PixelLayout::Bgrx8888
                   : s->bits_per_pixel == 16 ? PixelLayout::Rgb565
                   : s->bits_per_pixel == 24 ? PixelLayout::Bgr888
                                             : PixelLayout::Other;
        Rect u{0, 0, 0, 0};
        for (auto &m : t.monitors)
            union_rect(&u, u, m.desktop);
        t.root_width = rect_width(u);
        t.root_height = rect_height(u);
        *out = std::move(t);
        return true;
    }
    auto c = shared_conn();
    return c && read_topology(*c, out);
}

// ---- Grab memory ----
namespace {

struct GrabSegment {
    int shmid;
    uint8_t *base;
    size_t size;
    std::weak_ptr<uint8_t> memory;
};

std::mutex grab_segments_mutex;
std::vector<GrabSegment> grab_segments;  // guarded by grab_segments_mutex

// The segment holding [p, p + bytes), with its memory kept alive by *memory.
bool find_grab_segment(const uint8_t *p, size_t bytes, int *shmid, uint8_t **base,
                       std::shared_ptr<uint8_t> *memory) {
    std::lock_guard<std::mutex> l(grab_segments_mutex);
    for (const GrabSegment &g : grab_segments) {
        if (p < g.base || bytes > g.size || static_cast<size_t>(p - g.base) > g.size - bytes)
            continue;
        *memory = g.memory.lock();
        if (!*memory) return false;
        *shmid = g.shmid;
        *base = g.base;
        return true;
    }
    return false;
}

// A new segment the server can attach by *shmid; its memory goes with its last holder.
std::shared_ptr<uint8_t> new_segment(size_t bytes, int *shmid) {
    if (bytes == 0) return nullptr;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void *addr = shmat(id, nullptr, 0);
    // Removed at once so that nothing is left behind whatever happens to the process; the
    // server can still attach it while it is mapped here.
    shmctl(id, IPC_RMID, nullptr);
    if (addr == reinterpret_cast<void *>(-1)) return nullptr;
    auto *base = static_cast<uint8_t *>(addr);
    std::shared_ptr<uint8_t> memory(base, [](uint8_t *p) {
        {
            std::lock_guard<std::mutex> l(grab_segments_mutex);
            grab_segments.erase(std::remove_if(grab_segments.begin(), grab_segments.end(),
                                               [p](const GrabSegment &g) { return g.base == p; }),
                                grab_segments.end());
        }
        shmdt(p);
    });
    std::lock_guard<std::mutex> l(grab_segments_mutex);
    grab_segments.push_back(GrabSegment{id, base, bytes, memory});
    *shmid = id;
    return memory;
}

}  // namespace

std::shared_ptr<uint8_t> alloc_grab_memory(size_t bytes) {
    int shmid = -1;
    return new_segment(bytes, &shmid);
}

// ---- Grabs ----
namespace {

// An image whose pixels belong to a segment, not to Xlib: freed without them.
void destroy_borrowed_image(XImage **image) {
    if (!*image) return;
    (*image)->data = nullptr;
    XDestroyImage(*image);
    *image = nullptr;
}

// The server frees a picture and the pixmap under it. Lock held.
void free_pixmap_picture(Conn &c, Pixmap pixmap, Picture picture) {
    XRenderFreePicture(c.dpy, picture);
    XFreePixmap(c.dpy, pixmap);
}

// The server lets go of a segment it attached, unless the connection is gone. Lock held.
void detach_segment(Conn &c, XShmSegmentInfo *shm) {
    if (c.dead) return;
    XShmDetach(c.dpy, shm);
    c.sync_error();
}

}  // namespace

Grabber::~Grabber() {
    reset();
    if (plain_) XDestroyImage(plain_);
}

void Grabber::reset() {
    if (owner_) release(*owner_);
    owner_ = nullptr;
    release_target();
}

void Grabber::release_target() {
    if (!target_owner_) return;
    Conn &c = *target_owner_;
    Conn::Call l(c);
    // Pixmaps over the segment go before the server lets go of it.
    if (!c.dead) {
        for (const TargetPixmap &t : target_pixmaps_)
            free_pixmap_picture(c, t.pixmap, t.picture);
        if (root_picture_ != None) XRenderFreePicture(c.dpy, root_picture_);
    }
    target_pixmaps_.clear();
    root_picture_ = None;
    detach_segment(c, &target_shm_);
    destroy_borrowed_image(&target_image_);
    target_shm_ = XShmSegmentInfo{};
    target_memory_.reset();
    target_owner_ = nullptr;
}

int Grabber::grab_into(Conn &c, const Rect &r, uint8_t *pixels, int32_t pitch, Grab *out) {
    Conn::Call l(c);
    if (c.dead) return -1;
    const int w = rect_width(r), h = rect_height(r);
    if (!c.has_shm || !pixels || w <= 0 || h <= 0 || pitch < w * 4) return 0;
    int shmid = -1;
    uint8_t *base = nullptr;
    std::shared_ptr<uint8_t> memory;
    if (!find_grab_segment(pixels, static_cast<size_t>(pitch) * h, &shmid, &base, &memory))
        return 0;
    if (target_owner_ && (target_owner_ != &c || target_shm_.shmid != shmid)) release_target();
    if (!target_owner_) {
        target_shm_.shmid = shmid;
        target_shm_.shmaddr = reinterpret_cast<char *>(base);
        target_shm_.readOnly = False;
        c.take_error();
        if (!XShmAttach(c.dpy, &target_shm_) || c.sync_error() != 0) {
            target_shm_ = XShmSegmentInfo{};
            return 0;
        }
        target_owner_ = &c;
        target_memory_ = memory;
    }
    if (target_image_ && (target_image_->width != w || target_image_->height != h))
        destroy_borrowed_image(&target_image_);
    if (!target_image_) {
        target_image_ =
            XShmCreateImage(c.dpy, DefaultVisual(c.dpy, c.screen), DefaultDepth(c.dpy, c.screen),
                            ZPixmap, nullptr, &target_shm_, w, h);
        if (!target_image_) return 0;
    }
    // The server writes rows bytes_per_line apart: only a matching pitch lands in place.
    if (target_image_->bits_per_pixel != 32 || target_image_->bytes_per_line != pitch) return 0;
    // The pixels are shown through the segment, which stays mapped while they are.
    *out = Grab{pixels, w, h, pitch, 32, std::shared_ptr<uint8_t>(memory, pixels)};
    if (render_into(c, r, pixels) == 1) {
        out->opaque = true;
        return 1;
    }
    target_image_->data = reinterpret_cast<char *>(pixels);
    c.take_error();
    const Bool ok = XShmGetImage(c.dpy, c.root, target_image_, r.left, r.top, AllPlanes);
    if (!ok || c.sync_error() != 0) {
        *out = Grab{};
        return -1;
    }
    return 1;
}

// Render copies the root into a depth-32 picture with alpha 1 wherever the source has none, so
// the grab arrives opaque in the same pass that copies it, instead of a second pass over it here.
int Grabber::render_into(Conn &c, const Rect &r, uint8_t *pixels) {
    const int w = rect_width(r), h = rect_height(r);
    if (!c.has_render_shm || render_failed_ || target_image_->bytes_per_line != w * 4) return 0;
    auto give_up = [&] {
        render_failed_ = true;
        return 0;
    };
    c.take_error();
    if (root_picture_ == None) {
        XRenderPictureAttributes pa{};
        pa.subwindow_mode = IncludeInferiors;  // what is on screen, windows included
        root_picture_ = XRenderCreatePicture(
            c.dpy, c.root, XRenderFindVisualFormat(c.dpy, DefaultVisual(c.dpy, c.screen)),
            CPSubwindowMode, &pa);
    }
    auto t = std::find_if(
        target_pixmaps_.begin(), target_pixmaps_.end(),
        [&](const TargetPixmap &p) { return p.pixels == pixels && p.width == w && p.height == h; });
    if (t == target_pixmaps_.end()) {
        // A ring has a few slots; anything beyond is an old size's or an old ring's.
        constexpr size_t kMostPixmaps = 32;
        if (target_pixmaps_.size() >= kMostPixmaps) {
            free_pixmap_picture(c, target_pixmaps_.front().pixmap, target_pixmaps_.front().picture);
            target_pixmaps_.erase(target_pixmaps_.begin());
        }
        const Pixmap pm =
            XShmCreatePixmap(c.dpy, c.root, reinterpret_cast<char *>(pixels), &target_shm_,
                             static_cast<unsigned>(w), static_cast<unsigned>(h), 32);
        const Picture pic = XRenderCreatePicture(
            c.dpy, pm, XRenderFindStandardFormat(c.dpy, PictStandardARGB32), 0, nullptr);
        if (c.sync_error() != 0) {
            // Either may not exist; freeing what does not only raises errors dropped here.
            free_pixmap_picture(c, pm, pic);
            c.sync_error();
            return give_up();
        }
        target_pixmaps_.push_back(TargetPixmap{pixels, w, h, pm, pic});
        t = target_pixmaps_.end() - 1;
    }
    // The fault names no destination, for a real error from the server.
    XRenderComposite(c.dpy, PictOpSrc, root_picture_, None,
                     fault(FAULT_RENDER_GRAB) ? None : t->picture, r.left, r.top, 0, 0, 0, 0,
                     static_cast<unsigned>(w), static_cast<unsigned>(h));
    // The round trip also tells that the server has finished writing.
    if (c.sync_error() != 0) return give_up();
    return 1;
}

void Grabber::release(Conn &c) {
    if (!image_) return;
    Conn::Call l(c);
    if (shm_attached_) detach_segment(c, &shm_);
    // Textures may still show the pixels: the mapping goes with its last holder.
    memory_.reset();
    destroy_borrowed_image(&image_);
    shm_ = XShmSegmentInfo{};
    shm_attached_ = false;
    width_ = height_ = 0;
}

bool Grabber::grab(Conn &c, const Rect &r, Grab *out) {
    Conn::Call l(c);
    if (c.dead) return false;
    int w = rect_width(r), h = rect_height(r);
    if (w <= 0 || h <= 0) return false;
    if (c.has_shm) {
        if (owner_ && owner_ != &c) release(*owner_);
        // A segment that textures still show is left to them; the grab goes to a new one.
        if (image_ && (width_ != w || height_ != h || memory_.use_count() > 1)) release(c);
        if (!image_) {
            owner_ = &c;
            Visual *v = DefaultVisual(c.dpy, c.screen);
            image_ = XShmCreateImage(c.dpy, v, DefaultDepth(c.dpy, c.screen), ZPixmap, nullptr,
                                     &shm_, w, h);
            if (image_) {
                memory_ = new_segment(static_cast<size_t>(image_->bytes_per_line) * h, &shm_.shmid);
                if (memory_) {
                    shm_.shmaddr = image_->data = reinterpret_cast<char *>(memory_.get());
                    shm_.readOnly = False;
                    c.take_error();
                    shm_attached_ = XShmAttach(c.dpy, &shm_) && c.sync_error() == 0;
                }
                width_ = w;
                height_ = h;
                if (!shm_attached_) {
                    release(c);
                    c.has_shm = false;
                }
            }
        }
        if (image_ && shm_attached_) {
            c.take_error();
            Bool ok = XShmGetImage(c.dpy, c.root, image_, r.left, r.top, AllPlanes);
            if (!ok || c.sync_error() != 0) return false;
            *out = Grab{reinterpret_cast<uint8_t *>(image_->data),
                        w,
                        h,
                        image_->bytes_per_line,
                        image_->bits_per_pixel,
                        memory_};
            return true;
        }
    }
    if (plain_) {
        XDestroyImage(plain_);
        plain_ = nullptr;
    }
    c.take_error();
    plain_ = XGetImage(c.dpy, c.root, r.left, r.top, static_cast<unsigned>(w),
                       static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!plain_ || c.sync_error() != 0) return false;
    *out = Grab{reinterpret_cast<uint8_t *>(plain_->data),
                w,
                h,
                plain_->bytes_per_line,
                plain_->bits_per_pixel,
                nullptr};
    return true;
}

// Whole pixels at a time: a frame is millions of them.
void copy_opaque(const uint8_t *src, int count, uint8_t *dst) {
    using Bytes = uint8_t __attribute__((vector_size(32)));
    constexpr int kPer = sizeof(Bytes) / 4;
    Bytes alpha{};
    for (int b = 3; b < static_cast<int>(sizeof alpha); b += 4)
        alpha[b] = 0xFF;
    int i = 0;
    for (; i + kPer <= count; i += kPer) {
        Bytes v;
        std::memcpy(&v, src + 4 * i, sizeof v);
        v |= alpha;
        std::memcpy(dst + 4 * i, &v, sizeof v);
    }
    for (; i < count; i++) {
        dst[4 * i] = src[4 * i];
        dst[4 * i + 1] = src[4 * i + 1];
        dst[4 * i + 2] = src[4 * i + 2];
        dst[4 * i + 3] = 0xFF;
    }
}

void convert_row_to_bgra(const uint8_t *src, int bpp, PixelLayout layout, int count, uint8_t *dst) {
    if (layout == PixelLayout::Bgrx8888 && bpp == 32) {
        copy_opaque(src, count, dst);
    } else if (layout == PixelLayout::Rgb565 && bpp == 16) {
        for (int i = 0; i < count; i++) {
            uint16_t p = static_cast<uint16_t>(src[2 * i] | (src[2 * i + 1] << 8));
            uint8_t r = (p >> 11) & 31, g = (p >> 5) & 63, b = p & 31;
            dst[4 * i] = static_cast<uint8_t>((b << 3) | (b >> 2));
            dst[4 * i + 1] = static_cast<uint8_t>((g << 2) | (g >> 4));
            dst[4 * i + 2] = static_cast<uint8_t>((r << 3) | (r >> 2));
            dst[4 * i + 3] = 0xFF;
        }
    } else if (layout == PixelLayout::Bgr888 && bpp == 24) {
        for (int i = 0; i < count; i++) {
            dst[4 * i] = src[3 * i];
            dst[4 * i + 1] = src[3 * i + 1];
            dst[4 * i + 2] = src[3 * i + 2];
            dst[4 * i + 3] = 0xFF;
        }
    } else {
        std::memset(dst, 0, static_cast<size_t>(count) * 4);
    }
}

bool read_cursor_image(Conn &c, CursorImage *out) {
    Conn::Call l(c);
    if (c.dead || !c.has_fixes) return false;
    XFixesCursorImage *ci = XFixesGetCursorImage(c.dpy);
    if (!ci) return false;
    out->width = ci->width;
    out->height = ci->height;
    out->xhot = ci->xhot;
    out->yhot = ci->yhot;
    out->serial = ci->cursor_serial;
    out->argb.resize(static_cast<size_t>(ci->width) * ci->height);
    for (size_t i = 0; i < out->argb.size(); i++)
        out->argb[i] = static_cast<uint32_t>(ci->pixels[i]);
    XFree(ci);
    return true;
}

// ---- Monitors, pointer ----
namespace {
Rect scale_rect(const Rect &r) {
    double s = logical_scale();
    if (s == 1.0) return r;
    return Rect{static_cast<int32_t>(r.left / s), static_cast<int32_t>(r.top / s),
                static_cast<int32_t>(r.right / s), static_cast<int32_t>(r.bottom / s)};
}
}  // namespace

bool get_monitor_info(MonitorId monitor, MonitorInfo *out) {
    Topology t;
    if (!current_topology(&t) || monitor <= 0 || monitor > static_cast<int>(t.monitors.size()))
        return false;
    const MonitorState &m = t.monitors[monitor - 1];
    out->monitor = out->work = scale_rect(m.desktop);
    out->flags = m.primary ? MONITOR_FLAG_PRIMARY : 0;
    std::snprintf(out->device, sizeof out->device, "%s", m.name.c_str());
    return true;
}

bool enum_display_monitors(MonitorEnumProc proc, void *user) {
    Topology t;
    if (!current_topology(&t)) return false;
    for (size_t i = 0; i < t.monitors.size(); i++)
        if (!proc(static_cast<MonitorId>(i + 1), scale_rect(t.monitors[i].desktop), user)) break;
    return true;
}

int get_system_metrics(int index) {
    if (index != METRIC_CX_VIRTUAL_SCREEN) return 0;
    Topology t;
    if (!current_topology(&t)) return 0;
    Rect u{0, 0, 0, 0};
    for (auto &m : t.monitors)
        union_rect(&u, u, m.desktop);
    return rect_width(scale_rect(u));
}

bool get_cursor_pos(Point *out) {
    Point p{0, 0};
    if (auto s = scripted_desktop()) {
        p = s->pointer.position;
    } else {
        auto c = shared_conn();
        if (!c) return false;
        Topology t;
        if (!read_topology(*c, &t)) return false;
        Conn::Call l(*c);
        ::Window r, ch;
        int rx, ry, wx, wy;
        unsigned mask;
        if (!XQueryPointer(c->dpy, c->root, &r, &ch, &rx, &ry, &wx, &wy, &mask)) return false;
        p = Point{rx - t.origin.x, ry - t.origin.y};
    }
    double s = logical_scale();
    if (s != 1.0) p = Point{static_cast<int32_t>(p.x / s), static_cast<int32_t>(p.y / s)};
    *out = p;
    return true;
}

// ---- Display devices and modes ----
namespace {
const char *kAdapterName = "\\\\.\\DISPLAY1";
}

bool enum_display_devices(const char *device, uint32_t index, DisplayDevice *out) {
    if (!out || out->size != sizeof(DisplayDevice)) return false;
    Topology t;
    if (!current_topology(&t)) return false;
    uint32_t size = out->size;
    *out = DisplayDevice{};
    out->size = size;
    if (!device) {
        if (index != 0) return false;
        std::snprintf(out->device_name, sizeof out->device_name, "%s", kAdapterName);
        std::snprintf(out->device_string, sizeof out->device_string, "X11 screen");
        out->state_flags = DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | DISPLAY_DEVICE_PRIMARY_DEVICE;
        std::snprintf(out->device_id, sizeof out->device_id, "X11\\SCREEN_0");
        std::snprintf(out->device_key, sizeof out->device_key, "X11\\Screens\\0");
        return true;
    }
    if (std::strcmp(device, kAdapterName) != 0 || index >= t.monitors.size()) return false;
    const MonitorState &m = t.monitors[index];
    std::snprintf(out->device_name, sizeof out->device_name, "%s\\Monitor%u", kAdapterName, index);
    std::snprintf(out->device_string, sizeof out->device_string, "%s", m.name.c_str());
    out->state_flags =
        DISPLAY_DEVICE_ATTACHED_TO_DESKTOP | (m.primary ? DISPLAY_DEVICE_PRIMARY_DEVICE : 0);
    std::snprintf(out->device_id, sizeof out->device_id, "X11\\MONITOR_%u", index);
    std::snprintf(out->device_key, sizeof out->device_key, "X11\\Monitors\\%u", index);
    return true;
}

bool enum_display_settings_current(const char *device, DisplayMode *out) {
    if (!out || out->size != sizeof(DisplayMode)) return false;
    if (device && std::strcmp(device, kAdapterName) != 0) return false;
    if (device && take_fault(FAULT_ADAPTER_MODE_ONCE)) return false;
    Topology t;
    if (!current_topology(&t) || t.monitors.empty()) return false;
    out->bits_per_pel = static_cast<uint32_t>(t.mode_bits_per_pixel());
    out->pels_width = static_cast<uint32_t>(rect_width(t.monitors[0].desktop));
    out->pels_height = static_cast<uint32_t>(rect_height(t.monitors[0].desktop));
    return true;
}

int32_t get_display_config_buffer_sizes(uint32_t flags, uint32_t *num_paths, uint32_t *num_modes) {
    if (fault(FAULT_DISPLAY_CONFIG)) return 31;
    if (flags != QUERY_ONLY_ACTIVE_PATHS || !num_paths || !num_modes) return 87;
    Topology t;
    if (!current_topology(&t)) return 31;
    *num_paths = static_cast<uint32_t>(t.monitors.size());
    *num_modes = *num_paths * 2;
    return 0;
}

int32_t query_display_config(uint32_t flags, uint32_t *num_paths, PathInfo *paths,
                             uint32_t *num_modes, ModeInfo *modes) {
    if (fault(FAULT_DISPLAY_CONFIG)) return 31;
    if (flags != QUERY_ONLY_ACTIVE_PATHS || !num_paths || !num_modes || !paths || !modes) return 87;
    Topology t;
    if (!current_topology(&t)) return 31;
    uint32_t n = static_cast<uint32_t>(t.monitors.size());
    if (*num_paths < n || *num_modes < 2 * n) return 122;  // insufficient buffer
    for (uint32_t i = 0; i < n; i++) {
        const MonitorState &m = t.monitors[i];
        uint32_t w = static_cast<uint32_t>(rect_width(m.desktop)),
                 h = static_cast<uint32_t>(rect_height(m.desktop));
        paths[i] = PathInfo{2 * i, 2 * i + 1, PATH_ACTIVE};
        modes[2 * i] =
            ModeInfo{MODE_INFO_TYPE_SOURCE, w, h, Point{m.desktop.left, m.desktop.top}, 0, 0, 0, 0};
        modes[2 * i + 1] = ModeInfo{MODE_INFO_TYPE_TARGET, 0, 0, Point{0, 0}, w, h, w, h};
    }
    *num_paths = n;
    *num_modes = 2 * n;
    return 0;
}

}  // namespace kvx
