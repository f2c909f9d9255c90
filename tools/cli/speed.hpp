// Matching a query that plays a few percent fast or slow: the query is stretched in time by a few
// factors spanning the tolerance, each stretched copy is an ordinary match, and each reference
// keeps its best record over the factors. The verdict pays for the extra tries (verdict.hpp,
// identified_at).
#pragma once

#include <samplerate.h>

#include <cmath>
#include <vector>

namespace cli {

// The resampler of the stretched copies: linear interpolation. Measured by bench/music (README,
// "Identification"): as many queries found as with the sinc converters, at a fraction of the time.
inline constexpr int kSpeedConverter = SRC_LINEAR;

}  // namespace cli
