// Signature of 60 s of 44.1 kHz mono audio: the production analysis on each FFT path against
// the literal one. The "x_realtime" counter is seconds of audio analysed per second.
#include <benchmark/benchmark.h>

#include "literal.hpp"
#include "peaks.hpp"
#include "reference.hpp"
#include "support.hpp"

namespace {

constexpr std::size_t kSeconds = 60, kRate = NOLK_AUDIO_SAMPLE_RATE;

const std::vector<std::int32_t> &audio() {
    static const auto a = reference::voices_samples(12345, kSeconds * kRate);
    return a;
}

void report(benchmark::State &state) {
    state.counters["x_realtime"] = benchmark::Counter(double(kSeconds), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_signature(benchmark::State &state, fft::Isa isa) {
    if (!fft::isa_supported(isa)) return state.SkipWithError("instruction set not available");
    for (auto _ : state) benchmark::DoNotOptimize(peaks::detail::signature(audio(), 1, isa));
    report(state);
}
BENCHMARK_CAPTURE(BM_signature, avx2, fft::Isa::Avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_signature, scalar, fft::Isa::Scalar)->Unit(benchmark::kMillisecond);

void BM_signature_le_bytes(benchmark::State &state) {
    const std::vector<std::uint8_t> pcm = support::le_bytes(audio());
    for (auto _ : state) benchmark::DoNotOptimize(peaks::signature_le(pcm, 1));
    report(state);
}
BENCHMARK(BM_signature_le_bytes)->Unit(benchmark::kMillisecond);

void BM_signature_literal(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(literal::signature(audio(), 1));
    report(state);
}
BENCHMARK(BM_signature_literal)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
