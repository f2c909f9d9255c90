// The duplicates search (nolk_audio_engine.h) through the shared object, on generated audio: the
// pairs and spans of cut and joined copies, a passage repeated inside one reference, a shared
// passage too short for the verdict, the same answer whichever side a pair is searched from and
// however the searches are split, the stream's layout, and the argument checks; and the search
// of a large collection through its candidate index against the search of every partner.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "nolk_audio.h"
#include "nolk_audio_engine.h"
#include "nolk_audio_streams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kRate = NOLK_AUDIO_SAMPLE_RATE;
constexpr double kFrame = double(NOLK_AUDIO_HOP) / NOLK_AUDIO_SAMPLE_RATE;  // seconds

Bytes taken(std::uint8_t *p, std::size_t n) {
    Bytes b(p, p + n);
    nolk_audio_free(p, n);
    return b;
}

// Mono PCM, seconds [from, to) of the 40 s voices signal of `seed` (the signal depends on its
// length, so cuts are taken from one length).
Bytes voices(std::uint64_t seed, double from, double to) {
    std::uint8_t *p = nullptr;
    std::size_t n = 0;
    EXPECT_EQ(nolk_audio_voices_pcm(seed, 40 * kRate, &p, &n), NOLK_AUDIO_OK);
    Bytes all = taken(p, n);
    const auto at = [](double s) { return std::ptrdiff_t(std::size_t(s * kRate) * NOLK_AUDIO_SAMPLE_SIZE); };
    return Bytes(all.begin() + at(from), all.begin() + at(to));
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
}

Bytes signature(const Bytes &pcm) {
    std::uint8_t *p = nullptr;
    std::size_t n = 0;
    EXPECT_EQ(nolk_audio_signature_pcm(pcm.data(), pcm.size(), 1, &p, &n), NOLK_AUDIO_OK);
    return taken(p, n);
}

struct Pair {
    std::uint32_t a, b;
    std::uint64_t a0, a1, b0, b1;
    double confidence, speed;
    std::uint32_t whole, votes;
};
struct Answer {
    std::vector<Pair> pairs;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> members;  // (group, id)
};

Answer read(const Bytes &s) {
    Answer a;
    EXPECT_GE(s.size(), std::size_t{NOLK_AUDIO_DUPLICATES_HEADER_SIZE});
    const std::uint8_t *p = s.data();
    EXPECT_EQ(nolk_audio_be32(p), 1u);
    const std::uint32_t header = nolk_audio_be32(p + 4), ps = nolk_audio_be32(p + 8), ms = nolk_audio_be32(p + 12);
    const std::uint32_t pairs = nolk_audio_be32(p + 16), members = nolk_audio_be32(p + 20);
    EXPECT_EQ(header, 24u);
    EXPECT_EQ(ps, 64u);
    EXPECT_EQ(ms, 8u);
    EXPECT_EQ(s.size(), header + std::size_t{ps} * pairs + std::size_t{ms} * members);
    for (std::uint32_t i = 0; i < pairs; ++i) {
        const std::uint8_t *r = p + header + std::size_t{ps} * i;
        a.pairs.push_back({nolk_audio_be32(r), nolk_audio_be32(r + 4), nolk_audio_be64(r + 8), nolk_audio_be64(r + 16),
                           nolk_audio_be64(r + 24), nolk_audio_be64(r + 32), nolk_audio_be_double(r + 40),
                           nolk_audio_be_double(r + 48), nolk_audio_be32(r + 56), nolk_audio_be32(r + 60)});
    }
    for (std::uint32_t i = 0; i < members; ++i) {
        const std::uint8_t *r = p + header + std::size_t{ps} * pairs + std::size_t{ms} * i;
        a.members.emplace_back(nolk_audio_be32(r), nolk_audio_be32(r + 4));
    }
    return a;
}

Bytes merge(const std::vector<Bytes> &streams) {
    std::vector<const std::uint8_t *> ptrs;
    std::vector<std::size_t> lens;
    for (const Bytes &s : streams) ptrs.push_back(s.data()), lens.push_back(s.size());
    std::uint8_t *p = nullptr;
    std::size_t n = 0;
    EXPECT_EQ(nolk_audio_duplicates_merge(ptrs.data(), lens.data(), ptrs.size(), &p, &n), NOLK_AUDIO_OK);
    return taken(p, n);
}

