// The engine's identify (nolk_audio_query_pcm, nolk_audio_identify per shard,
// nolk_audio_identify_merge) against the path the tool took before it: nolk_audio_match of the
// PCM on every shard, the shards' lists read and sorted together, and for a speed tolerance the
// query stretched and matched again per factor with each reference's best record kept. One
// query of 10 s against 120 references of 60 s (the library's voices), in 1 or 4 shards, at a
// tolerance of 0 and 3 %, all on one thread, so that the two paths do the same work but for
// what the engine changes. Run side by side: nolk_bench_engine --benchmark_repetitions=5.
// Also the cost of the verdict's local evidence: identify of a stored signature against its plain
// match, at 1,000 references.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "nolk_audio.h"
#include "nolk_audio_engine.h"
#include "nolk_audio_streams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kRate = NOLK_AUDIO_SAMPLE_RATE;

Bytes voices(std::uint64_t seed, std::size_t n) {
    std::uint8_t *p = nullptr;
    std::size_t len = 0;
    if (nolk_audio_voices_pcm(seed, n, &p, &len) != NOLK_AUDIO_OK) std::abort();
    Bytes b(p, p + len);
    nolk_audio_free(p, len);
    return b;
}

struct Catalogue {
    std::vector<NolkAudioIndex *> shards;
    std::vector<std::vector<std::uint32_t>> ids;  // reference positions, shard by shard
    Bytes query;
    explicit Catalogue(std::size_t n_shards) : shards(n_shards), ids(n_shards) {
        for (auto &s : shards) s = nolk_audio_index_new();
        for (std::uint32_t p = 0; p < 120; ++p) {
            const Bytes ref = voices(1000 + p, 60 * kRate);
            if (nolk_audio_index_add(shards[p % n_shards], ref.data(), ref.size(), 1) != NOLK_AUDIO_OK) std::abort();
            ids[p % n_shards].push_back(p);
            if (p == 77) query.assign(ref.begin() + 4 * 20 * kRate, ref.begin() + 4 * 30 * kRate);
        }
    }
    ~Catalogue() {
        for (auto *s : shards) nolk_audio_index_free(s);
    }
};

// ---- the tool's path before the engine ----

std::vector<double> factors_of(double percent) {
    std::vector<double> f{1.0};
    if (!(percent > 0)) return f;
    int n = std::max(3, static_cast<int>(std::ceil(percent - 1e-9)));
    n += 1 - n % 2;
    for (int k = 1; k <= n / 2; ++k) f.push_back(1.0 - 2.0 * percent * k / n / 100.0), f.push_back(1.0 + 2.0 * percent * k / n / 100.0);
    return f;
}

void stretch(const std::vector<std::int32_t> &s, double factor, Bytes &out) {
    constexpr unsigned kBits = 31;
    const std::size_t frames = s.size();
    const std::uint64_t step = static_cast<std::uint64_t>(std::llround(double(std::uint64_t(1) << kBits) / factor));
    const std::uint64_t last = static_cast<std::uint64_t>(frames - 1) << kBits;
    const std::size_t n = static_cast<std::size_t>(last / step) + 1, inner = static_cast<std::size_t>((last + step - 1) / step);
    out.resize(4 * n);
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t pos = j * step;
        const std::size_t i = static_cast<std::size_t>(pos >> kBits);
        std::int64_t v = s[frames - 1];
        if (j < inner) v = s[i] + (((std::int64_t(s[i + 1]) - s[i]) * std::int64_t(pos & ((1ull << kBits) - 1)) + (1ll << 30)) >> kBits);
        nolk_audio_put_le32(out.data() + 4 * j, static_cast<std::uint32_t>(v));
    }
}

struct Record {
    NolkAudioMatchRecord m;
    std::uint32_t peaks;
    double confidence, speed;
};

std::size_t old_path(const Catalogue &c, double tolerance, Bytes &copy, std::vector<std::int32_t> &samples) {
    const std::vector<double> factors = factors_of(tolerance);
    std::map<std::uint32_t, Record> best;
    for (const double f : factors) {
        const Bytes *q = &c.query;
        if (f != 1.0) {
            if (samples.empty()) samples.resize(c.query.size() / 4), nolk_audio_pcm_to_samples(c.query.data(), samples.size(), samples.data());
            stretch(samples, f, copy);
            q = &copy;
        }
        std::vector<Record> ranked;
        for (std::size_t k = 0; k < c.shards.size(); ++k) {
            std::uint8_t *p = nullptr;
            std::size_t n = 0;
            if (nolk_audio_match(c.shards[k], q->data(), q->size(), 1, &p, &n) != NOLK_AUDIO_OK) std::abort();
            NolkAudioMatchStream v{};
            if (nolk_audio_read_match_stream(p, n, &v) != 0) std::abort();
            for (std::uint32_t i = 0; i < v.match_count; ++i) {
                NolkAudioMatchRecord r = nolk_audio_match_record(&v, i);
                r.id = c.ids[k][r.id];
                ranked.push_back({r, v.query_peak_count, nolk_audio_confidence(v.query_peak_count, r.votes), f});
            }
            nolk_audio_free(p, n);
        }
        std::sort(ranked.begin(), ranked.end(), [](const Record &x, const Record &y) {
            return x.m.votes != y.m.votes ? x.m.votes > y.m.votes : x.m.id < y.m.id;
        });
        if (factors.size() == 1) return ranked.size() + nolk_audio_accepted(ranked[0].peaks, ranked[0].m.votes, 1);
        for (const Record &r : ranked) {
            const auto [it, fresh] = best.try_emplace(r.m.id, r);
            if (!fresh && (r.confidence > it->second.confidence || (r.confidence == it->second.confidence && r.m.votes > it->second.m.votes)))
                it->second = r;
        }
    }
    std::vector<Record> out;
    for (const auto &[id, r] : best) out.push_back(r);
    std::stable_sort(out.begin(), out.end(), [](const Record &x, const Record &y) {
        return x.confidence != y.confidence ? x.confidence > y.confidence : x.m.votes > y.m.votes;
    });
    return out.size() + nolk_audio_accepted(out[0].peaks, out[0].m.votes, factors.size());
}

