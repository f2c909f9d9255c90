#include "duplicates.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <numeric>

#include "confidence.hpp"
#include "search.hpp"
#include "nolk_audio_engine.h"
#include "tries.hpp"

namespace engine {

namespace {

// A partner is a candidate when its best offset holds this many standard deviations above the
// votes chance gives the best offset. Candidates are cheap to check (one small match against the
// partner alone) and the verdict decides, so the bar is low; the cap bounds a pathological query.
constexpr double kCandidateZ = 4.0;
constexpr std::size_t kMaxCandidates = 64;
// The candidate stage matches the peaks of one frame in kStride: the cost of a match is that of
// its query's peaks, and a shared passage stands out from chance on a quarter of them as well.
constexpr std::uint32_t kStride = 4;

struct Candidate {
    std::uint32_t partner = 0;
    std::size_t factor = 0;  // index into the factors
    std::int64_t offset = 0;
    double chance = 0.0;  // a query peak's chance of a hit at one offset
    double z = 0.0;
};

// Chance's expected votes at the offset where the two overlap most: the total votes spread over
// the offsets in proportion to the overlap each has.
double chance_votes(std::uint32_t total_votes, std::uint32_t query_frames, std::uint32_t partner_frames) {
    if (query_frames == 0 || partner_frames == 0) return 0.0;
    const double overlap = std::min(query_frames, partner_frames);
    return 3.0 * total_votes * overlap / (double(query_frames) * partner_frames);
}

// One bit per band for each frame of a signature.
std::vector<std::uint64_t> band_masks(const peaks::Signature &s) {
    std::vector<std::uint64_t> m(s.frame_count, 0);
    for (const peaks::Peak &p : s.peaks) m[p.frame] |= std::uint64_t{1} << p.band;
    return m;
}

// Whether query peak p meets a partner peak at `offset` (query frame - partner frame) or a frame
// either side: the matcher's three offsets.
bool hit(const peaks::Peak &p, std::int64_t offset, const std::vector<std::uint64_t> &masks) {
    const std::uint64_t bit = std::uint64_t{1} << p.band;
    for (std::int64_t d = -1; d <= 1; ++d) {
        const std::int64_t t = std::int64_t{p.frame} - offset + d;
        if (t >= 0 && t < std::int64_t(masks.size()) && (masks[std::size_t(t)] & bit)) return true;
    }
    return false;
}

// The run of peaks [first, last] with the highest sum of (hit - theta).
std::pair<std::size_t, std::size_t> best_run(const std::vector<bool> &hits, double theta) {
    double best = 0, sum = 0;
    std::size_t start = 0, bf = 0, bl = 0;
    bool any = false;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (sum <= 0) sum = 0, start = i;
        sum += (hits[i] ? 1.0 : 0.0) - theta;
        if (sum > best) best = sum, bf = start, bl = i, any = true;
    }
    return any ? std::pair{bf, bl} : std::pair{std::size_t{1}, std::size_t{0}};
}

double hit_rate(const std::vector<bool> &hits, std::size_t first, std::size_t last) {
    if (first > last) return 0.0;
    return double(std::count(hits.begin() + std::ptrdiff_t(first), hits.begin() + std::ptrdiff_t(last) + 1, true)) /
           double(last - first + 1);
}

// The query's peaks in frames [start, end), as a query of its own.
peaks::Signature slice(const peaks::Signature &s, std::uint32_t start, std::uint32_t end) {
    peaks::Signature out;
    out.frame_count = end - start;
    for (const peaks::Peak &p : s.peaks)
        if (p.frame >= start && p.frame < end) out.peaks.push_back({p.frame - start, p.band});
    return out;
}

// The shared span at `offset`: query frames [start, end) of the best run of hits, or nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> span_at(const peaks::Signature &q, const std::vector<std::uint64_t> &masks,
                                                               std::int64_t offset, double chance) {
    std::vector<bool> hits(q.peaks.size());
    for (std::size_t i = 0; i < q.peaks.size(); ++i) hits[i] = hit(q.peaks[i], offset, masks);
    auto [first, last] = best_run(hits, std::max(2.0 * chance, chance + 0.1));
    if (first > last) return std::nullopt;
    const double inside = hit_rate(hits, first, last);
    if (inside > chance) std::tie(first, last) = best_run(hits, (inside + chance) / 2);
    if (first > last) return std::nullopt;
    return std::pair{q.peaks[first].frame, q.peaks[last].frame + 1};
}

using Span = std::pair<std::uint32_t, std::uint32_t>;

