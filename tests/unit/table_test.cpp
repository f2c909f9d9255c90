#include <gtest/gtest.h>

#include <random>

#include "literal.hpp"
#include "table.hpp"

using peaks::Peak;
using peaks::Signature;
using table::Match;
using table::Posting;

namespace {

Signature S(std::vector<Peak> p) { return {std::move(p), 0}; }

// n random peaks (duplicates dropped, sorted by frame then band): frames below `frames`, or over
// the whole 32-bit range when `wide`, counted down from 2^32 - 1 when `high`; bands below `bands`.
Signature random_signature(std::mt19937_64 &rng, std::size_t n, std::uint32_t frames, std::uint16_t bands,
                           bool wide, bool high) {
    std::vector<Peak> p;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t f = static_cast<std::uint32_t>(wide ? rng() : rng() % frames);
        if (high) f = 4294967295u - f;
        p.push_back({f, static_cast<std::uint16_t>(rng() % bands)});
    }
    std::sort(p.begin(), p.end(), [](const Peak &a, const Peak &b) {
        return a.frame != b.frame ? a.frame < b.frame : a.band < b.band;
    });
    p.erase(std::unique(p.begin(), p.end()), p.end());
    return S(p);
}

TEST(BuildIndex, BucketsSortedByFrameThenId) {
    const std::vector<Signature> sigs = {S({{10, 3}}), S({{5, 3}, {10, 3}})};
    const table::Index index = table::build_index(sigs);
    EXPECT_EQ(index.buckets[3], (std::vector<Posting>{{5, 1}, {10, 0}, {10, 1}}));
    const auto edges = table::build_index(std::vector<Signature>{S({{0, 256}, {4294967295u, 0}, {7, 0}})});
    EXPECT_EQ(edges.buckets[256], (std::vector<Posting>{{0, 0}}));
    EXPECT_EQ(edges.buckets[0], (std::vector<Posting>{{7, 0}, {4294967295u, 0}}));
}

TEST(BuildIndex, EmptySignaturesTakeTheirIds) {
    const auto index = table::build_index(std::vector<Signature>{S({{1, 4}}), S({}), S({{0, 4}})});
    EXPECT_EQ(index.buckets[4], (std::vector<Posting>{{0, 2}, {1, 0}}));
    for (const auto &b : table::build_index(std::vector<Signature>{S({}), S({})}).buckets)
        EXPECT_TRUE(b.empty());
}

TEST(BuildIndexDeathTest, BandAbove256IsRejected) {
    EXPECT_DEATH(table::build_index(std::vector<Signature>{S({{0, 257}})}), "band above 256");
    EXPECT_DEATH(table::match_signatures(S({{0, 300}}), std::vector<Signature>{}), "band above 256");
}

// A query and a reference whose votes have exactly the given counts: every vote pair gets a
// band of its own, so no pair crosses another.
std::pair<Signature, Signature> with_counts(std::vector<std::pair<std::int64_t, int>> counts) {
    std::vector<Peak> q, r;
    std::uint16_t band = 0;
    for (auto [d, c] : counts)
        for (int i = 0; i < c; ++i, ++band) {
            q.push_back({static_cast<std::uint32_t>(1000 + d), band});
            r.push_back({1000, band});
        }
    std::sort(q.begin(), q.end(), [](const Peak &a, const Peak &b) {
        return a.frame != b.frame ? a.frame < b.frame : a.band < b.band;
    });
    std::sort(r.begin(), r.end(), [](const Peak &a, const Peak &b) {
        return a.frame != b.frame ? a.frame < b.frame : a.band < b.band;
    });
    return {S(q), S(r)};
}

TEST(MatchSignature, NamedCases) {
    const auto match = [](const Signature &q, const std::vector<Signature> &refs) {
        const auto got = table::match_signature(q, table::build_index(refs));
        EXPECT_EQ(got, table::match_signatures(q, refs));
        return got;
    };
    EXPECT_EQ(match(S({{2, 7}}), {S({{10, 7}})}), (std::vector<Match>{{-8, 0, 1, 1, 0}}));
    EXPECT_EQ(match(S({{10, 7}}), {S({{2, 7}})}), (std::vector<Match>{{8, 0, 1, 1, 0}}));
    EXPECT_TRUE(match(S({}), {S({{1, 1}})}).empty());
    EXPECT_TRUE(match(S({{1, 1}}), {S({}), S({{1, 2}})}).empty());

    const auto [q, r] = with_counts({{-3, 5}, {2, 5}, {7, 1}});
    EXPECT_EQ(match(q, {r}), (std::vector<Match>{{-3, 0, 5, 11, 0}}));
}

