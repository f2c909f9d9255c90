#include "table.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <bit>
#include <cstring>
#include <optional>


#include "table_bits.hpp"
#include "table_bits_kernel.hpp"
#include "cpu.hpp"

namespace table {

namespace bits {
namespace {

struct Scalar {
    using T = std::uint64_t;
    static constexpr std::size_t kWords = 1;
    static T zero() { return 0; }
    static T load(const std::uint64_t *p) { return *p; }
    static T input(const Input &in, std::size_t w) {
        // (lo >> 1) >> (63 - shift) is lo >> (64 - shift) without a shift by 64 at shift 0.
        return (in.base[w] << in.shift) | ((in.base[w - 1] >> 1) >> (63 - in.shift));
    }
    static T and_(T a, T b) { return a & b; }
    static T xor_(T a, T b) { return a ^ b; }
    static void csa(T &h, T &l, T a, T b, T c) {
        const T u = a ^ b;
        h = (a & b) | (u & c);
        l = u ^ c;
    }
    static void store(std::uint64_t *p, T v) { *p = v; }
};

}  // namespace

Top count_scalar(const Job &job) { return count_any<Scalar>(job); }

}  // namespace bits

namespace {

using peaks::Peak;

[[noreturn]] void band_out_of_range() {
    std::fputs("peak band above 256 is outside the band index\n", stderr);
    std::abort();
}

// The query's frames grouped by band: frames[start[b], start[b + 1]) have band b.
struct QueryBands {
    std::array<std::uint32_t, kBuckets + 1> start{};
    std::vector<std::uint32_t> frames;
    std::int64_t min = 0, max = 0;  // over all query frames