// The pair of a span of the (stretched) query at `offset`, when it lasts long enough and the
// verdict accepts it.
std::optional<Pair> judge(const Collection &c, std::uint32_t query, const peaks::Signature &q, double factor, std::size_t tries,
                          std::uint32_t partner, Span span, std::int64_t offset, std::uint64_t min_frames) {
    const auto [start, end] = span;
    const std::uint32_t fb = c.signatures[partner].frame_count, fa = c.signatures[query].frame_count;
    // Frames of the query as stored (the stretched query's frames divided by the factor).
    const auto a_start = static_cast<std::uint64_t>(std::llround(start / factor));
    const auto a_end = std::min<std::uint64_t>(fa, std::llround(end / factor));
    const std::int64_t b0 = std::max<std::int64_t>(0, std::int64_t{start} - offset);
    const std::int64_t b1 = std::min<std::int64_t>(fb, std::int64_t{end} - offset);
    if (a_end <= a_start || a_end - a_start < min_frames || b1 <= b0) return std::nullopt;
    // The verdict, on the span's peaks as a query of their own against the partner alone.
    const peaks::Signature part = slice(q, start, end);
    const auto m = table::match_references(part, std::span(&c.builder.references[partner], 1));
    const auto peaks_in = static_cast<std::uint32_t>(part.peaks.size());
    if (m.empty() || !accepted(peaks_in, m[0].votes, tries)) return std::nullopt;
    Pair p{query, partner, a_start, a_end, std::uint64_t(b0), std::uint64_t(b1), confidence(peaks_in, m[0].votes), 1.0 / factor,
           false, m[0].votes};
    p.whole = double(a_end - a_start) >= kWholeCover * fa && double(b1 - b0) >= kWholeCover * fb;
    return p;
}

// The pair a candidate gives, when the verdict accepts its span.
std::optional<Pair> check(const Collection &c, std::uint32_t query, const peaks::Signature &q, double factor,
                          std::size_t tries, const Candidate &k, std::uint64_t min_frames) {
    const auto masks = band_masks(c.signatures[k.partner]);
    const auto span = span_at(q, masks, k.offset, k.chance);
    if (!span || std::llround(span->second / factor) - std::llround(span->first / factor) < std::int64_t(min_frames)) return std::nullopt;
    // The candidate stage's thinned query can land a loop's length away from the best offset
    // of all the peaks in music that repeats itself: a longer span there, if the verdict takes
    // it, stands in for the candidate's.
    if (const auto full = table::match_references(q, std::span(&c.builder.references[k.partner], 1)); !full.empty() && full[0].offset != k.offset)
        if (const auto other = span_at(q, masks, full[0].offset, k.chance); other && other->second - other->first > span->second - span->first)
            if (auto p = judge(c, query, q, factor, tries, k.partner, *other, full[0].offset, min_frames)) return p;
    return judge(c, query, q, factor, tries, k.partner, *span, k.offset, min_frames);
}

}  // namespace

peaks::Signature stretch_signature(const peaks::Signature &s, double factor) {
    if (factor == 1.0) return s;
    peaks::Signature out;
    out.frame_count = static_cast<std::uint32_t>(std::ceil(s.frame_count * factor));
    out.peaks.reserve(s.peaks.size());
    for (const peaks::Peak &p : s.peaks) {
        const auto frame = static_cast<std::uint32_t>(std::floor(p.frame * factor + 0.5));
        // The band's middle bin, its frequency divided by the factor.
        const auto band = static_cast<std::uint32_t>(std::floor((8.0 * p.band + 3.5) / factor / 8.0));
        if (frame < out.frame_count && band < peaks::kBands) out.peaks.push_back({frame, static_cast<std::uint16_t>(band)});
    }
    std::sort(out.peaks.begin(), out.peaks.end(),
              [](const peaks::Peak &x, const peaks::Peak &y) { return x.frame != y.frame ? x.frame < y.frame : x.band < y.band; });
    out.peaks.erase(std::unique(out.peaks.begin(), out.peaks.end()), out.peaks.end());
    return out;
}

