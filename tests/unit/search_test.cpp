// The candidate index and the search: its counting against the literal twin, its records against
// the full scan's, where it votes everything instead, and the laid-out references read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "ffi.hpp"
#include "identify.hpp"
#include "literal.hpp"
#include "reference.hpp"
#include "search.hpp"
#include "support.hpp"
#include "table.hpp"

namespace {

using peaks::FineSignature;

constexpr std::size_t kRate = NOLK_AUDIO_SAMPLE_RATE;

FineSignature fine(const std::vector<std::int32_t> &samples) {
    const std::int32_t *p = samples.data();
    return peaks::fine_signature_from_reader(samples.size(), 1, [p](std::uint64_t i) { return p[i]; });
}

// `seconds` of the voices of `seed`.
std::vector<std::int32_t> voices(std::uint64_t seed, double seconds) {
    return reference::voices_samples(seed, static_cast<std::uint64_t>(seconds * kRate));
}

// Samples [from, from + n) of `s` with white noise of amplitude `noise`, read at `speed` times the
// rate (nearest sample): what a query of a reference is.
std::vector<std::int32_t> excerpt(const std::vector<std::int32_t> &s, std::size_t from, std::size_t n, std::int32_t noise,
                                  double speed, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::int32_t> d(-noise, noise);
    std::vector<std::int32_t> out;
    for (std::size_t i = 0; i < n; ++i) {
        const auto at = from + static_cast<std::size_t>(static_cast<double>(i) * speed);
        if (at >= s.size()) break;
        const std::int64_t v = std::int64_t{s[at]} / 2 + (noise ? d(rng) : 0);
        out.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)));
    }
    return out;
}

struct Catalogue {
    std::vector<std::vector<std::int32_t>> audio;
    std::vector<FineSignature> fine;
    ffi::IndexBuilder builder;
};

// `n` references of `seconds` each, all added with their bins but those `plain` says.
Catalogue catalogue(std::size_t n, double seconds, const std::vector<bool> &plain = {}) {
    Catalogue c;
    for (std::size_t i = 0; i < n; ++i) {
        c.audio.push_back(voices(1000 + i, seconds));
        c.fine.push_back(fine(c.audio.back()));
        const bool with_bins = i >= plain.size() || !plain[i];
        ffi::add_reference(c.builder, c.fine.back().signature, with_bins ? &c.fine.back().bins : nullptr);
    }
    return c;
}

// The queries of a catalogue: excerpts of some references, clean, noisy and off speed, and audio
// none of them holds.
struct Query {
    FineSignature f;
    bool excerpt_at_speed = false;  // an excerpt at its own speed
};
std::vector<Query> queries(const Catalogue &c, std::size_t count) {
    std::vector<Query> q;
    std::mt19937_64 rng(7);
    const double speeds[] = {1.0, 1.0, 0.995, 1.005};
    const std::int32_t noises[] = {0, 1 << 28, 0, 1 << 26};
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t r = rng() % c.audio.size();
        const std::size_t n = 2 * kRate, from = rng() % (c.audio[r].size() - n);
        q.push_back({fine(excerpt(c.audio[r], from, n, noises[k % 4], speeds[k % 4], k)), speeds[k % 4] == 1.0});
    }
    q.push_back({fine(voices(99, 2.5))});
    q.push_back({fine(excerpt(std::vector<std::int32_t>(3 * kRate, 0), 0, 2 * kRate, INT32_MAX / 2, 1.0, 5))});
    return q;
}

engine::Query query_of(const FineSignature &f, bool bins = true) {
    engine::Query q;
    q.tries.push_back({1.0, f.signature, bins ? f.bins : std::vector<std::uint16_t>{}});
    q.fine = bins;
    return q;
}