TEST(MatchSignature, NeighbourSumsAndTies) {
    // Counts {4: 3, 5: 2, 6: 3} and {-1: 2, 1: 2}.
    auto [q1, r1] = with_counts({{4, 3}, {5, 2}, {6, 3}});
    auto [q2, r2] = with_counts({{-1, 2}, {1, 2}});
    const auto m1 = table::match_signatures(q1, std::vector<Signature>{r1});
    const auto m2 = table::match_signatures(q2, std::vector<Signature>{r2});
    EXPECT_EQ(m1, (std::vector<Match>{{4, 0, 5, 8, 0}}));
    EXPECT_EQ(m2, (std::vector<Match>{{-1, 0, 2, 4, 0}}));
}

// The local runner-up at the edges of its definition: cells within 3 of the best never count,
// a window at 5 does; the window centred 300 away counts (with its cell at 301), one at 301 does
// not; on both sides.
TEST(MatchSignature, LocalRunnerUpRange) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::int64_t, int>> counts;  // the best at 0 with 12
        std::uint32_t runner_up;
    };
    const std::vector<Case> cases = {
        {"alone", {{0, 12}}, 0},
        {"cell at 3 is the best's spill", {{0, 12}, {3, 8}}, 0},
        {"cell at 4 is in the window at 5", {{0, 12}, {4, 8}}, 8},
        {"cell at -4 likewise", {{0, 12}, {-4, 8}}, 8},
        {"a whole window", {{0, 12}, {50, 2}, {51, 3}, {52, 2}, {-60, 6}}, 7},
        {"cell at 301 in the window at 300", {{0, 12}, {301, 7}}, 7},
        {"cell at 302 beyond", {{0, 12}, {302, 7}}, 0},
        {"cell at -301", {{0, 12}, {-301, 7}}, 7},
        {"cell at -302 beyond", {{0, 12}, {-302, 7}}, 0},
        {"a tie below the best keeps the lowest offset best", {{-20, 12}, {0, 12}}, 12},
        {"below 10 votes none is computed", {{0, 9}, {40, 8}}, 0},
        {"at 10 votes it is", {{0, 10}, {40, 8}}, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto [q, r] = with_counts(c.counts);
        const auto m = table::match_signatures(q, std::vector<Signature>{r});
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].runner_up, c.runner_up);
        EXPECT_EQ(m, literal::match_signature(q, literal::build_index(std::vector<Signature>{r})));
        EXPECT_EQ(m, table::match_signature(q, table::build_index(std::vector<Signature>{r})));
    }
}

TEST(MatchSignature, RankedByVotesThenId) {
    // Reference i shares votes_i peaks with the query at offset 0.
    const auto refs_with_votes = [](std::vector<int> votes) {
        std::vector<Signature> refs;
        for (int v : votes) {
            std::vector<Peak> p;
            for (int i = 0; i < v; ++i) p.push_back({static_cast<std::uint32_t>(20 * i), 5});
            refs.push_back(S(p));
        }
        return refs;
    };
    std::vector<Peak> q;
    for (int i = 0; i < 10; ++i) q.push_back({static_cast<std::uint32_t>(20 * i), 5});
    const auto m = table::match_signatures(S(q), refs_with_votes({5, 7, 5}));
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].id, 1u);
    EXPECT_EQ(m[1].id, 0u);
    EXPECT_EQ(m[2].id, 2u);
}

// Random signature sets: production against the literal map-of-maps, and the per-reference
// path against the index path.
TEST(MatchSignature, EqualsLiteralOnRandomSets) {
    std::mt19937_64 rng(2024);
    for (int trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const bool wide = trial % 5 == 4;  // frames spread over the whole 32-bit range
        const bool high = trial % 7 == 3;  // frames near 4294967295
        const std::uint32_t frames = 1 + rng() % (trial % 3 == 0 ? 20 : 400);
        const std::uint16_t bands = static_cast<std::uint16_t>(1 + rng() % (trial % 4 == 0 ? 3 : 257));
        const auto random_sig = [&](std::size_t n) { return random_signature(rng, n, frames, bands, wide, high); };
        std::vector<Signature> refs;
        const std::size_t count = rng() % 30;
        for (std::size_t i = 0; i < count; ++i) refs.push_back(random_sig(i % 6 == 5 ? 0 : rng() % 300));
        if (trial % 6 == 1 && !refs.empty()) refs.push_back(refs.front());  // identical twins
        const Signature query = random_sig(rng() % 120);

        const table::Index expect_index = literal::build_index(refs);
        const table::Index index = table::build_index(refs);
        for (std::size_t b = 0; b < table::kBuckets; ++b) ASSERT_EQ(index.buckets[b], expect_index.buckets[b]);
        const auto expect = literal::match_signature(query, expect_index);
        EXPECT_EQ(table::match_signature(query, index), expect);
        EXPECT_EQ(table::match_signatures(query, refs), expect);
    }
}