std::vector<Pair> duplicates_of(const Collection &c, std::uint32_t query, std::uint32_t first, std::uint32_t count,
                                std::uint64_t min_frames, double tolerance, const std::vector<std::uint32_t> *among) {
    const std::vector<double> factors = speed_factors(tolerance);
    const std::span<const table::Reference> partners(c.builder.references.data() + first, count);
    std::vector<peaks::Signature> tries;
    std::map<std::uint32_t, Candidate> best;
    for (std::size_t f = 0; f < factors.size(); ++f) {
        tries.push_back(stretch_signature(c.signatures[query], factors[f]));
        peaks::Signature q{{}, tries.back().frame_count};
        for (const peaks::Peak &p : tries.back().peaks)
            if (p.frame % kStride == 0) q.peaks.push_back(p);
        const auto matches = among ? table::match_some(q, c.builder.references, *among) : table::match_references(q, partners);
        for (const table::Match &m : matches) {
            const std::uint32_t id = among ? m.id : first + m.id;
            if (id == query || m.votes < kMinimumVotes) continue;
            const double mu = chance_votes(m.total_votes, q.frame_count, c.signatures[id].frame_count);
            const double z = (m.votes - mu) / std::sqrt(mu + 1.0);
            if (z < kCandidateZ) continue;
            // A query peak's chance of a hit at one offset: its band's partner peaks per frame,
            // three frames, averaged over the query's peaks (what the total votes are made of).
            const double chance = std::min(1.0, 3.0 * m.total_votes / (double(q.peaks.size()) * c.signatures[id].frame_count));
            const Candidate k{id, f, m.offset, chance, z};
            const auto [it, fresh] = best.try_emplace(id, k);
            if (!fresh && z > it->second.z) it->second = k;
        }
    }
    std::vector<Candidate> ks;
    for (const auto &[id, k] : best) ks.push_back(k);
    if (ks.size() > kMaxCandidates) {
        std::nth_element(ks.begin(), ks.begin() + kMaxCandidates, ks.end(), [](const Candidate &x, const Candidate &y) { return x.z > y.z; });
        ks.resize(kMaxCandidates);
        std::sort(ks.begin(), ks.end(), [](const Candidate &x, const Candidate &y) { return x.partner < y.partner; });
    }
    std::vector<Pair> out;
    for (const Candidate &k : ks)
        if (auto p = check(c, query, tries[k.factor], factors[k.factor], factors.size(), k, min_frames)) out.push_back(*p);
    return out;
}

namespace {

// The query's fine peaks stretched by `factor` as stretch_signature() stretches its peaks, each
// bin divided by the factor: what the candidate index is asked for at that factor. Peaks whose
// bin leaves the bands are dropped; the frames stay ascending.
void stretch_fine(const peaks::Signature &s, std::span<const std::uint8_t> positions, double factor,
                  std::vector<peaks::Peak> &peaks_out, std::vector<std::uint16_t> &bins_out) {
    peaks_out.clear(), bins_out.clear();
    for (std::size_t i = 0; i < s.peaks.size(); ++i) {
        const std::uint16_t bin = search::bin_at(positions, s.peaks, i);
        const auto frame = static_cast<std::uint32_t>(std::floor(s.peaks[i].frame * factor + 0.5));
        const auto b = factor == 1.0 ? std::uint32_t{bin} : static_cast<std::uint32_t>(std::lround(bin / factor));
        if (b >= 8u * peaks::kBands) continue;
        peaks_out.push_back({frame, static_cast<std::uint16_t>(b / 8)});
        bins_out.push_back(static_cast<std::uint16_t>(b));
    }
}

}  // namespace

std::vector<Pair> search_duplicates(const Collection &c, std::uint32_t query, std::uint32_t first, std::uint32_t count,
                                    std::uint64_t min_frames, double tolerance, bool exhaustive, SearchInfo &info) {
    info = {};
    const ffi::IndexBuilder &b = c.builder;
    std::shared_ptr<const search::Index> index;
    if (exhaustive)
        info.reason = NOLK_AUDIO_SEARCH_BY_REQUEST;
    else if (b.with_bins() < kSearchFrom)
        info.reason = NOLK_AUDIO_SEARCH_BY_SIZE;
    else if (std::binary_search(b.without_bins.begin(), b.without_bins.end(), query))
        info.reason = NOLK_AUDIO_SEARCH_BY_QUERY;
    else if (!(index = ffi::candidate_index(b)))
        info.reason = NOLK_AUDIO_SEARCH_BY_SIZE;
    const bool holds_query = query >= first && query - first < count;
    if (!index) {
        info.exhaustive = true;
        info.voted = count - (holds_query ? 1 : 0);
        return duplicates_of(c, query, first, count, min_frames, tolerance);
    }
    info.reason = NOLK_AUDIO_SEARCH_BY_CANDIDATES;
    const search::Among among{first, first + count, query};
    std::vector<std::uint32_t> chosen;
    std::vector<peaks::Peak> fp;
    std::vector<std::uint16_t> fb;
    for (const double f : speed_factors(tolerance)) {
        stretch_fine(c.signatures[query], b.positions[query], f, fp, fb);
        const search::Candidates k = search::candidates(*index, fp, fb, kCandidates, among);
        info.postings += k.postings;
        chosen.insert(chosen.end(), k.ids.begin(), k.ids.end());
    }
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    info.candidates = static_cast<std::uint32_t>(chosen.size());
    // The partners without bins in the range are matched too.
    std::vector<std::uint32_t> v = voted_references(b, std::move(chosen));
    std::erase_if(v, [&](std::uint32_t id) { return id < first || id - first >= count || id == query; });
    info.voted = static_cast<std::uint32_t>(v.size());
    return duplicates_of(c, query, first, count, min_frames, tolerance, &v);
}