// ---- the engine ----

std::size_t engine_path(const Catalogue &c, double tolerance) {
    NolkAudioQuery *q = nullptr;
    if (nolk_audio_query_pcm(c.query.data(), c.query.size(), 1, tolerance, &q) != NOLK_AUDIO_OK) std::abort();
    std::vector<std::uint8_t *> streams(c.shards.size());
    std::vector<std::size_t> lens(c.shards.size());
    for (std::size_t k = 0; k < c.shards.size(); ++k)
        if (nolk_audio_identify(q, c.shards[k], c.ids[k].data(), c.ids[k].size(), &streams[k], &lens[k]) != NOLK_AUDIO_OK) std::abort();
    std::uint8_t *p = nullptr;
    std::size_t n = 0;
    std::vector<const std::uint8_t *> in(streams.begin(), streams.end());
    if (nolk_audio_identify_merge(in.data(), lens.data(), in.size(), &p, &n) != NOLK_AUDIO_OK) std::abort();
    NolkAudioIdentifyStream v{};
    if (nolk_audio_read_identify_stream(p, n, &v) != 0) std::abort();
    const std::size_t found = v.record_count + v.identified;
    nolk_audio_free(p, n);
    for (std::size_t k = 0; k < streams.size(); ++k) nolk_audio_free(streams[k], lens[k]);
    nolk_audio_query_free(q);
    return found;
}

const Catalogue &catalogue(std::size_t shards) {
    static const Catalogue one(1), four(4);
    return shards == 1 ? one : four;
}

void BM_ToolPathBefore(benchmark::State &state) {
    const Catalogue &c = catalogue(static_cast<std::size_t>(state.range(0)));
    const double tolerance = static_cast<double>(state.range(1));
    Bytes copy;
    std::vector<std::int32_t> samples;
    const std::size_t want = engine_path(c, tolerance);
    for (auto _ : state) {
        const std::size_t got = old_path(c, tolerance, copy, samples);
        if (got != want) state.SkipWithError("the two paths disagree");
        benchmark::DoNotOptimize(got);
    }
}
void BM_Engine(benchmark::State &state) {
    const Catalogue &c = catalogue(static_cast<std::size_t>(state.range(0)));
    const double tolerance = static_cast<double>(state.range(1));
    for (auto _ : state) benchmark::DoNotOptimize(engine_path(c, tolerance));
}

// Arguments: shards, tolerance in percent.
BENCHMARK(BM_ToolPathBefore)->ArgsProduct({{1, 4}, {0, 3}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Engine)->ArgsProduct({{1, 4}, {0, 3}})->Unit(benchmark::kMillisecond);

// ---- the local evidence's cost: identify against the plain match of one stored signature ----

// 1,000 references of 30 s (the library's voices, each its own seed) and the stored signature
// stream of a 10 s excerpt of reference 500.
struct Thousand {
    NolkAudioIndex *builder = nolk_audio_index_new();
    Bytes signature;
    Thousand() {
        for (std::uint64_t p = 0; p < 1000; ++p) {
            const Bytes ref = voices(5000 + p, 30 * kRate);
            if (nolk_audio_index_add(builder, ref.data(), ref.size(), 1) != NOLK_AUDIO_OK) std::abort();
            if (p != 500) continue;
            std::uint8_t *sig = nullptr;
            std::size_t n = 0;
            if (nolk_audio_signature_pcm(ref.data() + 4 * 12 * kRate, 4 * 10 * kRate, 1, &sig, &n) != NOLK_AUDIO_OK) std::abort();
            signature.assign(sig, sig + n);
            nolk_audio_free(sig, n);
        }
    }
    ~Thousand() { nolk_audio_index_free(builder); }
};
const Thousand &thousand() {
    static const Thousand t;
    return t;
}

// nolk_audio_match_signature: the match stream, no verdict.
void BM_MatchStoredSignature(benchmark::State &state) {
    const Thousand &t = thousand();
    for (auto _ : state) {
        std::uint8_t *p = nullptr;
        std::size_t n = 0;
        if (nolk_audio_match_signature(t.builder, t.signature.data(), t.signature.size(), &p, &n) != NOLK_AUDIO_OK) std::abort();
        benchmark::DoNotOptimize(p);
        nolk_audio_free(p, n);
    }
}
// The query made from the same stream and identified: every record with its confidence, its
// local runner-up and its verdict.
void BM_IdentifyStoredSignature(benchmark::State &state) {
    const Thousand &t = thousand();
    for (auto _ : state) {
        NolkAudioQuery *q = nullptr;
        if (nolk_audio_query_signature(t.signature.data(), t.signature.size(), &q) != NOLK_AUDIO_OK) std::abort();
        std::uint8_t *p = nullptr;
        std::size_t n = 0;
        if (nolk_audio_identify(q, t.builder, nullptr, 0, &p, &n) != NOLK_AUDIO_OK) std::abort();
        benchmark::DoNotOptimize(p);
        nolk_audio_free(p, n);
        nolk_audio_query_free(q);
    }
}
BENCHMARK(BM_MatchStoredSignature)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdentifyStoredSignature)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
