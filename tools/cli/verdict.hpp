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
// A query matched at several speeds (match --speed-tolerance) is several tries, and each try gives
// foreign audio its own chance to pass. The best record over T tries is held to
// kIdentifiedAt + log10(T) (Bonferroni): the chance that any of the T tries passes by chance is no
// more than one try's at kIdentifiedAt. One try is the rule above exactly.
//
// Rules that estimate each reference's chance rate from its total votes were measured too and
// refused more right answers: a reference's peaks are not spread evenly over its offsets (see
// docs/identification.md). The definition table tests/verdict.tsv holds the constants and
// worked cases that every implementation (this one, the Java API's Matches) is tested against.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "streams.hpp"

namespace cli {

// Measured by bench/music (docs/identification.md): the highest confidence of foreign audio was
// 2.94; the threshold stands a factor of ten above it.
inline constexpr double kChanceFraction = 0.4;
inline constexpr double kIdentifiedAt = 4.0;
inline constexpr std::uint32_t kMinimumVotes = 10;

// The confidence of `votes` of a query with `query_peaks` peaks (formula above).
// More votes than peaks (not from the library) count as one per peak.
inline double record_confidence(std::uint32_t query_peaks, std::uint32_t votes) {
    votes = std::min(votes, query_peaks);
    const double n = query_peaks, v = votes, p = kChanceFraction;
    if (query_peaks == 0 || v <= n * p) return 0.0;
    // ln P(X >= v) = ln C(n, v) + v ln p + (n - v) ln(1 - p) + ln(sum of the tail's term ratios)
    double ln_choose = 0.0;
    for (std::uint32_t i = 1; i <= votes; ++i) ln_choose += std::log(double(query_peaks - votes + i)) - std::log(double(i));
    double sum = 1.0, term = 1.0;
    const double odds = p / (1.0 - p);
    for (std::uint32_t k = votes; k < query_peaks && term > 1e-17 * sum; ++k) {
        term *= double(query_peaks - k) / double(k + 1) * odds;
        sum += term;
    }
    const double ln_tail = ln_choose + v * std::log(p) + (n - v) * std::log(1.0 - p) + std::log(sum);
    return -ln_tail / std::log(10.0);
}

inline double record_confidence(const MatchResult &r, const MatchRecord &m) {
    return record_confidence(r.query_peaks, m.votes);
}

// The threshold of a query tried `tries` times (formula above); kIdentifiedAt for one try.
inline double identified_at(std::size_t tries) { return tries <= 1 ? kIdentifiedAt : kIdentifiedAt + std::log10(double(tries)); }

// Whether `votes` of a query with `query_peaks` peaks, the best of `tries` tries, identify it.
inline bool accepted(std::uint32_t query_peaks, std::uint32_t votes, std::size_t tries) {
    return votes >= kMinimumVotes && record_confidence(query_peaks, votes) >= identified_at(tries);
}

// Whether this reference's record identifies the query.
inline bool accepted(const MatchResult &r, const MatchRecord &m) { return accepted(r.query_peaks, m.votes, 1); }

// The best reference's confidence; 0 without matches.
inline double confidence(const MatchResult &r) {
    return r.matches.empty() ? 0.0 : record_confidence(r, r.matches[0]);
}

// Whether the best reference identifies the query.
inline bool identified(const MatchResult &r) { return !r.matches.empty() && accepted(r, r.matches[0]); }

}  // namespace cli
