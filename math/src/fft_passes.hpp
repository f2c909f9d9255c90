// Internal: the pass structure shared by the scalar and the AVX2 transforms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fft::detail {

// Twiddle tables by stage (see Plan) and the data, both split into real and imaginary parts.
struct Tables {
    const double *cos;
    const double *nsin;
    const double *sin;
};

void transform_scalar(const Tables &t, unsigned log2n, double *re, double *im, std::size_t bins);
void transform_avx2(const Tables &t, unsigned log2n, double *re, double *im, std::size_t bins);
void transform_windowed_avx2(const Tables &t, unsigned log2n, const std::uint32_t *bitrev, const double *x,
                             const double *window_rev, double scale, double *re, double *im, std::size_t bins);
void power_avx2(const double *re, const double *im, std::size_t lo, std::size_t hi, double *out);

}  // namespace fft::detail
