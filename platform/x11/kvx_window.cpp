// Message windows: classes, per-thread message queues, synchronous cross-thread sends, and the
// display-change message made from RandR events on the owning thread's own X connection, which
// is opened again when its server goes away and another answers on the display.
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

#include "kvx_internal.h"

namespace kvx {

namespace {
thread_local uint32_t t_last_error = 0;

struct Pending {
    Message msg;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    intptr_t result = 0;
};

struct DisplaySignature {
    int width = 0, height = 0, bpp = 0;
    bool operator==(const DisplaySignature &) const = default;
};

// A lost connection is opened again soon after, then at gaps that grow to a bound while no
// server answers: a server that is away costs a refused connect now and then, and one that is
// back is heard from within the bound.
constexpr int kReopenFirstMs = 100;
constexpr int kReopenMostMs = 2000;

struct Queue {
    std::mutex m;  // guards the fields up to `conn`
    int efd = -1;
    std::deque<std::shared_ptr<Pending>> sent;
    std::deque<Message> posted;
    bool quit = false;
    bool gone = false;
    std::vector<Window *> windows;
    // Display changes; open while the thread has windows and a server answers.
    std::shared_ptr<Conn> conn;
    // The owning thread's alone, no lock: the display's mode as last reported (zero while it was
    // never read), a change waiting for its burst of events to settle, and when a missing
    // connection is opened next.
    DisplaySignature signature;
    bool change_pending = false;
    std::chrono::steady_clock::time_point change_due;
    std::chrono::steady_clock::time_point reopen_due;
    int reopen_gap_ms = kReopenFirstMs;