    explicit QueryBands(const Signature &q) {
        for (const Peak &p : q.peaks) {
            if (p.band >= kBuckets) band_out_of_range();
            ++start[p.band + 1];
        }
        for (std::size_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];
        frames.resize(q.peaks.size());
        auto next = start;
        std::uint32_t lo = UINT32_MAX, hi = 0;
        for (const Peak &p : q.peaks) {
            frames[next[p.band]++] = p.frame;
            lo = std::min(lo, p.frame), hi = std::max(hi, p.frame);
        }
        min = lo, max = hi;
    }
    std::uint32_t count(std::uint16_t band) const {
        return band < kBuckets ? start[band + 1] - start[band] : 0;
    }
};

// ---- One increment per vote ---------------------------------------------------------------

// One band's frames of a reference, in any order.
struct Group {
    std::uint32_t band;
    std::uint32_t n;
    const std::uint32_t *frames;
};

struct Run {
    std::int64_t d;
    std::uint32_t c;
};

struct Scratch {
    std::vector<std::uint32_t> hist;  // all zero between references
    std::vector<std::int64_t> offsets;
    std::vector<Run> runs;
    std::vector<Group> groups;
    std::vector<std::uint32_t> frames;  // a reference's frames grouped by band
    std::vector<std::uint64_t> rows, planes;
    std::vector<bits::Input> inputs;
};

// The lowest index holding the highest count, when counts are visited in ascending index order
// (which is ascending offset order); zero counts are never visited.
struct Best {
    std::uint64_t at = 0;
    std::uint32_t count = 0;
    void visit(std::uint64_t i, std::uint32_t c) {
        if (c > count) at = i, count = c;
    }
};

// The counts around a best offset d*: cell k for offset d* - kNearRange - 1 + k, enough for the
// windows of the local runner-up (table.hpp). Offsets without votes hold 0.
constexpr std::size_t kNearCells = 2 * kNearRange + 3;
constexpr std::int64_t kNearMid = kNearRange + 1;  // the cell of d*
using NearCells = std::array<std::uint32_t, kNearCells>;

// The highest window over the offsets kNearExcluded to kNearRange either side of d*.
std::uint32_t runner_up(const NearCells &c) {
    // Two plain runs of windows, one either side, which the compiler vectorises.
    constexpr std::size_t below = kNearMid - kNearExcluded, above = kNearMid + kNearExcluded;
    std::uint32_t top = 0;
    for (std::size_t k = 1; k <= below; ++k) top = std::max(top, c[k - 1] + c[k] + c[k + 1]);
    for (std::size_t k = above; k + 1 < kNearCells; ++k) top = std::max(top, c[k - 1] + c[k] + c[k + 1]);
    return top;
}

// Dense histogram: one cell for every offset between the extreme pairs, cell i for offset
// base + i. The cells hold u32 counts, as the votes do.
Match vote_dense(const QueryBands &q, std::span<const Group> ref, std::uint32_t id,
                 std::uint32_t hi, std::int64_t base, std::uint64_t span, std::uint64_t total,
                 Evidence evidence, Scratch &s) {
    if (s.hist.size() < span + 2) s.hist.resize(span + 2, 0);
    std::uint32_t *h = s.hist.data() + 1;  // h[-1] and h[span] stay 0 as guards
    // Per band one pass over its reference frames for every query frame of that band: long runs
    // of increments at distinct, predictable cells.
    for (const Group &g : ref) {
        const std::uint32_t *qf = q.frames.data() + q.start[g.band];
        for (std::uint32_t j = 0, qn = q.count(static_cast<std::uint16_t>(g.band)); j < qn; ++j) {
            // Cell of reference frame r: (x - q.min + hi) - r, always in [0, span).
            const std::int64_t at = std::int64_t{qf[j]} - q.min + hi;
            for (std::uint32_t i = 0; i < g.n; ++i) ++h[at - g.frames[i]];
        }
    }
    Best best;
    for (std::uint64_t i = 0; i < span; ++i)
        if (h[i] != 0) best.visit(i, h[i]);
    const std::uint32_t *c = h + best.at;
    const std::uint32_t votes = c[-1] + c[0] + c[1];
    std::uint32_t up = 0;
    if (evidence == Evidence::Local && votes >= kNearMinimumVotes) {
        // Cells first .. first + kNearCells - 1 of the histogram, those outside it 0.
        NearCells near{};
        const std::int64_t first = static_cast<std::int64_t>(best.at) - kNearMid;
        const std::int64_t lo = std::max<std::int64_t>(first, 0);
        const std::int64_t end = std::min<std::int64_t>(first + static_cast<std::int64_t>(kNearCells), static_cast<std::int64_t>(span));
        std::copy(h + lo, h + end, near.begin() + (lo - first));
        up = runner_up(near);
    }
    const Match m{base + static_cast<std::int64_t>(best.at), id, votes, static_cast<std::uint32_t>(total), up};
    std::fill(h, h + span, 0u);
    return m;
}

// Every vote's offset, sorted: runs of equal offsets are the counts in ascending offset order.
Match vote_sorted(const QueryBands &q, std::span<const Group> ref, std::uint32_t id,
                  std::uint64_t total, Evidence evidence, Scratch &s) {
    s.offsets.clear();
    s.offsets.reserve(total);
    for (const Group &g : ref) {
        const std::uint32_t *qf = q.frames.data() + q.start[g.band];
        const std::uint32_t qn = q.count(static_cast<std::uint16_t>(g.band));
        for (std::uint32_t i = 0; i < g.n; ++i)
            for (std::uint32_t j = 0; j < qn; ++j)
                s.offsets.push_back(std::int64_t{qf[j]} - std::int64_t{g.frames[i]});
    }
    std::sort(s.offsets.begin(), s.offsets.end());
    s.runs.clear();
    for (std::size_t i = 0; i < s.offsets.size();) {
        std::size_t j = i;
        while (j < s.offsets.size() && s.offsets[j] == s.offsets[i]) ++j;
        s.runs.push_back({s.offsets[i], static_cast<std::uint32_t>(j - i)});
        i = j;
    }
    Best best;
    for (std::size_t i = 0; i < s.runs.size(); ++i) best.visit(i, s.runs[i].c);
    const std::size_t at = best.at;
    const std::int64_t d = s.runs[at].d;
    std::uint32_t votes = s.runs[at].c;
    if (at > 0 && s.runs[at - 1].d == d - 1) votes += s.runs[at - 1].c;
    if (at + 1 < s.runs.size() && s.runs[at + 1].d == d + 1) votes += s.runs[at + 1].c;
    if (evidence == Evidence::Votes || votes < kNearMinimumVotes) return {d, id, votes, static_cast<std::uint32_t>(total), 0};
    NearCells near{};
    const auto cell = [&](std::size_t i) { return static_cast<std::size_t>(s.runs[i].d - d + kNearMid); };
    for (std::size_t i = at + 1; i-- > 0 && s.runs[i].d >= d - kNearMid;) near[cell(i)] = s.runs[i].c;
    for (std::size_t i = at + 1; i < s.runs.size() && s.runs[i].d <= d + kNearMid; ++i) near[cell(i)] = s.runs[i].c;
    return {d, id, votes, static_cast<std::uint32_t>(total), runner_up(near)};
}

// A dense histogram costs one cell per offset to clear and scan, sorting costs about log2 of
// the votes per vote: histograms are used up to 16 cells a vote (plus 4096 cells, below which
// clearing is negligible) and up to 2^22 cells (16 MB), beyond which they leave the caches.
constexpr std::uint64_t kDenseLimit = std::uint64_t{1} << 22;
constexpr std::uint64_t kDenseCellsPerVote = 16;
constexpr std::uint64_t kDenseFreeCells = 4096;

// Votes of one reference, one increment each: every (query peak, reference peak) pair of a band
// votes for the offset query frame - reference frame.
std::optional<Match> vote_increment(const QueryBands &q, std::span<const Group> ref,
                                    std::uint32_t id, Evidence evidence, Scratch &s) {
    std::uint64_t total = 0;
    std::uint32_t lo = UINT32_MAX, hi = 0;
    for (const Group &g : ref) {
        const std::uint32_t c = q.count(static_cast<std::uint16_t>(g.band));
        if (c == 0 || g.n == 0) continue;
        total += std::uint64_t{c} * g.n;
        for (std::uint32_t i = 0; i < g.n; ++i)
            lo = std::min(lo, g.frames[i]), hi = std::max(hi, g.frames[i]);
    }
    if (total == 0) return std::nullopt;
    // Offsets lie in [q.min - hi, q.max - lo].
    const std::int64_t base = q.min - std::int64_t{hi};
    const std::uint64_t span = static_cast<std::uint64_t>(q.max - std::int64_t{lo} - base) + 1;
    if (span <= kDenseLimit && span <= kDenseCellsPerVote * total + kDenseFreeCells)
        return vote_dense(q, ref, id, hi, base, span, total, evidence, s);
    return vote_sorted(q, ref, id, total, evidence, s);
}

// The peaks of a signature grouped by band into s.frames and s.groups (bands the query lacks are
// left out). A band above 256 ends the process.
void group_signature(const QueryBands &q, std::span<const Peak> ref, Scratch &s) {
    std::array<std::uint32_t, kBuckets + 1> start{};
    for (const Peak &p : ref) {
        if (p.band >= kBuckets) band_out_of_range();
        if (q.count(p.band) != 0) ++start[p.band + 1];
    }
    for (std::size_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];
    s.frames.resize(start[kBuckets]);
    auto next = start;
    for (const Peak &p : ref)
        if (q.count(p.band) != 0) s.frames[next[p.band]++] = p.frame;
    s.groups.clear();
    for (std::uint32_t b = 0; b < kBuckets; ++b)
        if (start[b + 1] > start[b])
            s.groups.push_back({b, start[b + 1] - start[b], s.frames.data() + start[b]});
}

// ---- Laid-out references --------------------------------------------------------------------

constexpr std::uint32_t kBandBits = 9;  // bands 0 to 256
constexpr std::uint32_t kBandMask = (1u << kBandBits) - 1;
constexpr std::uint32_t kMaxRun = (1u << (32 - kBandBits)) - 1;
// Bitset rows of at most 2^12 words (262,144 frames, 3 hours of hops), and the bit-sliced kernel
// only up to twice that in offsets: its row copies and planes then stay within 8 MB for the 59
// analysed bands (34 MB if a query used all 257), the order of the dense histogram's 16 MB.
constexpr std::uint64_t kMaxRowWords = std::uint64_t{1} << 12;
constexpr std::uint64_t kMaxOutWords = 2 * kMaxRowWords;
// Counts at one offset are at most the query peaks of the shared bands; the kernel holds
// 4 + 16 bit planes.
constexpr std::uint64_t kMaxBitsQueryPeaks = std::uint64_t{1} << 20;

std::uint64_t row_word(const std::uint32_t *row, std::size_t w) {
    return std::uint64_t{row[2 * w]} | std::uint64_t{row[2 * w + 1]} << 32;
}

// The frame-list runs of a reference as groups.
void list_groups(const Reference &r, Scratch &s) {
    s.groups.clear();
    const std::uint32_t *frames = r.data.data() + r.groups;
    for (std::uint32_t j = 0; j < r.groups; ++j) {
        const std::uint32_t head = r.data[j];
        s.groups.push_back({head & kBandMask, head >> kBandBits, frames});
        frames += head >> kBandBits;
    }
}

// The bitset rows of the bands the query shares, turned back into frames.
void expand_groups(const QueryBands &q, const Reference &r, Scratch &s) {
    const std::uint32_t hi = r.data[0];
    const std::uint32_t *heads = r.data.data() + 1;
    const std::uint32_t *rows = heads + r.groups;
    std::size_t n = 0;
    for (std::uint32_t j = 0; j < r.groups; ++j)
        if (q.count(static_cast<std::uint16_t>(heads[j] & kBandMask)) != 0) n += heads[j] >> kBandBits;
    s.frames.resize(n);
    s.groups.clear();
    std::uint32_t *out = s.frames.data();
    for (std::uint32_t j = 0; j < r.groups; ++j) {
        const std::uint32_t band = heads[j] & kBandMask;
        if (q.count(static_cast<std::uint16_t>(band)) == 0) continue;
        const std::uint32_t *row = rows + 2 * std::size_t{j} * r.words;
        s.groups.push_back({band, heads[j] >> kBandBits, out});
        for (std::size_t w = 0; w < r.words; ++w)
            for (std::uint64_t word = row_word(row, w); word != 0; word &= word - 1)
                *out++ = hi - static_cast<std::uint32_t>(64 * w + std::countr_zero(word));
    }
}

// Input words of the bit-sliced kernel (row copies and the best-offset pass included) that cost
// as much as one increment, times 8, per instruction set (Scalar, Avx2, Avx512). Measured side
// by side by nolk_bench_match (BM_bits' ns_per_input_word against BM_increment_laid_out's
// ns_per_vote, 1,000 references) on two 2-core AMD EPYC machines. Zen 1 (256-bit operations split
// in halves, no AVX-512): one increment 0.68 ns, one input word 2.0 ns scalar and 0.84 ns AVX2,
// so 2.7 and 6.5. Zen 5 (full-width AVX-512), from 5 peaks a frame down to the voices' 1.6: one
// increment 0.55-1.0 ns, one input word 1.08-1.59 ns scalar, 0.34-0.38 ns AVX2 and
// 0.19-0.27 ns AVX-512, so 4.1-6.1, 12.8-22 and 23-30. Each taken at the lower machine and
// density and a little lower, since a wrong choice only costs time.
constexpr std::uint64_t kBitWordsPerVote8[] = {2, 6, 20};
// Words per vector (Scalar, Avx2, Avx512).
constexpr std::uint64_t kVectorWords[] = {1, 4, 8};

// The local runner-up straight from the bit planes (the first `used` of them; the rest are 0),
// without turning counts back into numbers. The cells around the best offset `at` are read into
// kNearWords words per plane, local cell j for offset at - kNearMid + j (0 outside the planes);
// the window sums c[j - 1] + c[j] + c[j + 1] are added plane by plane, two ripple-carry adds
// over whole words; their maximum over the runner-up's windows is found from the top plane down,
// keeping the windows that have each bit while any do.
constexpr std::size_t kNearWords = (kNearCells + 63) / 64;
constexpr unsigned kMaxPlanes = 4 + 16;

// The windows of the runner-up as local cells: centres 1 .. kNearMid - kNearExcluded and
// kNearMid + kNearExcluded .. kNearCells - 2.
constexpr std::array<std::uint64_t, kNearWords> kNearWindows = [] {
    std::array<std::uint64_t, kNearWords> keep{};
    for (std::size_t j = 1; j + 1 < kNearCells; ++j)
        if (j <= static_cast<std::size_t>(kNearMid - kNearExcluded) || j >= static_cast<std::size_t>(kNearMid + kNearExcluded))
            keep[j / 64] |= std::uint64_t{1} << (j % 64);
    return keep;
}();

std::uint64_t plane_bits(const std::uint64_t *plane, std::size_t W, std::int64_t k) {
    // Bits k .. k + 63 of the plane, 0 outside words 0 .. W - 1.
    const auto word = [&](std::int64_t w) { return w >= 0 && w < static_cast<std::int64_t>(W) ? plane[w] : 0; };
    const std::int64_t w = k >= 0 ? k / 64 : -((-k + 63) / 64);
    const unsigned sh = static_cast<unsigned>(k - 64 * w);
    return sh == 0 ? word(w) : word(w) >> sh | word(w + 1) << (64 - sh);
}

std::uint32_t runner_up_bits(const std::uint64_t *planes, std::size_t W, unsigned used, std::uint64_t at) {
    using Words = std::array<std::uint64_t, kNearWords>;
    // Window sums need two planes more than the counts: 3 (2^used - 1) < 2^(used + 2).
    std::array<Words, kMaxPlanes + 2> sum, b;  // planes above those used are never read
    const std::int64_t first = static_cast<std::int64_t>(at) - kNearMid;
    for (unsigned p = 0; p < used; ++p)
        for (std::size_t i = 0; i < kNearWords; ++i)
            b[p][i] = plane_bits(planes + p * W, W, first + 64 * static_cast<std::int64_t>(i));
    // sum = c[j - 1] + c[j]: the cells shifted up by one, added to themselves.
    for (std::size_t i = 0; i < kNearWords; ++i) {
        std::uint64_t carry = 0;
        for (unsigned p = 0; p < used; ++p) {
            const std::uint64_t x = b[p][i] << 1 | (i > 0 ? b[p][i - 1] >> 63 : 0);
            const std::uint64_t y = b[p][i];
            sum[p][i] = x ^ y ^ carry;
            carry = (x & y) | (carry & (x ^ y));
        }
        sum[used][i] = carry;
        sum[used + 1][i] = 0;
    }
    // sum += c[j + 1].
    for (std::size_t i = 0; i < kNearWords; ++i) {
        std::uint64_t carry = 0;
        for (unsigned p = 0; p <= used + 1; ++p) {
            const std::uint64_t x = sum[p][i];
            const std::uint64_t y = p < used ? (b[p][i] >> 1 | (i + 1 < kNearWords ? b[p][i + 1] << 63 : 0)) : 0;
            sum[p][i] = x ^ y ^ carry;
            carry = (x & y) | (carry & (x ^ y));
        }
    }
    Words keep = kNearWindows;
    std::uint32_t top = 0;
    for (unsigned p = used + 2; p-- > 0;) {
        Words t;
        std::uint64_t any = 0;
        for (std::size_t i = 0; i < kNearWords; ++i) any |= t[i] = keep[i] & sum[p][i];
        if (any != 0) keep = t, top |= 1u << p;
    }
    return top;
}

// The bit-sliced kernel for a bitset reference: per shared band a zero-padded copy of its row,
// one input per query peak of the band, then the lowest offset with the highest count from the
// bit planes. `shared` is the number of those query peaks.
Match vote_bits(const QueryBands &q, const Reference &r, std::uint32_t id, std::uint64_t total,
                std::uint64_t shared, std::uint64_t out_words, Isa isa, Evidence evidence, Scratch &s) {
    const std::uint32_t hi = r.data[0];
    const std::uint32_t *heads = r.data.data() + 1;
    const std::uint32_t *rows = heads + r.groups;
    const std::uint64_t span = static_cast<std::uint64_t>(q.max - q.min);
    // Inputs shift a row by up to `span` bits, so each copy has span / 64 + 1 zero words in
    // front.
    const std::size_t front = span / 64 + 1;
    const std::size_t row_len = front + out_words;
    std::size_t bands = 0;
    for (std::uint32_t j = 0; j < r.groups; ++j)
        bands += q.count(static_cast<std::uint16_t>(heads[j] & kBandMask)) != 0;
    // Only the padding is cleared: the rows are copied over the rest.
    s.rows.resize(bands * row_len);
    s.inputs.clear();
    std::uint64_t *row = s.rows.data();
    for (std::uint32_t j = 0; j < r.groups; ++j) {
        const std::uint16_t band = static_cast<std::uint16_t>(heads[j] & kBandMask);
        const std::uint32_t qn = q.count(band);
        if (qn == 0) continue;
        std::memset(row, 0, 8 * front);
        std::memcpy(row + front, rows + 2 * std::size_t{j} * r.words, 8 * std::size_t{r.words});
        std::memset(row + front + r.words, 0, 8 * (out_words - r.words));
        const std::uint32_t *qf = q.frames.data() + q.start[band];
        for (std::uint32_t k = 0; k < qn; ++k) {
            const std::uint64_t shift = qf[k] - static_cast<std::uint64_t>(q.min);
            s.inputs.push_back({row + front - shift / 64, shift % 64, 64 - shift % 64});
        }
        row += row_len;
    }
    const unsigned high = shared < 256 ? 4 : shared < 4096 ? 8 : 16;
    const std::size_t W = out_words;
    s.planes.resize((5 + high) * W);
    const bits::Job job{s.inputs.data(), s.inputs.size(), W, high, s.planes.data(), s.planes.data() + (4 + high) * W};
    bits::Top best{};
    switch (isa) {
    case Isa::Avx512: best = bits::count_avx512(job); break;
    case Isa::Avx2: best = bits::count_avx2(job); break;
    case Isa::Scalar: best = bits::count_scalar(job); break;
    }
    const std::uint64_t *planes = s.planes.data();
    const auto count = [&](std::uint64_t k) {
        std::uint32_t c = 0;
        for (unsigned p = 0; p < 4 + high; ++p) c |= static_cast<std::uint32_t>(planes[p * W + k / 64] >> (k % 64) & 1) << p;
        return c;
    };
    std::uint32_t votes = count(best.at);
    if (best.at > 0) votes += count(best.at - 1);
    if (best.at + 1 < 64 * W) votes += count(best.at + 1);
    const std::int64_t offset = q.min - std::int64_t{hi} + static_cast<std::int64_t>(best.at);
    if (evidence == Evidence::Votes || votes < kNearMinimumVotes) return {offset, id, votes, static_cast<std::uint32_t>(total), 0};
    const unsigned used = static_cast<unsigned>(std::bit_width(best.count));  // planes above are 0
    return {offset, id, votes, static_cast<std::uint32_t>(total), runner_up_bits(planes, W, used, best.at)};
}

std::optional<Match> vote_reference(const QueryBands &q, const Reference &r, std::uint32_t id,
                                    Isa isa, Kernel kernel, Evidence evidence, Scratch &s) {
    if (r.words == 0) {
        list_groups(r, s);
        return vote_increment(q, s.groups, id, evidence, s);
    }
    const std::uint32_t *heads = r.data.data() + 1;
    std::uint64_t total = 0, shared = 0;
    for (std::uint32_t j = 0; j < r.groups; ++j) {
        const std::uint32_t c = q.count(static_cast<std::uint16_t>(heads[j] & kBandMask));
        total += std::uint64_t{c} * (heads[j] >> kBandBits);
        shared += c;
    }
    if (total == 0) return std::nullopt;
    // Offsets k = 0 .. 64 * words - 1 + query span, in whole vectors of the instruction set.
    const std::uint64_t span = static_cast<std::uint64_t>(q.max - q.min);
    const std::uint64_t step = kVectorWords[static_cast<int>(isa)];
    const std::uint64_t out_words = ((64 * std::uint64_t{r.words} - 1 + span) / 64 + step) / step * step;
    bool use_bits = kernel != Kernel::Increment && shared < kMaxBitsQueryPeaks && out_words <= kMaxOutWords;
    // The kernel's work is one input word per query peak and output word; the increment
    // kernel's is one increment per vote.
    if (use_bits && kernel == Kernel::Cheaper)
        use_bits = shared * out_words * 8 < total * kBitWordsPerVote8[static_cast<int>(isa)];
    if (use_bits) return vote_bits(q, r, id, total, shared, out_words, isa, evidence, s);
    expand_groups(q, r, s);
    return vote_increment(q, s.groups, id, evidence, s);
}

void rank(std::vector<Match> &matches) {
    std::sort(matches.begin(), matches.end(), [](const Match &a, const Match &b) {
        return a.votes != b.votes ? a.votes > b.votes : a.id < b.id;
    });
}

// Stable LSD radix pass on 16 bits of the frame.
void radix_pass(std::vector<Posting> &from, std::vector<Posting> &to, unsigned shift) {
    std::vector<std::uint32_t> count(65537, 0);
    for (const Posting &p : from) ++count[((p.frame >> shift) & 0xffffu) + 1];
    if (count[((from.front().frame >> shift) & 0xffffu) + 1] == from.size()) return;
    for (std::size_t i = 0; i < 65536; ++i) count[i + 1] += count[i];
    for (const Posting &p : from) to[count[(p.frame >> shift) & 0xffffu]++] = p;
    from.swap(to);
}

}  // namespace

Index build_index(std::span<const Signature> signatures) {
    // Count per band, place every posting once in id order, then order each bucket by frame
    // with a stable radix sort: equal frames keep ascending ids.
    std::array<std::size_t, kBuckets> count{};
    for (const Signature &s : signatures)
        for (const Peak &p : s.peaks) {
            if (p.band >= kBuckets) band_out_of_range();
            ++count[p.band];
        }
    Index index;
    for (std::size_t b = 0; b < kBuckets; ++b) index.buckets[b].reserve(count[b]);
    std::uint32_t id = 0;
    for (const Signature &s : signatures) {
        for (const Peak &p : s.peaks) index.buckets[p.band].push_back({p.frame, id});
        ++id;
    }
    std::vector<Posting> tmp;
    for (auto &bucket : index.buckets) {
        if (bucket.size() < 2) continue;
        if (bucket.size() <= 64) {
            std::stable_sort(bucket.begin(), bucket.end(),
                             [](const Posting &a, const Posting &b) { return a.frame < b.frame; });
            continue;
        }
        tmp.resize(bucket.size());
        radix_pass(bucket, tmp, 0);
        radix_pass(bucket, tmp, 16);
    }
    return index;
}

std::vector<Match> match_signature(const Signature &query, const Index &index) {
    const QueryBands q(query);
    // Regroup the postings of the query's bands by id, each id's peaks in band order.
    std::uint64_t ids = 0;
    std::size_t n = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
        if (q.count(static_cast<std::uint16_t>(b)) == 0) continue;
        for (const Posting &p : index.buckets[b]) ids = std::max<std::uint64_t>(ids, p.id + 1ull);
        n += index.buckets[b].size();
    }
    std::vector<std::size_t> start(ids + 1, 0);
    for (std::size_t b = 0; b < kBuckets; ++b)
        if (q.count(static_cast<std::uint16_t>(b)) != 0)
            for (const Posting &p : index.buckets[b]) ++start[std::size_t{p.id} + 1];
    for (std::size_t i = 0; i < ids; ++i) start[i + 1] += start[i];
    std::vector<Peak> by_id(n);
    auto next = start;
    for (std::size_t b = 0; b < kBuckets; ++b)
        if (q.count(static_cast<std::uint16_t>(b)) != 0)
            for (const Posting &p : index.buckets[b])
                by_id[next[p.id]++] = {p.frame, static_cast<std::uint16_t>(b)};

