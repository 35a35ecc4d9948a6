// Desktop capture and software H.264 encode, for bench/run-x264.
//
//   x264-bench paint                  draws a changing desktop on $DISPLAY until killed
//   x264-bench encode SECONDS FPS OUT captures $DISPLAY and encodes it with libvidenc_x264
//   x264-bench peer -- CMD ARGS...    runs CMD and reports its CPU time
//
// encode captures through the capture plug-ins (the streaming server's default list) and falls
// back to an XShm loop of its own when none of them loads. It prints one "result" line.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "module_depr.h"
#include "utils/circular_buffer.h"
#include "utils/image.h"
#include "utils/time.h"

namespace {

// The screen's size, read from the display at start.
int g_width = 1920;
int g_height = 1080;

// Replaces the default size with the display's; fails when the display is missing or smaller than
// the painter needs, because make_desktop takes rnd() % (g_width - ww) with ww as large as 999.
bool read_screen_size() {
    Display *d = XOpenDisplay(nullptr);
    if (!d) return false;
    g_width = DisplayWidth(d, DefaultScreen(d));
    g_height = DisplayHeight(d, DefaultScreen(d));
    XCloseDisplay(d);
    // The painted windows are up to 999 pixels wide.
    return g_width >= 1000 && g_height >= 240;
}

using Clock = std::chrono::steady_clock;

// A per-thread clock, so the capture thread and the encoding thread are measured apart.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double cpu_seconds(const rusage &r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// One full-screen XShm image on the default display.
class ShmImage {
  public:
    // Creates the image with no data, then a private segment of bytes_per_line * height bytes,
    // attached both here and in the X server; any failure leaves attached_ false, so ok() reports
    // it.
    explicit ShmImage(Display *d) : d_(d) {
        const int scr = DefaultScreen(d);
        img_ = XShmCreateImage(d, DefaultVisual(d, scr), DefaultDepth(d, scr), ZPixmap, nullptr,
                               &shm_, g_width, g_height);
        if (!img_) return;
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img_->bytes_per_line) * img_->height,
                            IPC_CREAT | 0600);
        if (shm_.shmid < 0) return;
        shm_.shmaddr = img_->data = static_cast<char *>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        attached_ = XShmAttach(d, &shm_);
        XSync(d, False);
        // Marked for removal only after XSync, when the server has attached; the segment then
        // disappears once both sides detach, even if the process is killed.
        shmctl(shm_.shmid, IPC_RMID, nullptr);
    }
    ~ShmImage() {
        if (attached_) XShmDetach(d_, &shm_);
        if (img_) {
            // The data came from shmat, so it is detached here and the pointer cleared before
            // XDestroyImage, which would otherwise free it as ordinary memory.
            if (img_->data) shmdt(img_->data);
            img_->data = nullptr;
            XDestroyImage(img_);
        }
    }
    ShmImage(const ShmImage &) = delete;
    ShmImage &operator=(const ShmImage &) = delete;
    // 32 bits per pixel is required because both the painter and the own capture treat each row as
    // uint32_t pixels.
    bool ok() const { return attached_ && img_ && img_->bits_per_pixel == 32; }
    XImage *image() const { return img_; }

  private:
    Display *d_;
    XImage *img_ = nullptr;
    XShmSegmentInfo shm_{};
    bool attached_ = false;
};

// ---- the changing desktop -------------------------------------------------------------------