TEST(MatchSignature, SelfAndShiftedQueries) {
    std::mt19937_64 rng(8);
    std::vector<Peak> p;
    for (std::uint32_t f = 0; f < 300; ++f)
        for (std::uint16_t b = 0; b < 59; ++b)
            if (rng() % 12 == 0) p.push_back({f, b});
    const Signature ref = S(p);
    std::vector<Peak> shifted;
    for (const Peak &x : p) shifted.push_back({x.frame + 17, x.band});
    const std::vector<Signature> refs = {S({{3, 3}}), ref, ref};
    const auto self = table::match_signatures(ref, refs);
    ASSERT_GE(self.size(), 2u);
    EXPECT_EQ(self[0].id, 1u);
    EXPECT_EQ(self[0].offset, 0);
    EXPECT_GE(self[0].votes, p.size());
    EXPECT_EQ(self[1].id, 2u);  // the twin differs only in id
    EXPECT_EQ(self[1].votes, self[0].votes);
    EXPECT_EQ(table::match_signatures(S(shifted), refs)[0].offset, 17);
}

}  // namespace

// ---- References laid out for voting: both kernels on every instruction set -----------------

namespace {

using table::Isa;
using table::Kernel;

std::vector<Isa> supported_isas() {
    std::vector<Isa> isas;
    for (Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512})
        if (table::isa_supported(isa)) isas.push_back(isa);
    return isas;
}

std::string isa_name(Isa isa) {
    return isa == Isa::Scalar ? "scalar" : isa == Isa::Avx2 ? "avx2" : "avx512";
}

}  // namespace

namespace table {
// Test names and failure messages show the instruction set by name.
void PrintTo(Isa isa, std::ostream *os) { *os << isa_name(isa); }
}  // namespace table

namespace {

std::vector<table::Reference> lay_out_all(const std::vector<Signature> &sigs) {
    std::vector<table::Reference> refs;
    for (const Signature &s : sigs) refs.push_back(table::lay_out(s));
    return refs;
}

// match_references on each of `isas` (every supported instruction set unless given) with every
// kernel choice equals `expect`.
void expect_every_path(const Signature &query, const std::vector<table::Reference> &refs,
                       const std::vector<Match> &expect, const std::vector<Isa> &isas = supported_isas()) {
    for (Isa isa : isas)
        for (Kernel kernel : {Kernel::Cheaper, Kernel::Bits, Kernel::Increment}) {
            SCOPED_TRACE(isa_name(isa) + " kernel " + std::to_string(static_cast<int>(kernel)));
            EXPECT_EQ(table::match_references(query, refs, isa, kernel, table::Evidence::Local), expect);
            // A plain match gives the same records without the runner-up.
            std::vector<Match> plain = expect;
            for (Match &m : plain) m.runner_up = 0;
            EXPECT_EQ(table::match_references(query, refs, isa, kernel, table::Evidence::Votes), plain);
        }
}

// The exactness tests run once per instruction set, skipped where the processor or its
// operating system lacks it (match_references would quietly fall back to the scalar path).
class MatchReferences : public testing::TestWithParam<Isa> {
protected:
    void SetUp() override {
        if (!table::isa_supported(GetParam()))
            GTEST_SKIP() << isa_name(GetParam()) << " is not supported by this processor or operating system";
    }
    void expect_paths(const Signature &query, const std::vector<table::Reference> &refs,
                      const std::vector<Match> &expect) {
        expect_every_path(query, refs, expect, {GetParam()});
    }
};

INSTANTIATE_TEST_SUITE_P(Isa, MatchReferences, testing::Values(Isa::Scalar, Isa::Avx2, Isa::Avx512),
                         [](const testing::TestParamInfo<Isa> &info) { return isa_name(info.param); });

bool by_frame_band(const Peak &a, const Peak &b) {
    return a.frame != b.frame ? a.frame < b.frame : a.band < b.band;
}

// A signature of `frames` frames from `first` on with about `density` peaks a frame over bands
// 0 to 58.
Signature music_like(std::uint32_t first, std::uint32_t frames, double density, std::mt19937_64 &rng) {
    std::vector<Peak> p;
    std::bernoulli_distribution on(density / 59);
    for (std::uint32_t f = 0; f < frames; ++f)
        for (std::uint16_t b = 0; b < 59; ++b)
            if (on(rng)) p.push_back({first + f, b});
    return S(p);
}

// An excerpt of `ref` moved to start at `at`, with some peaks dropped and some added: a query
// with a clear best offset and noise around it.
Signature excerpt(const Signature &ref, std::uint32_t from, std::uint32_t frames, std::uint32_t at,
                  std::mt19937_64 &rng) {
    std::vector<Peak> p;
    for (const Peak &x : ref.peaks)
        if (x.frame >= from && x.frame < from + frames && rng() % 4 != 0) p.push_back({x.frame - from + at, x.band});
    for (std::uint32_t i = 0; i < frames / 2; ++i)
        p.push_back({at + static_cast<std::uint32_t>(rng() % frames), static_cast<std::uint16_t>(rng() % 59)});
    std::sort(p.begin(), p.end(), by_frame_band);
    p.erase(std::unique(p.begin(), p.end()), p.end());
    return S(p);
}

}  // namespace

