// A receiver for demos and tests: accepts one streamer on UDP 8002 (or connects to one on 8001),
// answers its handshake as the receiver does, joins the video fragments into whole frames and
// writes them to an Annex-B file; prints a short summary when it ends.
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nm_send.h"
#include "tool_support.h"
#include "utils/log.h"
#include "utils/time.h"

namespace {

// Port the local RelNet host binds, so that a streamer can connect here when no streamer host is
// given.
constexpr int kReceiverPort = 8002;
// Port dialled on the streamer by connect(), and the port printed when connecting to one.
constexpr int kStreamerPort = 8001;
// Longest wait, in ms, of each relnet_service call, so the loops in run() and finish() check their
// deadline and the end flag at least this often.
constexpr int kServicePeriodMs = 5;
// Most bytes of one received datagram that run() lets relnet_service place in its buffer.
constexpr int kBufferSize = 1500;
// Bounds against a streamer that never finishes its frames.
constexpr size_t kMaxPendingFrames = 64;
// 32 << 20 = 33554432 bytes. A frame whose stored parts would grow past this is dropped whole in
// handle_video and counted as incomplete.
constexpr size_t kMaxFrameBytes = 32u << 20;

// Prefixes each line with the tool's name and flushes at once, so each line shows up immediately
// even when stdout is a pipe.
__attribute__((format(printf, 1, 2))) void say(const char *format, ...) {
    va_list args;
    va_start(args, format);
    printf("kelvane-dump-receiver: ");
    vprintf(format, args);
    printf("\n");
    va_end(args);
    fflush(stdout);
}

// a was taken before b on the streamer's 32-bit millisecond clock.
bool older(uint32_t a, uint32_t b) {
    // The difference is taken modulo 2^32 and read as signed, so the order survives the clock
    // wrapping. For a = 0xFFFFFFF0 and b = 0x10, a - b = 0xFFFFFFE0, which is -32, so a counts as
    // older. Timestamps 2^31 ms or more apart have no meaningful order here.
    return static_cast<int32_t>(a - b) < 0;
}

// Lets std::unique_ptr release the malloc'd payload buffers that the message decoders hand back.
struct FreeDeleter {
    void operator()(void *p) const { free(p); }
};
using MallocPtr = std::unique_ptr<char, FreeDeleter>;

// Closes the output file when main's unique_ptr goes out of scope; fclose also writes what is
// still buffered.
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

// The fragments gathered so far for one video frame, stored in pending_ under the frame's
// timestamp.
struct PendingFrame {
    // Part payloads by part number. The map keeps them sorted, so write_frame can concatenate them
    // in order. A repeated part number keeps the first copy.
    std::map<uint16_t, std::string> parts;
    int end_part = -1;  // number of the end marker once it has arrived
    // Sum of the stored part sizes. It is checked against kMaxFrameBytes and used to reserve the
    // joined frame.
    size_t bytes = 0;
};

// Serves one streamer at a time (current_) on a borrowed RelNet host. It answers the handshake,
// reassembles video fragments by timestamp and appends complete frames to out_. relnet, out and
// logger must outlive it. finish() must run before relnet is destroyed, because finish() closes
// the channels on it.
class DumpReceiver {
  public:
    DumpReceiver(RelNet_t *relnet, FILE *out, Logger_t *logger, std::string uuid)
        : relnet_(relnet), out_(out), logger_(logger), uuid_(std::move(uuid)) {}

    // Makes the dialled channel current before it connects. When its connect event arrives,
    // on_connect therefore accepts it, while any other streamer that connects meanwhile is refused
    // as busy. Returns false only when relnet_connect yields no channel; the connection itself
    // completes later inside run().
    bool connect(const char *host) {
        RChannel_t *c = relnet_connect(relnet_, host, kStreamerPort);
        if (!c) return false;
        channels_.push_back(c);
        current_ = c;
        say("CONNECTING %s:%d", host, kStreamerPort);
        return true;
    }