    std::vector<Match> matches;
    Scratch scratch;
    for (std::uint64_t id = 0; id < ids; ++id) {
        const std::span<const Peak> ref(by_id.data() + start[id], start[id + 1] - start[id]);
        group_signature(q, ref, scratch);
        if (auto m = vote_increment(q, scratch.groups, static_cast<std::uint32_t>(id), Evidence::Local, scratch))
            matches.push_back(*m);
    }
    rank(matches);
    return matches;
}

std::vector<Match> match_signatures(const Signature &query, std::span<const Signature> signatures) {
    const QueryBands q(query);
    std::vector<Match> matches;
    if (q.frames.empty()) return matches;
    Scratch scratch;
    for (std::size_t i = 0; i < signatures.size(); ++i) {
        group_signature(q, signatures[i].peaks, scratch);
        if (auto m = vote_increment(q, scratch.groups, static_cast<std::uint32_t>(i), Evidence::Local, scratch))
            matches.push_back(*m);
    }
    rank(matches);
    return matches;
}

bool isa_supported(Isa isa) {
    switch (isa) {
    case Isa::Scalar: return true;
    case Isa::Avx2: return cpu::avx2_usable();
    case Isa::Avx512: return cpu::avx512_usable();
    }
    return false;
}

Isa best_isa() {
    static const Isa best = isa_supported(Isa::Avx512) ? Isa::Avx512
                            : isa_supported(Isa::Avx2) ? Isa::Avx2
                                                       : Isa::Scalar;
    return best;
}