class Collection : public ::testing::Test {
protected:
    // 0: a (40 s)  1: a's [10, 28) s  2: b (40 s)  3: c's first 15 s played twice
    // 4: d's [5, 20) then b's [5, 20)  5: e (30 s)  6: 10 s, e's [10, 11.5), 10 s  7: a again
    static void SetUpTestSuite() {
        const Bytes a = voices(21, 0, 40), b = voices(22, 0, 40), c = voices(23, 0, 15), e = voices(25, 0, 30);
        pcm_ = {a,
                voices(21, 10, 28),
                b,
                join({c, c}),
                join({voices(24, 5, 20), voices(22, 5, 20)}),
                e,
                join({voices(26, 0, 10), voices(25, 10, 11.5), voices(27, 0, 10)}),
                a};
        for (const Bytes &p : pcm_) signatures_.push_back(signature(p));
    }
    void SetUp() override {
        c_ = nolk_audio_collection_new();
        for (const Bytes &s : signatures_) ASSERT_EQ(nolk_audio_collection_add_signature(c_, s.data(), s.size()), NOLK_AUDIO_OK);
    }
    void TearDown() override { nolk_audio_collection_free(c_); }

    Bytes of(std::uint32_t ref, std::uint32_t first, std::uint32_t count, std::uint64_t min_frames = 47, double tol = 0) {
        std::uint8_t *p = nullptr;
        std::size_t n = 0;
        EXPECT_EQ(nolk_audio_duplicates_of(c_, ref, first, count, min_frames, tol, &p, &n), NOLK_AUDIO_OK);
        return taken(p, n);
    }
    // Every reference against the ones after it (min_frames 47: about 10 s).
    Bytes all(std::uint64_t min_frames = 47) {
        std::vector<Bytes> streams;
        const auto n = static_cast<std::uint32_t>(signatures_.size());
        for (std::uint32_t i = 0; i < n; ++i) streams.push_back(of(i, i + 1, n - i - 1, min_frames));
        return merge(streams);
    }

    static inline std::vector<Bytes> pcm_, signatures_;
    NolkAudioCollection *c_ = nullptr;
};

TEST_F(Collection, FindsThePlantedPairsWithTheirSpans) {
    const Answer got = read(all());
    // (a, b, a's span, b's span) in seconds
    struct Want {
        std::uint32_t a, b;
        double a0, a1, b0, b1;
        bool whole;
    };
    const std::vector<Want> want = {{0, 1, 10, 28, 0, 18, false}, {0, 7, 0, 40, 0, 40, true}, {1, 7, 0, 18, 10, 28, false},
                                    {2, 4, 5, 20, 15, 30, false}};
    ASSERT_EQ(got.pairs.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const Pair &p = got.pairs[i];
        const Want &w = want[i];
        EXPECT_EQ(p.a, w.a);
        EXPECT_EQ(p.b, w.b);
        // Within a second at each end (the signal's first peaks come a little after its start).
        EXPECT_NEAR(p.a0 * kFrame, w.a0, 1.0);
        EXPECT_NEAR(p.a1 * kFrame, w.a1, 1.0);
        EXPECT_NEAR(p.b0 * kFrame, w.b0, 1.0);
        EXPECT_NEAR(p.b1 * kFrame, w.b1, 1.0);
        EXPECT_EQ(p.whole, w.whole ? 1u : 0u);
        EXPECT_EQ(p.speed, 1.0);
        EXPECT_GE(p.confidence, nolk_audio_identified_at(1));
        EXPECT_GE(p.votes, std::uint32_t{NOLK_AUDIO_MINIMUM_VOTES});
    }
    // The whole copies: 0 and 7.
    EXPECT_EQ(got.members, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {0, 7}}));
}

TEST_F(Collection, ARepeatedPassageAndAShortSharedOneAreNoPairs) {
    // 3 holds one passage twice but shares nothing with another reference; 5 and 6 share 1.5 s,
    // which passes a minimum of 1 s but not the verdict.
    for (std::uint64_t min_frames : {1u, 22u, 47u}) {
        SCOPED_TRACE(min_frames);
        for (const Pair &p : read(all(min_frames)).pairs) {
            EXPECT_NE(p.a, p.b);
            EXPECT_NE(p.a, 3u);
            EXPECT_NE(p.b, 3u);
            EXPECT_FALSE(p.a == 5 && p.b == 6);
            EXPECT_GE(p.confidence, nolk_audio_identified_at(1));
            EXPECT_GE(p.a1 - p.a0, min_frames);
        }
    }
    EXPECT_TRUE(read(of(3, 0, 8, 1)).pairs.empty());
    // Longer than any shared span: nothing.
    EXPECT_TRUE(read(all(40 * 22)).pairs.empty());
}

