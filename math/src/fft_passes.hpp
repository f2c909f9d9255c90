// Internal: the pass structure shared by the scalar and the AVX2 transforms.
#pragma once

#include <cstddef>

namespace fft::detail {

// Twiddle tables by stage (see Plan) and the data, both split into real and imaginary parts.
struct Tables {
    const double *cos;
    const double *nsin;
    const double *sin;
};

void transform_scalar(const Tables &t, unsigned log2n, double *re, double *im, std::size_t bins);
void transform_avx2(const Tables &t, unsigned log2n, double *re, double *im, std::size_t bins);

}  // namespace fft::detail