Reference lay_out(const Signature &signature) {
    std::array<std::uint64_t, kBuckets> count{};
    std::uint32_t lo = UINT32_MAX, hi = 0;
    for (const Peak &p : signature.peaks) {
        if (p.band >= kBuckets) band_out_of_range();
        ++count[p.band];
        lo = std::min(lo, p.frame), hi = std::max(hi, p.frame);
    }
    Reference r;
    const std::uint64_t n = signature.peaks.size();
    if (n == 0) return r;
    std::uint32_t bands = 0;
    for (std::uint64_t c : count) bands += c != 0;
    const std::uint64_t words = (std::uint64_t{hi} - lo + 1 + 63) / 64;
    // Bitsets when no larger than the peak list (8 bytes a peak); duplicate peaks, which vote
    // twice, keep the list.
    if (words <= kMaxRowWords && 4 * (1 + bands + 2 * bands * words) <= 8 * n) {
        r.words = static_cast<std::uint32_t>(words);
        r.groups = bands;
        r.data.assign(1 + bands + 2 * bands * words, 0);
        r.data[0] = hi;
        std::array<std::uint32_t, kBuckets> row_of{};
        for (std::uint32_t b = 0, j = 0; b < kBuckets; ++b)
            if (count[b] != 0) {
                r.data[1 + j] = b | static_cast<std::uint32_t>(count[b]) << kBandBits;
                row_of[b] = j++;
            }
        std::uint32_t *rows = r.data.data() + 1 + bands;
        bool duplicate = false;
        for (const Peak &p : signature.peaks) {
            const std::uint32_t i = hi - p.frame;
            std::uint32_t &half = rows[2 * (row_of[p.band] * words + i / 64) + (i % 64) / 32];
            const std::uint32_t bit = 1u << (i % 32);
            duplicate |= (half & bit) != 0;
            half |= bit;
        }
        if (!duplicate) return r;
        r = Reference{};
    }
    std::uint32_t runs = 0;
    for (std::uint64_t c : count) runs += static_cast<std::uint32_t>((c + kMaxRun - 1) / kMaxRun);
    r.groups = runs;
    r.data.assign(runs + n, 0);
    std::array<std::uint64_t, kBuckets + 1> start{};
    for (std::size_t b = 0; b < kBuckets; ++b) start[b + 1] = start[b] + count[b];
    for (std::uint32_t b = 0, j = 0; b < kBuckets; ++b)
        for (std::uint64_t left = count[b]; left != 0;) {
            const std::uint64_t len = std::min<std::uint64_t>(left, kMaxRun);
            r.data[j++] = b | static_cast<std::uint32_t>(len) << kBandBits;
            left -= len;
        }
    std::uint32_t *frames = r.data.data() + runs;
    for (const Peak &p : signature.peaks) frames[start[p.band]++] = p.frame;
    return r;
}

