#include "search.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

namespace search {

std::vector<std::uint8_t> pack_positions(std::span<const peaks::Peak> peaks, std::span<const std::uint16_t> bins) {
    std::vector<std::uint8_t> out((peaks.size() + 1) / 2, 0);
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        const auto nibble = static_cast<std::uint8_t>((bins[i] - 8u * peaks[i].band) & 7u);
        out[i / 2] |= static_cast<std::uint8_t>(nibble << (4 * (i % 2)));
    }
    return out;
}

std::uint16_t bin_at(std::span<const std::uint8_t> packed, std::span<const peaks::Peak> peaks, std::size_t i) {
    return static_cast<std::uint16_t>(8u * peaks[i].band + ((packed[i / 2] >> (4 * (i % 2))) & 7u));
}

std::uint32_t key(std::int32_t bin, std::int32_t d1, std::int32_t d2, std::uint32_t g1, std::uint32_t g2) {
    // The differences and the gaps in steps of two: noise, a second sound or a lossy codec moves
    // a peak's bin or its frame by one often enough that exact keys lose most of the triplets of
    // the hardest queries (at 10^4 references of bench/scale they left the right reference below
    // the 64th score for 3 of the 687 right answers, steps of two for none), for several times
    // the hits a lookup reads. Fields of 9 + 10 + 10 + 5 + 5 bits: bins up to 469
    // (464 read at the slowest speed), differences within +-469, gaps 1 to 32; then a
    // multiplicative hash, whose top bits pick the bucket.
    const std::uint64_t v = static_cast<std::uint64_t>(bin) | static_cast<std::uint64_t>((d1 + 512) >> 1) << 9 |
                            static_cast<std::uint64_t>((d2 + 512) >> 1) << 19 | static_cast<std::uint64_t>((g1 - 1) >> 1) << 29 |
                            static_cast<std::uint64_t>((g2 - 1) >> 1) << 34;
    return static_cast<std::uint32_t>((v * 0x9E3779B97F4A7C15ull) >> 32);
}

namespace {

// Buckets are far apart in memory: each is fetched a few lookups ahead of its use, so that the
// misses overlap instead of following one another.
constexpr std::size_t kAhead = 16;

// Digits of 11 bits: few enough destinations for a pass's scatter to stay in the caches.
constexpr std::uint32_t kDigit = 11;

// One stable counting pass of `values` by their bits (v >> shift) & mask (mask below 2^kDigit),
// through `scratch`.
void radix_pass(std::vector<std::uint64_t> &values, std::vector<std::uint64_t> &scratch, std::uint32_t shift, std::uint64_t mask) {
    std::array<std::size_t, std::size_t{1} << kDigit> at{};
    for (const std::uint64_t v : values) ++at[(v >> shift) & mask];
    std::size_t sum = 0;
    for (std::size_t &a : at) sum += std::exchange(a, sum);
    scratch.resize(values.size());
    for (const std::uint64_t v : values) scratch[at[(v >> shift) & mask]++] = v;
    values.swap(scratch);
}

// The first peak after i in a later frame, and the end of the peaks within kMaxGap frames of it.
std::size_t first_target(std::span<const peaks::Peak> peaks, std::size_t i) {
    std::size_t j = i + 1;
    while (j < peaks.size() && peaks[j].frame == peaks[i].frame) ++j;
    return j;
}

std::int32_t scaled_bin(std::uint16_t bin, double speed) {
    return speed == 1.0 ? bin : static_cast<std::int32_t>(std::lround(bin / speed));
}
std::int64_t scaled_frames(std::uint32_t frames, double speed) {
    return speed == 1.0 ? frames : std::llround(frames * speed);
}

}  // namespace

void reference_triplets(std::span<const peaks::Peak> peaks, std::span<const std::uint16_t> bins,
                        std::vector<Triplet> &out) {
    static_assert(kReferenceTargets == 2, "a reference anchor's one triplet is its next two peaks");
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        const std::size_t j = first_target(peaks, i);
        if (j + 1 >= peaks.size() || peaks[j + 1].frame - peaks[i].frame > kMaxGap) continue;
        const std::int32_t b = bins[i];
        out.push_back({key(b, bins[j] - b, bins[j + 1] - b, peaks[j].frame - peaks[i].frame,
                           peaks[j + 1].frame - peaks[i].frame),
                       peaks[i].frame});
    }
}

