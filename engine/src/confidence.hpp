// Whether a ranked match list identifies its query, judged reference by reference against the
// votes chance alone gives, so that the verdict does not depend on which other references the
// catalogue holds: a catalogue of one reference, or the same recording held twice (two records
// with equal votes), are ordinary catalogues.
//
// A record's votes are its counts at the best offset and its two neighbours. Peaks of one band
// lie at least five frames apart, so each of the query's P peaks meets at most one reference peak
// in those three offsets: the votes v are at most P, and audio that is not in the catalogue
// gives each peak some chance of a vote. At the chance fraction kChanceFraction (the highest
// seen on foreign audio against dense references is below it), the confidence is
//
//     confidence = -log10 P(X >= v),  X ~ Binomial(P, kChanceFraction),  0 at or below P * kChanceFraction,
//
// and a record is accepted at kIdentifiedAt or more with at least kMinimumVotes votes. Every
// accepted record identifies the query (two copies of one recording give two); the verdict
// `identified` is that of the best record.
//
// A query matched at several speeds is several tries, and each try gives foreign audio its own
// chance to pass. The best record over T tries is held to kIdentifiedAt + log10(T) (Bonferroni):
// the chance that any of the T tries passes by chance is no more than one try's at
// kIdentifiedAt. One try is the rule above exactly.
//
// Rules that estimate each reference's chance rate from its total votes were measured too and
// refused more right answers: a reference's peaks are not spread evenly over its offsets (see
// the README, "Identification"). The definition table tests/verdict.tsv holds the constants and
// worked cases that this implementation is tested against.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nolk_audio_engine.h"

namespace engine {

// Measured by bench/music (README "Identification"): the highest confidence of foreign audio was
// 2.94; the threshold stands a factor of ten above it.
inline constexpr double kChanceFraction = NOLK_AUDIO_CHANCE_FRACTION;
inline constexpr double kIdentifiedAt = NOLK_AUDIO_IDENTIFIED_AT;
inline constexpr std::uint32_t kMinimumVotes = NOLK_AUDIO_MINIMUM_VOTES;

// The confidence of `votes` of a query with `query_peaks` peaks (formula above).
// More votes than peaks (not from the matcher) count as one per peak.
double confidence(std::uint32_t query_peaks, std::uint32_t votes);

// The threshold of a query tried `tries` times (formula above); kIdentifiedAt for one try.
double identified_at(std::size_t tries);

// Whether `votes` of a query with `query_peaks` peaks, the best of `tries` tries, identify it.
bool accepted(std::uint32_t query_peaks, std::uint32_t votes, std::size_t tries);

}  // namespace engine
