// Signature of 60 s of 44.1 kHz mono audio: the production analysis on each FFT path, the
// analysis of commit bf1c5c7 (the baseline, when the build could read it from git) and the
// literal one. The "x_realtime" counter is seconds of audio analysed per second.
//
// Then one analysis frame, window + transform + band powers as the signature computes it, beside
// FFTW's real-input transform of the same samples (when FFTW was found): the bare r2c transform,
// and the same frame built on it (window, r2c, bin powers, band maxima).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

#include "literal.hpp"
#include "peaks.hpp"
#include "reference.hpp"
#include "support.hpp"

#ifdef NOLK_BENCH_BASE
#include "base_signature.hpp"
#endif
#ifdef NOLK_BENCH_FFTW
#include <fftw3.h>
#endif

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
BENCHMARK_CAPTURE(BM_signature, avx512, fft::Isa::Avx512)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_signature, avx2, fft::Isa::Avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_signature, scalar, fft::Isa::Scalar)->Unit(benchmark::kMillisecond);

#ifdef NOLK_BENCH_BASE
void BM_signature_bf1c5c7(benchmark::State &state, fft::Isa isa) {
    if (!fft::isa_supported(isa)) return state.SkipWithError("instruction set not available");
    for (auto _ : state)
        benchmark::DoNotOptimize(base_bf1c5c7_signature(audio().data(), audio().size(), isa == fft::Isa::Avx2));
    report(state);
}
BENCHMARK_CAPTURE(BM_signature_bf1c5c7, avx2, fft::Isa::Avx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_signature_bf1c5c7, scalar, fft::Isa::Scalar)->Unit(benchmark::kMillisecond);
#endif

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

// One frame of the audio, as mono doubles, in memory the vector paths may load aligned.
fft::AlignedDoubles frame_samples() {
    fft::AlignedDoubles x(peaks::kFrameLength);
    for (std::size_t j = 0; j < peaks::kFrameLength; ++j) x[j] = static_cast<double>(audio()[kRate + j]);
    return x;
}

void BM_frame(benchmark::State &state, fft::Isa isa) {
    if (!fft::isa_supported(isa)) return state.SkipWithError("instruction set not available");
    peaks::detail::FrameAnalysis a = peaks::detail::make_frame_analysis();
    const fft::AlignedDoubles x = frame_samples();
    double row[peaks::kBands];
    for (auto _ : state) {
        peaks::detail::band_powers(a, x.data(), row, isa);
        benchmark::DoNotOptimize(row);
        benchmark::ClobberMemory();
    }
}
BENCHMARK_CAPTURE(BM_frame, avx512, fft::Isa::Avx512);
BENCHMARK_CAPTURE(BM_frame, avx2, fft::Isa::Avx2);
BENCHMARK_CAPTURE(BM_frame, scalar, fft::Isa::Scalar);

#ifdef NOLK_BENCH_FFTW
struct Fftw {
    double *in = fftw_alloc_real(peaks::kFrameLength);
    fftw_complex *out = fftw_alloc_complex(peaks::kFrameLength / 2 + 1);
    fftw_plan plan = fftw_plan_dft_r2c_1d(int(peaks::kFrameLength), in, out, FFTW_MEASURE);
    ~Fftw() {
        fftw_destroy_plan(plan);
        fftw_free(out);
        fftw_free(in);
    }
};

// FFTW's r2c transform alone, its input refreshed with the frame's samples each time.
void BM_frame_fftw_r2c(benchmark::State &state) {
    Fftw f;
    const fft::AlignedDoubles x = frame_samples();
    for (auto _ : state) {
        std::copy(x.data(), x.data() + peaks::kFrameLength, f.in);
        fftw_execute(f.plan);
        benchmark::DoNotOptimize(f.out);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_frame_fftw_r2c);

// The whole frame on FFTW: window and scale, r2c, bin powers and band maxima.
void BM_frame_fftw_bands(benchmark::State &state) {
    Fftw f;
    const fft::AlignedDoubles x = frame_samples();
    std::vector<double> window(peaks::kFrameLength);
    for (std::size_t j = 0; j < peaks::kFrameLength; ++j)
        window[j] = (1.0 - std::cos((static_cast<double>(j) * -6.283185307179586) / 4095.0)) * 0.5;
    double row[peaks::kBands];
    for (auto _ : state) {
        for (std::size_t j = 0; j < peaks::kFrameLength; ++j) f.in[j] = (window[j] * x[j]) * 4.656612873077393e-10;
        fftw_execute(f.plan);
        std::fill(row, row + peaks::kBands, 0.0);
        for (unsigned k = peaks::kFirstBin; k <= peaks::kLastBin; ++k) {
            const double p = std::fma(f.out[k][0], f.out[k][0], f.out[k][1] * f.out[k][1]);
            if (p > row[k / 8]) row[k / 8] = p;
        }
        benchmark::DoNotOptimize(row);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_frame_fftw_bands);
#endif

}  // namespace
