// Result codes of the desktop (kvx) and sound (kvp) layers: 32-bit codes, negative = failure,
// with the customary result-code values so that callers can log them as they stand and name
// them where their log lines do. Each layer hands these names out under its own namespace
// (kvx::kFail, kvp::kFail are the same code).
#ifndef KELVANE_PLATFORM_KV_RESULT_H
#define KELVANE_PLATFORM_KV_RESULT_H

#include <cstdint>

namespace kv::result {

using Result = int32_t;

inline constexpr Result kOk = 0;

// General failures.
inline constexpr Result kFail = static_cast<Result>(0x80004005u);
inline constexpr Result kPointer = static_cast<Result>(0x80004003u);
inline constexpr Result kOutOfMemory = static_cast<Result>(0x8007000Eu);
inline constexpr Result kInvalidArg = static_cast<Result>(0x80070057u);
// No such element (a sink, an endpoint).
inline constexpr Result kNotFound = static_cast<Result>(0x80070490u);

// Desktop: outputs, duplication.
inline constexpr Result kInvalidCall = static_cast<Result>(0x887A0001u);
// No item at that index: ends an enumeration of adapters or outputs.
inline constexpr Result kIndexNotFound = static_cast<Result>(0x887A0002u);
inline constexpr Result kMoreData = static_cast<Result>(0x887A0003u);
inline constexpr Result kUnsupported = static_cast<Result>(0x887A0004u);
inline constexpr Result kDeviceRemoved = static_cast<Result>(0x887A0005u);
inline constexpr Result kAccessLost = static_cast<Result>(0x887A0026u);
inline constexpr Result kWaitTimeout = static_cast<Result>(0x887A0027u);

// Sound: endpoints and their streams.
inline constexpr Result kNotInitialized = static_cast<Result>(0x88890001u);
inline constexpr Result kAlreadyInitialized = static_cast<Result>(0x88890002u);
inline constexpr Result kWrongEndpointType = static_cast<Result>(0x88890003u);
inline constexpr Result kDeviceInvalidated = static_cast<Result>(0x88890004u);
inline constexpr Result kUnsupportedFormat = static_cast<Result>(0x88890008u);
inline constexpr Result kServiceNotRunning = static_cast<Result>(0x88890010u);

inline constexpr bool failed(Result r) {
    return r < 0;
}

}  // namespace kv::result

#endif  // KELVANE_PLATFORM_KV_RESULT_H
