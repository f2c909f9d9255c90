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

// The local runner-up of a record: the highest 3-wide window count (counts at d - 1, d, d + 1)
// over the offsets d with kNearExcluded <= |d - offset| <= kNearRange, where the window at the
// best offset is the record's votes. It is the evidence of the offsets around the best one: a
// true match stands far above it, a chance peak of a dense passage does not.
//
// The windows nearer than 5 are left out because they share cells with the best window or the
// cell either side of it, into which a true match's votes spill (peaks a frame early or late, a
// query slightly off speed): those would only echo the match. 300 offsets either side (14 s of
// hops) hold about 600 chance windows, enough to see how high chance reaches around the best
// offset, and keep the cost fixed whatever the reference's length; offsets beyond the votes
// count 0.
//
// It is computed only when asked for (Evidence::Local), and then for records of at least
// kNearMinimumVotes votes, the fewest any verdict accepts (NOLK_AUDIO_MINIMUM_VOTES), and is 0
// below: a large catalogue's many chance records of a few votes, where the voting itself is
// cheap, then pay nothing for it. A plain match (Evidence::Votes) never computes it.
inline constexpr std::int64_t kNearExcluded = 5;
inline constexpr std::int64_t kNearRange = 300;
inline constexpr std::uint32_t kNearMinimumVotes = 10;

struct Match {
    std::int64_t offset;  // query frame - indexed frame at the best alignment
    std::uint32_t id;
    std::uint32_t votes;        // counts at offset - 1, offset and offset + 1
    std::uint32_t total_votes;  // counts at all offsets
    std::uint32_t runner_up;    // the local runner-up (above); 0 when no other offset has votes
                                // or votes < kNearMinimumVotes
    friend bool operator==(const Match &, const Match &) = default;
};

// What a match gives besides each record's votes: nothing (runner_up 0), or the local runner-up.
enum class Evidence : std::uint8_t { Votes, Local };

// Lays out the peaks of the signatures (id = position in the list) into the band buckets.
// A band above 256 is outside the index and ends the process. Test oracle, see Index.
Index build_index(std::span<const Signature> signatures);

// Every indexed signature sharing a band with the query, at its best offset, ranked by votes
// descending then id ascending. Test oracle, see Index.
std::vector<Match> match_signature(const Signature &query, const Index &index);

// The same list as match_signature(query, build_index(signatures)), computed reference by
// reference in a small, reused histogram instead of materialising the index: one increment per
// vote, each reference's frames grouped by band on the fly. Records carry their local runner-up.
std::vector<Match> match_signatures(const Signature &query, std::span<const Signature> signatures);

// ---- References laid out for voting -------------------------------------------------------

// The instruction sets of the bit-sliced vote kernel.
enum class Isa : std::uint8_t { Scalar, Avx2, Avx512 };

// Whether the running processor (and its operating system) can run the path.
bool isa_supported(Isa isa);
// Avx512 where supported, else Avx2 where supported, else Scalar.
Isa best_isa();

// One reference's peaks in the form the vote kernels read, made once when it is added.
//
// Bitset form (rows != 0 words): data[0] is the last frame hi; then one word per band that has
// peaks, band | peak count << 9, ascending by band; then the bands' rows of `words` 64-bit words
// each, stored as pairs of 32-bit halves (low half first): bit i of a row is set when the band
// has a peak at frame hi - i.
//
// Frame-list form (words == 0): `groups` runs, each a word band | length << 9, then the frames of
// the runs one after the other, grouped by band in ascending band order (a band longer than
// 2^23 - 1 frames takes several runs).
//
// The bitset form is taken when it is no larger than 8 bytes a peak (the peak list it replaces)
// and its rows stay below 2^16 words; sparse or very wide references keep their frame lists.
struct Reference {
    std::uint32_t words = 0;
    std::uint32_t groups = 0;  // bands (bitset form) or runs (frame-list form)
    std::vector<std::uint32_t> data;
    friend bool operator==(const Reference &, const Reference &) = default;
};

// A band above 256 ends the process.
Reference lay_out(const Signature &signature);
// Heap bytes the reference holds.
std::size_t heap_bytes(const Reference &reference);

// Which kernel votes for a reference in bitset form: the cheaper by the measured cost rule, or
// (for tests and benchmarks) always the bit-sliced one where the widths allow, or always one
// increment per vote. Frame-list references always take the increment kernel.
enum class Kernel : std::uint8_t { Cheaper, Bits, Increment };

// Exactly match_signatures(query, signatures) for references laid out from those signatures,
// with Evidence::Local; with Evidence::Votes the same records with runner_up 0.
std::vector<Match> match_references(const Signature &query, std::span<const Reference> references,
                                    Isa isa = best_isa(), Kernel kernel = Kernel::Cheaper,
                                    Evidence evidence = Evidence::Votes);

// The records of the references `ids` (ascending, each below references.size()) alone: for each
// of them exactly its record in match_references(query, references, ...), ranked the same way.
std::vector<Match> match_some(const Signature &query, std::span<const Reference> references,
                              std::span<const std::uint32_t> ids, Isa isa = best_isa(), Kernel kernel = Kernel::Cheaper,
                              Evidence evidence = Evidence::Votes);

// The peaks a reference was laid out from, ascending by (frame, band).
std::vector<peaks::Peak> peaks_of(const Reference &reference);

}  // namespace table