    // Services the host until the deadline (0: none) or a signal.
    void run(int seconds) {
        std::vector<char> buf(kBufferSize + 1);
        const uint32_t start = get_timestamp();
        // Elapsed time is an unsigned difference, so it stays right across a wrap of
        // get_timestamp. With seconds = 10 the loop stops once 10000 ms have passed; 0 or less
        // means no limit.
        while (!tool_support::end_requested &&
               (seconds <= 0 || get_timestamp() - start < (uint32_t)seconds * 1000)) {
            // relnet_service stores the received length in size, so size is reset to the buffer's
            // capacity before every call.
            int size = kBufferSize;
            relnet_service(relnet_, kServicePeriodMs, buf.data(), &size);
            // The outcome of each call is read from relnet_->event afterwards. Event types not
            // listed below are ignored.
            const RelNetEvent_t *ev = relnet_->event;
            switch (ev->type) {
                case RELNET_EVENT_CONNECT:
                    on_connect(ev->channel);
                    break;
                case RELNET_EVENT_DISCONNECT:
                case RELNET_EVENT_DISCONNECT_TIMEOUT:
                    on_disconnect(ev->channel, ev->type == RELNET_EVENT_DISCONNECT_TIMEOUT);
                    break;
                case RELNET_EVENT_RECEIVE:
                    on_receive(ev->channel, buf.data(), size);
                    break;
                default:
                    break;
            }
        }
    }

    // Leaves the streamer in an orderly way, so that it sees a disconnect and not a time-out.
    void finish() {
        // Only a connected current channel is asked to disconnect; in every other case the tracked
        // channels are simply closed below.
        if (current_ && current_->state == RCHANNEL_STATE_CONNECTED) {
            rchannel_disconnect(current_);
            const uint32_t start = get_timestamp();
            // Serves the host until on_disconnect clears current_ or 2000 ms pass. No receive
            // buffer is given, so incoming payloads are not read during this wait.
            while (current_ && get_timestamp() - start < 2000) {
                int size = 0;
                relnet_service(relnet_, kServicePeriodMs, nullptr, &size);
                const RelNetEvent_t *ev = relnet_->event;
                if (ev->type == RELNET_EVENT_DISCONNECT ||
                    ev->type == RELNET_EVENT_DISCONNECT_TIMEOUT)
                    on_disconnect(ev->channel, ev->type == RELNET_EVENT_DISCONNECT_TIMEOUT);
                else if (ev->type == RELNET_EVENT_CONNECT)
                    track(ev->channel);  // too late to serve, but closed below
            }
        }
        // Closes every channel still tracked, including refused ones and a current one that never
        // confirmed the disconnect. Clearing both afterwards makes a second finish() do nothing.
        for (RChannel_t *c : channels_)
            rchannel_close(c);
        channels_.clear();
        current_ = nullptr;
    }

    void summary(const char *path) const {
        // With one frame or none, the span is 0. Otherwise, for example, first_tstamp_ 1000 and
        // last_tstamp_ 4000 print 3000 ms. last_tstamp_ also moves on for skipped frames.
        const uint32_t span = frames_ > 1 ? last_tstamp_ - first_tstamp_ : 0;
        // Frames still waiting in pending_ at the end are reported as incomplete, together with
        // those dropped earlier.
        say("frames %u, bytes %llu, fragments %u, incomplete %u, skipped %u, span %u ms", frames_,
            (unsigned long long)bytes_, fragments_, incomplete_ + (unsigned)pending_.size(),
            skipped_, span);
        if (announced_)
            say("streamer announced capture %ux%u, encode %ux%u", announced_params_.width,
                announced_params_.height, announced_params_.enc_width,
                announced_params_.enc_height);
        else
            say("streamer announced no video parameters");
        say("video written to %s", path);
    }

  private:
    // Adds c to channels_ only once, so each channel is closed exactly once, by on_disconnect or
    // by finish.
    void track(RChannel_t *c) {
        if (std::find(channels_.begin(), channels_.end(), c) == channels_.end())
            channels_.push_back(c);
    }

    void on_connect(RChannel_t *c) {
        track(c);
        // A second streamer arriving while one is current gets an NM_ERROR_BUSY error on the
        // control subchannel. It stays tracked, so its disconnect event or finish() closes it.
        if (current_ && current_ != c) {
            klog_generic(logger_, KLOG_LEVEL_WARN,
                         "[STA] The client is busy. Send busy message to [IP: %s]", c->address.ip);
            NMError e{};
            e.error_code = NM_ERROR_BUSY;
            nm_send(c, NM_SUBCHANNEL_CONTROL, NM_RELIABLE, NM_TYPE_ERROR, &e, cp_NMError);
            say("refused streamer %s:%d (busy)", c->address.ip, c->address.port);
            return;
        }
        // Accepting a streamer drops the previous one's frame state. Pending frames count as
        // incomplete. The next written frame must again carry an SPS (started_), and it is not
        // compared with the old last_tstamp_ (written_any_).
        current_ = c;
        ready_ = false;
        // A new streamer has a clock of its own.
        written_any_ = false;
        started_ = false;
        incomplete_ += static_cast<unsigned>(pending_.size());
        pending_.clear();
        say("CONNECTED %s:%d", c->address.ip, c->address.port);
        // Handshake order: INIT is sent here. The streamer's INIT is answered with VERSION, and
        // its VERSION is answered with video parameters in handle_version.
        nm_send(c, NM_SUBCHANNEL_CONTROL, NM_RELIABLE, NM_TYPE_INIT);
        klog_generic(logger_, KLOG_LEVEL_INFO, "[PRO] Sent INIT packet [IP: %s]", c->address.ip);
        say("HANDSHAKING");
    }