TEST(LayOut, FormFollowsDensityWidthAndDuplicates) {
    std::mt19937_64 rng(5);
    struct Case {
        const char *name;
        Signature sig;
        bool bitset;
    };
    const std::vector<Case> cases = {
        {"empty", S({}), false},
        {"one peak", S({{7, 3}}), false},
        {"benchmark density", music_like(0, 3876, 5, rng), true},
        {"real-music density", music_like(100, 3876, 2.5, rng), true},
        {"voices density", music_like(0, 3876, 1.6, rng), true},
        {"too sparse for rows", music_like(0, 3876, 0.5, rng), false},
        {"frames near 2^32", music_like(4294967295u - 999, 1000, 5, rng), true},
        {"wider than the rows", S({{0, 1}, {4294967295u, 1}}), false},
        {"duplicate peak", S({{1, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}), false},
        {"band 256", S({{0, 256}, {1, 256}, {2, 256}, {3, 256}, {4, 256}, {5, 256}}), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const table::Reference r = table::lay_out(c.sig);
        EXPECT_EQ(r.words != 0, c.bitset);
        // Never more than the peak list it replaces.
        EXPECT_LE(table::heap_bytes(r) + sizeof(r), c.sig.peaks.size() * sizeof(Peak) + sizeof(Signature));
        // Both forms vote like the signature they came from.
        const Signature query = c.sig.peaks.empty() ? S({{0, 0}}) : c.sig;
        const auto expect = table::match_signatures(query, std::vector<Signature>{c.sig});
        expect_every_path(query, {r}, expect);
    }
    EXPECT_DEATH(table::lay_out(S({{0, 257}})), "band above 256");
}

// Random signature sets as in EqualsLiteralOnRandomSets (empty signatures, twins, frames near
// 2^32, frames over the whole 32-bit range, few or many bands, ties), denser so that many take
// the bitset form.
TEST_P(MatchReferences, EqualsLiteralOnRandomSets) {
    for (std::uint64_t seed = 0; seed < 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        const bool wide = seed % 5 == 4;
        const bool high = seed % 7 == 3;
        const std::uint32_t frames = 1 + rng() % (seed % 3 == 0 ? 20 : 700);
        const std::uint16_t bands = static_cast<std::uint16_t>(1 + rng() % (seed % 4 == 0 ? 3 : 257));
        const auto random_sig = [&](std::size_t n) { return random_signature(rng, n, frames, bands, wide, high); };
        std::vector<Signature> sigs;
        const std::size_t count = rng() % 12;
        for (std::size_t i = 0; i < count; ++i) sigs.push_back(random_sig(i % 6 == 5 ? 0 : rng() % 1500));
        if (seed % 6 == 1 && !sigs.empty()) sigs.push_back(sigs.front());  // identical twins
        const Signature query = seed % 8 == 2 && !sigs.empty() ? sigs.back() : random_sig(rng() % 300);
        const auto expect = literal::match_signature(query, literal::build_index(sigs));
        ASSERT_EQ(table::match_signatures(query, sigs), expect);
        expect_paths(query, lay_out_all(sigs), expect);
    }
}

// Catalogues at the densities of recordings (2.5 to 3.5 peaks a frame), of the library's own
// voices (1.6) and of the benchmark (5), with excerpt queries of several lengths, among them
// queries with more than 4095 peaks (all bit planes in use); the increment kernel is the oracle,
// itself checked against the literal twin (the whole histogram, the local runner-up with it).
TEST_P(MatchReferences, EqualsIncrementKernelOnCatalogues) {
    struct Case {
        double density;
        std::uint32_t ref_frames, query_frames, refs;
    };
    const Case cases[] = {{1.6, 1300, 215, 6}, {2.5, 900, 215, 6}, {3.5, 2000, 430, 4},
                          {5, 700, 215, 6},    {5, 1200, 1000, 2}, {3, 300, 40, 8}};
    for (std::uint64_t seed = 0; seed < 3; ++seed)
        for (const Case &c : cases) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " density " + std::to_string(c.density) +
                         " query frames " + std::to_string(c.query_frames));
            std::mt19937_64 rng(seed * 1000 + c.ref_frames);
            std::vector<Signature> sigs;
            for (std::uint32_t i = 0; i < c.refs; ++i)
                sigs.push_back(music_like(static_cast<std::uint32_t>(rng() % 3), c.ref_frames, c.density, rng));
            const std::uint32_t from = static_cast<std::uint32_t>(rng() % (c.ref_frames - c.query_frames));
            const Signature query = excerpt(sigs[rng() % c.refs], from, c.query_frames,
                                            static_cast<std::uint32_t>(rng() % 50), rng);
            const auto expect = table::match_signatures(query, sigs);
            ASSERT_FALSE(expect.empty());
            ASSERT_EQ(expect, literal::match_signature(query, literal::build_index(sigs)));
            expect_paths(query, lay_out_all(sigs), expect);
        }
}

