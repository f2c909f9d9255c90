// Internal: the pass structure shared by the scalar, AVX2 and AVX-512 transforms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fft.hpp"

namespace fft::detail {

// Twiddle tables by stage (see Plan), split into real and imaginary parts, and the schedule.
struct Tables {
    const double *cos;
    const double *nsin;
    const double *sin;
    const Pass *passes;
    std::size_t pass_count;
};

// One engine's kernels for the passes after the first: whole passes over n points, and pruned
// ones that compute only bins [0, bins) of the final outputs.
struct Kernels {
    void (*pass2)(const Tables &t, std::size_t n, std::size_t h, double *re, double *im);
    void (*pass2_pruned)(const Tables &t, std::size_t h, double *re, double *im, std::size_t bins);
    void (*pass1)(const Tables &t, std::size_t n, std::size_t h, double *re, double *im);
    void (*pass1_pruned)(const Tables &t, std::size_t h, double *re, double *im, std::size_t bins);
};

// Walks the schedule with an engine's kernels. Only the last pass may be pruned, and only when
// bins <= h: its outputs are the bins themselves, and bin k < h is the upper output a + w b of
// one butterfly of each stage it does (positions k and k + h, fused also k + 2h and k + 3h),
// so the lower outputs and the butterflies of bins at or above `bins` are never read. Every
// output of an earlier pass feeds a butterfly that reaches some analysed bin, so those passes
// run whole.
inline void run_passes(const Tables &t, std::size_t n, double *re, double *im, std::size_t bins, const Kernels &k) {
    for (std::size_t i = 0; i < t.pass_count; ++i) {
        const Pass &p = t.passes[i];
        const bool pruned = p.last && bins <= p.h;
        if (p.fused)
            pruned ? k.pass2_pruned(t, p.h, re, im, bins) : k.pass2(t, n, p.h, re, im);
        else
            pruned ? k.pass1_pruned(t, p.h, re, im, bins) : k.pass1(t, n, p.h, re, im);
    }
}

void transform_scalar(const Tables &t, unsigned log2n, double *re, double *im, std::size_t bins);
void transform_avx2(const Tables &t, unsigned log2n, double *re, double *im, std::size_t bins);
void transform_windowed_avx2(const Tables &t, unsigned log2n, const std::uint32_t *bitrev, const double *x,
                             const double *window_rev, double scale, double *re, double *im, std::size_t bins);
void power_avx2(const double *re, const double *im, std::size_t lo, std::size_t hi, double *out);
void transform_avx512(const Tables &t, unsigned log2n, double *re, double *im, std::size_t bins);
void transform_windowed_avx512(const Tables &t, unsigned log2n, const std::uint32_t *bitrev, const double *x,
                               const double *window_rev, double scale, double *re, double *im, std::size_t bins);
void power_avx512(const double *re, const double *im, std::size_t lo, std::size_t hi, double *out);

}  // namespace fft::detail