    void on_disconnect(RChannel_t *c, bool timeout) {
        // A disconnect from a refused channel leaves current_ alone. Any channel is closed here
        // only if it is tracked, which keeps it from being closed twice.
        if (c == current_) {
            say("DISCONNECTED%s", timeout ? " (timeout)" : "");
            current_ = nullptr;
        }
        auto it = std::find(channels_.begin(), channels_.end(), c);
        if (it != channels_.end()) {
            channels_.erase(it);
            rchannel_close(c);
        }
    }

    void on_receive(RChannel_t *c, const char *data, int size) {
        // Packets from any channel other than the current one are logged and dropped without
        // decoding.
        if (c != current_) {
            klog_generic(logger_, KLOG_LEVEL_WARN,
                         "[PRO] Received packet from unknown streamer [IP: %s]", c->address.ip);
            return;
        }
        NMessage msg{};
        if (dp_NMessage(&msg, data, size) < 0) {
            klog_generic(logger_, KLOG_LEVEL_INFO, "[PRO] Message decode failed");
            return;
        }
        // Owns the decoded payload, so it is freed on every path out of the switch. The handlers
        // only read msg.payload and must not free it.
        MallocPtr payload(msg.payload);
        switch (msg.type) {
            case NM_TYPE_INIT:
                klog_generic(logger_, KLOG_LEVEL_DEBUG,
                             "[PRO] Got INIT packet from remote. Sending version.");
                send_version();
                break;
            case NM_TYPE_VERSION:
                handle_version(msg);
                break;
            // Accepted and ignored, without the unknown-type warning.
            case NM_TYPE_RESERVED_3:
                break;
            case NM_TYPE_SET_VIDEO_PARAMS:
                handle_video_params(msg);
                break;
            case NM_TYPE_VIDEO:
                handle_video(msg);
                break;
            case NM_TYPE_AUDIO:
                // Audio is counted but never written to the file.
                ++audio_packets_;
                break;
            case NM_TYPE_AV_SETTINGS:
                handle_av_settings(msg);
                break;
            default:
                klog_generic(logger_, KLOG_LEVEL_WARN, "[PRO] Unknown message type [type: %d]",
                             msg.type);
                break;
        }
    }

    void send_version() {
        NMVersion v;
        nm_version_fill(&v, uuid_.c_str());
        nm_send(current_, NM_SUBCHANNEL_CONTROL, NM_RELIABLE, NM_TYPE_VERSION, &v, cp_NMVersion);
        klog_generic(logger_, KLOG_LEVEL_INFO, "[PRO] Sent version [IP: %s]", current_->address.ip);
    }

    void handle_version(const NMessage &msg) {
        NMVersion v{};
        if (dp_NMVersion(&v, msg.payload, msg.size) < 0) return;
        // The buffers hold 36 and 39 characters plus the terminator, matching the field widths in
        // the sscanf below.
        char uuid[37] = {0};
        char version[40] = {0};
        // v.uuid holds the uuid and then, after whitespace, the software version. fields counts
        // how many were read, so a missing version leaves version empty for the say() below.
        const int fields = sscanf(v.uuid, "%36s\n%39s", uuid, version);
        if (fields >= 1)
            klog_generic(logger_, KLOG_LEVEL_INFO, "[PRO] Got streamer uuid [uuid: %s]", uuid);
        if (fields >= 2)
            klog_generic(logger_, KLOG_LEVEL_INFO, "[PRO] Stremer sw version [sw version: %s]",
                         version);
        klog_generic(logger_, KLOG_LEVEL_INFO,
                     "[PRO] Got streamer protocol version packet [version: %d.%d]", v.major,
                     v.minor);
        say("streamer version %u.%u %s", v.major, v.minor, version);
        if (v.major != NM_PROTOCOL_VERSION_MAJOR || v.minor != NM_PROTOCOL_VERSION_MINOR)
            klog_generic(logger_, KLOG_LEVEL_WARN,
                         "[PRO] Protocol version mismatch. [remote: %d.%d][local: %d.%d]", v.major,
                         v.minor, NM_PROTOCOL_VERSION_MAJOR, NM_PROTOCOL_VERSION_MINOR);
        // Answered whatever the version: the streamer decides about a mismatch.
        NMSetVideoParamsPayload p{640, 480, 640, 480, 0};
        // Sends capture size 640x480 and encode size 640x480.
        nm_send(current_, NM_SUBCHANNEL_CONTROL, NM_RELIABLE, NM_TYPE_SET_VIDEO_PARAMS, &p,
                cp_NMSetVideoParamsPayload);
        klog_generic(logger_, KLOG_LEVEL_INFO, "[PRO] Sent video settings[IP: %s]",
                     current_->address.ip);
    }

