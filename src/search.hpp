// The candidate index: fine-peak triplets of every reference, looked up by a query's triplets to
// find the few references worth voting in full.
//
// A triplet is an anchor peak and two later peaks within kMaxGap frames of it; its key is the
// anchor's bin, the two targets' bin differences from it and their frame gaps, both in steps of
// two, hashed. A reference gives one triplet per anchor (its next two peaks), a query ten (every
// pair of its next five), so that a query missing peaks or holding extra ones still meets the
// reference's triplets. Bins move with speed and gaps against it: each query triplet is also
// read at the speeds kSpeeds, its bins divided and its gaps multiplied by the speed, rounded,
// which is where a reference played that much faster would have them.
//
// A reference is a candidate by the triplets it shares with the query at one offset: each hit
// is counted in an offset bin (1 << shift frames, at least 4) at its speed, and the reference's
// score is its most hits in two adjacent bins at one speed. The candidates are the references of
// the highest scores; they are then voted in full, so a candidate's record is exactly the one a
// full scan gives it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "peaks.hpp"

namespace search {

inline constexpr std::uint32_t kMaxGap = 32;         // frames from an anchor to its targets
inline constexpr std::size_t kReferenceTargets = 2;  // one triplet per reference anchor
// Five: with the differences and gaps in steps of two, the next six or seven named no more of the
// full scan's right answers among the 64 best scores than the next five (at 10^4 and 3 * 10^4
// references of bench/scale), for 1.5 and 2 times the lookups.
inline constexpr std::size_t kQueryTargets = 5;      // ten per query anchor
inline constexpr std::array<double, 5> kSpeeds = {1.0, 0.995, 1.005, 0.99, 1.01};
inline constexpr std::uint32_t kMinShift = 2;        // offset bins of at least 4 frames

// One reference's fine peaks in the form the index keeps until it is laid out: the in-band
// position of every peak's bin (bin - 8 * band, 0 to 7), two to a byte, low nibble first.
std::vector<std::uint8_t> pack_positions(std::span<const peaks::Peak> peaks, std::span<const std::uint16_t> bins);
std::uint16_t bin_at(std::span<const std::uint8_t> packed, std::span<const peaks::Peak> peaks, std::size_t i);

struct Triplet {
    std::uint32_t key;
    std::uint32_t frame;  // the anchor's, at the triplet's speed for a query
};

// The key of a triplet: the anchor's bin, the targets' bin differences and frame gaps, the
// differences and the gaps in steps of two.
std::uint32_t key(std::int32_t bin, std::int32_t d1, std::int32_t d2, std::uint32_t g1, std::uint32_t g2);

// The triplets of a reference's peaks (ascending by frame, band) and their bins, appended.
void reference_triplets(std::span<const peaks::Peak> peaks, std::span<const std::uint16_t> bins,
                        std::vector<Triplet> &out);
// The triplets of a query at `speed` (how many times as fast as its reference it is supposed to
// play), anchors' frames multiplied by the speed and rounded, appended.
void query_triplets(std::span<const peaks::Peak> peaks, std::span<const std::uint16_t> bins, double speed,
                    std::vector<Triplet> &out);

// The triplets of many references, bucketed by the top bits of their keys: the postings of
// bucket b are postings[start[b], start[b + 1]), each
//     id << (frame_bits + check_bits) | (anchor frame >> shift) << check_bits | check,
// where check is the key's next check_bits bits below the bucket's: the bits of a posting that
// the id and the frames leave free (none for very long references in very large catalogues).
// A bucket holds a few keys' postings; a lookup counts those of its own check, and the others'
// hits, which scatter over references and offsets, count for nothing.
struct Index {
    std::uint32_t bucket_bits = 0;
    std::uint32_t frame_bits = 31, check_bits = 0, shift = kMinShift;
    std::vector<std::uint32_t> start;  // 2^bucket_bits + 1
    std::vector<std::uint32_t> postings;
};

// One reference of the index: its id, its peaks and their bins.
struct Source {
    std::uint32_t id;
    std::vector<peaks::Peak> peaks;
    std::vector<std::uint16_t> bins;
};

// Laid out from the references that `get(i, source)` fills in for i in [0, count), each asked for
// twice (a counting pass, then a filling one), so that only the postings are held. `ids_below`
// bounds the ids, `frames_below` the frames and `peaks` is the number of peaks of them all (the
// most triplets they can give). False, with the index empty, when the postings would not fit
// 32-bit positions.
template <class Get>
bool build(Index &index, std::size_t count, std::uint32_t ids_below, std::uint32_t frames_below, std::uint64_t peaks,
           const Get &get);

struct Candidates {
    std::vector<std::uint32_t> ids;  // ascending
    std::uint32_t best = 0;          // the highest score
    std::uint64_t postings = 0;      // read
};

// The references a search may choose: ids in [first, end) but `except` (a reference looking for
// others that share its audio is no candidate of its own).
struct Among {
    std::uint32_t first = 0, end = UINT32_MAX;
    std::uint32_t except = UINT32_MAX;
};

// The (at most) `k` references among `among` of the highest scores for the query's peaks and
// bins, ties to the lower id; references of a score below 2 are never candidates.
Candidates candidates(const Index &index, std::span<const peaks::Peak> peaks, std::span<const std::uint16_t> bins,
                      std::size_t k, Among among = {});

namespace detail {
void lay_out(Index &index, std::uint64_t total, std::uint32_t ids_below, std::uint32_t frames_below);
// Appends (bucket << 32 | posting) of each triplet.
void pair_up(const Index &index, std::uint32_t id, std::span<const Triplet> triplets, std::vector<std::uint64_t> &pairs);
// Sorts the pairs, then counts them into sizes[bucket + 1] (place false) or stores each posting
// at its bucket's next position (place true).
void apply(Index &index, std::vector<std::uint32_t> &next, std::vector<std::uint64_t> &pairs, bool place);
std::uint32_t bucket(const Index &index, std::uint32_t key);
std::uint32_t check(const Index &index, std::uint32_t key);
}  // namespace detail

template <class Get>
bool build(Index &index, std::size_t count, std::uint32_t ids_below, std::uint32_t frames_below, std::uint64_t peaks,
           const Get &get) {
    index = Index{};
    if (peaks > UINT32_MAX) return false;
    detail::lay_out(index, peaks, ids_below, frames_below);
    // Two passes over the references (the bucket sizes, then the postings), each in batches of
    // many references whose (bucket, posting) pairs are sorted before they are applied: the
    // directory and the postings are then swept in ascending order once a batch instead of being
    // hit at random once a posting.
    const std::size_t batch = std::max<std::size_t>(std::size_t{1} << 22, peaks / 32);
    std::vector<std::uint32_t> next(index.start.size(), 0);
    std::vector<std::uint64_t> pairs;
    Source s;
    std::vector<Triplet> t;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) {
            for (std::size_t b = 1; b < next.size(); ++b) next[b] += next[b - 1];
            index.start = next;
            index.postings.resize(next.back());
        }
        for (std::size_t i = 0; i < count;) {
            pairs.clear();
            for (; i < count && pairs.size() < batch; ++i) {
                get(i, s);
                t.clear();
                reference_triplets(s.peaks, s.bins, t);
                detail::pair_up(index, s.id, t, pairs);
            }
            detail::apply(index, next, pairs, pass == 1);
        }
    }
    return true;
}

}  // namespace search
