// The primary display's current mode, looked up the same way by both capture modules.
#pragma once

#include "kvx.h"
#include "utils/log.h"

namespace vidcap {

// Walks the display adapters in order up to the primary one, logging each (and the primary
// one's monitors), and reads that adapter's current mode into mode (left zero when there is no
// adapter at all).
void query_primary_display_mode(Logger_t *log, kvx::DisplayMode *mode);

// The image type a desktop of this depth is captured as: 0 for 16, 1 for 24, 2 for 32 bits per
// pixel, -1 for any other depth.
int image_type_for_depth(int depth);

}  // namespace vidcap