// Counts that fill the low planes exactly and spill into the high ones: a reference matched by
// an excerpt of itself has its best count equal to the excerpt's peaks; best offsets on both
// sides of word and vector boundaries.
TEST_P(MatchReferences, CountsAcrossPlaneAndWordBoundaries) {
    std::mt19937_64 rng(77);
    const Signature ref = music_like(0, 1500, 5, rng);
    for (std::size_t peaks : {15u, 16u, 17u, 255u, 256u, 257u, 4095u, 4096u, 4097u, 6000u})
        for (std::uint32_t move : {0u, 63u, 64u, 511u, 512u, 513u}) {
            SCOPED_TRACE(std::to_string(peaks) + " peaks moved by " + std::to_string(move));
            std::vector<Peak> q(ref.peaks.begin(), ref.peaks.begin() + std::min(peaks, ref.peaks.size()));
            for (Peak &p : q) p.frame += move;
            const std::vector<Signature> sigs = {ref, S({{3, 3}, {9, 3}})};
            const auto expect = table::match_signatures(S(q), sigs);
            ASSERT_EQ(expect, literal::match_signature(S(q), literal::build_index(sigs)));
            ASSERT_EQ(expect.front().offset, move);
            ASSERT_GE(expect.front().votes, q.size());
            expect_paths(S(q), lay_out_all(sigs), expect);
        }
}

// Matching takes the widest instruction set the processor and its operating system support.
TEST(BestIsa, IsTheWidestSupported) {
    const Isa widest = table::isa_supported(Isa::Avx512) ? Isa::Avx512
                       : table::isa_supported(Isa::Avx2) ? Isa::Avx2
                                                         : Isa::Scalar;
    EXPECT_EQ(table::best_isa(), widest);
}

// References whose rows end just below, at and just above whole vectors of every instruction
// set (1, 4 and 8 words), matched by their first and their last frames: best offsets in the
// first and in the last, partly padded output word.
TEST_P(MatchReferences, WidthsAroundWholeVectors) {
    std::mt19937_64 rng(31);
    for (std::uint32_t words : {1u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 32u})
        for (int end : {-1, 0, 1}) {
            const std::uint32_t frames = 64 * words + static_cast<std::uint32_t>(end);
            const Signature ref = music_like(1000, frames, 5, rng);
            for (std::uint32_t query_frames : {20u, 70u, 200u})
                for (bool at_end : {false, true}) {
                    SCOPED_TRACE(std::to_string(frames) + " frames, query of " + std::to_string(query_frames) +
                                 (at_end ? " at the end" : " at the start"));
                    const std::uint32_t from = at_end && frames > query_frames ? 1000 + frames - query_frames : 1000;
                    const Signature query = excerpt(ref, from, query_frames, 5, rng);
                    const std::vector<Signature> sigs = {ref, music_like(0, frames / 2 + 1, 3, rng)};
                    const auto expect = table::match_signatures(query, sigs);
                    ASSERT_FALSE(expect.empty());
                    ASSERT_EQ(expect, literal::match_signature(query, literal::build_index(sigs)));
                    expect_paths(query, lay_out_all(sigs), expect);
                }
        }
}
