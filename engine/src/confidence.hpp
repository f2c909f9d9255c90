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
// Chance cannot reach a record by that test when the query's peaks are few against a dense
// reference, and it does not see a true match that noise or a second sound has thinned: 60 of a
// noisy query's 600 peaks on one offset are below the binomial's reach, yet no offset around
// them has a third as many. A true match's votes land on one offset; chance lifts a whole
// stretch of offsets together, because what makes chance votes many (a dense passage of the
// reference, a query rich in peaks) holds for every offset across it. So a record is also
// weighed against its local runner-up M, the highest window of three offsets 5 to 300 offsets
// from its own (table.hpp, where the range is explained):
//
//     local(v, M) = (v - M) / sqrt(M + 1),
//
// its margin in units of the spread chance has at the runner-up's level (a count of rare
// events); and a record of at least kMinimumVotes votes is accepted when its confidence is at
// least kIdentifiedAt or its local score at least kLocalAt. Over T tries the local threshold is
// sqrt(kLocalAt^2 + 2 ln T): the score read as a normal deviate, whose tail falls as
// exp(-x^2 / 2) / x, so this is at most the one-try tail divided by T (Bonferroni, as above).
// The runner-up is known only to identify: a plain match stream's records are judged by their
// confidence alone.
//
// Rules that estimate each reference's chance rate from its total votes were measured too and
// refused more right answers: a reference's peaks are not spread evenly over its offsets (see
// docs/identification.md). The definition table tests/verdict.tsv holds the constants and
// worked cases that this implementation is tested against.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nolk_audio_engine.h"

namespace engine {

// Measured by bench/music (docs/identification.md): the highest confidence of foreign audio was
// 2.94; the threshold stands a factor of ten above it.
inline constexpr double kChanceFraction = NOLK_AUDIO_CHANCE_FRACTION;
inline constexpr double kIdentifiedAt = NOLK_AUDIO_IDENTIFIED_AT;
inline constexpr std::uint32_t kMinimumVotes = NOLK_AUDIO_MINIMUM_VOTES;
// Measured by bench/music (docs/verdict-local-evaluation.md): the highest local score of foreign
// audio, over 610 foreign queries from 352 recordings and sounds in catalogues of 1, 3 and all
// 81 references, was 3.39 (a kept-out recording sharing its material with a catalogue piece); the
// threshold stands 1.18 times above it.
inline constexpr double kLocalAt = NOLK_AUDIO_LOCAL_AT;

// The confidence of `votes` of a query with `query_peaks` peaks (formula above).
// More votes than peaks (not from the matcher) count as one per peak.
double confidence(std::uint32_t query_peaks, std::uint32_t votes);

// The threshold of a query tried `tries` times (formula above); kIdentifiedAt for one try.
double identified_at(std::size_t tries);

// Whether `votes` of a query with `query_peaks` peaks, the best of `tries` tries, identify it by
// their confidence alone.
bool accepted(std::uint32_t query_peaks, std::uint32_t votes, std::size_t tries);

// The local score of `votes` over the local runner-up (formula above).
double local_score(std::uint32_t votes, std::uint32_t runner_up);
// The local threshold of a query tried `tries` times; kLocalAt for one try.
double local_at(std::size_t tries);
// The whole verdict of a record with its local runner-up. `confidence` is
// confidence(query_peaks, votes), when the caller has it already.
bool accepted(std::uint32_t query_peaks, std::uint32_t votes, std::uint32_t runner_up, std::size_t tries);
bool accepted_with(double confidence, std::uint32_t votes, std::uint32_t runner_up, std::size_t tries);

}  // namespace engine