TEST_F(Collection, EitherSideAndAnySplitGiveOneAnswer) {
    const Bytes once = all();
    // Each against all the others: every pair found twice, merged to once.
    std::vector<Bytes> twice;
    for (std::uint32_t i = 0; i < 8; ++i) twice.push_back(of(i, 0, 8));
    const Answer a = read(once), b = read(merge(twice));
    ASSERT_EQ(a.pairs.size(), b.pairs.size());
    for (std::size_t i = 0; i < a.pairs.size(); ++i) {
        EXPECT_EQ(a.pairs[i].a, b.pairs[i].a);
        EXPECT_EQ(a.pairs[i].b, b.pairs[i].b);
        EXPECT_NEAR(double(a.pairs[i].a0), double(b.pairs[i].a0), 22);
        EXPECT_NEAR(double(a.pairs[i].b1), double(b.pairs[i].b1), 22);
    }
    EXPECT_EQ(a.members, b.members);
    // A merge of a merged stream is the stream itself.
    EXPECT_EQ(merge({once}), once);
    // The later reference as the query: the same pair, a < b, spans swapped back.
    const Answer later = read(of(1, 0, 1));
    ASSERT_EQ(later.pairs.size(), 1u);
    EXPECT_EQ(later.pairs[0].a, 0u);
    EXPECT_EQ(later.pairs[0].b, 1u);
    EXPECT_NEAR(later.pairs[0].a0 * kFrame, 10, 1.0);
}

TEST_F(Collection, ASpeedToleranceFindsACopyPlayedFast) {
    // a at 1 % fast: every 101st sample dropped (no interpolation needed for the test's purpose).
    const Bytes &a = pcm_[0];
    Bytes fast;
    for (std::size_t s = 0; s < a.size() / 4; ++s)
        if (s % 101 != 100) fast.insert(fast.end(), a.begin() + std::ptrdiff_t(4 * s), a.begin() + std::ptrdiff_t(4 * s + 4));
    const Bytes sig = signature(fast);
    ASSERT_EQ(nolk_audio_collection_add_signature(c_, sig.data(), sig.size()), NOLK_AUDIO_OK);
    const Answer got = read(of(8, 0, 1, 47, 1.0));
    ASSERT_EQ(got.pairs.size(), 1u);
    EXPECT_EQ(got.pairs[0].a, 0u);
    EXPECT_EQ(got.pairs[0].b, 8u);
    EXPECT_GT(got.pairs[0].speed, 1.0);
    EXPECT_GE(got.pairs[0].confidence, nolk_audio_identified_at(3));
    EXPECT_GE((got.pairs[0].a1 - got.pairs[0].a0) * kFrame, 20);
}

TEST(Duplicates, APairTheVerdictRefusesIsNotReportedHoweverManyVotes) {
    // b holds a's [10, 30) s under loud noise: at that offset b's peaks meet a's far more often
    // than chance (the search finds a 19 s span there, at a confidence near 1.3), but the
    // verdict's chance model refuses it. A milder noise is reported.
    const Bytes a = voices(41, 0, 40), other = voices(42, 0, 40);
    const auto sample = [](const Bytes &x, std::size_t i) { return std::int32_t(nolk_audio_le32(&x[4 * i])); };
    double mean = 0;
    for (std::size_t i = 10 * kRate; i < 30 * kRate; ++i) mean += std::abs(double(sample(a, i)));
    mean /= 20.0 * kRate;
    for (const auto &[noise, reported] : {std::pair{1.0, true}, std::pair{6.0, false}}) {
        SCOPED_TRACE(noise);
        std::mt19937_64 rng(5);
        std::normal_distribution<double> gauss(0, noise * mean);
        Bytes b = other;
        for (std::size_t i = 10 * kRate; i < 30 * kRate; ++i) {
            const double v = std::clamp(double(sample(a, i)) + gauss(rng), -2147483648.0, 2147483647.0);
            nolk_audio_put_le32(&b[4 * i], static_cast<std::uint32_t>(static_cast<std::int32_t>(v)));
        }
        NolkAudioCollection *c = nolk_audio_collection_new();
        for (const Bytes &x : {a, b}) {
            const Bytes sig = signature(x);
            ASSERT_EQ(nolk_audio_collection_add_signature(c, sig.data(), sig.size()), NOLK_AUDIO_OK);
        }
        std::uint8_t *p = nullptr;
        std::size_t n = 0;
        ASSERT_EQ(nolk_audio_duplicates_of(c, 0, 1, 1, 22, 0, &p, &n), NOLK_AUDIO_OK);
        const Answer got = read(taken(p, n));
        nolk_audio_collection_free(c);
        EXPECT_EQ(got.pairs.size(), reported ? 1u : 0u);
        for (const Pair &x : got.pairs) EXPECT_GE(x.confidence, nolk_audio_identified_at(1));
    }
}

