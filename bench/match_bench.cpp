// Matching a 10 s query against catalogues of 3-minute references (about 5 peaks per frame, about
// 3 like recordings, and the library's voices): today's increment kernel as the baseline, the
// production path over laid-out references, the bit-sliced kernel per instruction set, the index
// path, and the literal map-of-maps. Counters: ns per vote, peaks a frame, builder bytes per
// reference before (signatures) and now (laid out), and the peak heap growth of one match.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <cstdlib>
#include <new>
#include <random>

#include "literal.hpp"
#include "peaks.hpp"
#include "reference.hpp"
#include "table.hpp"

// Heap accounting for the memory counters. The counting operator new/delete pair malloc and
// free, which GCC cannot see through.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
static std::atomic<std::int64_t> g_live{0}, g_peak{0};
void *operator new(std::size_t n) {
    void *p = std::malloc(n);
    if (!p) throw std::bad_alloc();
    const std::int64_t now = g_live += static_cast<std::int64_t>(malloc_usable_size(p));
    for (std::int64_t peak = g_peak; now > peak && !g_peak.compare_exchange_weak(peak, now);) {
    }
    return p;
}
void operator delete(void *p) noexcept {
    if (p) g_live -= static_cast<std::int64_t>(malloc_usable_size(p));
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept { operator delete(p); }

namespace {

using peaks::Peak;
using peaks::Signature;

constexpr std::uint32_t kRefFrames = 3876;   // 3 minutes of hops at 44.1 kHz
constexpr std::uint32_t kQueryFrames = 215;  // 10 seconds

// Catalogue kinds: the benchmark's density (5 draws of a band a frame, ~4.8 peaks a frame), a
// recording's (3 draws, ~2.9), and signatures of the library's own voices (~1.6).
enum Kind : int { kDense = 0, kMusic = 1, kVoices = 2 };
constexpr int kVoiceSignatures = 100;  // distinct voice references, repeated in larger catalogues

Signature synthetic(std::uint32_t frames, int draws, std::mt19937_64 &rng) {
    Signature s;
    s.frame_count = frames;
    for (std::uint32_t f = 0; f < frames; ++f) {
        std::uint64_t used = 0;
        for (int i = 0; i < draws; ++i) used |= std::uint64_t{1} << (rng() % 59);
        for (std::uint16_t b = 0; b < 59; ++b)
            if (used >> b & 1) s.peaks.push_back({f, b});
    }
    return s;
}

const Signature &voice(int i) {
    static std::vector<std::unique_ptr<Signature>> made(kVoiceSignatures);
    if (!made[i]) {
        const auto samples = reference::voices_samples(1000 + i, std::uint64_t{kRefFrames + 1} * peaks::kHop);
        made[i] = std::make_unique<Signature>(peaks::signature(samples, 1).value());
    }
    return *made[i];
}

struct Catalogue {
    std::vector<Signature> refs;
    std::vector<table::Reference> laid_out;
    Signature query;
    std::uint64_t votes = 0, peaks = 0, frames = 0;
    std::size_t bytes = 0;      // what the signatures occupy (the builder before)
    std::size_t laid_bytes = 0;  // what the laid-out references occupy (the builder now)
    std::size_t bitset_refs = 0;
};

const Catalogue &catalogue(int kind, std::size_t n) {
    static std::map<std::pair<int, std::size_t>, std::unique_ptr<Catalogue>> made;
    auto &slot = made[{kind, n}];
    if (!slot) {
        auto c = std::make_unique<Catalogue>();
        std::mt19937_64 rng(n);
        for (std::size_t i = 0; i < n; ++i)
            c->refs.push_back(kind == kVoices ? voice(static_cast<int>(i % kVoiceSignatures))
                                              : synthetic(kRefFrames, kind == kDense ? 5 : 3, rng));
        // The query: 10 s of reference n / 2 from frame 1000 on.
        for (const Peak &p : c->refs[n / 2].peaks)
            if (p.frame >= 1000 && p.frame < 1000 + kQueryFrames) c->query.peaks.push_back({p.frame - 1000, p.band});
        c->query.frame_count = kQueryFrames;
        std::array<std::uint64_t, 59> qb{};
        for (const Peak &p : c->query.peaks) ++qb[p.band];
        for (const auto &r : c->refs) {
            for (const Peak &p : r.peaks) c->votes += qb[p.band];
            c->bytes += r.peaks.capacity() * sizeof(Peak) + sizeof(Signature);
            c->peaks += r.peaks.size();
            c->frames += r.frame_count;
            c->laid_out.push_back(table::lay_out(r));
            c->laid_bytes += table::heap_bytes(c->laid_out.back()) + sizeof(table::Reference);
            c->bitset_refs += c->laid_out.back().words != 0;
        }
        slot = std::move(c);
    }
    return *slot;
}

void counters(benchmark::State &state, const Catalogue &c, std::int64_t extra) {
    state.counters["ns_per_vote"] =
        benchmark::Counter(c.votes / 1e9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["votes"] = double(c.votes);
    state.counters["peaks_per_frame"] = double(c.peaks) / double(c.frames);
    state.counters["signatures_KB_per_ref"] = c.bytes / 1e3 / double(c.refs.size());
    state.counters["laid_out_KB_per_ref"] = c.laid_bytes / 1e3 / double(c.refs.size());
    state.counters["bitset_refs"] = double(c.bitset_refs);
    state.counters["extra_KB"] = extra / 1e3;
}

// Times f(catalogue) and records the peak heap growth of one call. Arguments: kind, references.
template <class F>
void measure(benchmark::State &state, F f) {
    const Catalogue &c = catalogue(static_cast<int>(state.range(0)), state.range(1));
    std::int64_t extra = 0;
    for (auto _ : state) {
        const std::int64_t base = g_live;
        g_peak = base;
        benchmark::DoNotOptimize(f(c));
        extra = std::max<std::int64_t>(extra, g_peak - base);
    }
    counters(state, c, extra);
}

void sizes(benchmark::internal::Benchmark *b) {
    for (int kind : {kDense, kMusic, kVoices})
        for (std::int64_t n : {10, 100, 1000, 10000}) b->Args({kind, n});
}

// Today's kernel, the baseline: one increment per vote, each reference's frames regrouped by
// band during the match.
void BM_increment(benchmark::State &state) {
    measure(state, [](const Catalogue &c) { return table::match_signatures(c.query, c.refs); });
}
BENCHMARK(BM_increment)->Apply(sizes)->Unit(benchmark::kMillisecond);

// The production path: laid-out references, the kernel chosen per reference by the cost rule,
// the best instruction set.
void BM_match(benchmark::State &state) {
    measure(state, [](const Catalogue &c) { return table::match_references(c.query, c.laid_out); });
}
BENCHMARK(BM_match)->Apply(sizes)->Unit(benchmark::kMillisecond);

// The bit-sliced kernel on each instruction set the processor has (third argument: 0 scalar,
// 1 AVX2, 2 AVX-512), for every reference in bitset form.
void BM_bits(benchmark::State &state) {
    const auto isa = static_cast<table::Isa>(state.range(2));
    if (!table::isa_supported(isa)) {
        state.SkipWithError("instruction set not supported here");
        return;
    }
    measure(state, [isa](const Catalogue &c) {
        return table::match_references(c.query, c.laid_out, isa, table::Kernel::Bits);
    });
    // The cost rule's unit: one input word, 64 offsets of one query peak, the output rounded up
    // to whole vectors as the kernel counts it.
    const Catalogue &c = catalogue(static_cast<int>(state.range(0)), state.range(1));
    const std::uint64_t step = std::array<std::uint64_t, 3>{1, 4, 8}[static_cast<int>(isa)];  // words a vector
    std::array<std::uint64_t, 257> qb{};
    std::uint32_t lo = UINT32_MAX, hi = 0;
    for (const Peak &p : c.query.peaks) ++qb[p.band], lo = std::min(lo, p.frame), hi = std::max(hi, p.frame);
    std::uint64_t words = 0;
    for (std::size_t i = 0; i < c.refs.size(); ++i) {
        const table::Reference &r = c.laid_out[i];
        if (r.words == 0) continue;
        std::uint64_t shared = 0;
        for (std::uint32_t j = 0; j < r.groups; ++j) shared += qb[r.data[1 + j] & 511];
        words += shared * (((64 * std::uint64_t{r.words} - 1 + (hi - lo)) / 64 + step) / step * step);
    }
    state.counters["ns_per_input_word"] = benchmark::Counter(
        words / 1e9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void isa_sizes(benchmark::internal::Benchmark *b) {
    for (int isa : {0, 1, 2})
        for (int kind : {kDense, kMusic, kVoices})
            for (std::int64_t n : {10, 100, 1000, 10000}) b->Args({kind, n, isa});
}
BENCHMARK(BM_bits)->Apply(isa_sizes)->Unit(benchmark::kMillisecond);

// The increment kernel over the laid-out references (bitset rows turned back into frames): the
// other side of the cost rule.
void BM_increment_laid_out(benchmark::State &state) {
    measure(state, [](const Catalogue &c) {
        return table::match_references(c.query, c.laid_out, table::best_isa(), table::Kernel::Increment);
    });
}
BENCHMARK(BM_increment_laid_out)->Args({kDense, 1000})->Args({kMusic, 1000})->Args({kVoices, 1000})
    ->Unit(benchmark::kMillisecond);

void BM_match_via_index(benchmark::State &state) {
    measure(state, [](const Catalogue &c) { return table::match_signature(c.query, table::build_index(c.refs)); });
}
BENCHMARK(BM_match_via_index)->Args({kDense, 10})->Args({kDense, 100})->Unit(benchmark::kMillisecond);

void BM_match_literal(benchmark::State &state) {
    const Catalogue &c = catalogue(static_cast<int>(state.range(0)), state.range(1));
    for (auto _ : state) benchmark::DoNotOptimize(literal::match_signature(c.query, literal::build_index(c.refs)));
    counters(state, c, 0);
}
BENCHMARK(BM_match_literal)->Args({kDense, 10})->Args({kDense, 100})->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
