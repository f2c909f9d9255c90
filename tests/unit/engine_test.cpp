// The engine's C interface (nolk_audio_engine.h) through the shared object: identify against the
// path the tool took before it (a plain match per speed, the best record per reference), byte for
// byte; shard streams merged against one builder's; timelines fed in any pieces; refusal texts;
// and every argument check with its out-parameters left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nolk_audio.h"
#include "nolk_audio_engine.h"
#include "nolk_audio_streams.h"
#include "calls.hpp"
#include "support.hpp"

using namespace support;

namespace {

// Samples per second of one channel. The tests turn seconds into sample counts with it, so 20 *
// kRate is a 20-second mono reference.
constexpr std::size_t kRate = NOLK_AUDIO_SAMPLE_RATE;

// The same seed always gives the same n mono samples, which keeps the catalogue, the foreign
// queries and the oracle in step from run to run. The engine returns PCM bytes, which are turned
// back into 32-bit samples for cutting and joining.
std::vector<std::int32_t> voices(std::uint64_t seed, std::size_t n) {
    const Out o = call([&](auto p, auto len) { return nolk_audio_voices_pcm(seed, n, p, len); });
    std::vector<std::int32_t> s(n);
    nolk_audio_pcm_to_samples(o.bytes.data(), n, s.data());
    return s;
}
// Each sample becomes four little-endian bytes, the layout every engine call here reads.
Bytes pcm(const std::vector<std::int32_t> &s) { return le_bytes(s); }

// ---- the tool's path before the engine: the oracle ----------------------------------------

std::vector<double> old_speed_factors(double percent) {
    // Factor 1.0 always comes first, so one plain try exists even for a zero, negative or NaN
    // tolerance; the negated comparison catches NaN.
    std::vector<double> f{1.0};
    if (!(percent > 0)) return f;
    // The number of steps is at least 3, otherwise one per whole percent; the 1e-9 keeps an exact
    // percent from rounding up. Tolerance 3 gives 3 and tolerance 10 gives 10.
    int n = std::max(3, static_cast<int>(std::ceil(percent / 1.0 - 1e-9)));
    // Makes n odd: an even n gains one and an odd n stays as it is. Tolerance 10 thus has n = 11.
    n += 1 - n % 2;
    // Factors come in pairs around 1.0, slower then faster. Tolerance 3 gives n = 3 and a single
    // pair with d = 2*3*1/3/100 = 0.02, so the factors are 1.0, 0.98 and 1.02. Tolerance 10 gives
    // five pairs, the largest d = 100/1100 ≈ 0.091, which stays below percent/100.
    for (int k = 1; k <= n / 2; ++k) {
        const double d = 2.0 * percent * k / n / 100.0;
        f.push_back(1.0 - d), f.push_back(1.0 + d);
    }
    return f;
}

// Resamples interleaved frames by linear interpolation in 31-bit fixed point. Output frame j reads
// input position j/factor, so a factor above 1 lengthens the audio and one below 1 shortens it.
// Samples that do not fill a whole frame are dropped.
Bytes old_stretch(const std::vector<std::int32_t> &samples, std::uint32_t channels, double factor) {
    const std::size_t ch = channels, frames = samples.size() / ch;
    if (frames == 0) return {};
    constexpr unsigned kBits = 31;
    constexpr std::uint64_t kMask = (std::uint64_t(1) << kBits) - 1, kHalf = std::uint64_t(1) << (kBits - 1);
    // Input frames advanced per output frame, scaled by 2^31 and rounded once. Each position is an
    // exact multiple of this step, so no error builds up along the stream.
    const std::uint64_t step = static_cast<std::uint64_t>(std::llround(double(std::uint64_t(1) << kBits) / factor));
    const std::uint64_t last = static_cast<std::uint64_t>(frames - 1) << kBits;
    // Outputs cover positions from 0 to the last input frame. Example: 3 frames at factor 2 give
    // step 2^30 and last 2^32, so n = 5, at input positions 0, 0.5, 1, 1.5 and 2.
    const std::size_t n = static_cast<std::size_t>(last / step) + 1;
    std::vector<std::int32_t> out;
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t pos = j * step;
        const std::size_t i = static_cast<std::size_t>(pos >> kBits);
        for (std::size_t c = 0; c < ch; ++c) {
            // At or past the last input frame there is no right-hand neighbour, so the last frame
            // is repeated.
            if (i + 1 >= frames) {
                out.push_back(samples[(frames - 1) * ch + c]);
                continue;
            }
            // d spans at most 33 bits and t fewer than 31, so d * t stays inside int64.
            const std::int64_t a = samples[i * ch + c], d = std::int64_t(samples[(i + 1) * ch + c]) - a;
            const std::int64_t t = static_cast<std::int64_t>(pos & kMask);
            // Adding half before the shift rounds the interpolated step to the nearest integer.
            out.push_back(static_cast<std::int32_t>(a + ((d * t + std::int64_t(kHalf)) >> kBits)));
        }
    }
    return pcm(out);
}

// One candidate of the old path: the match record, the query counts and speed of the copy that
// produced it, and its confidence for ranking.
struct OldRecord {
    NolkAudioMatchRecord m;
    std::uint32_t frames, peaks;
    double speed, confidence;
};