// A collection large enough for the candidate index: short generated references, with bins but
// for every 50th, and references made of two passages of others (one of them added without
// bins), so that there are pairs to find among a thousand partners that share nothing.
class LargeCollection : public ::testing::Test {
protected:
    static constexpr std::uint64_t kShared = 40;  // frames: about 2 s
    static void SetUpTestSuite() {
        std::vector<Bytes> pcm;
        const std::size_t plain = nolk_audio_search_from() + 40;
        for (std::size_t i = 0; i < plain; ++i) {
            std::uint8_t *p = nullptr;
            std::size_t n = 0;
            ASSERT_EQ(nolk_audio_voices_pcm(5000 + i, 4 * kRate, &p, &n), NOLK_AUDIO_OK);
            pcm.push_back(taken(p, n));
        }
        const auto cut = [&](std::size_t r, double from, double to) {
            const auto at = [](double t) { return std::ptrdiff_t(std::size_t(t * kRate) * NOLK_AUDIO_SAMPLE_SIZE); };
            return Bytes(pcm[r].begin() + at(from), pcm[r].begin() + at(to));
        };
        for (std::size_t k = 0; k < 12; ++k) {
            pcm.push_back(join({cut(31 * k, 0.5, 3.2), cut(31 * k + 7, 1.0, 3.7)}));
            // A copy under a little noise, so that not every shared peak survives.
            if (k % 3 == 2)
                for (std::size_t b = 0; b + 4 <= pcm.back().size(); b += 4 * 7) pcm.back()[b] ^= 0x5a;
        }
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            std::uint8_t *sp = nullptr, *bp = nullptr;
            std::size_t sn = 0, bn = 0;
            ASSERT_EQ(nolk_audio_fine_signature_pcm(pcm[i].data(), pcm[i].size(), 1, &sp, &sn, &bp, &bn), NOLK_AUDIO_OK);
            signatures_.push_back(taken(sp, sn));
            bins_.push_back(taken(bp, bn));
        }
    }
    void SetUp() override {
        c_ = nolk_audio_collection_new();
        for (std::size_t i = 0; i < signatures_.size(); ++i) {
            const Bytes &s = signatures_[i], &b = bins_[i];
            const bool plain = i % 50 == 7 || i == signatures_.size() - 1;
            ASSERT_EQ(plain ? nolk_audio_collection_add_signature(c_, s.data(), s.size())
                            : nolk_audio_collection_add_fine_signature(c_, s.data(), s.size(), b.data(), b.size()),
                      NOLK_AUDIO_OK);
        }
    }
    void TearDown() override { nolk_audio_collection_free(c_); }
    std::uint32_t size() const { return static_cast<std::uint32_t>(signatures_.size()); }

    Bytes search(std::uint32_t ref, std::uint32_t first, std::uint32_t count, double tol, std::uint32_t flags,
                 NolkAudioSearchInfo &info) const {
        std::uint8_t *p = nullptr;
        std::size_t n = 0;
        EXPECT_EQ(nolk_audio_duplicates_search(c_, ref, first, count, kShared, tol, flags, &info, &p, &n), NOLK_AUDIO_OK);
        return taken(p, n);
    }
    Bytes full(std::uint32_t ref, std::uint32_t first, std::uint32_t count, double tol) const {
        std::uint8_t *p = nullptr;
        std::size_t n = 0;
        EXPECT_EQ(nolk_audio_duplicates_of(c_, ref, first, count, kShared, tol, &p, &n), NOLK_AUDIO_OK);
        return taken(p, n);
    }

    static inline std::vector<Bytes> signatures_, bins_;
    NolkAudioCollection *c_ = nullptr;
};