    void handle_video_params(const NMessage &msg) {
        NMSetVideoParamsPayload p{};
        if (dp_NMSetVideoParamsPayload(&p, msg.payload, msg.size) < 0) return;
        klog_generic(logger_, KLOG_LEVEL_INFO,
                     "[PRO] Got video parasm from streamer: [cap_res: %dx%d][str_res: %dx%d]",
                     p.width, p.height, p.enc_width, p.enc_height);
        // Only remembered for summary(); the values do not change how video is handled.
        announced_params_ = p;
        announced_ = true;
    }

    void handle_av_settings(const NMessage &msg) {
        NMAVSettings s{};
        if (dp_NMAVSettings(&s, msg.payload, msg.size) < 0) return;
        // The decoded settings carry an allocated data_ptr that is never read here, so it is freed
        // right after decoding.
        free(s.data_ptr);
        klog_generic(logger_, KLOG_LEVEL_INFO,
                     "[PRO] Got AV settings with [caps: %d][buffer_period: %d][avoffset: %d]"
                     "[jb_video_flags: %d]",
                     s.caps, s.buffer_period, s.AVoffset, s.video_jb_flags);
    }

    void handle_video(const NMessage &msg) {
        // The first fragment makes the receiver READY, before it is unpacked.
        if (!ready_) {
            ready_ = true;
            say("READY");
        }
        NMVideoPayload v{};
        if (dp_NMVideoPayload(&v, msg.payload, msg.size) < 0) return;
        // fragments_ counts every fragment that decodes, including those dropped below.
        MallocPtr data(v.payload);
        ++fragments_;
        // After the first written frame, a fragment is dropped unless its timestamp is newer than
        // last_tstamp_. With last 5000, fragments stamped 5000 or 4990 are ignored, while 5033
        // goes on.
        if (written_any_ && !older(last_tstamp_, v.tstamp)) return;  // its frame is done or gone
        // operator[] creates an empty entry the first time a timestamp is seen.
        PendingFrame &f = pending_[v.tstamp];
        // A zero-size fragment is the end marker. Its part number equals the count of data parts
        // before it.
        if (v.size == 0) {
            f.end_part = v.currpart;
        } else if (f.bytes + v.size > kMaxFrameBytes) {
            // Everything gathered for this frame is discarded. A later fragment with the same
            // timestamp starts a fresh entry.
            pending_.erase(v.tstamp);
            ++incomplete_;
            return;
        } else if (f.parts.emplace(v.currpart, std::string(data.get(), v.size)).second) {
            f.bytes += v.size;
        }
        // Complete: the end marker and exactly the parts 0 .. end-1.
        const size_t end = f.end_part < 0 ? 0 : static_cast<size_t>(f.end_part);
        // Part numbers are unique and sorted, so a count equal to end with a largest key of end -
        // 1 means exactly parts 0..end-1. Marker 3 with parts {0,1,2} is complete. Parts {0,2,3}
        // have the right count but the wrong last key. Parts {0,1} lack one. Marker 0 completes an
        // empty frame.
        if (f.end_part >= 0 && f.parts.size() == end &&
            (end == 0 || f.parts.rbegin()->first == end - 1)) {
            write_frame(v.tstamp, f);
        } else if (pending_.size() > kMaxPendingFrames) {
            pending_.erase(pending_.begin());
            ++incomplete_;
        }
    }

