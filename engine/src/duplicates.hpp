// Duplicates in a collection: the pairs of references that share audio, with where they share it.
//
// One reference (the query) against a range of others, in three steps:
//  1. Candidates. The query's whole signature is matched against the others with the library's
//     matcher, at every factor of the speed tolerance. A partner whose best offset holds far more
//     votes than chance gives one offset (a z-score against the count the partner's total votes
//     spread over the offsets predict) is a candidate, at that offset and factor.
//  2. The shared span. At the candidate's offset every query peak either meets a partner peak in
//     its band (at the offset or a frame either side, the matcher's own rule) or does not; the
//     span is the run of peaks with the highest sum of (hit - theta), theta halfway between the
//     chance rate and the rate inside the span, found twice (the second time with the rate the
//     first span showed). Where the audio stops being shared, hits fall to chance and the run
//     ends within a peak or two.
//  3. The verdict. The query's peaks inside the span are matched again, as a query of their own,
//     against the partner alone, and the record judged by the engine's verdict (confidence.hpp)
//     for the number of tries. A pair is reported only when that record is accepted and the span
//     lasts at least the minimum; however many votes a rejected pair had, it is not reported.
// The query is never matched against itself, so a passage repeated inside one reference is not a
// duplicate. Each partner gives at most one pair: its longest shared span at one offset.
//
// In a large collection whose references carry their bins, step 1 runs only on the partners the
// candidate index (search.hpp) chooses for the query's fine peaks at each factor, and on those
// without bins; for each partner it runs on, every step is the one a search of every partner takes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bytes.hpp"
#include "ffi.hpp"
#include "identify.hpp"
#include "peaks.hpp"
#include "table.hpp"

namespace engine {

// The object behind a collection handle (NolkAudioCollection *): signatures, each also held by a
// builder, laid out for the matcher with its bins (when it was added with them) for the candidate
// index; id = position.
struct Collection {
    std::vector<peaks::Signature> signatures;
    ffi::IndexBuilder builder;
};

// One pair: reference a's frames [a_start, a_end) are b's [b_start, b_end), b playing `speed`
// times as fast as a (1 without a speed tolerance).
struct Pair {
    std::uint32_t a = 0, b = 0;
    std::uint64_t a_start = 0, a_end = 0, b_start = 0, b_end = 0;
    double confidence = 0.0;
    double speed = 1.0;
    bool whole = false;  // the span covers almost all of both
    std::uint32_t votes = 0;
};

// The fraction of each reference's frames a span must cover for the two to be whole copies.
inline constexpr double kWholeCover = 0.9;

// The pairs of reference `query` with each of references [first, first + count) but itself,
// sharing at least min_frames analysis frames, at the factors of the speed tolerance (percent),
// ordered by partner id.
//
// With `among` (ascending ids within the range), only those partners are matched.
std::vector<Pair> duplicates_of(const Collection &c, std::uint32_t query, std::uint32_t first, std::uint32_t count,
                                std::uint64_t min_frames, double tolerance, const std::vector<std::uint32_t> *among = nullptr);

// duplicates_of() through the collection's candidate index (nolk_audio_duplicates_search): the
// partners matched are the candidates of the query at every factor and the partners without
// bins; every partner when `exhaustive`, when fewer than kSearchFrom references have bins, or
// when the query has none (info says which).
std::vector<Pair> search_duplicates(const Collection &c, std::uint32_t query, std::uint32_t first, std::uint32_t count,
                                    std::uint64_t min_frames, double tolerance, bool exhaustive, SearchInfo &info);

// Every pair once, with a < b (a pair found from both sides keeps the record of higher
// confidence, then the longer span), ordered by (a, b); and the groups of whole copies: sets of
// references joined by whole-copy pairs, members ascending, groups by their first member.
struct Found {
    std::vector<Pair> pairs;
    std::vector<std::vector<std::uint32_t>> groups;
};
Found merge_pairs(std::vector<Pair> pairs);

// The duplicates stream of nolk_audio_engine.h, and back; a stream of another version or a
// length that does not add up is nothing.
bytes::Buffer duplicates_stream(const Found &found);
std::optional<Found> parse_duplicates_stream(std::span<const std::uint8_t> stream);

// The signature of the audio stretched in time by `factor` (frames times factor, bands divided
// by it), made from the peaks alone: the peaks the stretched audio's analysis would give, up to
// the rounding of bands.
peaks::Signature stretch_signature(const peaks::Signature &s, double factor);

}  // namespace engine
