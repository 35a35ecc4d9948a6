// Where the marker of what a capture changed on the sound server is kept, and how it is read and
// written: one file in the user's runtime folder, so that every start of that user finds it
// whatever its working directory, and that no other user can plant or read it.
#ifndef KELVANE_PLATFORM_PULSE_KVPULSE_MARKER_H
#define KELVANE_PLATFORM_PULSE_KVPULSE_MARKER_H

#include <cstdint>
#include <string>

namespace kvp {

// This user's runtime folder: $XDG_RUNTIME_DIR when it is a folder of this user that nobody
// else may write to, else /tmp/kelvane-runtime-<uid>, which must be this user's own folder
// (made, mode 0700, when create is set and it is missing). Empty when neither will do.
std::string RuntimeDir(bool create);

// The marker's path in RuntimeDir(create); empty without a runtime folder.
std::string RestoreMarkerPath(bool create);

// Replaces the marker at path with text (mode 0600, written whole before it takes the name).
bool WriteMarker(const std::string &path, const std::string &text);

// The marker's text when it is a regular file of this user and of a marker's size; false for
// anything else (missing, a link, another user's, too large).
bool ReadMarker(const std::string &path, std::string *text);

// When the process started, in clock ticks since boot; 0 when it cannot be read.
uint64_t ProcessStartTime(long pid);

// The process that wrote a marker has ended: no process has that id, or the one that has it
// started at another time than the writer (ids are given out again). started 0: not known.
bool ProcessGone(long pid, uint64_t started);

}  // namespace kvp

#endif  // KELVANE_PLATFORM_PULSE_KVPULSE_MARKER_H
