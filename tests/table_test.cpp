/*
 * Tests table::build_index and the two matching paths: table::match_signature over a built index,
 * and table::match_signatures straight over the references. Fixed cases pin the bucket layout, the
 * band limit of 256, the sign of the offset, the neighbour sums and the ranking. Random sets
 * compare both paths and the index against the literal versions. A dense signature checks self and
 * shifted queries. In NamedCases, every call also checks that the two paths agree.
 */
#include <gtest/gtest.h>

#include <random>

#include "literal.hpp"
#include "table.hpp"

using peaks::Peak;
using peaks::Signature;
using table::Match;
using table::Posting;

namespace {

// Wraps peaks in a Signature whose second member is 0; every signature in these tests is built
// this way.
Signature S(std::vector<Peak> p) { return {std::move(p), 0}; }

TEST(BuildIndex, BucketsSortedByFrameThenId) {
    // Bucket b holds the (frame, id) postings of band b from every signature. Here band 3 gets
    // frame 10 of id 0 and frames 5 and 10 of id 1, sorted by frame, then id.
    const std::vector<Signature> sigs = {S({{10, 3}}), S({{5, 3}, {10, 3}})};
    const table::Index index = table::build_index(sigs);
    EXPECT_EQ(index.buckets[3], (std::vector<Posting>{{5, 1}, {10, 0}, {10, 1}}));
    // Band 256 is still a bucket of its own, and frames sort as unsigned, so 4294967295 comes
    // after 7.
    const auto edges = table::build_index(std::vector<Signature>{S({{0, 256}, {4294967295u, 0}, {7, 0}})});
    EXPECT_EQ(edges.buckets[256], (std::vector<Posting>{{0, 0}}));
    EXPECT_EQ(edges.buckets[0], (std::vector<Posting>{{7, 0}, {4294967295u, 0}}));
}

TEST(BuildIndex, EmptySignaturesTakeTheirIds) {
    // The empty signature adds no postings but still takes id 1, so the third signature is id 2.
    const auto index = table::build_index(std::vector<Signature>{S({{1, 4}}), S({}), S({{0, 4}})});
    EXPECT_EQ(index.buckets[4], (std::vector<Posting>{{0, 2}, {1, 0}}));
    for (const auto &b : table::build_index(std::vector<Signature>{S({}), S({})}).buckets)
        EXPECT_TRUE(b.empty());
}

TEST(BuildIndexDeathTest, BandAbove256IsRejected) {
    // Both paths abort on a band above 256: the index path while building, and the per-reference
    // path on the query even with no references.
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
            // Query frame 1000 + d against reference frame 1000 gives offset d, since the offset
            // is the query frame minus the reference frame.
            q.push_back({static_cast<std::uint32_t>(1000 + d), band});
            r.push_back({1000, band});
        }
    // Puts the peaks in frame-then-band order, the order every signature in these tests has;
    // counts listed out of offset order would otherwise leave q unsorted.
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
    // The first field is the query frame minus the reference frame: 2 - 10 = -8 here, and 10 - 2 =
    // 8 on the next line.
    EXPECT_EQ(match(S({{2, 7}}), {S({{10, 7}})}), (std::vector<Match>{{-8, 0, 1, 1}}));
    EXPECT_EQ(match(S({{10, 7}}), {S({{2, 7}})}), (std::vector<Match>{{8, 0, 1, 1}}));
    // An empty query, or references that share no band with the query, give no match at all, not a
    // match with zero votes.
    EXPECT_TRUE(match(S({}), {S({{1, 1}})}).empty());
    EXPECT_TRUE(match(S({{1, 1}}), {S({}), S({{1, 2}})}).empty());

    const auto [q, r] = with_counts({{-3, 5}, {2, 5}, {7, 1}});
    // Offsets -3 and 2 tie at 5 votes and the lower offset wins; the last field, 11, equals all
    // the votes, 5 + 5 + 1.
    EXPECT_EQ(match(q, {r}), (std::vector<Match>{{-3, 0, 5, 11}}));
}