// A desktop-like picture twice the screen's height: gradient background, windows with lines of
// "text", a title bar; the painter scrolls through it and moves a box over it.
std::vector<uint32_t> make_desktop() {
    // Twice the screen's height, so any scroll of up to g_height - 1 rows still has a full screen
    // of rows below it.
    const int h = g_height * 2;
    std::vector<uint32_t> px(static_cast<size_t>(g_width) * h);
    uint32_t seed = 12345;
    // A linear congruential step from a fixed seed, so every run draws the same desktop; the top
    // 24 bits are returned.
    auto rnd = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < g_width; ++x)
            px[static_cast<size_t>(y) * g_width + x] =
                ((x * 255 / g_width) << 16) | ((y * 255 / h) << 8) | 0x60;
    for (int win = 0; win < 24; ++win) {
        const int ww = 300 + static_cast<int>(rnd() % 700);
        const int wh = 200 + static_cast<int>(rnd() % 500);
        const int wx = static_cast<int>(rnd() % (g_width - ww));
        const int wy = static_cast<int>(rnd() % (h - wh));
        const uint32_t title = rnd() & 0xffffff;
        for (int y = wy; y < wy + wh; ++y) {
            for (int x = wx; x < wx + ww; ++x) {
                uint32_t c = 0xf4f4f4;
                // The top 24 rows of a window are its title bar; below, rows 5 to 13 of every 18,
                // inside an 8-pixel margin, get dark pixels at random, about one in three.
                if (y < wy + 24) {
                    c = title;
                } else if ((y - wy) % 18 > 4 && (y - wy) % 18 < 14 && x > wx + 8 &&
                           x < wx + ww - 8 && (rnd() % 3) == 0) {
                    c = 0x202020;  // glyph pixels
                }
                px[static_cast<size_t>(y) * g_width + x] = c;
            }
        }
    }
    return px;
}

// Written from the signal handler, hence volatile sig_atomic_t; the paint loop checks it once per
// frame.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

int paint() {
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    Display *d = XOpenDisplay(nullptr);
    if (!d) {
        fprintf(stderr, "paint: cannot open display\n");
        return 1;
    }
    int rc = 1;
    {
        // Scoped so that the ShmImage is destroyed, detaching through the display, before
        // XCloseDisplay.
        ShmImage shm(d);
        if (shm.ok()) {
            rc = 0;
            const std::vector<uint32_t> desktop = make_desktop();
            Window root = DefaultRootWindow(d);
            GC gc = DefaultGC(d, DefaultScreen(d));
            XImage *img = shm.image();
            const auto period = std::chrono::microseconds(1000000 / 60);
            auto next = Clock::now();
            for (int frame = 0; !g_stop; ++frame) {
                // Scrolls 3 rows per frame and wraps after g_height rows; at 1080 rows, frame 400
                // starts at row 1200 % 1080 = 120.
                const int scroll = (frame * 3) % g_height;
                for (int y = 0; y < g_height; ++y) {
                    auto *row = reinterpret_cast<uint32_t *>(img->data + y * img->bytes_per_line);
                    memcpy(row, &desktop[static_cast<size_t>(y + scroll) * g_width],
                           g_width * sizeof(uint32_t));
                }
                // A 160x160 box moves 7 pixels right per frame and wraps before the right edge;
                // vertically it wraps within `band` rows starting at row `band`, so at 1080 rows
                // its top stays between 400 and 799.
                const int bx = (frame * 7) % (g_width - 160);
                const int band = g_height * 10 / 27;  // 400 rows at 1080
                const int by = band + (frame * 5) % band;
                for (int y = by; y < by + 160; ++y) {
                    auto *row = reinterpret_cast<uint32_t *>(img->data + y * img->bytes_per_line);
                    for (int x = bx; x < bx + 160; ++x)
                        row[x] = 0xd02020 + (frame & 0xff);
                }
                XShmPutImage(d, root, gc, img, 0, 0, 0, 0, g_width, g_height, False);
                // Waits until the server has taken the image, so the next frame cannot overwrite
                // the shared memory while it is being read.
                XSync(d, False);
                // The deadline advances by a fixed period rather than from now, so lateness does
                // not accumulate; a late frame's sleep_until returns at once.
                next += period;
                std::this_thread::sleep_until(next);
            }
        } else {
            fprintf(stderr, "paint: no XShm image\n");
        }
    }
    XCloseDisplay(d);
    return rc;
}

// ---- capture and encode ---------------------------------------------------------------------

FILE *g_out = nullptr;

// Writes each NAL's bytes to the output file as it arrives; frame-end markers carry no data and
// are skipped.
int write_nal(VideoEncode_depr_t *rec) {
    const EncodedNAL_t &n = rec->encoded_nal;
    if (n.type != NAL_FRAME_END && n.size > 0)
        fwrite(n.data, 1, static_cast<size_t>(n.size), g_out);
    return 0;
}

int ignore_notify(uint8_t) {
    return 0;
}