std::size_t heap_bytes(const Reference &reference) {
    return reference.data.capacity() * sizeof(std::uint32_t);
}

std::vector<Match> match_references(const Signature &query, std::span<const Reference> references,
                                    Isa isa, Kernel kernel, Evidence evidence) {
    if (!isa_supported(isa)) isa = Isa::Scalar;
    const QueryBands q(query);
    std::vector<Match> matches;
    if (q.frames.empty()) return matches;
    Scratch scratch;
    for (std::size_t i = 0; i < references.size(); ++i) {
        // The next reference is read from memory while this one is counted.
        if (i + 1 < references.size()) {
            const std::vector<std::uint32_t> &next = references[i + 1].data;
            const char *p = reinterpret_cast<const char *>(next.data());
            for (std::size_t at = 0; at < 4 * next.size(); at += 64) __builtin_prefetch(p + at);
        }
        if (auto m = vote_reference(q, references[i], static_cast<std::uint32_t>(i), isa, kernel, evidence, scratch))
            matches.push_back(*m);
    }
    rank(matches);
    return matches;
}

std::vector<Match> match_some(const Signature &query, std::span<const Reference> references,
                              std::span<const std::uint32_t> ids, Isa isa, Kernel kernel, Evidence evidence) {
    if (!isa_supported(isa)) isa = Isa::Scalar;
    const QueryBands q(query);
    std::vector<Match> matches;
    if (q.frames.empty()) return matches;
    Scratch scratch;
    for (const std::uint32_t id : ids)
        if (auto m = vote_reference(q, references[id], id, isa, kernel, evidence, scratch)) matches.push_back(*m);
    rank(matches);
    return matches;
}