void query_triplets(std::span<const peaks::Peak> peaks, std::span<const std::uint16_t> bins, double speed,
                    std::vector<Triplet> &out) {
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        const std::size_t j = first_target(peaks, i);
        std::size_t end = j;
        while (end < peaks.size() && end - j < kQueryTargets && peaks[end].frame - peaks[i].frame <= kMaxGap) ++end;
        if (end - j < 2) continue;
        const std::int32_t b = scaled_bin(bins[i], speed);
        const auto frame = static_cast<std::uint32_t>(scaled_frames(peaks[i].frame, speed));
        for (std::size_t x = j; x + 1 < end; ++x) {
            const std::int64_t g1 = scaled_frames(peaks[x].frame - peaks[i].frame, speed);
            if (g1 < 1 || g1 > kMaxGap) continue;
            const std::int32_t d1 = scaled_bin(bins[x], speed) - b;
            for (std::size_t y = x + 1; y < end; ++y) {
                const std::int64_t g2 = scaled_frames(peaks[y].frame - peaks[i].frame, speed);
                if (g2 < 1 || g2 > kMaxGap) continue;
                out.push_back({key(b, d1, scaled_bin(bins[y], speed) - b, static_cast<std::uint32_t>(g1),
                                   static_cast<std::uint32_t>(g2)),
                               frame});
            }
        }
    }
}

namespace detail {

void lay_out(Index &index, std::uint64_t total, std::uint32_t ids_below, std::uint32_t frames_below) {
    // Four to eight postings a bucket: a lookup reads one short run (a cache line or two, the
    // check bits sorting out its own), and the directory costs at most a byte a posting.
    index.bucket_bits = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::bit_width(total / 8)), 8, 30);
    index.start.assign((std::size_t{1} << index.bucket_bits) + 1, 0);
    // The id's bits, then the frames' (in bins of 1 << shift frames), then the check in what is left.
    const auto id_bits = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::bit_width(std::max<std::uint32_t>(ids_below, 1) - 1)));
    const auto frame_width = static_cast<std::uint32_t>(std::bit_width((std::max<std::uint32_t>(frames_below, 1) - 1) >> kMinShift));
    if (id_bits + frame_width <= 32) {
        index.shift = kMinShift;
        index.frame_bits = frame_width;
        index.check_bits = std::min({32 - id_bits - frame_width, 32 - index.bucket_bits, std::uint32_t{8}});
    } else {
        index.frame_bits = 32 - id_bits;
        index.shift = kMinShift + (id_bits + frame_width - 32);
        index.check_bits = 0;
    }
}

std::uint32_t bucket(const Index &index, std::uint32_t key) { return key >> (32 - index.bucket_bits); }
std::uint32_t check(const Index &index, std::uint32_t key) {
    return index.check_bits == 0 ? 0 : (key >> (32 - index.bucket_bits - index.check_bits)) & ((1u << index.check_bits) - 1);
}

void pair_up(const Index &index, std::uint32_t id, std::span<const Triplet> triplets, std::vector<std::uint64_t> &pairs) {
    for (const Triplet &t : triplets)
        pairs.push_back(std::uint64_t{bucket(index, t.key)} << 32 |
                        ((id << index.frame_bits | t.frame >> index.shift) << index.check_bits | check(index, t.key)));
}

void apply(Index &index, std::vector<std::uint32_t> &next, std::vector<std::uint64_t> &pairs, bool place) {
    // One stable pass by the bucket's top digit: the counts and placements that follow then walk
    // a window of buckets and postings that fits in the caches at a time, and each bucket keeps
    // the order of its postings, as a full sort would leave it.
    const std::uint32_t digit = std::min(kDigit, index.bucket_bits);
    std::vector<std::uint64_t> other;
    radix_pass(pairs, other, 32 + index.bucket_bits - digit, (std::uint64_t{1} << digit) - 1);
    if (!place) {
        for (const std::uint64_t p : pairs) ++next[(p >> 32) + 1];
        return;
    }
    for (const std::uint64_t p : pairs) index.postings[next[p >> 32]++] = static_cast<std::uint32_t>(p);
}

}  // namespace detail