using PairKey = std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, double,
                           double, std::uint32_t, std::uint32_t>;
PairKey key_of(const Pair &p) { return {p.a, p.b, p.a0, p.a1, p.b0, p.b1, p.confidence, p.speed, p.whole, p.votes}; }

TEST_F(LargeCollection, EveryPairIsTheFullSearchsAndThePlantedOnesAreFound) {
    const std::uint32_t n = size(), made = n - 12;
    std::vector<Bytes> searched, scanned;
    std::size_t planted = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Every reference against the ones after it, as the tool splits the work; the made ones
        // also against everything, with a speed tolerance (three factors).
        std::vector<std::tuple<std::uint32_t, std::uint32_t, double>> ranges{{i + 1, n - i - 1, 0.0}};
        if (i >= made) ranges.push_back({0, n, 2.0});
        for (const auto &[first, count, tol] : ranges) {
            NolkAudioSearchInfo info{};
            const Bytes got = search(i, first, count, tol, 0, info);
            const Bytes want = full(i, first, count, tol);
            const bool plain_query = i % 50 == 7 || i == n - 1;
            EXPECT_EQ(info.exhaustive, plain_query ? 1u : 0u) << i;
            EXPECT_EQ(info.reason, plain_query ? unsigned{NOLK_AUDIO_SEARCH_BY_QUERY} : unsigned{NOLK_AUDIO_SEARCH_BY_CANDIDATES});
            if (!plain_query) {
                EXPECT_LE(info.candidates, 64u * (tol > 0 ? 3 : 1));
                EXPECT_LE(info.voted, info.candidates + n / 50 + 2);
            }
            const Answer g = read(got), w = read(want);
            std::set<PairKey> all;
            for (const Pair &p : w.pairs) all.insert(key_of(p));
            for (const Pair &p : g.pairs) EXPECT_TRUE(all.count(key_of(p))) << i << " " << p.a << "-" << p.b;
            if (i >= made) {
                EXPECT_EQ(got, want) << i;
                planted += w.pairs.size();
            }
            if (tol == 0.0) searched.push_back(got), scanned.push_back(want);
        }
    }
    // Each made reference shares a passage with its two sources (a few of the noisy copies' are
    // refused by the verdict).
    EXPECT_GE(planted, 18u);
    // The search leaves out a pair only where the index gives too few of the lower reference's
    // triplets at one offset: a passage of a noisy copy, or one whose analysis frames fall
    // between the source's (the copy's passages start off the frame grid); from the copy's side
    // every one is found (above). A few of them, and every other pair is the full search's.
    const Answer s = read(merge(searched)), f = read(merge(scanned));
    std::set<PairKey> kept;
    for (const Pair &p : s.pairs) kept.insert(key_of(p));
    std::size_t missed = 0;
    for (const Pair &p : f.pairs) missed += !kept.count(key_of(p));
    EXPECT_LE(missed, 3u);
    EXPECT_GE(s.pairs.size(), 18u);
}