// Writes big-endian, most significant byte first, like be32. The identify stream is big-endian
// throughout, unlike the little-endian PCM.
void put64(Bytes &b, std::uint64_t v) {
    for (int k = 7; k >= 0; --k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
void be32(Bytes &b, std::uint32_t v) {
    for (int k = 3; k >= 0; --k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}
// A double is written as its IEEE bit pattern, so stream comparisons are exact to the last bit.
void bed(Bytes &b, double d) { put64(b, std::bit_cast<std::uint64_t>(d)); }

// The identify stream the tool's old path gives: each factor's copy matched as an ordinary
// query (nolk_audio_match), each reference's best record kept, ranked as match and
// match --speed-tolerance ranked them; the ids mapped through `ids` when given. The match stream
// has no local runner-up: the verdict of record i takes `runner_ups[i]` (0 beyond them).
Bytes old_identify(const NolkAudioIndex *b, const Bytes &query, std::uint32_t channels, double tolerance,
                   const std::vector<std::uint32_t> &ids, const std::vector<std::uint32_t> &runner_ups) {
    const std::vector<double> factors = old_speed_factors(tolerance);
    std::vector<std::int32_t> samples(query.size() / 4);
    // The query's 32-bit samples are needed only for stretching; the factor-1.0 copy is the query
    // bytes as given.
    nolk_audio_pcm_to_samples(query.data(), samples.size(), samples.data());
    std::map<std::uint32_t, OldRecord> best;
    std::vector<OldRecord> plain;
    std::uint32_t frames = 0, peaks = 0;
    // One ordinary match per factor, in the order old_speed_factors gives them.
    for (const double f : factors) {
        const Bytes copy = f == 1.0 ? query : old_stretch(samples, channels, f);
        const Out m = call([&](auto p, auto n) { return nolk_audio_match(b, nolk_audio_input(copy.data()), copy.size(), channels, p, n); });
        EXPECT_EQ(m.status, NOLK_AUDIO_OK);
        NolkAudioMatchStream v{};
        EXPECT_EQ(nolk_audio_read_match_stream(m.bytes.data(), m.bytes.size(), &v), 0);
        // The header's query counts come from the plain copy, not from any stretched copy.
        if (f == 1.0) frames = v.query_frame_count, peaks = v.query_peak_count;
        for (std::uint32_t i = 0; i < v.match_count; ++i) {
            NolkAudioMatchRecord r = nolk_audio_match_record(&v, i);
            // Builder positions become caller ids before anything keys or sorts on them, so ties
            // rank by the caller's ids.
            if (!ids.empty()) r.id = ids[r.id];
            const OldRecord s{r, v.query_frame_count, v.query_peak_count, f, nolk_audio_confidence(v.query_peak_count, r.votes)};
            // With a single factor, every record is kept as the match stream gave it.
            if (factors.size() == 1) {
                plain.push_back(s);
                continue;
            }
            // With several factors, one record per reference is kept. A later copy replaces it
            // only with higher confidence, or equal confidence and more votes, so on a full tie
            // the earlier factor wins.
            const auto [it, fresh] = best.try_emplace(r.id, s);
            if (!fresh && (s.confidence > it->second.confidence || (s.confidence == it->second.confidence && s.m.votes > it->second.m.votes)))
                it->second = s;
        }
    }
    std::vector<OldRecord> records = plain;
    if (factors.size() == 1) {
        // Plain ranking: more votes first, then the smaller id.
        std::sort(records.begin(), records.end(), [](const OldRecord &x, const OldRecord &y) {
            return x.m.votes != y.m.votes ? x.m.votes > y.m.votes : x.m.id < y.m.id;
        });
    } else {
        // The map yields records in ascending id order, and the stable sort keeps that order among
        // records with equal confidence and votes.
        for (const auto &[id, s] : best) records.push_back(s);
        std::stable_sort(records.begin(), records.end(), [](const OldRecord &x, const OldRecord &y) {
            return x.confidence != y.confidence ? x.confidence > y.confidence : x.m.votes > y.m.votes;
        });
    }
    // Tries is the number of factors: 1, 3 or 11 for tolerances 0, 3 and 10.
    const std::size_t tries = factors.size();
    const auto accepted = [&](const OldRecord &r) {
        // A record's rank is its index in records, found from its address, so it takes the
        // engine's runner-up for the same rank.
        const std::size_t i = static_cast<std::size_t>(&r - records.data());
        return nolk_audio_accepted_local(r.peaks, r.m.votes, i < runner_ups.size() ? runner_ups[i] : 0, tries);
    };
    Bytes s;
    // Header words in order: version 1, then 56 and 48, then query frames, peaks and tries. Six
    // words and three doubles make 48 bytes and two more words make 56; a record's seven words,
    // one 64-bit offset and two doubles also make 48.
    be32(s, 1), be32(s, 56), be32(s, 48), be32(s, frames), be32(s, peaks), be32(s, static_cast<std::uint32_t>(tries));
    // The header's confidence is the top record's, or 0 when there is none.
    bed(s, nolk_audio_identified_at(tries)), bed(s, tolerance), bed(s, records.empty() ? 0.0 : records[0].confidence);
    // The header's verdict is the top record's acceptance, then comes the record count.
    be32(s, records.empty() ? 0 : static_cast<std::uint32_t>(accepted(records[0]))), be32(s, static_cast<std::uint32_t>(records.size()));
    for (const OldRecord &r : records) {
        be32(s, r.m.id), be32(s, r.m.votes), put64(s, static_cast<std::uint64_t>(r.m.offset)), be32(s, r.m.total_votes);
        be32(s, r.frames), be32(s, r.peaks), be32(s, static_cast<std::uint32_t>(accepted(r)));
        bed(s, r.confidence), bed(s, r.speed);
    }
    return s;
}

// ---- fixtures -------------------------------------------------------------------------------

struct Catalogue {
    std::vector<std::vector<std::int32_t>> refs;  // mono, 20 s each
    // Holds all six references in seed order, so builder position p is refs[p]. The tests use
    // these positions as the expected ids.
    NolkAudioIndex *whole = nolk_audio_index_new();
    Catalogue() {
        for (std::uint64_t seed = 1; seed <= 6; ++seed) {
            refs.push_back(voices(seed, 20 * kRate));
            const Bytes b = pcm(refs.back());
            EXPECT_EQ(nolk_audio_index_add(whole, b.data(), b.size(), 1), NOLK_AUDIO_OK);
        }
    }
    // Copying is deleted, so the owned index is freed exactly once.
    ~Catalogue() { nolk_audio_index_free(whole); }
    Catalogue(const Catalogue &) = delete;
    Catalogue &operator=(const Catalogue &) = delete;
    // from and seconds are in seconds and become sample offsets by truncation. For example, cut(2,
    // 3, 8) takes samples 3*kRate up to 11*kRate of reference 2.
    std::vector<std::int32_t> cut(std::size_t ref, double from, double seconds) const {
        const auto &r = refs[ref];
        const std::size_t a = static_cast<std::size_t>(from * kRate), n = static_cast<std::size_t>(seconds * kRate);
        return {r.begin() + a, r.begin() + a + n};
    }
};

struct QueryCase {
    const char *name;
    Bytes pcm;
    std::uint32_t channels;
};

// The order is fixed: the tests below address these cases by index 0 to 5.
std::vector<QueryCase> queries(const Catalogue &c) {
    std::vector<QueryCase> q;
    q.push_back({"excerpt", pcm(c.cut(2, 3, 8)), 1});
    q.push_back({"played 2.5 % fast", {}, 1});
    {
        const std::vector<std::int32_t> x = c.cut(4, 2, 9);
        // Factor 1/1.025 shortens the 9 s excerpt of reference 4, so it plays 2.5 % fast. At
        // tolerance 3 the tests expect the 1.02 copy to win.
        q.back().pcm = old_stretch(x, 1, 1 / 1.025);
    }
    std::vector<std::int32_t> stereo;
    // Stereo excerpt of reference 1: the left channel as recorded and the right at half amplitude,
    // interleaved.
    for (const std::int32_t v : c.cut(1, 6, 6)) stereo.push_back(v), stereo.push_back(v / 2);
    q.push_back({"stereo", pcm(stereo), 2});
    // Seed 99 lies outside the catalogue's seeds 1 to 6, so nothing is expected to be identified.
    q.push_back({"foreign", pcm(voices(99, 8 * kRate)), 1});
    q.push_back({"shorter than a frame", pcm(c.cut(0, 1, 0.05)), 1});
    q.push_back({"empty", {}, 1});
    return q;
}

// A failure is reported with the case name but does not stop the test; the handle is then whatever
// the call left in it.
NolkAudioQuery *make_query(const QueryCase &q, double tolerance) {
    NolkAudioQuery *h = nullptr;
    EXPECT_EQ(nolk_audio_query_pcm(nolk_audio_input(q.pcm.data()), q.pcm.size(), q.channels, tolerance, &h), NOLK_AUDIO_OK) << q.name;
    return h;
}

// An empty id list is passed as null with length 0, so the stream carries builder positions as
// ids.
Out identify(const NolkAudioQuery *q, const NolkAudioIndex *b, const std::vector<std::uint32_t> &ids = {}) {
    return call([&](auto p, auto n) { return nolk_audio_identify(q, b, ids.empty() ? nullptr : ids.data(), ids.size(), p, n); });
}

// ---- identify -------------------------------------------------------------------------------

// The runner-ups of an identify stream of version 2, record by record.
std::vector<std::uint32_t> runner_ups(const Bytes &v2) {
    std::vector<std::uint32_t> out;
    // Version 2 records are 52 bytes each after a 56-byte header, and the runner-up is the
    // big-endian word in bytes 48 to 51 of each record. A trailing piece shorter than a record is
    // ignored.
    for (std::size_t at = 56; at + 52 <= v2.size(); at += 52)
        out.push_back(std::uint32_t{v2[at + 48]} << 24 | std::uint32_t{v2[at + 49]} << 16 | std::uint32_t{v2[at + 50]} << 8 | v2[at + 51]);
    return out;
}

// An identify stream of version 2 in version 1's layout: the runner-up, which the old path
// (the match stream) never had, cut from every record.
Bytes version_1(const Bytes &v2) {
    // Keeps the 56-byte header and sets the low bytes of its first and third big-endian words to 1
    // and 48, the values old_identify writes there. Each record then loses its last four bytes,
    // which hold the runner-up.
    Bytes s(v2.begin(), v2.begin() + 56);
    s[3] = 1, s[11] = 48;
    for (std::size_t at = 56; at + 52 <= v2.size(); at += 52) s.insert(s.end(), v2.begin() + at, v2.begin() + at + 48);
    return s;
}

TEST(Engine, IdentifyIsTheToolsOldPathByteForByteBesideTheRunnerUp) {
    const Catalogue c;
    // The ids are distinct and out of ascending order, so ranks among tied records must follow the
    // mapped ids rather than builder positions.
    const std::vector<std::uint32_t> renamed = {50, 7, 31, 2, 900, 8};  // not in the builder's order
    // Every query is run at 1, 3 and 11 tries, with and without ids, which makes 36 streams
    // compared byte for byte.
    for (const QueryCase &q : queries(c))
        for (const double tolerance : {0.0, 3.0, 10.0})
            for (const bool named : {false, true}) {
                const std::vector<std::uint32_t> ids = named ? renamed : std::vector<std::uint32_t>{};
                NolkAudioQuery *h = make_query(q, tolerance);
                const Out got = identify(h, c.whole, ids);
                nolk_audio_query_free(h);
                ASSERT_EQ(got.status, NOLK_AUDIO_OK);
                // The stream must be the header plus a whole number of 52-byte records. Without
                // this check, version_1 and runner_ups would silently drop a torn tail.
                ASSERT_EQ(got.bytes.size(), 56 + 52 * ((got.bytes.size() - 56) / 52));
                // The oracle is given the engine's own runner-ups, and version_1 cuts them from
                // the engine's stream. Everything else has to match exactly.
                EXPECT_EQ(version_1(got.bytes), old_identify(c.whole, q.pcm, q.channels, tolerance, ids, runner_ups(got.bytes)))
                    << q.name << ", tolerance " << tolerance << (named ? ", named ids" : "");
            }
}

TEST(Engine, IdentifyFindsTheExcerptAndTheSpeed) {
    const Catalogue c;
    const std::vector<QueryCase> qs = queries(c);
    // Each case names a query by its index in queries(): 0 is the excerpt of reference 2, 1 the
    // fast copy of reference 4, 2 the stereo cut of reference 1, 3 the foreign audio, 4 the piece
    // under a frame, 5 the empty query. The fast copy is missed at tolerance 0 and found at 3 with
    // speed 1.02.
    struct Case {
        std::size_t query;
        double tolerance;
        bool identified;
        std::uint32_t id;
        double speed;
    } const cases[] = {{0, 0, true, 2, 1.0}, {0, 3, true, 2, 1.0}, {1, 0, false, 0, 0}, {1, 3, true, 4, 1.02},
                       {2, 0, true, 1, 1.0}, {3, 3, false, 0, 0},  {4, 3, false, 0, 0},  {5, 0, false, 0, 0}};
    for (const Case &k : cases) {
        NolkAudioQuery *h = make_query(qs[k.query], k.tolerance);
        const Out o = identify(h, c.whole);
        nolk_audio_query_free(h);
        NolkAudioIdentifyStream v{};
        ASSERT_EQ(nolk_audio_read_identify_stream(o.bytes.data(), o.bytes.size(), &v), 0);
        const std::string what = std::string(qs[k.query].name) + ", tolerance " + std::to_string(k.tolerance);
        EXPECT_EQ(v.identified != 0, k.identified) << what;
        // Tries follow old_speed_factors: 1 at tolerance 0 and 3 at tolerance 3.
        EXPECT_EQ(v.tries, old_speed_factors(k.tolerance).size()) << what;
        EXPECT_EQ(v.identified_at, nolk_audio_identified_at(v.tries)) << what;
        if (!k.identified) continue;
        const NolkAudioIdentifyRecord r = nolk_audio_identify_record(&v, 0);
        EXPECT_EQ(r.id, k.id) << what;
        EXPECT_EQ(r.speed, k.speed) << what;
        EXPECT_EQ(r.accepted, 1u) << what;
        // The header's confidence is the confidence of the first record.
        EXPECT_EQ(v.confidence, r.confidence) << what;
    }
}

TEST(Engine, QueryFromASignatureIsTheQueryFromItsAudio) {
    const Catalogue c;
    for (const QueryCase &q : queries(c)) {
        // The signature is computed from the same PCM and channel count that the PCM query uses.
        const Out sig = call([&](auto p, auto n) {
            return nolk_audio_signature_pcm(nolk_audio_input(q.pcm.data()), q.pcm.size(), q.channels, p, n);
        });
        NolkAudioQuery *from_sig = nullptr;
        ASSERT_EQ(nolk_audio_query_signature(nolk_audio_input(sig.bytes.data()), sig.bytes.size(), &from_sig), NOLK_AUDIO_OK);
        // nolk_audio_query_signature is given no tolerance here, so the PCM query is built at 0 to
        // compare like with like.
        NolkAudioQuery *from_pcm = make_query(q, 0);
        EXPECT_EQ(identify(from_sig, c.whole).bytes, identify(from_pcm, c.whole).bytes) << q.name;
        nolk_audio_query_free(from_sig);
        nolk_audio_query_free(from_pcm);
    }
}

// The shards of a catalogue (reference p in shard p % 3, named p) merge into the stream of one
// builder holding them all; one query is identified on several threads at once.
TEST(Engine, ShardStreamsMergeIntoTheWholeCataloguesStream) {
    const Catalogue c;
    // Reference p goes to shard p % 3, so shard 0 holds 0 and 3, shard 1 holds 1 and 4, and shard
    // 2 holds 2 and 5.
    NolkAudioIndex *shards[3] = {nolk_audio_index_new(), nolk_audio_index_new(), nolk_audio_index_new()};
    std::vector<std::uint32_t> ids[3];
    for (std::uint32_t p = 0; p < c.refs.size(); ++p) {
        const Bytes b = pcm(c.refs[p]);
        ASSERT_EQ(nolk_audio_index_add(shards[p % 3], b.data(), b.size(), 1), NOLK_AUDIO_OK);
        // Each shard names its references by their position in the whole catalogue, which is what
        // lets the merged stream equal the one-builder stream.
        ids[p % 3].push_back(p);
    }
    for (const QueryCase &q : queries(c))
        for (const double tolerance : {0.0, 3.0}) {
            NolkAudioQuery *h = make_query(q, tolerance);
            Out parts[3];
            std::vector<std::thread> threads;
            // Each thread writes only its own parts[k], while the query and the shards are only
            // read. All threads are joined before parts is used.
            for (int k = 0; k < 3; ++k) threads.emplace_back([&, k] { parts[k] = identify(h, shards[k], ids[k]); });
            for (auto &t : threads) t.join();
            const std::uint8_t *streams[3] = {parts[0].bytes.data(), parts[1].bytes.data(), parts[2].bytes.data()};
            const std::size_t lens[3] = {parts[0].bytes.size(), parts[1].bytes.size(), parts[2].bytes.size()};
            const Out merged = call([&](auto p, auto n) { return nolk_audio_identify_merge(streams, lens, 3, p, n); });
            ASSERT_EQ(merged.status, NOLK_AUDIO_OK);
            EXPECT_EQ(merged.bytes, identify(h, c.whole).bytes) << q.name << ", tolerance " << tolerance;
            // One stream merged alone is itself.
            const Out one = call([&](auto p, auto n) { return nolk_audio_identify_merge(streams, lens, 1, p, n); });
            EXPECT_EQ(one.bytes, parts[0].bytes) << q.name;
            nolk_audio_query_free(h);
        }
    for (NolkAudioIndex *s : shards) nolk_audio_index_free(s);
}

TEST(Engine, MergeRefusesStreamsOfDifferentQueriesOrBrokenOnes) {
    const Catalogue c;
    const std::vector<QueryCase> qs = queries(c);
    // Query a at tolerance 0 gives the good stream. Query b is the foreign audio, and a3 is the
    // same excerpt at tolerance 3, so its number of tries differs.
    NolkAudioQuery *a = make_query(qs[0], 0), *b = make_query(qs[3], 0), *a3 = make_query(qs[0], 3);
    const Bytes sa = identify(a, c.whole).bytes, sb = identify(b, c.whole).bytes, sa3 = identify(a3, c.whole).bytes;
    // One byte is dropped, so the stream no longer ends on a record boundary.
    const Bytes cut(sa.begin(), sa.begin() + static_cast<std::ptrdiff_t>(sa.size() - 1));
    Bytes version = sa;
    // Byte 3 is the low byte of the big-endian version word.
    version[3] = 9;
    struct Case {
        const char *name;
        Bytes second;
    } const cases[] = {{"another query", sb}, {"the same query at other speeds", sa3}, {"a stream cut short", cut},
                       {"another version", version}, {"nothing", {}}};
    for (const Case &k : cases) {
        // The good stream always comes first, so only the second stream can cause the refusal.
        const std::uint8_t *streams[2] = {sa.data(), nolk_audio_input(k.second.data())};
        const std::size_t lens[2] = {sa.size(), k.second.size()};
        const Out o = call([&](auto p, auto n) { return nolk_audio_identify_merge(streams, lens, 2, p, n); });
        EXPECT_EQ(o.status, NOLK_AUDIO_FAILED) << k.name;
        EXPECT_TRUE(o.untouched) << k.name;
    }
    nolk_audio_query_free(a), nolk_audio_query_free(b), nolk_audio_query_free(a3);
}

// ---- timelines ------------------------------------------------------------------------------

struct Seg {
    // A timeline segment as plain values, so whole runs compare with ==. start and end count hops
    // (the tests scale them by NOLK_AUDIO_HOP / rate into seconds), and start minus anchor is the
    // reference position at the segment's start.
    bool known;
    std::uint32_t id;
    std::uint64_t start, end;
    std::int64_t anchor;
    double confidence;
    std::uint64_t windows;
    bool operator==(const Seg &) const = default;
};
struct TimelineRun {
    // Segments are gathered from every answer in order, while the counters below hold what the
    // last answer reported.
    std::vector<Seg> segments;
    std::uint64_t windows = 0, frames = 0;
    std::uint32_t partial = 0;
    std::int32_t status = 0;
    // Counts answers that carried at least one segment; used to check that segments arrive before
    // finish.
    std::size_t answers_with_segments = 0;
};

// Segments from each answer are appended, while windows, frames, partial bytes and status are
// overwritten. After finish they therefore hold the final values.
void read_segments(const Out &o, TimelineRun &run) {
    ASSERT_EQ(o.status, NOLK_AUDIO_OK);
    NolkAudioSegmentStream v{};
    ASSERT_EQ(nolk_audio_read_segment_stream(o.bytes.data(), o.bytes.size(), &v), 0);
    run.windows = v.windows, run.frames = v.frames, run.partial = v.partial_bytes, run.status = v.status;
    run.answers_with_segments += v.segment_count != 0;
    for (std::uint32_t i = 0; i < v.segment_count; ++i) {
        const NolkAudioSegment s = nolk_audio_segment(&v, i);
        run.segments.push_back({s.known != 0, s.id, s.start, s.end, s.anchor, s.confidence, s.windows});
    }
}

// The stream fed in pieces of at most `largest` bytes (0: all at once).
TimelineRun run_timeline(const NolkAudioIndex *b, const Bytes &stream, std::uint32_t channels, std::uint64_t window, std::uint64_t hop,
                 std::uint64_t min_gap, std::size_t largest, std::uint64_t seed, std::uint32_t flags = 0) {
    // Window, hop and minimum gap go to the engine unchanged. The search mode is set before any
    // audio is fed, the only time it is accepted (see the large-catalogue test).
    NolkAudioTimeline *t = nullptr;
    EXPECT_EQ(nolk_audio_timeline_new(b, channels, window, hop, min_gap, &t), NOLK_AUDIO_OK);
    EXPECT_EQ(nolk_audio_timeline_search(t, flags), NOLK_AUDIO_OK);
    TimelineRun run;
    // Piece sizes come from a seeded generator, so a run repeats exactly.
    std::mt19937_64 rng(seed);
    for (std::size_t at = 0; at < stream.size();) {
        // Piece sizes are drawn from 1 to largest and clipped at the end; with largest 0 the whole
        // stream is one piece. Sizes ignore sample boundaries, so samples get split across calls.
        const std::size_t n = largest == 0 ? stream.size() : std::min<std::size_t>(stream.size() - at, 1 + rng() % largest);
        read_segments(call([&](auto p, auto len) { return nolk_audio_timeline_feed(t, stream.data() + at, n, p, len); }), run);
        at += n;
    }
    // Finish delivers whatever remains, and its answer sets the final counters. An empty stream
    // reaches this call without any feed.
    read_segments(call([&](auto p, auto len) { return nolk_audio_timeline_finish(t, p, len); }), run);
    nolk_audio_timeline_free(t);
    return run;
}

std::vector<std::int32_t> join(std::initializer_list<std::vector<std::int32_t>> parts) {
    std::vector<std::int32_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The synthetic timeline of the monitor's tests: two recordings, foreign audio, a return.
TEST(Engine, TimelineFindsWhatPlaysWhenInAnyPieces) {
    const Catalogue c;
    // Stream layout in seconds: 0 to 12 is reference 0 from its second 2; 12 to 21 is foreign; 21
    // to 33 is reference 2 from 0; 33 to 43 is reference 0 from 5; 43 to 50 is reference 5 from 4.
    const Bytes stream = pcm(join({c.cut(0, 2, 12), voices(99, 9 * kRate), c.cut(2, 0, 12), c.cut(0, 5, 10), c.cut(5, 4, 7)}));
    const double hop_s = double(NOLK_AUDIO_HOP) / kRate;
    // The whole stream is fed in one piece, with window 215, hop 108 and minimum gap 108.
    const TimelineRun whole = run_timeline(c.whole, stream, 1, 215, 108, 108, 0, 0);
    // Expected segments in stream order. Starts may be off by 2 s (the foreign stretch is expected
    // at 13 s though it begins at 12), while reference positions may be off by only 0.2 s.
    struct Want {
        bool known;
        std::uint32_t id;
        double start, from;  // seconds of the stream, and of the reference
    } const want[] = {{true, 0, 0, 2}, {false, 0, 13, 0}, {true, 2, 21, 0}, {true, 0, 33, 5}, {true, 5, 43, 4}};
    ASSERT_EQ(whole.segments.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const Seg &s = whole.segments[i];
        EXPECT_EQ(s.known, want[i].known) << i;
        EXPECT_NEAR(double(s.start) * hop_s, want[i].start, 2.0) << i;
        if (!want[i].known) continue;
        EXPECT_EQ(s.id, want[i].id) << i;
        // Start minus anchor is the reference position at the segment's start, converted here to
        // seconds.
        EXPECT_NEAR((double(s.start) - double(s.anchor)) * hop_s, want[i].from, 0.2) << i;
        EXPECT_GT(s.confidence, NOLK_AUDIO_IDENTIFIED_AT) << i;
    }
    // The timeline runs to the stream's end, but for a stretch shorter than the minimum gap.
    EXPECT_LE(whole.segments.back().end, whole.frames);
    // What is left uncovered at the end is shorter than 108, the minimum gap passed in.
    EXPECT_LT(whole.frames - whole.segments.back().end, 108u);
    // Frame count of a mono stream: samples minus one frame length, divided by the hop, plus one.
    EXPECT_EQ(whole.frames, (stream.size() / 4 - NOLK_AUDIO_FRAME_LENGTH) / NOLK_AUDIO_HOP + 1);
    EXPECT_EQ(whole.partial, 0u);
    // Pieces of 1 to 3 bytes split nearly every sample, while 40000 and 1 MiB give middle and
    // large pieces. Each size also serves as its own seed.
    for (const std::size_t largest : {std::size_t{3}, std::size_t{40000}, std::size_t{1} << 20}) {
        const TimelineRun pieces = run_timeline(c.whole, stream, 1, 215, 108, 108, largest, largest);
        EXPECT_EQ(pieces.segments, whole.segments) << "pieces of up to " << largest << " bytes";
        EXPECT_EQ(pieces.windows, whole.windows);
        // Fed as it arrives, the segments come out before the stream ends.
        EXPECT_GT(pieces.answers_with_segments, 1u) << largest;
    }
    // Stereo: the same audio in both channels is the same timeline.
    std::vector<std::int32_t> mono(stream.size() / 4), stereo;
    nolk_audio_pcm_to_samples(stream.data(), mono.size(), mono.data());
    for (const std::int32_t v : mono) stereo.push_back(v), stereo.push_back(v);
    // 99991 is odd, so pieces end partway through a sample and through a stereo frame.
    const TimelineRun two = run_timeline(c.whole, pcm(stereo), 2, 215, 108, 108, 99991, 4);
    ASSERT_EQ(two.segments.size(), whole.segments.size());
    // Only ids are compared; times and confidences are not required to match the mono run.
    for (std::size_t i = 0; i < two.segments.size(); ++i) EXPECT_EQ(two.segments[i].id, whole.segments[i].id);
}

// Over a catalogue large enough for the candidate index the windows are searched, and the
// timeline is the one every window's full vote gives; it can be asked for, before the stream.
TEST(Engine, TimelineOfALargeCatalogueSearchesToTheSameSegments) {
    const Catalogue c;
    // Adds search_from() extra 2-second references after the six. Positions 0 to 5 keep their ids,
    // and the catalogue grows to the size where windows are searched.
    for (std::uint64_t seed = 0; seed < nolk_audio_search_from(); ++seed) {
        const Bytes b = pcm(voices(500 + seed, 2 * kRate));
        ASSERT_EQ(nolk_audio_index_add(c.whole, b.data(), b.size(), 1), NOLK_AUDIO_OK);
    }
    const Bytes stream = pcm(join({c.cut(3, 1, 12), voices(98, 8 * kRate), c.cut(1, 4, 12), c.cut(3, 2, 6)}));
    const TimelineRun searched = run_timeline(c.whole, stream, 1, 215, 108, 108, 40000, 1);
    // Same pieces and seed as the searched run, so only the flag differs.
    const TimelineRun full = run_timeline(c.whole, stream, 1, 215, 108, 108, 40000, 1, NOLK_AUDIO_SEARCH_EXHAUSTIVE);
    EXPECT_EQ(searched.segments, full.segments);
    ASSERT_GE(full.segments.size(), 3u);
    // The stream opens with reference 3.
    EXPECT_EQ(full.segments[0].id, 3u);
    NolkAudioTimeline *t = nullptr;
    ASSERT_EQ(nolk_audio_timeline_new(c.whole, 1, 215, 108, 108, &t), NOLK_AUDIO_OK);
    // Feeds 4 * kRate bytes, one second of mono audio, and reads the answer into a throwaway run.
    read_segments(call([&](auto p, auto n) { return nolk_audio_timeline_feed(t, stream.data(), 4 * kRate, p, n); }), *std::make_unique<TimelineRun>());
    // Once audio has been fed, the search mode is refused.
    EXPECT_EQ(nolk_audio_timeline_search(t, NOLK_AUDIO_SEARCH_EXHAUSTIVE), NOLK_AUDIO_BAD_ARGUMENT);
    EXPECT_EQ(nolk_audio_timeline_search(nullptr, 0), NOLK_AUDIO_BAD_ARGUMENT);
    nolk_audio_timeline_free(t);
}

TEST(Engine, TimelineLeavesOutAPartialSampleFrameAndThenTakesNothing) {
    const Catalogue c;
    Bytes stream = pcm(c.cut(2, 0, 15));
    // From 15 s of 4-byte samples, 6 bytes are removed: one whole sample goes and 2 bytes of the
    // one before remain. The length is then 2 more than a multiple of 4.
    stream.erase(stream.end() - 6, stream.end());  // 2 bytes of a sample frame at the end
    NolkAudioTimeline *t = nullptr;
    ASSERT_EQ(nolk_audio_timeline_new(c.whole, 1, 100, 50, 0, &t), NOLK_AUDIO_OK);
    TimelineRun run;
    read_segments(call([&](auto p, auto n) { return nolk_audio_timeline_feed(t, stream.data(), stream.size(), p, n); }), run);
    read_segments(call([&](auto p, auto n) { return nolk_audio_timeline_finish(t, p, n); }), run);
    // The 2 dangling bytes are reported rather than decoded.
    EXPECT_EQ(run.partial, 2u);
    EXPECT_EQ(run.status, 0);
    ASSERT_FALSE(run.segments.empty());
    EXPECT_EQ(run.segments[0].id, 2u);
    // After finish, both a second finish and a feed are refused, and neither writes its outputs.
    const Out again = call([&](auto p, auto n) { return nolk_audio_timeline_finish(t, p, n); });
    const Out more = call([&](auto p, auto n) { return nolk_audio_timeline_feed(t, stream.data(), 4, p, n); });
    EXPECT_EQ(again.status, NOLK_AUDIO_BAD_ARGUMENT);
    EXPECT_TRUE(again.untouched);
    EXPECT_EQ(more.status, NOLK_AUDIO_BAD_ARGUMENT);
    EXPECT_TRUE(more.untouched);
    nolk_audio_timeline_free(t);
}

TEST(Engine, AnEmptyStreamIsAnEmptyTimeline) {
    const Catalogue c;
    // With an empty stream, run_timeline feeds nothing and only calls finish.
    const TimelineRun run = run_timeline(c.whole, {}, 1, 215, 108, 0, 0, 0);
    EXPECT_TRUE(run.segments.empty());
    EXPECT_EQ(run.frames, 0u);
    EXPECT_EQ(run.windows, 0u);
}

// ---- refusal texts --------------------------------------------------------------------------

TEST(Engine, WavRefusalsAreConstantTexts) {
    // Files are built with the support helpers. Each refusing case breaks one thing and expects
    // the decoder's exact text.
    const Bytes good = wav_file(1, 1, 44100, 16, Bytes(100, 0));
    // A RIFF file with a format chunk but no data chunk.
    Bytes no_data = riff({chunk("fmt ", fmt_payload(1, 1, 44100, 16))});
    struct Case {
        const char *name;
        Bytes file;
        const char *text;  // nullptr: it decodes
    } const cases[] = {
        {"a good file", good, nullptr},
        {"48 kHz decodes", wav_file(1, 2, 48000, 24, Bytes(60, 1)), nullptr},
        {"too short for a header", Bytes{'R', 'I', 'F', 'F'}, "truncated: riff header"},
        {"not RIFF", Bytes{'R', 'I', 'F', 'X', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, "invalid magic: riff signature"},
        {"12-bit PCM", wav_file(1, 1, 44100, 12, Bytes(60, 1)), "unsupported: wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64)"},
        {"A-law", wav_file(6, 1, 44100, 8, Bytes(60, 1)), "unsupported: wav audio format tag (only PCM=1 and IEEE float=3 are decoded)"},
        {"no data chunk", no_data, "bad value: missing data chunk"},
        {"zero channels", wav_file(1, 0, 44100, 16, Bytes(60, 1)), "bad value: zero channels"},
    };
    for (const Case &k : cases) {
        // Returns the refusal text for the file, or null when the file decodes.
        const char *got = nolk_audio_wav_refusal(nolk_audio_input(k.file.data()), k.file.size());
        if (!k.text) {
            EXPECT_EQ(got, nullptr) << k.name;
            continue;
        }
        ASSERT_NE(got, nullptr) << k.name;
        EXPECT_STREQ(got, k.text) << k.name;
        // Static text: the same address every time, nothing to free.
        EXPECT_EQ(nolk_audio_wav_refusal(nolk_audio_input(k.file.data()), k.file.size()), got) << k.name;
        const Out d = call([&](auto p, auto n) { return nolk_audio_decode_wav(nolk_audio_input(k.file.data()), k.file.size(), p, n); });
        EXPECT_EQ(d.status, NOLK_AUDIO_FAILED) << k.name << ": a refusal text only for a file the decoder refuses";
    }
    // A null buffer gets its own text.
    EXPECT_STREQ(nolk_audio_wav_refusal(nullptr, 0), "bad argument: null pointer");
}

// ---- argument checks ------------------------------------------------------------------------

TEST(Engine, BadArgumentsLeaveOutParametersAlone) {
    const Catalogue c;
    const Bytes four(4, 0), zeros(16, 0), audio = pcm(c.cut(0, 0, 2));
    // in points at four zero bytes, one mono sample, which is enough input when the check under
    // test is on another argument.
    const std::uint8_t *in = four.data();
    NolkAudioQuery *q = nullptr;
    // A real query and a real timeline, so the checks on other arguments are reached with valid
    // handles.
    ASSERT_EQ(nolk_audio_query_pcm(audio.data(), audio.size(), 1, 0, &q), NOLK_AUDIO_OK);
    NolkAudioTimeline *t = nullptr;
    ASSERT_EQ(nolk_audio_timeline_new(c.whole, 1, 10, 5, 0, &t), NOLK_AUDIO_OK);
    // Six ids; the cases that test a short id list pass five of them against six references.
    const std::uint32_t ids[6] = {0, 1, 2, 3, 4, 5};
    const Bytes one = identify(q, c.whole).bytes;
    // A one-stream list for merge, and a list whose only stream is null.
    const std::uint8_t *streams[1] = {one.data()}, *null_stream[1] = {nullptr};
    const std::size_t lens[1] = {one.size()};
    // The query handle goes out through a pointer, sentinel-checked like the buffers.
    const auto query_call = [](auto f) {
        return [f](std::uint8_t **op, std::size_t *ol) {
            NolkAudioQuery *h = reinterpret_cast<NolkAudioQuery *>(kSentinelPtr);
            const std::int32_t st = f(&h);
            if (h != reinterpret_cast<NolkAudioQuery *>(kSentinelPtr)) *op = nullptr, *ol = 0;
            if (st == NOLK_AUDIO_OK) nolk_audio_query_free(h);
            return st;
        };
    };
    // The same adapter for timeline handles.
    const auto timeline_call = [](auto f) {
        return [f](std::uint8_t **op, std::size_t *ol) {
            NolkAudioTimeline *h = reinterpret_cast<NolkAudioTimeline *>(kSentinelPtr);
            const std::int32_t st = f(&h);
            if (h != reinterpret_cast<NolkAudioTimeline *>(kSentinelPtr)) *op = nullptr, *ol = 0;
            if (st == NOLK_AUDIO_OK) nolk_audio_timeline_free(h);
            return st;
        };
    };
    struct Case {
        const char *name;
        std::function<std::int32_t(std::uint8_t **, std::size_t *)> f;
        std::int32_t status;
    };
    // Cases expecting -1 are refused on their arguments: null pointers, 0 or 65536 channels, 6
    // bytes of samples, tolerance outside 0 to 10 or NaN, fewer ids than references, no streams,
    // or zero window or hop. Cases expecting -2 pass plausible arguments whose content does not
    // fit: four bytes make no whole frame of 2 or 3 channels, a 15-byte signature, or bins of
    // another count.
    const std::vector<Case> cases = {
        {"query pcm null input", query_call([&](auto h) { return nolk_audio_query_pcm(nullptr, 0, 1, 0, h); }), -1},
        {"query pcm null out", [&](auto, auto) { return nolk_audio_query_pcm(in, 4, 1, 0, nullptr); }, -1},
        {"query pcm 6 bytes", query_call([&](auto h) { return nolk_audio_query_pcm(in, 6, 1, 0, h); }), -1},
        {"query pcm channels 0", query_call([&](auto h) { return nolk_audio_query_pcm(in, 4, 0, 0, h); }), -1},
        {"query pcm channels 65536", query_call([&](auto h) { return nolk_audio_query_pcm(in, 4, 65536, 0, h); }), -1},
        {"query pcm tolerance below 0", query_call([&](auto h) { return nolk_audio_query_pcm(in, 4, 1, -0.5, h); }), -1},
        {"query pcm tolerance above 10", query_call([&](auto h) { return nolk_audio_query_pcm(in, 4, 1, 10.01, h); }), -1},
        {"query pcm tolerance NaN", query_call([&](auto h) { return nolk_audio_query_pcm(in, 4, 1, std::nan(""), h); }), -1},
        {"query pcm ragged frames", query_call([&](auto h) { return nolk_audio_query_pcm(in, 4, 2, 3, h); }), -2},
        {"query pcm ragged, one try", query_call([&](auto h) { return nolk_audio_query_pcm(in, 4, 3, 0, h); }), -2},
        {"query signature null", query_call([&](auto h) { return nolk_audio_query_signature(nullptr, 16, h); }), -1},
        {"query signature null out", [&](auto, auto) { return nolk_audio_query_signature(zeros.data(), 16, nullptr); }, -1},
        {"query signature short", query_call([&](auto h) { return nolk_audio_query_signature(zeros.data(), 15, h); }), -2},
        {"identify null query", [&](auto op, auto ol) { return nolk_audio_identify(nullptr, c.whole, nullptr, 0, op, ol); }, -1},
        {"identify null builder", [&](auto op, auto ol) { return nolk_audio_identify(q, nullptr, nullptr, 0, op, ol); }, -1},
        {"identify null out_ptr", [&](auto, auto ol) { return nolk_audio_identify(q, c.whole, nullptr, 0, nullptr, ol); }, -1},
        {"identify null out_len", [&](auto op, auto) { return nolk_audio_identify(q, c.whole, nullptr, 0, op, nullptr); }, -1},
        {"identify fewer ids than references", [&](auto op, auto ol) { return nolk_audio_identify(q, c.whole, ids, 5, op, ol); }, -1},
        {"search null query", [&](auto op, auto ol) { return nolk_audio_search(nullptr, c.whole, nullptr, 0, 0, nullptr, op, ol); }, -1},
        {"search null builder", [&](auto op, auto ol) { return nolk_audio_search(q, nullptr, nullptr, 0, 0, nullptr, op, ol); }, -1},
        {"search null out_ptr", [&](auto, auto ol) { return nolk_audio_search(q, c.whole, nullptr, 0, 0, nullptr, nullptr, ol); }, -1},
        {"search null out_len", [&](auto op, auto) { return nolk_audio_search(q, c.whole, nullptr, 0, 0, nullptr, op, nullptr); }, -1},
        {"search fewer ids than references", [&](auto op, auto ol) { return nolk_audio_search(q, c.whole, ids, 5, 0, nullptr, op, ol); }, -1},
        {"query fine null signature", query_call([&](auto h) { return nolk_audio_query_fine_signature(nullptr, 16, four.data(), 4, h); }), -1},
        {"query fine null bins", query_call([&](auto h) { return nolk_audio_query_fine_signature(zeros.data(), 16, nullptr, 4, h); }), -1},
        {"query fine null out", [&](auto, auto) { return nolk_audio_query_fine_signature(zeros.data(), 16, four.data(), 4, nullptr); }, -1},
        {"query fine bins of another count", query_call([&](auto h) {
             // A six-byte bin list in place of the four-byte list the other fine cases pass.
             const Bytes one_bin = {0, 0, 0, 1, 0, 3};
             return nolk_audio_query_fine_signature(zeros.data(), 16, one_bin.data(), one_bin.size(), h);
         }), -2},
        {"query fine short signature", query_call([&](auto h) { return nolk_audio_query_fine_signature(zeros.data(), 15, four.data(), 4, h); }), -2},
        {"merge null streams", [&](auto op, auto ol) { return nolk_audio_identify_merge(nullptr, lens, 1, op, ol); }, -1},
        {"merge null lens", [&](auto op, auto ol) { return nolk_audio_identify_merge(streams, nullptr, 1, op, ol); }, -1},
        {"merge none", [&](auto op, auto ol) { return nolk_audio_identify_merge(streams, lens, 0, op, ol); }, -1},
        {"merge a null stream", [&](auto op, auto ol) { return nolk_audio_identify_merge(null_stream, lens, 1, op, ol); }, -1},
        {"merge null out_len", [&](auto op, auto) { return nolk_audio_identify_merge(streams, lens, 1, op, nullptr); }, -1},
        {"timeline null builder", timeline_call([&](auto h) { return nolk_audio_timeline_new(nullptr, 1, 10, 5, 0, h); }), -1},
        {"timeline null out", [&](auto, auto) { return nolk_audio_timeline_new(c.whole, 1, 10, 5, 0, nullptr); }, -1},
        {"timeline channels 0", timeline_call([&](auto h) { return nolk_audio_timeline_new(c.whole, 0, 10, 5, 0, h); }), -1},
        {"timeline channels 65536", timeline_call([&](auto h) { return nolk_audio_timeline_new(c.whole, 65536, 10, 5, 0, h); }), -1},
        {"timeline window 0", timeline_call([&](auto h) { return nolk_audio_timeline_new(c.whole, 1, 0, 5, 0, h); }), -1},
        {"timeline hop 0", timeline_call([&](auto h) { return nolk_audio_timeline_new(c.whole, 1, 10, 0, 0, h); }), -1},
        {"feed null timeline", [&](auto op, auto ol) { return nolk_audio_timeline_feed(nullptr, in, 4, op, ol); }, -1},
        {"feed null input", [&](auto op, auto ol) { return nolk_audio_timeline_feed(t, nullptr, 0, op, ol); }, -1},
        {"feed null out_ptr", [&](auto, auto ol) { return nolk_audio_timeline_feed(t, in, 4, nullptr, ol); }, -1},
        {"finish null timeline", [&](auto op, auto ol) { return nolk_audio_timeline_finish(nullptr, op, ol); }, -1},
        {"finish null out_len", [&](auto op, auto) { return nolk_audio_timeline_finish(t, op, nullptr); }, -1},
    };
    // Each case runs through call, which records the status and whether the outputs stayed
    // unwritten.
    for (const auto &k : cases) {
        const Out o = call(k.f);
        EXPECT_EQ(o.status, k.status) << k.name;
        EXPECT_TRUE(o.untouched) << k.name;
    }
    // A rejected call changed nothing: the timeline still takes its stream, the query still
    // identifies as before.
    EXPECT_EQ(identify(q, c.whole).bytes, one);
    TimelineRun run;
    read_segments(call([&](auto p, auto n) { return nolk_audio_timeline_feed(t, audio.data(), audio.size(), p, n); }), run);
    read_segments(call([&](auto p, auto n) { return nolk_audio_timeline_finish(t, p, n); }), run);
    // Two seconds of audio give the frame count of the standard formula, so the refused feeds
    // added no samples.
    EXPECT_EQ(run.frames, (audio.size() / 4 - NOLK_AUDIO_FRAME_LENGTH) / NOLK_AUDIO_HOP + 1);
    nolk_audio_timeline_free(t);
    nolk_audio_query_free(q);
    // Freeing null handles is accepted.
    nolk_audio_query_free(nullptr);
    nolk_audio_timeline_free(nullptr);
    // The verdict takes any arguments.
    EXPECT_EQ(nolk_audio_confidence(0, 0), 0.0);
    EXPECT_EQ(nolk_audio_confidence(10, UINT32_MAX), nolk_audio_confidence(10, 10));
    EXPECT_EQ(nolk_audio_identified_at(0), NOLK_AUDIO_IDENTIFIED_AT);
    EXPECT_EQ(nolk_audio_accepted(UINT32_MAX, 0, SIZE_MAX), 0);
}

// The search through the shared object: a small catalogue is voted in full, with what was done
// reported; a query from stored streams is the query from the audio.
TEST(Engine, SearchOfASmallCatalogueIsTheIdentifyStream) {
    const Catalogue c;
    const Bytes audio = pcm(c.cut(2, 3, 3));
    NolkAudioQuery *q = nullptr;
    // Tolerance 2 still gives three tries, since there are always at least 3 steps.
    ASSERT_EQ(nolk_audio_query_pcm(audio.data(), audio.size(), 1, 2, &q), NOLK_AUDIO_OK);
    for (const std::uint32_t flags : {0u, unsigned{NOLK_AUDIO_SEARCH_EXHAUSTIVE}}) {
        // Every field is preset to 9, so each check shows that the engine wrote it.
        NolkAudioSearchInfo info{9, 9, 9, 9, 9};
        const Out got = call([&](auto p, auto n) { return nolk_audio_search(q, c.whole, nullptr, 0, flags, &info, p, n); });
        // Six references are voted in full with either flag, so the search stream equals the
        // identify stream.
        EXPECT_EQ(got.bytes, identify(q, c.whole).bytes);
        EXPECT_EQ(info.exhaustive, 1u);
        // The reason tells whether the flag or the catalogue size chose the full vote.
        EXPECT_EQ(info.reason, flags ? unsigned{NOLK_AUDIO_SEARCH_BY_REQUEST} : unsigned{NOLK_AUDIO_SEARCH_BY_SIZE});
        EXPECT_EQ(info.postings, 0u);
        EXPECT_EQ(info.candidates, 0u);
    }
    nolk_audio_query_free(q);
    EXPECT_GE(nolk_audio_search_from(), 2u);

    const Out sig = call([&](auto p, auto n) { return nolk_audio_signature_pcm(audio.data(), audio.size(), 1, p, n); });
    std::uint8_t *fs = nullptr, *fb = nullptr;
    std::size_t fsn = 0, fbn = 0;
    // The fine signature comes in two buffers, and the first must equal the plain signature.
    ASSERT_EQ(nolk_audio_fine_signature_pcm(audio.data(), audio.size(), 1, &fs, &fsn, &fb, &fbn), NOLK_AUDIO_OK);
    EXPECT_EQ(Bytes(fs, fs + fsn), sig.bytes);
    NolkAudioQuery *from_audio = nullptr, *stored = nullptr;
    ASSERT_EQ(nolk_audio_query_pcm(audio.data(), audio.size(), 1, 0, &from_audio), NOLK_AUDIO_OK);
    // The stored signature and bins rebuild a query that identifies like the audio query at
    // tolerance 0.
    ASSERT_EQ(nolk_audio_query_fine_signature(fs, fsn, fb, fbn, &stored), NOLK_AUDIO_OK);
    EXPECT_EQ(identify(stored, c.whole).bytes, identify(from_audio, c.whole).bytes);
    // Both buffers are freed with their lengths.
    nolk_audio_free(fs, fsn), nolk_audio_free(fb, fbn);
    nolk_audio_query_free(from_audio), nolk_audio_query_free(stored);
}

}  // namespace