Candidates candidates(const Index &index, std::span<const peaks::Peak> peaks, std::span<const std::uint16_t> bins,
                      std::size_t k, Among among) {
    Candidates out;
    if (index.postings.empty() || k == 0) return out;
    static_assert(kSpeeds.size() <= 8, "a hit keeps its speed in three bits");
    const std::uint32_t frame_mask = (1u << index.frame_bits) - 1, check_mask = (1u << index.check_bits) - 1;
    const std::uint32_t below = index.frame_bits + index.check_bits;  // the id's place
    // The lookups of every speed first: (bucket, query offset bin, speed).
    struct Lookup {
        std::uint32_t bucket, check;
        std::uint32_t speed;
        std::uint32_t qb;
    };
    std::vector<Lookup> lookups;
    std::vector<Triplet> t;
    std::uint32_t qb_low = UINT32_MAX, qb_high = 0;
    for (std::size_t si = 0; si < kSpeeds.size(); ++si) {
        t.clear();
        query_triplets(peaks, bins, kSpeeds[si], t);
        for (const Triplet &x : t) {
            const std::uint32_t qb = x.frame >> index.shift;
            qb_low = std::min(qb_low, qb), qb_high = std::max(qb_high, qb);
            lookups.push_back({detail::bucket(index, x.key), detail::check(index, x.key), static_cast<std::uint32_t>(si), qb});
        }
    }
    if (lookups.empty()) return out;
    // Every hit as (id, speed, offset bin), the offset bin counted from the lowest a hit can have
    // (the lowest query bin less the highest reference bin) in as few bits as its range needs:
    // sorted, runs of one (id, speed) hold its offsets in ascending order.
    const std::uint64_t low = std::uint64_t{qb_low} + (std::uint64_t{1} << 32) - frame_mask;  // biased by 2^32
    const auto ob_bits = static_cast<std::uint32_t>(std::bit_width(std::uint64_t{qb_high} + (std::uint64_t{1} << 32) - low));
    const std::uint32_t group_shift = ob_bits;  // (id, speed) above it
    const std::uint32_t bits = (32 - below) + 3 + ob_bits;
    // Each lookup costs a miss on its bucket's start and one on its postings: fetched ahead, in
    // two stages, so that they overlap.
    std::vector<std::uint64_t> hits;
    hits.reserve(4 * lookups.size());
    const bool all = among.first == 0 && among.end == UINT32_MAX && among.except == UINT32_MAX;
    const std::uint32_t width = among.end - std::min(among.first, among.end);
    const std::uint32_t *start = index.start.data(), *postings = index.postings.data();
    const std::size_t n = lookups.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + 2 * kAhead < n) __builtin_prefetch(start + lookups[i + 2 * kAhead].bucket);
        if (i + kAhead < n) __builtin_prefetch(postings + start[lookups[i + kAhead].bucket]);
        const Lookup &x = lookups[i];
        const std::uint32_t *p = postings + start[x.bucket], *e = postings + start[x.bucket + 1];
        out.postings += static_cast<std::uint64_t>(e - p);
        const std::uint64_t head = std::uint64_t{x.speed} << ob_bits, qb = std::uint64_t{x.qb} + (std::uint64_t{1} << 32) - low;
        for (; p < e; ++p) {
            if ((*p & check_mask) != x.check) continue;
            if (!all && (static_cast<std::uint32_t>((*p >> below) - among.first) >= width || *p >> below == among.except)) continue;
            hits.push_back((std::uint64_t{*p >> below} << (3 + ob_bits) | head) + qb - (*p >> index.check_bits & frame_mask));
        }
    }
    // By the hits' significant bits, least significant digit first: a few times cheaper than a
    // comparison sort on the hundreds of thousands of hits of a large catalogue.
    {
        std::vector<std::uint64_t> other;
        for (std::uint32_t shift = 0; shift < bits; shift += kDigit) radix_pass(hits, other, shift, (std::uint64_t{1} << kDigit) - 1);
    }
    struct Scored {
        std::uint32_t id, score;
    };
    std::vector<Scored> scored;
    const std::uint64_t ob_mask = (std::uint64_t{1} << ob_bits) - 1;
    for (std::size_t i = 0; i < hits.size();) {
        const std::uint64_t group = hits[i] >> group_shift;  // (id, speed)
        std::uint32_t top = 0, previous_count = 0;
        std::uint64_t previous_bin = UINT64_MAX;
        while (i < hits.size() && hits[i] >> group_shift == group) {
            const std::uint64_t h = hits[i], bin = h & ob_mask;
            std::uint32_t c = 0;
            while (i < hits.size() && hits[i] == h) ++c, ++i;
            top = std::max(top, c + (previous_bin + 1 == bin ? previous_count : 0));
            previous_bin = bin, previous_count = c;
        }
        const auto id = static_cast<std::uint32_t>(group >> 3);
        if (!scored.empty() && scored.back().id == id)
            scored.back().score = std::max(scored.back().score, top);
        else
            scored.push_back({id, top});
    }
    std::erase_if(scored, [](const Scored &s) { return s.score < 2; });
    const auto better = [](const Scored &a, const Scored &b) { return a.score != b.score ? a.score > b.score : a.id < b.id; };
    if (scored.size() > k) {
        std::nth_element(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end(), better);
        scored.resize(k);
    }
    for (const Scored &s : scored) out.ids.push_back(s.id), out.best = std::max(out.best, s.score);
    std::sort(out.ids.begin(), out.ids.end());
    return out;
}


}  // namespace search