Found merge_pairs(std::vector<Pair> pairs) {
    for (Pair &p : pairs)
        if (p.a > p.b) std::swap(p.a, p.b), std::swap(p.a_start, p.b_start), std::swap(p.a_end, p.b_end), p.speed = 1.0 / p.speed;
    std::sort(pairs.begin(), pairs.end(), [](const Pair &x, const Pair &y) {
        if (x.a != y.a || x.b != y.b) return x.a != y.a ? x.a < y.a : x.b < y.b;
        if (x.confidence != y.confidence) return x.confidence > y.confidence;
        return x.a_end - x.a_start > y.a_end - y.a_start;
    });
    Found out;
    for (const Pair &p : pairs)
        if (out.pairs.empty() || out.pairs.back().a != p.a || out.pairs.back().b != p.b) out.pairs.push_back(p);
    // Groups: union-find over the whole-copy pairs.
    std::map<std::uint32_t, std::uint32_t> parent;
    auto root = [&](std::uint32_t x) {
        while (parent[x] != x) x = parent[x] = parent[parent[x]];
        return x;
    };
    for (const Pair &p : out.pairs) {
        if (!p.whole) continue;
        parent.try_emplace(p.a, p.a), parent.try_emplace(p.b, p.b);
        const std::uint32_t ra = root(p.a), rb = root(p.b);
        if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
    }
    std::map<std::uint32_t, std::vector<std::uint32_t>> groups;
    for (const auto &[id, up] : parent) groups[root(id)].push_back(id);
    for (auto &[r, members] : groups) out.groups.push_back(std::move(members));
    return out;
}

bytes::Buffer duplicates_stream(const Found &found) {
    std::size_t members = 0;
    for (const auto &g : found.groups) members += g.size();
    bytes::Buffer b = bytes::allocate(NOLK_AUDIO_DUPLICATES_HEADER_SIZE + NOLK_AUDIO_DUPLICATES_PAIR_SIZE * found.pairs.size() +
                                      NOLK_AUDIO_DUPLICATES_MEMBER_SIZE * members);
    bytes::Writer w(b.data.get());
    w.be32(NOLK_AUDIO_DUPLICATES_VERSION), w.be32(NOLK_AUDIO_DUPLICATES_HEADER_SIZE), w.be32(NOLK_AUDIO_DUPLICATES_PAIR_SIZE);
    w.be32(NOLK_AUDIO_DUPLICATES_MEMBER_SIZE), w.be32(static_cast<std::uint32_t>(found.pairs.size()));
    w.be32(static_cast<std::uint32_t>(members));
    for (const Pair &p : found.pairs) {
        w.be32(p.a), w.be32(p.b), w.be64(p.a_start), w.be64(p.a_end), w.be64(p.b_start), w.be64(p.b_end);
        w.be64(std::bit_cast<std::uint64_t>(p.confidence)), w.be64(std::bit_cast<std::uint64_t>(p.speed));
        w.be32(p.whole), w.be32(p.votes);
    }
    for (std::size_t g = 0; g < found.groups.size(); ++g)
        for (std::uint32_t id : found.groups[g]) w.be32(static_cast<std::uint32_t>(g)), w.be32(id);
    return b;
}

std::optional<Found> parse_duplicates_stream(std::span<const std::uint8_t> s) {
    NolkAudioDuplicatesStream v{};
    if (nolk_audio_read_duplicates_stream(s.data(), s.size(), &v) != 0) return std::nullopt;
    Found out;
    for (std::uint32_t i = 0; i < v.pair_count; ++i) {
        const NolkAudioDuplicatePair p = nolk_audio_duplicates_pair(&v, i);
        out.pairs.push_back({p.a, p.b, p.a_start, p.a_end, p.b_start, p.b_end, p.confidence, p.speed, p.whole != 0, p.votes});
    }
    for (std::uint32_t i = 0; i < v.member_count; ++i) {
        std::uint32_t g, id;
        nolk_audio_duplicates_member(&v, i, &g, &id);
        if (g > out.groups.size()) return std::nullopt;
        if (g == out.groups.size()) out.groups.emplace_back();
        out.groups[g].push_back(id);
    }
    return out;
}

}  // namespace engine
