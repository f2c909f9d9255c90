#include "table.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace table {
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

// Dense histograms up to this many offsets; wider (or very sparse) vote sets are sorted.
constexpr std::uint64_t kDenseLimit = std::uint64_t{1} << 22;

struct Scratch {
    std::vector<std::uint32_t> hist;  // all zero between references
    std::vector<std::int64_t> offsets;
    std::array<std::uint32_t, kBuckets + 1> band_start;  // the reference's frames by band
    std::vector<std::uint32_t> frames;
};

// Picks the best offset of one reference from its counts, visited in ascending offset order.
struct Best {
    std::int64_t offset = 0;
    std::uint32_t count = 0;
    bool any = false;
    void visit(std::int64_t d, std::uint32_t c) {
        if (!any || c > count) offset = d, count = c, any = true;
    }
};

// Votes of one reference: every (query peak, reference peak) pair of a band votes for the
// offset query frame - reference frame.
std::optional<Match> vote(const QueryBands &q, std::span<const Peak> ref, std::uint32_t id,
                          Scratch &s) {
    if (ref.empty() || q.frames.empty()) return std::nullopt;
    std::uint64_t total = 0;
    std::uint32_t lo = UINT32_MAX, hi = 0;
    auto &start = s.band_start;
    start.fill(0);
    for (const Peak &p : ref) {
        if (p.band >= kBuckets) band_out_of_range();
        const std::uint32_t c = q.count(p.band);
        if (c == 0) continue;
        total += c;
        ++start[p.band + 1];
        lo = std::min(lo, p.frame), hi = std::max(hi, p.frame);
    }
    if (total == 0) return std::nullopt;

    // Offsets lie in [q.min - hi, q.max - lo]; index = offset - (q.min - hi).
    const std::int64_t base = q.min - std::int64_t{hi};
    const std::uint64_t span = static_cast<std::uint64_t>(q.max - std::int64_t{lo} - base) + 1;
    Match m{0, id, 0, static_cast<std::uint32_t>(total)};
    Best best;
    if (span <= kDenseLimit && span <= 16 * total + 4096) {
        if (s.hist.size() < span + 2) s.hist.resize(span + 2, 0);
        std::uint32_t *h = s.hist.data() + 1;  // h[-1] and h[span] stay 0 as guards
        // The reference's frames grouped by band, then per band one pass over them for every
        // query frame of that band: long runs of increments at distinct, predictable cells.
        for (std::size_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];
        s.frames.resize(start[kBuckets]);
        auto next = start;
        for (const Peak &p : ref)
            if (q.count(p.band) != 0) s.frames[next[p.band]++] = p.frame;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            const std::uint32_t *rf = s.frames.data() + start[b];
            const std::uint32_t rn = start[b + 1] - start[b];
            if (rn == 0) continue;
            const std::uint32_t *qf = q.frames.data() + q.start[b];
            for (std::uint32_t j = 0, qn = q.count(static_cast<std::uint16_t>(b)); j < qn; ++j) {
                // Index of reference frame r: (x - q.min + hi) - r, always in [0, span).
                const std::int64_t at = std::int64_t{qf[j]} - q.min + hi;
                for (std::uint32_t i = 0; i < rn; ++i) ++h[at - rf[i]];
            }
        }
        std::uint64_t at = 0;
        for (std::uint64_t i = 0; i < span; ++i)
            if (h[i] != 0) {
                const bool better = !best.any || h[i] > best.count;
                best.visit(base + static_cast<std::int64_t>(i), h[i]);
                if (better) at = i;
            }
        m.offset = best.offset;
        const std::uint32_t *c = h + at;
        m.votes = c[-1] + c[0] + c[1];
        std::fill(h, h + span, 0u);
    } else {
        s.offsets.clear();
        s.offsets.reserve(total);
        for (const Peak &p : ref) {
            const std::uint32_t *qf = q.frames.data() + q.start[p.band];
            const std::uint32_t n = q.count(p.band);
            for (std::uint32_t i = 0; i < n; ++i)
                s.offsets.push_back(std::int64_t{qf[i]} - std::int64_t{p.frame});
        }
        std::sort(s.offsets.begin(), s.offsets.end());
        // Runs of equal offsets are the counts, in ascending offset order.
        struct Run {
            std::int64_t d;
            std::uint32_t c;
        };
        std::vector<Run> runs;
        for (std::size_t i = 0; i < s.offsets.size();) {
            std::size_t j = i;
            while (j < s.offsets.size() && s.offsets[j] == s.offsets[i]) ++j;
            runs.push_back({s.offsets[i], static_cast<std::uint32_t>(j - i)});
            i = j;
        }
        std::size_t at = 0;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const bool better = !best.any || runs[i].c > best.count;
            best.visit(runs[i].d, runs[i].c);
            if (better) at = i;
        }
        m.offset = best.offset;
        m.votes = runs[at].c;
        if (at > 0 && runs[at - 1].d == m.offset - 1) m.votes += runs[at - 1].c;
        if (at + 1 < runs.size() && runs[at + 1].d == m.offset + 1) m.votes += runs[at + 1].c;
    }
    return m;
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
        if (auto m = vote(q, ref, static_cast<std::uint32_t>(id), scratch)) matches.push_back(*m);
    }
    rank(matches);
    return matches;
}

std::vector<Match> match_signatures(const Signature &query, std::span<const Signature> signatures) {
    const QueryBands q(query);
    std::vector<Match> matches;
    Scratch scratch;
    for (std::size_t i = 0; i < signatures.size(); ++i)
        if (auto m = vote(q, signatures[i].peaks, static_cast<std::uint32_t>(i), scratch))
            matches.push_back(*m);
    rank(matches);
    return matches;
}

}  // namespace table