    Queue() { efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
    ~Queue();
    void wake() {
        uint64_t one = 1;
        if (efd < 0) return;
        // A full counter already wakes the reader, so a failed write loses nothing.
        [[maybe_unused]] ssize_t n = write(efd, &one, sizeof one);
    }
};

void finish(Pending &p, intptr_t result) {
    std::lock_guard<std::mutex> l(p.m);
    p.result = result;
    p.done = true;
    p.cv.notify_all();
}

Queue::~Queue() {
    std::deque<std::shared_ptr<Pending>> left;
    {
        std::lock_guard<std::mutex> l(m);
        gone = true;
        left.swap(sent);
    }
    for (auto &p : left)
        finish(*p, 0);
    if (efd >= 0) close(efd);
}

// The queue of the calling thread; it lives as long as the thread.
std::shared_ptr<Queue> &thread_queue() {
    thread_local std::shared_ptr<Queue> q = std::make_shared<Queue>();
    return q;
}

bool read_signature(Conn &c, DisplaySignature *out) {
    Topology t;
    if (!read_topology(c, &t) || t.monitors.empty()) return false;
    *out = DisplaySignature{rect_width(t.monitors[0].desktop), rect_height(t.monitors[0].desktop),
                            t.mode_bits_per_pixel()};
    return true;
}

// A connection that hears of the display's changes, with the display's mode now in *sig; null
// when no server answers (or it went away meanwhile).
std::shared_ptr<Conn> open_for_changes(DisplaySignature *sig) {
    auto c = Conn::open();
    if (!c) return nullptr;
    Conn::Call cl(*c);
    if (c->has_randr)
        XRRSelectInput(
            c->dpy, c->root,
            RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    // Monitors added or removed reach clients only as a change of the root window.
    XSelectInput(c->dpy, c->root, StructureNotifyMask);
    c->sync_error();
    // Read after the selection: a change from here on comes as events too.
    if (!read_signature(*c, sig)) return nullptr;
    return c;
}

// Owning thread: the next open of a missing connection after a failed one (or a loss).
void schedule_reopen(Queue &q, bool first) {
    q.reopen_gap_ms = first ? kReopenFirstMs : std::min(q.reopen_gap_ms * 2, kReopenMostMs);
    q.reopen_due = std::chrono::steady_clock::now() + std::chrono::milliseconds(q.reopen_gap_ms);
}

// Owning thread, lock held: every window of the thread hears of the display's new mode.
void post_display_change(Queue &q, const DisplaySignature &sig) {
    for (Window *w : q.windows)
        q.posted.push_back(
            Message{w, MSG_DISPLAYCHANGE, static_cast<uintptr_t>(sig.bpp),
                    static_cast<intptr_t>((sig.width & 0xFFFF) | ((sig.height & 0xFFFF) << 16))});
}

// Owning thread: opens the missing connection of a thread with windows once it is due, and
// reports the display's mode then, even one equal to the mode last reported: while no server
// could be heard, the windows may have met another mode (a restarted server's first one, before
// a change back), so only they can tell whether they are built on this one.
void reopen_if_due(Queue &q) {
    if (std::chrono::steady_clock::now() < q.reopen_due) return;
    DisplaySignature sig;
    std::shared_ptr<Conn> c = open_for_changes(&sig);
    if (!c) {
        schedule_reopen(q, false);
        return;
    }
    std::lock_guard<std::mutex> l(q.m);
    q.conn = std::move(c);
    q.reopen_gap_ms = kReopenFirstMs;
    q.signature = sig;
    post_display_change(q, sig);
}

// Owning thread: the connection that hears of display changes, null while there is none;
// *missing when the thread has windows but no connection (a scripted desktop needs none). One
// whose server went away (or stopped answering) is given up, which closes its socket, and opened
// again once a server answers on the display, on the schedule above.
std::shared_ptr<Conn> conn_for_changes(Queue &q, bool *missing) {
    std::shared_ptr<Conn> c;
    bool windows, lost;
    {
        std::lock_guard<std::mutex> l(q.m);
        c = q.conn;
        windows = !q.windows.empty();
        lost = c && c->dead;
        if (lost) q.conn.reset();
    }
    if (lost) {
        c.reset();
        q.change_pending = false;
        schedule_reopen(q, true);
    }
    *missing = !c && windows && !scripted_desktop();
    if (!*missing) return c;
    reopen_if_due(q);
    std::lock_guard<std::mutex> l(q.m);
    return q.conn;
}
}  // namespace

struct Window {
    std::string class_name;
    std::string title;
    WindowProc proc = nullptr;
    std::weak_ptr<Queue> queue;
    std::thread::id owner;
    bool desktop = false;
};

namespace {
std::mutex g_m;
std::map<std::string, WindowProc> *g_classes = new std::map<std::string, WindowProc>;
std::vector<Window *> *g_windows = new std::vector<Window *>;

bool alive(Window *w) {
    return std::find(g_windows->begin(), g_windows->end(), w) != g_windows->end();
}

intptr_t call_proc(Window *w, uint32_t msg, uintptr_t wp, intptr_t lp) {
    WindowProc proc = nullptr;
    {
        std::lock_guard<std::mutex> l(g_m);
        if (!alive(w)) return 0;
        proc = w->proc;
    }
    return proc ? proc(w, msg, wp, lp) : 0;
}
}  // namespace

uint32_t get_last_error() {
    return t_last_error;
}
void set_last_error(uint32_t code) {
    t_last_error = code;
}

Window *get_desktop_window() {
    static Window desktop{"", "", nullptr, {}, {}, true};
    return &desktop;
}

bool register_class(const char *name, WindowProc proc) {
    if (!name || !proc) {
        set_last_error(ERR_INVALID_PARAMETER);
        return false;
    }
    if (fault(FAULT_REGISTER_CLASS)) {
        set_last_error(ERR_CLASS_ALREADY_EXISTS);
        return false;
    }
    std::lock_guard<std::mutex> l(g_m);
    if (!g_classes->emplace(name, proc).second) {
        set_last_error(ERR_CLASS_ALREADY_EXISTS);
        return false;
    }
    return true;
}

bool unregister_class(const char *name) {
    std::lock_guard<std::mutex> l(g_m);
    auto it = name ? g_classes->find(name) : g_classes->end();
    if (it == g_classes->end()) {
        set_last_error(ERR_CLASS_DOES_NOT_EXIST);
        return false;
    }
    for (Window *w : *g_windows)
        if (w->class_name == name) {
            set_last_error(ERR_CLASS_HAS_WINDOWS);
            return false;
        }
    g_classes->erase(it);
    return true;
}

Window *create_window(const char *class_name, const char *title) {
    auto &q = thread_queue();
    auto w = std::make_unique<Window>();
    {
        std::lock_guard<std::mutex> l(g_m);
        auto it = class_name ? g_classes->find(class_name) : g_classes->end();
        if (it == g_classes->end()) {
            set_last_error(ERR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        w->class_name = class_name;
        w->title = title ? title : "";
        w->proc = it->second;
        w->queue = q;
        w->owner = std::this_thread::get_id();
    }
    // The connection is the thread's own (no other thread sets it): opened without the lock,
    // which senders take.
    bool first_window;
    {
        std::lock_guard<std::mutex> l(q->m);
        first_window = q->windows.empty();
    }
    std::shared_ptr<Conn> c;
    if (first_window && !scripted_desktop()) {
        q->signature = DisplaySignature{};
        c = open_for_changes(&q->signature);
        // Without a server now, the thread's loop opens it once one answers.
        if (!c) schedule_reopen(*q, true);
    }
    {
        std::lock_guard<std::mutex> l(q->m);
        if (c) q->conn = std::move(c);
        q->windows.push_back(w.get());
    }
    std::lock_guard<std::mutex> l(g_m);
    g_windows->push_back(w.get());
    return w.release();
}

bool destroy_window(Window *w) {
    {
        std::lock_guard<std::mutex> l(g_m);
        if (!w || !alive(w)) {
            set_last_error(ERR_INVALID_WINDOW_HANDLE);
            return false;
        }
        if (w->owner != std::this_thread::get_id()) {
            set_last_error(ERR_ACCESS_DENIED);
            return false;
        }
    }
    call_proc(w, MSG_DESTROY, 0, 0);
    {
        std::lock_guard<std::mutex> l(g_m);
        g_windows->erase(std::find(g_windows->begin(), g_windows->end(), w));
    }
    auto &q = thread_queue();
    std::shared_ptr<Conn> closing;
    {
        std::lock_guard<std::mutex> l(q->m);
        q->windows.erase(std::remove(q->windows.begin(), q->windows.end(), w), q->windows.end());
        std::erase_if(q->posted, [w](const Message &m) { return m.window == w; });
        if (q->windows.empty()) closing.swap(q->conn);
    }
    delete w;
    return true;
}

Window *find_window(const char *class_name, const char *title) {
    std::lock_guard<std::mutex> l(g_m);
    for (Window *w : *g_windows)
        if ((!class_name || w->class_name == class_name) && (!title || w->title == title)) return w;
    return nullptr;
}

intptr_t send_message(Window *w, uint32_t msg, uintptr_t wp, intptr_t lp) {
    std::shared_ptr<Queue> q;
    bool same_thread = false;
    {
        std::lock_guard<std::mutex> l(g_m);
        if (!w || !alive(w)) {
            set_last_error(ERR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        q = w->queue.lock();
        same_thread = w->owner == std::this_thread::get_id();
    }
    if (same_thread) return call_proc(w, msg, wp, lp);
    if (!q) return 0;
    auto p = std::make_shared<Pending>();
    p->msg = Message{w, msg, wp, lp};
    {
        std::lock_guard<std::mutex> l(q->m);
        if (q->gone) return 0;
        q->sent.push_back(p);
    }
    q->wake();
    std::unique_lock<std::mutex> l(p->m);
    p->cv.wait(l, [&] { return p->done; });
    return p->result;
}

void post_quit_message(int) {
    auto &q = thread_queue();
    std::lock_guard<std::mutex> l(q->m);
    q->quit = true;
}

intptr_t def_window_proc(Window *, uint32_t, uintptr_t, intptr_t) {
    return 0;
}

intptr_t dispatch_message(const Message *msg) {
    if (!msg || !msg->window) return 0;
    return call_proc(msg->window, msg->msg, msg->wparam, msg->lparam);
}

int get_message(Message *out) {
    if (!out) return -1;
    auto &q = thread_queue();
    for (;;) {
        std::shared_ptr<Pending> sent;
        {
            std::lock_guard<std::mutex> l(q->m);
            if (!q->sent.empty()) {
                sent = q->sent.front();
                q->sent.pop_front();
            } else if (!q->posted.empty()) {
                *out = q->posted.front();
                q->posted.pop_front();
                return 1;
            } else if (q->quit) {
                q->quit = false;
                *out = Message{nullptr, MSG_QUIT, 0, 0};
                return 0;
            }
        }
        if (sent) {
            // Messages sent from other threads run here, inside the loop, as the platform does.
            finish(*sent,
                   call_proc(sent->msg.window, sent->msg.msg, sent->msg.wparam, sent->msg.lparam));
            continue;
        }
        bool missing = false;
        std::shared_ptr<Conn> c = conn_for_changes(*q, &missing);
        // Just opened: what it brought (a display change) is handed out first.
        if (missing && c) continue;
        pollfd fds[2] = {{q->efd, POLLIN, 0}, {c ? ConnectionNumber(c->dpy) : -1, POLLIN, 0}};
        // Waits for a message or an X event, at most until a settled change or a reopen is due:
        // a message ends the wait at once, whatever is due.
        auto bound = [](std::chrono::steady_clock::time_point due) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            due - std::chrono::steady_clock::now())
                            .count();
            return static_cast<int>(std::max<long long>(0, left));
        };
        int timeout = -1;
        if (q->change_pending) timeout = bound(q->change_due);
        if (missing)
            timeout = timeout < 0 ? bound(q->reopen_due) : std::min(timeout, bound(q->reopen_due));
        // Pending X events must be read before sleeping: Xlib may already hold them.
        bool x_queued = false;
        if (c && !c->dead) {
            Conn::Call cl(*c);
            x_queued = XPending(c->dpy) > 0;
        }
        if (!x_queued) poll(fds, c ? 2 : 1, timeout);
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            [[maybe_unused]] ssize_t n = read(q->efd, &v, sizeof v);
        }
        if (c && !c->dead) {
            Conn::Call cl(*c);
            while (!c->dead && XPending(c->dpy) > 0) {
                XEvent ev;
                XNextEvent(c->dpy, &ev);
                bool change = ev.type == ConfigureNotify ||
                              (c->has_randr && (ev.type == c->randr_event + RRScreenChangeNotify ||
                                                ev.type == c->randr_event + RRNotify));
                if (ev.type == ConfigureNotify ||
                    (c->has_randr && ev.type == c->randr_event + RRScreenChangeNotify))
                    XRRUpdateConfiguration(&ev);
                if (change && !q->change_pending) {
                    // A mode change comes as a burst of events: report it once they have settled.
                    q->change_pending = true;
                    q->change_due =
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
                }
            }
        }
        // Lost meanwhile: given up at the top of the loop.
        if (c && c->dead) continue;
        if (q->change_pending && std::chrono::steady_clock::now() >= q->change_due) {
            q->change_pending = false;
            DisplaySignature sig;
            if (c && read_signature(*c, &sig) && !(sig == q->signature)) {
                q->signature = sig;
                std::lock_guard<std::mutex> l(q->m);
                post_display_change(*q, sig);
            }
        }
    }
}

}  // namespace kvx