    void write_frame(uint32_t tstamp, const PendingFrame &f) {
        std::string frame;
        // Parts are appended in part-number order from the sorted map.
        frame.reserve(f.bytes);
        for (const auto &part : f.parts)
            frame += part.second;
        // A decoder can start only at a frame that carries the sequence parameters.
        if (!started_ && has_sps(frame)) started_ = true;
        if (!started_) {
            ++skipped_;
        } else if (!frame.empty()) {
            fwrite(frame.data(), 1, frame.size(), out_);
            // first_tstamp_ marks the first frame actually written, which is where the summary's
            // span starts.
            if (frames_ == 0) first_tstamp_ = tstamp;
            ++frames_;
            bytes_ += frame.size();
        }
        // last_tstamp_ advances for skipped and empty frames too, so handle_video then drops late
        // fragments that are not newer than them.
        last_tstamp_ = tstamp;
        written_any_ = true;
        // Frames taken before this one can no longer be written in order.
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (!older(tstamp, it->first)) {
                if (it->first != tstamp) ++incomplete_;
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
    }

    // Looks for a sequence parameter set NAL unit (type 7) behind an Annex-B start code.
    static bool has_sps(const std::string &frame) {
        // Stops 3 bytes before the end, so frame[i + 3] exists; frames under 4 bytes never match.
        // The low five bits of the byte after 00 00 01 are the NAL unit type, and a 4-byte start
        // code 00 00 00 01 also matches at its last three bytes.
        for (size_t i = 0; i + 3 < frame.size(); ++i) {
            if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1 &&
                (frame[i + 3] & 0x1f) == 7)
                return true;
        }
        return false;
    }

    RelNet_t *relnet_;
    FILE *out_;
    Logger_t *logger_;
    std::string uuid_;
    std::vector<RChannel_t *> channels_;
    // The one streamer being served; null when none is.
    RChannel_t *current_ = nullptr;
    // Set by the first video fragment after each connect, which prints READY once.
    bool ready_ = false;
    // Keyed by the streamer's frame timestamp; holds at most kMaxPendingFrames entries after each
    // fragment is handled.
    std::map<uint32_t, PendingFrame> pending_;
    // Whether last_tstamp_ belongs to the current streamer and may be used to drop late fragments.
    bool written_any_ = false;
    bool started_ = false;  // a frame with the sequence parameters has been written
    uint32_t first_tstamp_ = 0;
    uint32_t last_tstamp_ = 0;
    unsigned frames_ = 0;
    unsigned fragments_ = 0;
    unsigned incomplete_ = 0;
    unsigned skipped_ = 0;  // complete frames before the first one a decoder can start at
    unsigned audio_packets_ = 0;
    uint64_t bytes_ = 0;
    NMSetVideoParamsPayload announced_params_{};
    bool announced_ = false;
};

void usage(const char *self) {
    fprintf(stderr, "Usage: %s [-o file.h264] [-t seconds] [-L | <streamer host>]\n", self);
}

}  // namespace

int main(int argc, char **argv) {
    // Default output file in the working directory.
    const char *path = "stream.h264";
    const char *host = nullptr;
    int seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A flag without its value, any unknown option, or a second host prints usage and exits
        // with 1.
        if (a == "-o" && i + 1 < argc) {
            path = argv[++i];
        } else if (a == "-t" && i + 1 < argc) {
            // atoi yields 0 for text that is not a number, which run() treats as no time limit.
            seconds = atoi(argv[++i]);
        } else if (a == "-L") {
            // -L clears a host given before it; a host given after it still counts.
            host = nullptr;
        } else if (a[0] != '-' && !host) {
            host = argv[i];
        } else {
            usage(argv[0]);
            return 1;
        }
    }

    tool_support::catch_end_signals();

    const std::string uuid = tool_support::start_log();
    Logger_t *logger = klog_logger_create("dump-receiver");

    int status = 0;
    std::unique_ptr<FILE, FileCloser> out(fopen(path, "wb"));
    // The UDP port is opened only once the output file exists, so each failure gets its own
    // message.
    RelNet_t *relnet = out ? relnet_create(kReceiverPort) : nullptr;
    if (!out) {
        say("cannot write %s", path);
        status = 1;
    } else if (!relnet) {
        say("cannot open UDP port %d", kReceiverPort);
        status = 1;
    } else {
        DumpReceiver receiver(relnet, out.get(), logger, uuid);
        if (host && !receiver.connect(host)) {
            say("cannot connect to %s:%d", host, kStreamerPort);
            status = 1;
        } else {
            if (!host) say("listening on UDP port %d", kReceiverPort);
            receiver.run(seconds);
        }
        // finish() runs whether or not the connect succeeded, and before relnet_destroy, because
        // closing the channels needs the host.
        receiver.finish();
        relnet_destroy(relnet);
        // Flushed before the summary so that the file holds every written frame when its path is
        // printed.
        fflush(out.get());
        receiver.summary(path);
    }
    klog_logger_close(logger);
    klog_finish();
    return status;
}