std::vector<peaks::Peak> peaks_of(const Reference &r) {
    // Every (frame, band) as the layout holds it, in ascending band order (the frames of a band
    // in any), then ordered by frame with a stable counting sort, which keeps the bands
    // ascending within a frame.
    std::vector<Peak> by_band;
    std::uint32_t frames = 0;
    const auto add = [&](std::uint32_t frame, std::uint32_t band) {
        by_band.push_back({frame, static_cast<std::uint16_t>(band)});
        frames = std::max(frames, frame + 1);
    };
    if (r.words == 0) {
        const std::uint32_t *f = r.data.data() + r.groups;
        for (std::uint32_t j = 0; j < r.groups; ++j) {
            const std::uint32_t head = r.data[j];
            for (std::uint32_t i = 0; i < head >> kBandBits; ++i) add(f[i], head & kBandMask);
            f += head >> kBandBits;
        }
    } else {
        const std::uint32_t hi = r.data[0];
        const std::uint32_t *heads = r.data.data() + 1;
        const std::uint32_t *rows = heads + r.groups;
        for (std::uint32_t j = 0; j < r.groups; ++j) {
            const std::uint32_t *row = rows + 2 * std::size_t{j} * r.words;
            for (std::size_t w = 0; w < r.words; ++w)
                for (std::uint64_t word = row_word(row, w); word != 0; word &= word - 1)
                    add(hi - static_cast<std::uint32_t>(64 * w + std::countr_zero(word)), heads[j] & kBandMask);
        }
    }
    std::vector<std::uint32_t> start(std::size_t{frames} + 1, 0);
    for (const Peak &p : by_band) ++start[p.frame + 1];
    for (std::size_t f = 0; f < frames; ++f) start[f + 1] += start[f];
    std::vector<Peak> out(by_band.size());
    for (const Peak &p : by_band) out[start[p.frame]++] = p;
    return out;
}

}  // namespace table
