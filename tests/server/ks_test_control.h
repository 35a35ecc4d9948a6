// Shared between the server tests and their plug-ins: the test program exports one record that
// the plug-ins find by name at run time, so a test can steer and observe them.
#pragma once

#include <atomic>
#include <cstdint>

struct KsTestControl {
    // Video capture.
    std::atomic<int> cap_width{64};
    std::atomic<int> cap_height{48};
    std::atomic<int> cap_init_result{0};
    std::atomic<int> cap_get_delay_ms{0};
    std::atomic<int> cap_stop_after{0};        // answer 5 after this many frames (0: never)
    std::atomic<int> cap_notify_in_get_at{0};  // report a display change from inside get
    std::atomic<int> cap_reinit_width{0};      // size after a reinit (0: keep)
    std::atomic<int> cap_reinit_height{0};
    std::atomic<int> cap_frames{0};
    std::atomic<int> cap_reinits{0};
    std::atomic<int> cap_notify_result{-1};  // answer of the last notify made by the module
    std::atomic<int> cap_hold{0};            // while set, get waits (with the capture lock held)
    // Every n-th frame gets the stamp of the one before, as two captures made within one
    // millisecond do (0: never).
    std::atomic<int> cap_repeat_stamp_every{0};
    std::atomic<int> cap_held{0};  // set while a get waits
    // Video encode.
    std::atomic<int> enc_init_result{0};
    std::atomic<int> enc_put_delay_ms{0};
    std::atomic<int> enc_inits{0};
    std::atomic<int> enc_cleanups{0};
    std::atomic<int> enc_keyframes{0};
    std::atomic<int> enc_keyframe_min_gap_ms{1 << 30};  // shortest time between two requests
    // Capture stamps of the key frames (the frame each put after a request encodes), in a ring
    // of the last 64: stamp n is enc_key_stamps[n % 64], for n below enc_key_count.
    std::atomic<uint32_t> enc_key_stamps[64]{};
    std::atomic<int> enc_key_count{0};
    std::atomic<int> enc_frames{0};
    std::atomic<int> enc_last_framerate{0};
    std::atomic<int> enc_quality{-1};
    std::atomic<int> enc_res_width{0};
    std::atomic<int> enc_res_height{0};
    // Audio capture.
    std::atomic<int> acap_init_result{0};
    std::atomic<int> acap_mute{-1};  // last "mute_speakers" value given
    std::atomic<int> acap_mute_calls{0};
    std::atomic<int> acap_elements{0};
    // Audio encode.
    std::atomic<int> aenc_init_result{0};
    std::atomic<int> aenc_frame_size{200};
    std::atomic<int> aenc_oversize_every{0};  // every n-th frame is 1491 bytes (0: never)
    std::atomic<int> aenc_frames{0};
    // Any of the four: inits that succeeded less cleanups (0 once a pipeline is gone).
    std::atomic<int> modules_inited{0};
};

// The video test encoder cuts each frame into chunks of these sizes, the rest in a last chunk,
// then sends the end record with the last chunk's size left in it (as x264 does).
static const int kKsTestChunkSizes[] = {1000, 1000, 1281, 3000};

extern "C" KsTestControl ks_test_control;
