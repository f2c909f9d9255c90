// Matching a 10 s query against catalogues of 3-minute references (about 5 peaks per frame):
// the production path (reference by reference), the index path, and the literal map-of-maps.
// Counters: ns per vote, and the peak heap growth during one match next to the catalogue size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <memory>
#include <cstdlib>
#include <new>
#include <random>

#include "literal.hpp"
#include "table.hpp"

// Heap accounting for the memory counters.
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

Signature synthetic(std::uint32_t frames, std::mt19937_64 &rng) {
    Signature s;
    s.frame_count = frames;
    for (std::uint32_t f = 0; f < frames; ++f) {
        std::uint64_t used = 0;
        for (int i = 0; i < 5; ++i) used |= std::uint64_t{1} << (rng() % 59);
        for (std::uint16_t b = 0; b < 59; ++b)
            if (used >> b & 1) s.peaks.push_back({f, b});
    }
    return s;
}

struct Catalogue {
    std::vector<Signature> refs;
    Signature query;
    std::uint64_t votes = 0;
    std::size_t bytes = 0;  // what the signatures occupy
};

const Catalogue &catalogue(std::size_t n) {
    static std::vector<std::unique_ptr<Catalogue>> made(1001);
    if (!made[n]) {
        auto c = std::make_unique<Catalogue>();
        std::mt19937_64 rng(n);
        for (std::size_t i = 0; i < n; ++i) c->refs.push_back(synthetic(kRefFrames, rng));
        // The query: 10 s of reference n / 2 from frame 1000 on.
        for (const Peak &p : c->refs[n / 2].peaks)
            if (p.frame >= 1000 && p.frame < 1000 + kQueryFrames) c->query.peaks.push_back({p.frame - 1000, p.band});
        c->query.frame_count = kQueryFrames;
        std::array<std::uint64_t, 59> qb{};
        for (const Peak &p : c->query.peaks) ++qb[p.band];
        for (const auto &r : c->refs) {
            for (const Peak &p : r.peaks) c->votes += qb[p.band];
            c->bytes += r.peaks.capacity() * sizeof(Peak) + sizeof(Signature);
        }
        made[n] = std::move(c);
    }
    return *made[n];
}

void counters(benchmark::State &state, const Catalogue &c, std::int64_t extra) {
    state.counters["ns_per_vote"] =
        benchmark::Counter(c.votes / 1e9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["votes"] = double(c.votes);
    state.counters["catalogue_MB"] = c.bytes / 1e6;
    state.counters["extra_MB"] = extra / 1e6;
}

// Times f(catalogue) and records the peak heap growth of one call.
template <class F>
void measure(benchmark::State &state, F f) {
    const Catalogue &c = catalogue(state.range(0));
    std::int64_t extra = 0;
    for (auto _ : state) {
        const std::int64_t base = g_live;
        g_peak = base;
        benchmark::DoNotOptimize(f(c));
        extra = std::max<std::int64_t>(extra, g_peak - base);
    }
    counters(state, c, extra);
}

void BM_match(benchmark::State &state) {
    measure(state, [](const Catalogue &c) { return table::match_signatures(c.query, c.refs); });
}
BENCHMARK(BM_match)->Arg(10)->Arg(30)->Arg(100)->Arg(300)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_match_via_index(benchmark::State &state) {
    measure(state, [](const Catalogue &c) { return table::match_signature(c.query, table::build_index(c.refs)); });
}
BENCHMARK(BM_match_via_index)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_match_literal(benchmark::State &state) {
    const Catalogue &c = catalogue(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(literal::match_signature(c.query, literal::build_index(c.refs)));
    counters(state, c, 0);
}
BENCHMARK(BM_match_literal)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
