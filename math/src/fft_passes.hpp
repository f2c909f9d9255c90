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
    std::size_t block;
};

// One engine's kernels for the passes after the first: whole passes over n points, and pruned
// ones that compute only bins [0, bins) of the final outputs.
struct Kernels {
    void (*pass2)(const Tables &t, std::size_t n, std::size_t h, double *re, double *im);
    void (*pass2_pruned)(const Tables &t, std::size_t h, double *re, double *im, std::size_t bins);
    void (*pass1)(const Tables &t, std::size_t n, std::size_t h, double *re, double *im);
    void (*pass1_pruned)(const Tables &t, std::size_t h, double *re, double *im, std::size_t bins);
};

// Walks the schedule with an engine's kernels. A run of blocked passes goes block by block: the
// passes of a run on one block, then on the next. A whole pass over a block is that pass over
// the block's points alone, its butterflies never leaving the block (the span, 4h or 2h, divides
// the block) and its twiddles depending on the position within a span only.
//
// Only the last pass may be pruned, and only when bins <= h: its outputs are the bins themselves,
// and bin k < h is the upper output a + w b of one butterfly of each stage it does (positions k
// and k + h, fused also k + 2h and k + 3h), so the lower outputs and the butterflies of bins at
// or above `bins` are never read. Every output of an earlier pass feeds a butterfly that reaches
// some analysed bin, so those passes run whole.
inline void run_passes(const Tables &t, std::size_t n, double *re, double *im, std::size_t bins, const Kernels &k) {
    for (std::size_t i = 0; i < t.pass_count;) {
        const Pass &p = t.passes[i];
        if (p.blocked) {
            std::size_t end = i;
            while (end < t.pass_count && t.passes[end].blocked) ++end;
            for (std::size_t s = 0; s < n; s += t.block) {
                for (std::size_t j = i; j < end; ++j) {
                    const Pass &q = t.passes[j];
                    (q.fused ? k.pass2 : k.pass1)(t, t.block, q.h, re + s, im + s);
                }
            }
            i = end;
            continue;
        }
        const bool pruned = p.last && bins <= p.h;
        if (p.fused)
            pruned ? k.pass2_pruned(t, p.h, re, im, bins) : k.pass2(t, n, p.h, re, im);
        else
            pruned ? k.pass1_pruned(t, p.h, re, im, bins) : k.pass1(t, n, p.h, re, im);
        ++i;
    }
}

void transform_scalar(const Tables &t, unsigned log2n, double *re, double *im, std::size_t bins);
void transform_avx2(const Tables &t, unsigned log2n, double *re, double *im, std::size_t bins);
void transform_windowed_avx2(const Tables &t, unsigned log2n, const std::uint32_t *bitrev, const double *x,
                             const double *window, double scale, double *re, double *im, std::size_t bins);
void power_avx2(const double *re, const double *im, std::size_t lo, std::size_t hi, double *out);
void transform_avx512(const Tables &t, unsigned log2n, double *re, double *im, std::size_t bins);
void transform_windowed_avx512(const Tables &t, unsigned log2n, const std::uint32_t *bitrev, const double *x,
                               const double *window, double scale, double *re, double *im, std::size_t bins);
void power_avx512(const double *re, const double *im, std::size_t lo, std::size_t hi, double *out);
void band_powers_avx512(const double *re, const double *im, std::size_t lo, std::size_t hi, double *bands);

}  // namespace fft::detail