TEST(MatchSignature, NeighbourSumsAndTies) {
    // Counts {4: 3, 5: 2, 6: 3} and {-1: 2, 1: 2}.
    auto [q1, r1] = with_counts({{4, 3}, {5, 2}, {6, 3}});
    auto [q2, r2] = with_counts({{-1, 2}, {1, 2}});
    const auto m1 = table::match_signatures(q1, std::vector<Signature>{r1});
    const auto m2 = table::match_signatures(q2, std::vector<Signature>{r2});
    // The votes field sums an offset with the next one up: 4 gives 3 + 2 = 5, 5 gives 2 + 3 = 5
    // and 6 gives 3, so 4 wins the tie. In m2, -1, 0 and 1 each sum to 2 and -1 wins. The last
    // field is again the total, 8 and 4.
    EXPECT_EQ(m1, (std::vector<Match>{{4, 0, 5, 8}}));
    EXPECT_EQ(m2, (std::vector<Match>{{-1, 0, 2, 4}}));
}

TEST(MatchSignature, RankedByVotesThenId) {
    // Reference i shares votes_i peaks with the query at offset 0.
    const auto refs_with_votes = [](std::vector<int> votes) {
        std::vector<Signature> refs;
        for (int v : votes) {
            std::vector<Peak> p;
            // Peaks 20 frames apart in one band only meet at multiples of 20, so the next offset
            // adds nothing and offset 0 scores exactly v.
            for (int i = 0; i < v; ++i) p.push_back({static_cast<std::uint32_t>(20 * i), 5});
            refs.push_back(S(p));
        }
        return refs;
    };
    std::vector<Peak> q;
    for (int i = 0; i < 10; ++i) q.push_back({static_cast<std::uint32_t>(20 * i), 5});
    const auto m = table::match_signatures(S(q), refs_with_votes({5, 7, 5}));
    // One match per reference, ranked by votes, with the tied references 0 and 2 in id order.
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
        // Few frames or few bands crowd votes onto shared offsets and make ties; up to 257 bands
        // reaches the top band 256.
        const std::uint32_t frames = 1 + rng() % (trial % 3 == 0 ? 20 : 400);
        const std::uint16_t bands = static_cast<std::uint16_t>(1 + rng() % (trial % 4 == 0 ? 3 : 257));
        const auto random_sig = [&](std::size_t n) {
            std::vector<Peak> p;
            for (std::size_t i = 0; i < n; ++i) {
                std::uint32_t f = static_cast<std::uint32_t>(wide ? rng() : rng() % frames);
                if (high) f = 4294967295u - f;
                p.push_back({f, static_cast<std::uint16_t>(rng() % bands)});
            }
            std::sort(p.begin(), p.end(), [](const Peak &a, const Peak &b) {
                return a.frame != b.frame ? a.frame < b.frame : a.band < b.band;
            });
            // Drops repeated peaks, so no signature holds the same frame and band twice.
            p.erase(std::unique(p.begin(), p.end()), p.end());
            return S(p);
        };
        std::vector<Signature> refs;
        const std::size_t count = rng() % 30;
        // Every sixth reference is empty, so later ids must still count past it.
        for (std::size_t i = 0; i < count; ++i) refs.push_back(random_sig(i % 6 == 5 ? 0 : rng() % 300));
        if (trial % 6 == 1 && !refs.empty()) refs.push_back(refs.front());  // identical twins
        const Signature query = random_sig(rng() % 120);

        const table::Index expect_index = literal::build_index(refs);
        const table::Index index = table::build_index(refs);
        // The index is compared bucket by bucket before matching, so a wrong layout shows apart
        // from wrong matching.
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
    // At offset 0 each peak meets itself, giving p.size() votes, and the next offset up can only
    // add more.
    EXPECT_GE(self[0].votes, p.size());
    EXPECT_EQ(self[1].id, 2u);  // the twin differs only in id
    EXPECT_EQ(self[1].votes, self[0].votes);
    // Every peak moved 17 frames later gives offset 17, the query frame minus the reference frame.
    EXPECT_EQ(table::match_signatures(S(shifted), refs)[0].offset, 17);
}

}  // namespace
