// Whether a ranked match list identifies its query. Raw votes do not tell: audio that is not in
// the catalogue still collects votes at some offset of every reference, and the best of those
// chance counts grows with the query. What tells is how far the best reference stands above the
// runner-up, in units of the runner-up's own chance spread (about its square root).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "streams.hpp"

namespace cli {

// (best votes - runner-up votes) / sqrt(runner-up votes + 1); 0 without matches.
inline double confidence(const MatchResult &r) {
    if (r.matches.empty()) return 0.0;
    const double first = r.matches[0].votes;
    const double second = r.matches.size() > 1 ? r.matches[1].votes : 0.0;
    return (first - second) / std::sqrt(second + 1.0);
}

// Measured by bench/evaluate (README "Identification"): at this threshold none of 300 queries of
// audio outside the catalogue was accepted (the highest scored 2.12), while 5 % of 360 excerpts
// were missed, all at 0 dB SNR or below or mixed with another reference.
inline constexpr double kIdentifiedAt = 2.5;
inline constexpr std::uint32_t kMinimumVotes = 10;

inline bool identified(const MatchResult &r) {
    return !r.matches.empty() && r.matches[0].votes >= kMinimumVotes && confidence(r) >= kIdentifiedAt;
}

}  // namespace cli
