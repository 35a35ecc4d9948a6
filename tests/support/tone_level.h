// Level of one frequency in a block of sound (Goertzel): the peak amplitude a sine of that
// frequency would need to give the block's energy at it.
#pragma once

#include <cmath>
#include <cstddef>

namespace testsupport {

// samples: n values, each stride floats apart (stride 2 reads one channel of stereo frames).
inline double tone_level(const float *samples, size_t n, size_t stride, double freq, double rate) {
    if (n == 0) return 0.0;
    const double w = 2.0 * M_PI * freq / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double s0 = samples[i * stride] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    return 2.0 * std::sqrt(std::fabs(power)) / static_cast<double>(n);
}

}  // namespace testsupport
