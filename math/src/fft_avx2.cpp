// AVX2+FMA transform: the scalar passes with four butterflies per instruction. Each lane does
// exactly the scalar operations (vfmadd rounds once, like fma), so the bits are the same.
// This file is compiled with -mavx2 -mfma and must not define anything shared with other
// translation units (no inline functions or templates of common headers).
#include <immintrin.h>

#include "fft_passes.hpp"

namespace fft::detail {
namespace {

struct Tw {
    __m256d c, ns, s;
};

inline Tw load_tw(const Tables &t, std::size_t w) {
    return {_mm256_load_pd(t.cos + w), _mm256_load_pd(t.nsin + w), _mm256_load_pd(t.sin + w)};
}
inline Tw broadcast_tw(const Tables &t, std::size_t w) {
    return {_mm256_set1_pd(t.cos[w]), _mm256_set1_pd(t.nsin[w]), _mm256_set1_pd(t.sin[w])};
}

// (ar, ai) += w b and (br, bi) = a - w b, as in the scalar butterfly.
inline void bfly(const Tw &w, __m256d &ar, __m256d &ai, __m256d &br, __m256d &bi) {
    const __m256d tre = _mm256_fmadd_pd(br, w.c, _mm256_mul_pd(w.ns, bi));
    const __m256d tim = _mm256_fmadd_pd(br, w.s, _mm256_mul_pd(w.c, bi));
    br = _mm256_sub_pd(ar, tre);
    bi = _mm256_sub_pd(ai, tim);
    ar = _mm256_add_pd(ar, tre);
    ai = _mm256_add_pd(ai, tim);
}

inline void bfly_sum(const Tw &w, __m256d &ar, __m256d &ai, __m256d br, __m256d bi) {
    const __m256d tre = _mm256_fmadd_pd(br, w.c, _mm256_mul_pd(w.ns, bi));
    const __m256d tim = _mm256_fmadd_pd(br, w.s, _mm256_mul_pd(w.c, bi));
    ar = _mm256_add_pd(ar, tre);
    ai = _mm256_add_pd(ai, tim);
}

inline void transpose(__m256d &r0, __m256d &r1, __m256d &r2, __m256d &r3) {
    const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    r0 = _mm256_permute2f128_pd(t0, t2, 0x20);
    r1 = _mm256_permute2f128_pd(t1, t3, 0x20);
    r2 = _mm256_permute2f128_pd(t0, t2, 0x31);
    r3 = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Stages of half-spans 1 and 2 on sixteen values, four blocks of four, given as rows (r, m)
// of the real and imaginary parts: after a transpose, vector e holds element e of each block
// and the butterflies run across blocks. Stores the result at s.
struct FirstTwiddles {
    Tw w1, w2, w3;
    explicit FirstTwiddles(const Tables &t) : w1(broadcast_tw(t, 1)), w2(broadcast_tw(t, 2)), w3(broadcast_tw(t, 3)) {}
};

// The butterflies of four blocks given by element (vector e holds element e of each block),
// then the blocks stored back, block j at at[j].
inline void first_block_elements(const FirstTwiddles &w, __m256d r[4], __m256d m[4], double *re, double *im,
                                 const std::size_t at[4]) {
    bfly(w.w1, r[0], m[0], r[1], m[1]);
    bfly(w.w1, r[2], m[2], r[3], m[3]);
    bfly(w.w2, r[0], m[0], r[2], m[2]);
    bfly(w.w3, r[1], m[1], r[3], m[3]);
    transpose(r[0], r[1], r[2], r[3]);
    transpose(m[0], m[1], m[2], m[3]);
    for (int j = 0; j < 4; ++j) _mm256_store_pd(re + at[j], r[j]), _mm256_store_pd(im + at[j], m[j]);
}

void first_pass(const Tables &t, std::size_t n, double *re, double *im) {
    const FirstTwiddles w(t);
    for (std::size_t s = 0; s < n; s += 16) {
        __m256d r[4], m[4];
        for (int j = 0; j < 4; ++j) r[j] = _mm256_load_pd(re + s + 4 * j), m[j] = _mm256_load_pd(im + s + 4 * j);
        transpose(r[0], r[1], r[2], r[3]);
        transpose(m[0], m[1], m[2], m[3]);
        const std::size_t at[4] = {s, s + 4, s + 8, s + 12};
        first_block_elements(w, r, m, re, im, at);
    }
}

// first_pass on the windowed real input, taken in bit-reversed order; the imaginary parts start
// as +0.0 in registers. Positions s..s+3 (s a multiple of 4) hold the input elements
// bitrev[s] + bitrev[e] for e < 4, bitrev[e] being a multiple of n / 4. So for the four blocks
// at bitrev[c + j], j < 4, element e of each is x[c + bitrev[e] .. c + bitrev[e] + 4): they
// are loaded by element, with no transpose.
void first_pass_windowed(const Tables &t, std::size_t n, const std::uint32_t *bitrev, const double *x,
                         const double *window, double scale, double *re, double *im) {
    const FirstTwiddles w(t);
    const __m256d sc = _mm256_set1_pd(scale);
    for (std::size_t c = 0; c < n / 4; c += 4) {
        __m256d r[4], m[4];
        for (int e = 0; e < 4; ++e) {
            const std::size_t from = c + bitrev[e];
            r[e] = _mm256_mul_pd(_mm256_mul_pd(_mm256_loadu_pd(window + from), _mm256_loadu_pd(x + from)), sc);
            m[e] = _mm256_setzero_pd();
        }
        const std::size_t at[4] = {bitrev[c], bitrev[c + 1], bitrev[c + 2], bitrev[c + 3]};
        first_block_elements(w, r, m, re, im, at);
    }
}

void pass2(const Tables &t, std::size_t n, std::size_t h, double *re, double *im) {
    for (std::size_t s = 0; s < n; s += 4 * h) {
        for (std::size_t k = 0; k < h; k += 4) {
            const std::size_t i0 = s + k, i1 = i0 + h, i2 = i1 + h, i3 = i2 + h;
            __m256d r0 = _mm256_load_pd(re + i0), r1 = _mm256_load_pd(re + i1);
            __m256d r2 = _mm256_load_pd(re + i2), r3 = _mm256_load_pd(re + i3);
            __m256d m0 = _mm256_load_pd(im + i0), m1 = _mm256_load_pd(im + i1);
            __m256d m2 = _mm256_load_pd(im + i2), m3 = _mm256_load_pd(im + i3);
            const Tw wa = load_tw(t, h + k);
            bfly(wa, r0, m0, r1, m1);
            bfly(wa, r2, m2, r3, m3);
            bfly(load_tw(t, 2 * h + k), r0, m0, r2, m2);
            bfly(load_tw(t, 3 * h + k), r1, m1, r3, m3);
            _mm256_store_pd(re + i0, r0), _mm256_store_pd(re + i1, r1);
            _mm256_store_pd(re + i2, r2), _mm256_store_pd(re + i3, r3);
            _mm256_store_pd(im + i0, m0), _mm256_store_pd(im + i1, m1);
            _mm256_store_pd(im + i2, m2), _mm256_store_pd(im + i3, m3);
        }
    }
}

void pass2_pruned(const Tables &t, std::size_t h, double *re, double *im, std::size_t bins) {
    for (std::size_t k = 0; k < bins; k += 4) {
        const std::size_t i1 = k + h, i2 = i1 + h, i3 = i2 + h;
        __m256d r0 = _mm256_load_pd(re + k), m0 = _mm256_load_pd(im + k);
        __m256d r2 = _mm256_load_pd(re + i2), m2 = _mm256_load_pd(im + i2);
        const Tw wa = load_tw(t, h + k);
        bfly_sum(wa, r0, m0, _mm256_load_pd(re + i1), _mm256_load_pd(im + i1));
        bfly_sum(wa, r2, m2, _mm256_load_pd(re + i3), _mm256_load_pd(im + i3));
        bfly_sum(load_tw(t, 2 * h + k), r0, m0, r2, m2);
        _mm256_store_pd(re + k, r0), _mm256_store_pd(im + k, m0);
    }
}

void pass1(const Tables &t, std::size_t n, std::size_t h, double *re, double *im) {
    for (std::size_t s = 0; s < n; s += 2 * h) {
        for (std::size_t k = 0; k < h; k += 4) {
            const std::size_t i = s + k, j = i + h;
            __m256d ar = _mm256_load_pd(re + i), ai = _mm256_load_pd(im + i);
            __m256d br = _mm256_load_pd(re + j), bi = _mm256_load_pd(im + j);
            bfly(load_tw(t, h + k), ar, ai, br, bi);
            _mm256_store_pd(re + i, ar), _mm256_store_pd(im + i, ai);
            _mm256_store_pd(re + j, br), _mm256_store_pd(im + j, bi);
        }
    }
}

void pass1_pruned(const Tables &t, std::size_t h, double *re, double *im, std::size_t bins) {
    for (std::size_t k = 0; k < bins; k += 4) {
        __m256d ar = _mm256_load_pd(re + k), ai = _mm256_load_pd(im + k);
        bfly_sum(load_tw(t, h + k), ar, ai, _mm256_load_pd(re + k + h), _mm256_load_pd(im + k + h));
        _mm256_store_pd(re + k, ar), _mm256_store_pd(im + k, ai);
    }
}

// Every pass after the first.
void later_passes(const Tables &t, unsigned log2n, double *re, double *im, std::size_t bins) {
    run_passes(t, std::size_t{1} << log2n, re, im, bins, {pass2, pass2_pruned, pass1, pass1_pruned});
}

}  // namespace

void transform_avx2(const Tables &t, unsigned log2n, double *re, double *im, std::size_t bins) {
    first_pass(t, std::size_t{1} << log2n, re, im);
    later_passes(t, log2n, re, im, bins);
}

void transform_windowed_avx2(const Tables &t, unsigned log2n, const std::uint32_t *bitrev, const double *x,
                             const double *window, double scale, double *re, double *im, std::size_t bins) {
    first_pass_windowed(t, std::size_t{1} << log2n, bitrev, x, window, scale, re, im);
    later_passes(t, log2n, re, im, bins);
}

void power_avx2(const double *re, const double *im, std::size_t lo, std::size_t hi, double *out) {
    std::size_t k = lo;
    for (; k + 4 <= hi; k += 4) {
        const __m256d r = _mm256_loadu_pd(re + k), i = _mm256_loadu_pd(im + k);
        _mm256_storeu_pd(out + (k - lo), _mm256_fmadd_pd(r, r, _mm256_mul_pd(i, i)));
    }
    for (; k < hi; ++k) {
        const __m128d r = _mm_set_sd(re[k]), i = _mm_set_sd(im[k]);
        out[k - lo] = _mm_cvtsd_f64(_mm_fmadd_sd(r, r, _mm_mul_sd(i, i)));
    }
}

}  // namespace fft::detail
