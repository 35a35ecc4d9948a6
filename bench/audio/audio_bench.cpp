// CPU per second of captured and encoded sound, for bench/run-audio: the loopback capture plug-in
// with the Opus encode plug-in, against ffmpeg recording the same sink's monitor from PulseAudio
// and encoding it with libopus at the same settings (48 kHz stereo, 10 ms frames, 128 kb/s, low
// delay), one after the other on a private PulseAudio server playing a tone. Prints one line per
// side and the ratio ours/ffmpeg.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "module_depr.h"
#include "pulse_server.h"
#include "utils/log.h"
#include "utils/time.h"

namespace {

double cpu_seconds(const rusage &u) {
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int encoded = 0;
int on_packet(AudioEncode_depr_t *) {
    ++encoded;
    return 0;
}

// Seconds of sound captured and encoded, and the process's CPU seconds for them.
bool run_ours(int seconds, double *sound, double *cpu) {
    const char *dir = getenv("KELVANE_MODULES");
    Module_depr_t capm{}, encm{};
    if (module_depr_load_from_string(&capm, dir, "libaudcap_wasapi" KELVANE_MODULE_SUFFIX) != 0 ||
        module_depr_load_from_string(&encm, dir, "libaudenc_opus" KELVANE_MODULE_SUFFIX) != 0)
        return false;
    auto *cap = static_cast<audio_capture_api_t *>(module_depr_funcs(&capm));
    auto *enc = static_cast<audio_encode_api_t *>(module_depr_funcs(&encm));
    AudioCapture_depr_t crec{};
    AudioEncode_depr_t erec{};
    bool ok = cap->init(&crec) == 0;
    enc->set_callback(&erec, on_packet);
    ok = ok && enc->init(&erec, &crec.raw_frame) == 0;
    if (ok) {
        rusage before, after;
        getrusage(RUSAGE_SELF, &before);
        const uint32_t end = get_timestamp() + static_cast<uint32_t>(seconds) * 1000;
        while (static_cast<int32_t>(get_timestamp() - end) < 0) {
            cap->get(&crec);
            while (enc->put(&erec) == 0) {
            }
        }
        getrusage(RUSAGE_SELF, &after);
        *cpu = cpu_seconds(after) - cpu_seconds(before);
        *sound = encoded * 0.010;
    }
    enc->cleanup(&erec);
    cap->cleanup(&crec);
    module_depr_cleanup(&encm);
    module_depr_cleanup(&capm);
    return ok && encoded > 0;
}

// ffmpeg's CPU seconds for the same length of sound from the sink's monitor.
bool run_ffmpeg(const std::string &monitor, int seconds, double *cpu) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const std::string t = std::to_string(seconds);
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-f", "pulse", "-sample_rate",
               "48000", "-channels", "2", "-fragment_size", "3840", "-i", monitor.c_str(), "-t",
               t.c_str(), "-c:a", "libopus", "-b:a", "128k", "-application", "lowdelay",
               "-frame_duration", "10", "-f", "null", "-", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage u{};
    if (wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    *cpu = cpu_seconds(u);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const int seconds = argc > 1 ? atoi(argv[1]) : 10;
    testsupport::PulseServer pulse;
    if (!pulse.running() || pulse.add_sink("speakers") < 0 || !pulse.set_default("speakers")) {
        fprintf(stderr, "audio-bench: pulseaudio did not start\n");
        return 1;
    }
    if (chdir(pulse.dir().c_str()) != 0) return 1;
    klog_init_with_name_and_path("AUDIO-BENCH", nullptr, pulse.dir().c_str());
    auto tone = pulse.play_tone("speakers", 1000.0, 0.5, 2.0 * seconds + 5);

    double sound = 0, ours = 0, peer = 0;
    if (!run_ours(seconds, &sound, &ours)) {
        fprintf(stderr, "audio-bench: capture and encode did not run\n");
        return 1;
    }
    if (!run_ffmpeg("speakers.monitor", seconds, &peer)) {
        fprintf(stderr, "audio-bench: ffmpeg did not run\n");
        return 1;
    }
    const double ours_per_s = ours / sound, peer_per_s = peer / seconds;
    printf("ours    cpu_ms_per_s_of_sound=%.2f (sound %.1f s, cpu %.3f s)\n", ours_per_s * 1e3,
           sound, ours);
    printf("ffmpeg  cpu_ms_per_s_of_sound=%.2f (sound %d s, cpu %.3f s)\n", peer_per_s * 1e3,
           seconds, peer);
    printf("ratio ours/ffmpeg %.2f\n", ours_per_s / peer_per_s);
    klog_finish();
    if (chdir("/") != 0) return 1;
    return 0;
}
