// The search through the candidate index against the full scan, side by side on one thread: one
// 10 s query (an excerpt of one reference with a tenth of its peaks lost) against N references of
// 3 minutes of made-up fine peaks at real-music density (2.8 peaks a frame, bins spread over their
// bands). Made-up peaks share fewer triplets by chance than music does, so this measures the cost
// of the stages, not their answers; bench/scale measures both on real recordings.
//
//   nolk_bench_search --benchmark_filter=/10000
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "nolk_audio.h"
#include "nolk_audio_engine.h"
#include "nolk_audio_streams.h"
#include "support.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

using Fine = support::FineStreams;

// `frames` frames of peaks: each band a peak in a frame with probability 2.8 / 59; the frames
// [from, from + n) of them, moved to 0, with a tenth of the peaks dropped, for a query.
Fine made_up(std::uint64_t seed, std::uint32_t frames, std::uint32_t from = 0, std::uint32_t n = UINT32_MAX,
             bool drop = false) {
    std::mt19937_64 rng(seed), lose(seed ^ 0x5eed);
    std::vector<std::pair<std::uint32_t, std::uint16_t>> peaks;
    for (std::uint32_t f = 0; f < frames; ++f)
        for (std::uint16_t b = 0; b < 59; ++b) {
            if (rng() % 59 * 10 >= 28) continue;
            const auto bin = static_cast<std::uint16_t>(std::clamp<int>(8 * b + static_cast<int>(rng() % 8), 3, 464));
            if (f < from || f - from >= n || (drop && lose() % 10 == 0)) continue;
            peaks.push_back({f - from, bin});
        }
    return support::fine_streams(peaks, std::min(frames - from, n));
}

constexpr std::uint32_t kReferenceFrames = 3876;  // 3 minutes
constexpr std::uint32_t kQueryFrames = 215;       // 10 s

struct Catalogue {
    NolkAudioIndex *index = nolk_audio_index_new();
    NolkAudioQuery *query = nullptr;
    explicit Catalogue(std::uint32_t n) {
        for (std::uint32_t r = 0; r < n; ++r) {
            const Fine f = made_up(r, kReferenceFrames);
            if (nolk_audio_index_add_fine_signature(index, f.sig.data(), f.sig.size(), f.bins.data(), f.bins.size()) != 0) std::abort();
        }
        const Fine q = made_up(n / 2, kReferenceFrames, 1000, kQueryFrames, true);
        if (nolk_audio_query_fine_signature(q.sig.data(), q.sig.size(), q.bins.data(), q.bins.size(), &query) != 0) std::abort();
        // The first search lays out the candidate index: timed here, apart from the searches.
        const auto t0 = std::chrono::steady_clock::now();
        std::uint8_t *p = nullptr;
        std::size_t len = 0;
        if (nolk_audio_search(query, index, nullptr, 0, 0, nullptr, &p, &len) != 0) std::abort();
        nolk_audio_free(p, len);
        lay_out_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    double lay_out_seconds = 0;
    ~Catalogue() {
        nolk_audio_query_free(query);
        nolk_audio_index_free(index);
    }
};

Catalogue &catalogue(std::uint32_t n) {
    static std::map<std::uint32_t, std::unique_ptr<Catalogue>> made;
    auto &c = made[n];
    if (!c) c = std::make_unique<Catalogue>(n);
    return *c;
}

void run(benchmark::State &state, std::uint32_t flags) {
    Catalogue &c = catalogue(static_cast<std::uint32_t>(state.range(0)));
    NolkAudioSearchInfo info{};
    for (auto _ : state) {
        std::uint8_t *p = nullptr;
        std::size_t n = 0;
        if (nolk_audio_search(c.query, c.index, nullptr, 0, flags, &info, &p, &n) != 0) std::abort();
        NolkAudioIdentifyStream v{};
        if (nolk_audio_read_identify_stream(p, n, &v) != 0 || v.record_count == 0 ||
            nolk_audio_identify_record(&v, 0).id != state.range(0) / 2)
            state.SkipWithError("the excerpt's reference is not first");
        nolk_audio_free(p, n);
    }
    state.counters["postings"] = static_cast<double>(info.postings);
    state.counters["voted"] = info.voted;
    state.counters["exhaustive"] = info.exhaustive;
    if (!(flags & NOLK_AUDIO_SEARCH_EXHAUSTIVE)) state.counters["lay_out_s"] = c.lay_out_seconds;
}

void BM_full_scan(benchmark::State &state) { run(state, NOLK_AUDIO_SEARCH_EXHAUSTIVE); }
void BM_search(benchmark::State &state) { run(state, 0); }

BENCHMARK(BM_full_scan)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_search)->Arg(1000)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