// Capture through the plug-ins, or through XShm of our own.
class Capture {
  public:
    // Plug-in cleanup only when a plug-in is in use; the ShmImage is released before its display
    // is closed.
    ~Capture() {
        if (api_) {
            api_->cleanup(&rec_);
            module_depr_cleanup(&mod_);
        }
        own_.reset();
        if (display_) XCloseDisplay(display_);
        image_dealloc(&own_frame_);
    }
    bool open(const char *dir) {
        // X264_BENCH_OWN_CAPTURE=1 skips the plug-ins.
        const char *own = getenv("X264_BENCH_OWN_CAPTURE");
        // The list names two capture plug-ins; init returning 1 is taken as failure, and any other
        // value as success.
        if ((!own || strcmp(own, "1") != 0) &&
            module_depr_load_from_string(&mod_, dir, "libvidcap_dxgi.so,libvidcap_gdi.so") == 0) {
            api_ = static_cast<video_capture_api_t *>(module_depr_funcs(&mod_));
            if (api_ && api_->init(&rec_) != 1) {
                if (api_->set_notify) api_->set_notify(ignore_notify);
                name_ = module_depr_get_name(&mod_);
                return true;
            }
            // On a failed init the module is unloaded and api_ cleared, so the fallback runs and
            // the destructor does not clean up the plug-in again.
            module_depr_cleanup(&mod_);
            api_ = nullptr;
        }
        display_ = XOpenDisplay(nullptr);
        if (!display_) return false;
        own_ = std::make_unique<ShmImage>(display_);
        if (!own_->ok()) return false;
        // The frame's stride is the XImage's row length, so one cb_write copies the whole captured
        // image.
        if (image_alloc_w_stride(&own_frame_, IMAGE_TYPE_BGRA, g_width, g_height,
                                 own_->image()->bytes_per_line) != 0)
            return false;
        name_ = "own XShm loop";
        return true;
    }
    Image_t_new *frame() { return api_ ? &rec_.raw_frame : &own_frame_; }
    // Returns the plug-in's result, or on the own path 0 for a frame written, 1 when XShmGetImage
    // fails, and 2 when the ring is full and the frame is dropped.
    int get() {
        if (api_) return api_->get(&rec_);
        if (!XShmGetImage(display_, DefaultRootWindow(display_), own_->image(), 0, 0, AllPlanes))
            return 1;
        if (cb_is_full(&own_frame_.cb)) return 2;
        cb_write(&own_frame_.cb, own_->image()->data, static_cast<uint32_t>(own_frame_.size),
                 get_timestamp());
        return 0;
    }
    const std::string &name() const { return name_; }

  private:
    Module_depr_t mod_{};
    video_capture_api_t *api_ = nullptr;
    VideoCapture_depr_t rec_{};
    Display *display_ = nullptr;
    std::unique_ptr<ShmImage> own_;
    Image_t_new own_frame_{};
    std::string name_;
};

