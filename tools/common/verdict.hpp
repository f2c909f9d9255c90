// Whether a ranked match list identifies its query: the engine's verdict (nolk_audio_engine.h,
// where the rule and its constants are written down; tests/verdict.tsv is the definition
// table), applied to the plain match streams of nolk_audio.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nolk_audio_engine.h"
#include "streams.hpp"

namespace cli {

inline constexpr double kChanceFraction = NOLK_AUDIO_CHANCE_FRACTION;
inline constexpr double kIdentifiedAt = NOLK_AUDIO_IDENTIFIED_AT;
inline constexpr std::uint32_t kMinimumVotes = NOLK_AUDIO_MINIMUM_VOTES;

inline double record_confidence(std::uint32_t query_peaks, std::uint32_t votes) { return nolk_audio_confidence(query_peaks, votes); }
inline double record_confidence(const MatchResult &r, const MatchRecord &m) { return record_confidence(r.query_peaks, m.votes); }
inline double identified_at(std::size_t tries) { return nolk_audio_identified_at(tries); }
inline bool accepted(std::uint32_t query_peaks, std::uint32_t votes, std::size_t tries) {
    return nolk_audio_accepted(query_peaks, votes, tries) != 0;
}

// Whether this reference's record identifies the query.
inline bool accepted(const MatchResult &r, const MatchRecord &m) { return accepted(r.query_peaks, m.votes, 1); }

// The best reference's confidence; 0 without matches.
inline double confidence(const MatchResult &r) { return r.matches.empty() ? 0.0 : record_confidence(r, r.matches[0]); }

// Whether the best reference identifies the query.
inline bool identified(const MatchResult &r) { return !r.matches.empty() && accepted(r, r.matches[0]); }

}  // namespace cli