TEST_F(LargeCollection, MatchesEveryPartnerWhenAskedOrSmall) {
    NolkAudioSearchInfo info{};
    const std::uint32_t n = size(), q = n - 3;
    EXPECT_EQ(search(q, 0, n, 0, NOLK_AUDIO_SEARCH_EXHAUSTIVE, info), full(q, 0, n, 0));
    EXPECT_EQ(std::tie(info.exhaustive, info.reason, info.voted, info.candidates),
              std::tie(static_cast<const std::uint32_t &>(1u), static_cast<const std::uint32_t &>(NOLK_AUDIO_SEARCH_BY_REQUEST),
                       static_cast<const std::uint32_t &>(n - 1), static_cast<const std::uint32_t &>(0u)));
    // A collection of fewer references with bins than the index needs.
    NolkAudioCollection *small = nolk_audio_collection_new();
    for (std::uint32_t i = 0; i + 1 < nolk_audio_search_from(); ++i)
        ASSERT_EQ(nolk_audio_collection_add_fine_signature(small, signatures_[i].data(), signatures_[i].size(), bins_[i].data(),
                                                           bins_[i].size()),
                  NOLK_AUDIO_OK);
    std::uint8_t *p = nullptr;
    std::size_t len = 0;
    ASSERT_EQ(nolk_audio_duplicates_search(small, 0, 1, 100, kShared, 0, 0, &info, &p, &len), NOLK_AUDIO_OK);
    nolk_audio_free(p, len);
    EXPECT_EQ(info.exhaustive, 1u);
    EXPECT_EQ(info.reason, unsigned{NOLK_AUDIO_SEARCH_BY_SIZE});
    EXPECT_EQ(info.voted, 100u);
    // Bins that are not the signature's peaks' are refused, and take no id.
    const Bytes &s = signatures_[0], &wrong = bins_[1];
    EXPECT_EQ(nolk_audio_collection_add_fine_signature(small, s.data(), s.size(), wrong.data(), wrong.size()), NOLK_AUDIO_FAILED);
    EXPECT_EQ(nolk_audio_collection_add_fine_signature(small, s.data(), s.size(), nullptr, 0), NOLK_AUDIO_BAD_ARGUMENT);
    const std::uint32_t ids = nolk_audio_search_from() - 1;
    EXPECT_EQ(nolk_audio_duplicates_search(small, ids, 0, 1, kShared, 0, 0, &info, &p, &len), NOLK_AUDIO_BAD_ARGUMENT);
    nolk_audio_collection_free(small);
}


TEST_F(Collection, ArgumentChecksLeaveTheOutParametersAlone) {
    std::uint8_t *p = reinterpret_cast<std::uint8_t *>(0x5a5a);
    std::size_t n = 0xa5a5;
    const double nan = std::nan("");
    EXPECT_EQ(nolk_audio_duplicates_of(nullptr, 0, 0, 1, 47, 0, &p, &n), NOLK_AUDIO_BAD_ARGUMENT);
    EXPECT_EQ(nolk_audio_duplicates_of(c_, 8, 0, 1, 47, 0, &p, &n), NOLK_AUDIO_BAD_ARGUMENT);
    EXPECT_EQ(nolk_audio_duplicates_of(c_, 0, 5, 4, 47, 0, &p, &n), NOLK_AUDIO_BAD_ARGUMENT);
    EXPECT_EQ(nolk_audio_duplicates_of(c_, 0, 9, 0, 47, 0, &p, &n), NOLK_AUDIO_BAD_ARGUMENT);
    EXPECT_EQ(nolk_audio_duplicates_of(c_, 0, 0, 8, 47, nan, &p, &n), NOLK_AUDIO_BAD_ARGUMENT);
    EXPECT_EQ(nolk_audio_duplicates_of(c_, 0, 0, 8, 47, 10.5, &p, &n), NOLK_AUDIO_BAD_ARGUMENT);
    EXPECT_EQ(nolk_audio_duplicates_of(c_, 0, 0, 8, 47, 0, nullptr, &n), NOLK_AUDIO_BAD_ARGUMENT);
    const std::uint8_t junk[30] = {0, 0, 0, 1};
    const std::uint8_t *streams[] = {junk};
    const std::size_t lens[] = {sizeof junk};
    EXPECT_EQ(nolk_audio_duplicates_merge(streams, lens, 1, &p, &n), NOLK_AUDIO_FAILED);
    EXPECT_EQ(nolk_audio_duplicates_merge(streams, lens, 0, &p, &n), NOLK_AUDIO_BAD_ARGUMENT);
    EXPECT_EQ(nolk_audio_collection_add_signature(c_, junk, sizeof junk), NOLK_AUDIO_FAILED);
    EXPECT_EQ(nolk_audio_collection_add_signature(nullptr, junk, sizeof junk), NOLK_AUDIO_BAD_ARGUMENT);
    EXPECT_EQ(p, reinterpret_cast<std::uint8_t *>(0x5a5a));
    EXPECT_EQ(n, std::size_t{0xa5a5});
    // The refused signature took no id.
    EXPECT_EQ(nolk_audio_duplicates_of(c_, 8, 0, 1, 47, 0, &p, &n), NOLK_AUDIO_BAD_ARGUMENT);
}

}  // namespace
