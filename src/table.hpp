// Band index over many signatures and offset-vote matching of a query against it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "peaks.hpp"

namespace table {

using peaks::Signature;

inline constexpr std::size_t kBuckets = 257;  // one per band value 0 to 256

struct Posting {
    std::uint32_t frame;
    std::uint32_t id;
    friend bool operator==(const Posting &, const Posting &) = default;
};

// The band index: every posting of every signature, bucketed by band. Not on the export path
// (matching reads the builder's signatures directly); with match_signature it is the oracle that
// the MatchSignature tests check match_signatures against.
struct Index {
    std::array<std::vector<Posting>, kBuckets> buckets;  // each sorted by (frame, id)
};

struct Match {
    std::int64_t offset;  // query frame - indexed frame at the best alignment
    std::uint32_t id;
    std::uint32_t votes;        // counts at offset - 1, offset and offset + 1
    std::uint32_t total_votes;  // counts at all offsets
    friend bool operator==(const Match &, const Match &) = default;
};

// Lays out the peaks of the signatures (id = position in the list) into the band buckets.
// A band above 256 is outside the index and ends the process. Test oracle, see Index.
Index build_index(std::span<const Signature> signatures);

// Every indexed signature sharing a band with the query, at its best offset, ranked by votes
// descending then id ascending. Test oracle, see Index.
std::vector<Match> match_signature(const Signature &query, const Index &index);

// The same list as match_signature(query, build_index(signatures)), computed reference by
// reference in a small, reused histogram instead of materialising the index.
std::vector<Match> match_signatures(const Signature &query, std::span<const Signature> signatures);

}  // namespace table
