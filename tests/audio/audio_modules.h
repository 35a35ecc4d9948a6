// The sound plug-ins as the streaming libraries drive them, loaded through the module loader from
// the build's module folder, and libopus on the test's side to decode what they encoded.
#pragma once

#include <gtest/gtest.h>
#include <opus.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "module_depr.h"
#include "utils/circular_buffer.h"

namespace audiotest {

inline const char *module_dir() {
    const char *dir = getenv("KELVANE_MODULES");
    return dir ? dir : "modules";
}

template <class Api>
class LoadedModule {
  public:
    explicit LoadedModule(const std::string &file) {
        if (module_depr_load_from_string(&m_, module_dir(), file.c_str()) == 0)
            api_ = static_cast<Api *>(module_depr_funcs(&m_));
    }
    ~LoadedModule() {
        if (api_) module_depr_cleanup(&m_);
    }
    LoadedModule(const LoadedModule &) = delete;
    LoadedModule &operator=(const LoadedModule &) = delete;
    bool loaded() const { return api_ != nullptr; }
    Api *api() const { return api_; }
    const ModuleAttrib_t &attrib() const { return m_.mod_attrib; }

  private:
    Module_depr_t m_{};
    Api *api_ = nullptr;
};

// libaudcap_wasapi; cleaned up at the end when a test left it initialised.
class CaptureModule {
  public:
    CaptureModule() : mod_("libaudcap_wasapi" KELVANE_MODULE_SUFFIX) {}
    ~CaptureModule() {
        if (initialised_) cleanup();
    }
    bool loaded() const { return mod_.loaded(); }
    const ModuleAttrib_t &attrib() const { return mod_.attrib(); }
    int init() {
        initialised_ = true;  // a failed init is cleaned up as well
        return mod_.api()->init(&rec_);
    }
    int get() { return mod_.api()->get(&rec_); }
    int set(const char *key, const char *value) { return mod_.api()->set_param(&rec_, key, value); }
    int cleanup() {
        initialised_ = false;
        return mod_.api()->cleanup(&rec_);
    }
    AudioCapture_depr_t &rec() { return rec_; }

  private:
    LoadedModule<audio_capture_api_t> mod_;
    AudioCapture_depr_t rec_{};
    bool initialised_ = false;
};

struct Packet {
    std::vector<uint8_t> data;
    uint32_t tstamp;
};

// libaudenc_opus; collects what it hands to its callback.
class EncodeModule {
  public:
    EncodeModule() : mod_("libaudenc_opus" KELVANE_MODULE_SUFFIX) {
        rec_.user = this;  // read by nobody but the callback below
    }
    ~EncodeModule() {
        if (initialised_) mod_.api()->cleanup(&rec_);
    }
    bool loaded() const { return mod_.loaded(); }
    int init(AudioFrame_t *raw) {
        mod_.api()->set_callback(&rec_, on_packet);
        initialised_ = true;
        return mod_.api()->init(&rec_, raw);
    }
    int put() { return mod_.api()->put(&rec_); }
    // Encodes everything waiting in the capture ring.
    void drain() {
        while (put() == 0) {
        }
    }
    std::vector<Packet> packets;

  private:
    static int on_packet(AudioEncode_depr_t *rec) {
        auto *self = static_cast<EncodeModule *>(rec->user);
        const EncodedAudio_t &e = rec->encoded_frame;
        self->packets.push_back({std::vector<uint8_t>(e.data, e.data + e.size), e.tstamp});
        return 0;
    }
    LoadedModule<audio_encode_api_t> mod_;
    AudioEncode_depr_t rec_{};
    bool initialised_ = false;
};

// Interleaved stereo 48 kHz floats of the packets, decoded by libopus itself.
inline std::vector<float> opus_decode_all(const std::vector<Packet> &packets) {
    std::vector<float> out;
    int err = 0;
    OpusDecoder *dec = opus_decoder_create(48000, 2, &err);
    if (!dec) return out;
    std::vector<float> pcm(5760 * 2);
    for (const Packet &p : packets) {
        const int n = opus_decode_float(dec, p.data.data(), static_cast<opus_int32>(p.data.size()),
                                        pcm.data(), 5760, 0);
        if (n > 0) out.insert(out.end(), pcm.begin(), pcm.begin() + 2 * n);
    }
    opus_decoder_destroy(dec);
    return out;
}

}  // namespace audiotest
