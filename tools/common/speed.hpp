// Queries that play a few percent fast or slow: the engine (nolk_audio_engine.h) tries a few
// speeds spanning the tolerance and keeps each reference's best record; the tool says what it
// found.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

#include "nolk_audio_engine.h"

namespace cli {

// The highest tolerance `match --speed-tolerance` and the server take, in percent.
inline constexpr double kMaxSpeedTolerance = NOLK_AUDIO_MAX_SPEED_TOLERANCE;

// "played 2.9 % fast", "played 1.5 % slow", "at its own speed".
inline std::string speed_text(double speed) {
    const double pct = std::round((speed - 1.0) * 1000.0) / 10.0;
    if (pct == 0) return "at its own speed";
    char b[64];
    std::snprintf(b, sizeof b, "played %.1f %% %s", std::fabs(pct), pct > 0 ? "fast" : "slow");
    return b;
}

}  // namespace cli