// With `ids_below` and `frames_below` above the catalogue's own, the postings are laid out as
// those of a larger catalogue of longer references are (fewer check bits, coarser offsets).
search::Index index_of(const Catalogue &c, std::uint32_t ids_below = 0, std::uint32_t frames_below = 0) {
    search::Index index;
    std::uint64_t peaks = 0;
    std::uint32_t frames = 1;
    for (const FineSignature &f : c.fine) peaks += f.signature.peaks.size(), frames = std::max(frames, f.signature.frame_count);
    EXPECT_TRUE(search::build(index, c.fine.size(), std::max(ids_below, static_cast<std::uint32_t>(c.fine.size())),
                              std::max(frames_below, frames), peaks,
                              [&](std::size_t i, search::Source &s) {
                                  s = {static_cast<std::uint32_t>(i), c.fine[i].signature.peaks, c.fine[i].bins};
                              }));
    return index;
}

TEST(CandidateIndex, ScoresAndChoiceEqualLiteral) {
    const Catalogue c = catalogue(60, 8.0);
    // The catalogue's own layout (8 check bits, offsets in 4 frames), none left for the check,
    // and offsets in 64 frames (ids and frames of 36 bits).
    for (const auto &[ids_below, frames_below] :
         {std::pair<std::uint32_t, std::uint32_t>{0, 0}, {1u << 20, 1u << 14}, {1u << 22, 1u << 16}}) {
        SCOPED_TRACE(testing::Message() << "ids below " << ids_below << ", frames below " << frames_below);
        const search::Index index = index_of(c, ids_below, frames_below);
        if (ids_below == (1u << 22)) {
            EXPECT_EQ(index.shift, 6u);
        }
        if (ids_below != 0) {
            EXPECT_EQ(index.check_bits, 0u);
        }
        for (const auto &[q, at_speed] : queries(c, 24)) {
            const auto scores = literal::candidate_scores(c.fine, q, index);
            std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;  // (score, id), best first
            for (const auto &[id, score] : scores)
                if (score >= 2) kept.push_back({score, id});
            std::sort(kept.begin(), kept.end(), [](auto a, auto b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
            for (const std::size_t k : {std::size_t{1}, std::size_t{5}, std::size_t{1000}}) {
                const search::Candidates got = search::candidates(index, q.signature.peaks, q.bins, k);
                std::vector<std::uint32_t> expect;
                for (std::size_t i = 0; i < std::min(k, kept.size()); ++i) expect.push_back(kept[i].second);
                std::sort(expect.begin(), expect.end());
                EXPECT_EQ(got.ids, expect) << "k " << k;
                EXPECT_EQ(got.best, kept.empty() ? 0u : kept[0].first);
            }
        }
    }
}

// Excerpts at their own speed, clean and noisy, among references that share much of their
// material (the voices draw on few pitches); how far off speed the candidates reach is measured
// on real recordings (bench/scale).
TEST(CandidateIndex, FindsTheExcerptsReference) {
    const Catalogue c = catalogue(400, 12.0);
    const search::Index index = index_of(c);
    std::mt19937_64 rng(3);
    for (int k = 0; k < 40; ++k) {
        const std::size_t r = rng() % c.audio.size(), from = rng() % (5 * kRate);
        const FineSignature q = fine(excerpt(c.audio[r], from, 6 * kRate, k % 2 ? 1 << 27 : 0, 1.0, k));
        const auto got = search::candidates(index, q.signature.peaks, q.bins, 8);
        EXPECT_TRUE(std::binary_search(got.ids.begin(), got.ids.end(), r)) << "reference " << r << " query " << k;
    }
}

// Each record of a search is the full scan's record of that reference, whichever references the
// candidate stage picked, and references added without bins are always voted.
TEST(Search, EveryRecordIsTheFullScans) {
    std::vector<bool> plain(engine::kSearchFrom + 40, false);
    for (std::size_t i = 0; i < plain.size(); i += 97) plain[i] = true;
    const Catalogue c = catalogue(plain.size(), 3.0, plain);
    std::size_t found = 0, excerpts = 0;
    // Queries of one try, and queries of several speeds made from the audio (each reference's
    // best record over the tries must be the full scan's too).
    std::vector<std::pair<engine::Query, bool>> all_queries;
    for (const auto &[f, at_speed] : queries(c, 30)) all_queries.push_back({query_of(f), at_speed});
    for (std::size_t k = 0; k < 4; ++k) {
        const auto audio = excerpt(c.audio[k * 101], kRate / 2, 2 * kRate, 0, k % 2 ? 1.02 : 1.0, k);
        const auto bytes = support::le_bytes(audio);
        all_queries.push_back({*engine::query_of_pcm(bytes, 1, 3.0), false});
    }
    for (const auto &[q, at_speed] : all_queries) {
        engine::SearchInfo info;
        const engine::Identified got = engine::search(q, c.builder, {}, false, info);
        const engine::Identified all = engine::identify(q, c.builder, {});
        EXPECT_FALSE(info.exhaustive);
        EXPECT_EQ(info.reason, unsigned{NOLK_AUDIO_SEARCH_BY_CANDIDATES});
        EXPECT_LE(info.candidates, engine::kCandidates * q.tries.size());
        EXPECT_GT(info.postings, 0u);
        std::map<std::uint32_t, engine::Record> full;
        for (const auto &r : all.records) full[r.id] = r;
        std::set<std::uint32_t> seen;
        for (const auto &r : got.records) {
            seen.insert(r.id);
            const engine::Record &e = full.at(r.id);
            EXPECT_EQ(std::tie(r.votes, r.offset, r.total_votes, r.runner_up, r.accepted, r.confidence, r.speed),
                      std::tie(e.votes, e.offset, e.total_votes, e.runner_up, e.accepted, e.confidence, e.speed));
        }
        for (std::size_t i = 0; i < plain.size(); ++i)
            if (plain[i] && full.count(static_cast<std::uint32_t>(i))) {
                EXPECT_TRUE(seen.count(static_cast<std::uint32_t>(i)));
            }
        // The full scan's answer, where the candidates hold it, is the search's answer too.
        if (!all.records.empty() && seen.count(all.records[0].id)) {
            ++found;
            EXPECT_EQ(got.records[0].id, all.records[0].id);
        }
        excerpts += at_speed && !all.records.empty() && all.records[0].accepted;
    }
    EXPECT_GE(excerpts, 10u);
    EXPECT_GE(found, excerpts / 2);
}

// Where the search votes every reference, its answer is the full scan's, byte for byte.
TEST(Search, VotesEverythingWhenAskedTooSmallOrWithoutBins) {
    const Catalogue big = catalogue(engine::kSearchFrom, 2.0);
    const Catalogue small = catalogue(engine::kSearchFrom - 1, 2.0);
    std::vector<bool> half(engine::kSearchFrom * 2, false);
    for (std::size_t i = 0; i < half.size(); i += 2) half[i] = true;
    half[1] = true;  // one too few with bins
    const Catalogue mixed = catalogue(half.size(), 2.0, half);
    struct Case {
        const char *name;
        const Catalogue &c;
        bool exhaustive, bins;
        std::uint32_t reason;
    } cases[] = {
        {"asked for", big, true, true, NOLK_AUDIO_SEARCH_BY_REQUEST},
        {"too few references", small, false, true, NOLK_AUDIO_SEARCH_BY_SIZE},
        {"too few with bins", mixed, false, true, NOLK_AUDIO_SEARCH_BY_SIZE},
        {"query without bins", big, false, false, NOLK_AUDIO_SEARCH_BY_QUERY},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const engine::Query q = query_of(fine(excerpt(k.c.audio[5], kRate / 3, kRate, 0, 1.0, 1)), k.bins);
        engine::SearchInfo info;
        const auto got = engine::identify_stream(engine::search(q, k.c.builder, {}, k.exhaustive, info));
        const auto all = engine::identify_stream(engine::identify(q, k.c.builder, {}));
        EXPECT_TRUE(info.exhaustive);
        EXPECT_EQ(info.reason, k.reason);
        EXPECT_EQ(info.voted, k.c.builder.references.size());
        ASSERT_EQ(got.size, all.size);
        EXPECT_TRUE(std::equal(got.data.get(), got.data.get() + got.size, all.data.get()));
    }
}

// References added after a search are found by the next one: the index is laid out again.
TEST(Search, LaysOutAgainAfterAdditions) {
    Catalogue c = catalogue(engine::kSearchFrom, 2.0);
    const auto later = voices(77, 6.0);
    const FineSignature q = fine(excerpt(later, kRate, 2 * kRate, 0, 1.0, 2));
    engine::SearchInfo info;
    const auto before = engine::search(query_of(q), c.builder, {}, false, info);
    const FineSignature r = fine(later);
    ffi::add_reference(c.builder, r.signature, &r.bins);
    const auto after = engine::search(query_of(q), c.builder, {}, false, info);
    EXPECT_EQ(info.reason, unsigned{NOLK_AUDIO_SEARCH_BY_CANDIDATES});
    ASSERT_FALSE(after.records.empty());
    EXPECT_EQ(after.records[0].id, engine::kSearchFrom);
    EXPECT_TRUE(after.records[0].accepted);
    EXPECT_TRUE(before.records.empty() || !before.records[0].accepted);
}

TEST(LaidOutReference, GivesItsPeaksBackAndVotesAlone) {
    // Dense (bitset form) and sparse (frame lists) references.
    std::vector<peaks::Signature> sigs;
    for (std::uint64_t seed : {1, 2, 3}) sigs.push_back(fine(voices(seed, 4.0)).signature);
    peaks::Signature sparse;
    sparse.frame_count = 200000;
    for (std::uint32_t f = 0; f < 200000; f += 9973) sparse.peaks.push_back({f, static_cast<std::uint16_t>(f % 59)});
    sigs.push_back(sparse);
    std::vector<table::Reference> refs;
    for (const auto &s : sigs) {
        refs.push_back(table::lay_out(s));
        EXPECT_EQ(table::peaks_of(refs.back()), s.peaks);
    }
    EXPECT_NE(refs[0].words, 0u);
    EXPECT_EQ(refs[3].words, 0u);
    const peaks::Signature q = fine(excerpt(voices(2, 4.0), kRate, kRate, 0, 1.0, 1)).signature;
    const auto all = table::match_references(q, refs, table::best_isa(), table::Kernel::Cheaper, table::Evidence::Local);
    const std::vector<std::uint32_t> some = {1, 3};
    std::vector<table::Match> expect;
    for (const auto &m : all)
        if (m.id == 1 || m.id == 3) expect.push_back(m);
    EXPECT_EQ(table::match_some(q, refs, some, table::best_isa(), table::Kernel::Cheaper, table::Evidence::Local), expect);
}

TEST(BinsStream, RoundTripsAndRefusesOthers) {
    const FineSignature f = fine(voices(4, 2.0));
    ASSERT_GT(f.bins.size(), 3u);
    const bytes::Buffer b = reference::bins_stream(f.bins);
    const std::vector<std::uint8_t> good(b.data.get(), b.data.get() + b.size);
    EXPECT_EQ(reference::parse_bins_stream(good, f.signature), f.bins);
    const auto with = [&](auto change) {
        auto v = good;
        change(v);
        return reference::parse_bins_stream(v, f.signature).has_value();
    };
    const auto put = [](std::vector<std::uint8_t> &v, std::size_t i, std::uint16_t bin) {
        v[4 + 2 * i] = static_cast<std::uint8_t>(bin >> 8), v[5 + 2 * i] = static_cast<std::uint8_t>(bin);
    };
    EXPECT_FALSE(with([](auto &v) { v.pop_back(); }));
    EXPECT_FALSE(with([](auto &v) { v.push_back(0), v.push_back(3); }));
    EXPECT_FALSE(with([](auto &v) { v.resize(2); }));
    EXPECT_FALSE(with([](auto &v) { ++v[3]; }));  // another count
    EXPECT_FALSE(with([&](auto &v) { put(v, 1, static_cast<std::uint16_t>(f.bins[1] + 8)); }));  // another band
    EXPECT_FALSE(with([&](auto &v) { put(v, 0, 465); }));
    EXPECT_FALSE(with([&](auto &v) { put(v, 0, 2); }));
    EXPECT_TRUE(with([&](auto &v) { put(v, 0, static_cast<std::uint16_t>(8 * f.signature.peaks[0].band + (f.signature.peaks[0].band ? 0 : 3))); }));
}

}  // namespace