int encode(double seconds, int fps, const char *out_path) {
    const char *dir = getenv("KELVANE_MODULES");
    if (!dir) dir = KELVANE_DEFAULT_MODULES_PATH;
    g_out = fopen(out_path, "wb");
    if (!g_out) return 1;

    Capture capture;
    if (!capture.open(dir)) {
        fprintf(stderr, "encode: no capture\n");
        return 1;
    }
    Module_depr_t enc_mod{};
    if (module_depr_load_from_string(&enc_mod, dir, "libvidenc_x264.so") != 0) {
        fprintf(stderr, "encode: libvidenc_x264.so not loaded from %s\n", dir);
        return 1;
    }
    auto *enc = static_cast<video_encode_api_t *>(module_depr_funcs(&enc_mod));
    VideoEncode_depr_t erec{};
    Image_t_new *frame = capture.frame();
    // init returning 1 is the failure case here, as for capture.
    if (enc->init(&erec, frame, nullptr) == 1) return 1;
    enc->set_callback(&erec, write_nal);

    // Warm-up, not measured: every ring slot touched once, encoder past its first frames.
    for (int i = 0; i < 40; ++i) {
        capture.get();
        while (enc->put(&erec, frame) != MODULE_NO_DATA) {
        }
    }

    // Two threads as in the streaming server: capture paced at the frame rate, encoder taking
    // what the ring holds.
    rusage r0{};
    getrusage(RUSAGE_SELF, &r0);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    std::atomic<bool> stop{false};
    long captures = 0;
    double capture_wall = 0;
    double capture_cpu = 0;
    std::thread capturer([&] {
        const double cpu0 = thread_cpu_seconds();
        const auto period = std::chrono::microseconds(1000000 / fps);
        auto next = Clock::now();
        while (Clock::now() < end) {
            const auto t0 = Clock::now();
            capture.get();
            // Only the get call is timed, not the sleep that paces the thread.
            capture_wall += std::chrono::duration<double>(Clock::now() - t0).count();
            ++captures;
            next += period;
            // When a capture runs late, pacing restarts from now instead of capturing in a burst
            // to catch up.
            if (next > Clock::now())
                std::this_thread::sleep_until(next);
            else
                next = Clock::now();
        }
        capture_cpu = thread_cpu_seconds() - cpu0;
        // Set after capture_cpu is written; the main thread reads capture_cpu only after join.
        stop = true;
    });
    long frames = 0;
    long failed = 0;
    double encode_wall = 0;
    const double encode_cpu0 = thread_cpu_seconds();
    // The encoding loop ends as soon as capture stops, so frames still in the ring then are not
    // encoded.
    while (!stop) {
        const auto t0 = Clock::now();
        const int rc = enc->put(&erec, frame);
        // An empty ring costs a 5 ms sleep, which is not added to encode_wall.
        if (rc == MODULE_NO_DATA) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        encode_wall += std::chrono::duration<double>(Clock::now() - t0).count();
        // Any result other than 0 and MODULE_NO_DATA counts as a failed frame.
        if (rc == 0)
            ++frames;
        else
            ++failed;
    }
    const double encode_cpu = thread_cpu_seconds() - encode_cpu0;
    capturer.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    rusage r1{};
    getrusage(RUSAGE_SELF, &r1);

    // The per-frame milliseconds divide by encoded frames, not by captures, and are 0 when none;
    // cpu covers the whole process, both threads included, while capture_cpu and encode_cpu are
    // per thread; width and height come from the last NAL.
    printf(
        "result frames=%ld failed=%ld seconds=%.3f cpu=%.3f width=%d height=%d capture_ms=%.2f "
        "encode_ms=%.2f capture_cpu=%.3f encode_cpu=%.3f capture=%s\n",
        frames, failed, elapsed, cpu_seconds(r1) - cpu_seconds(r0), erec.encoded_nal.width,
        erec.encoded_nal.height, frames ? 1000 * capture_wall / frames : 0.0,
        frames ? 1000 * encode_wall / frames : 0.0, capture_cpu, encode_cpu,
        capture.name().c_str());
    enc->cleanup(&erec);
    module_depr_cleanup(&enc_mod);
    fclose(g_out);
    return 0;
}

int peer(char **argv) {
    // Wall time runs from before the fork to after the wait; a command that cannot be run exits
    // with 127.
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    rusage r{};
    if (wait4(pid, &status, 0, &r) < 0) return 1;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // Status is -1 when the child did not exit normally, for example when a signal killed it.
    printf("result status=%d seconds=%.3f cpu=%.3f\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
           elapsed, cpu_seconds(r));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Only peer runs without a display; the other modes need the screen's size before any painting
    // or capture.
    if (argc >= 2 && strcmp(argv[1], "peer") != 0 && !read_screen_size()) {
        fprintf(stderr, "no display, or a screen too small\n");
        return 1;
    }
    if (argc >= 2 && strcmp(argv[1], "paint") == 0) return paint();
    if (argc >= 5 && strcmp(argv[1], "encode") == 0)
        return encode(atof(argv[2]), atoi(argv[3]), argv[4]);
    if (argc >= 4 && strcmp(argv[1], "peer") == 0 && strcmp(argv[2], "--") == 0)
        return peer(argv + 3);
    fprintf(stderr, "usage: %s paint | encode SECONDS FPS OUT | peer -- CMD ARGS...\n", argv[0]);
    return 2;
}
