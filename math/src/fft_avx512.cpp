// AVX-512F transform: the scalar passes with eight butterflies per instruction. Each lane does
// exactly the scalar operations (vfmadd rounds once, like fma), so the bits are the same.
// This file is compiled with -mavx512f and must not define anything shared with other
// translation units (no inline functions or templates of common headers).
//
// The schedule (Plan::passes) only holds half-spans that are powers of four: 4, 16, 64, ...
// Every half-span of 8 or more fills whole vectors. The fused pass of half-span 4 works inside
// vectors: each vector holds positions [s, s + 8), two blocks of four that are paired by its
// first stage and, across the next vector, by its second.
#include <immintrin.h>

#include "fft_passes.hpp"

namespace fft::detail {
namespace {

// GCC's unmasked forms of these start from an undefined register and warn; the masked forms
// with every lane selected and a defined source are the same instructions.
constexpr __mmask8 kAll = 0xFF;
inline __m512d broadcast4(__m256d a) { return _mm512_mask_broadcast_f64x4(_mm512_setzero_pd(), kAll, a); }
template <int Imm>
inline __m512d shuffle128(__m512d a) { return _mm512_mask_shuffle_f64x2(a, kAll, a, a, Imm); }
template <int Imm>
inline __m512d permute_in128(__m512d a) { return _mm512_mask_permute_pd(a, kAll, a, Imm); }
template <int Imm>
inline __m512d permute_in256(__m512d a) { return _mm512_mask_permutex_pd(a, kAll, a, Imm); }
inline __m512d gather(__m256i idx, const double *x) {
    return _mm512_mask_i32gather_pd(_mm512_setzero_pd(), kAll, idx, x, 8);
}

struct Tw {
    __m512d c, ns, s;
};

inline Tw load_tw(const Tables &t, std::size_t w) {
    return {_mm512_loadu_pd(t.cos + w), _mm512_loadu_pd(t.nsin + w), _mm512_loadu_pd(t.sin + w)};
}
inline Tw broadcast_tw(const Tables &t, std::size_t w) {
    return {_mm512_set1_pd(t.cos[w]), _mm512_set1_pd(t.nsin[w]), _mm512_set1_pd(t.sin[w])};
}
// Twiddles w .. w + 3 in both halves.
inline Tw broadcast4_tw(const Tables &t, std::size_t w) {
    return {broadcast4(_mm256_loadu_pd(t.cos + w)), broadcast4(_mm256_loadu_pd(t.nsin + w)),
            broadcast4(_mm256_loadu_pd(t.sin + w))};
}
// Lanes alternating twiddles w and w + 1.
inline Tw alternate_tw(const Tables &t, std::size_t w) {
    return {_mm512_set_pd(t.cos[w + 1], t.cos[w], t.cos[w + 1], t.cos[w], t.cos[w + 1], t.cos[w], t.cos[w + 1], t.cos[w]),
            _mm512_set_pd(t.nsin[w + 1], t.nsin[w], t.nsin[w + 1], t.nsin[w], t.nsin[w + 1], t.nsin[w], t.nsin[w + 1],
                          t.nsin[w]),
            _mm512_set_pd(t.sin[w + 1], t.sin[w], t.sin[w + 1], t.sin[w], t.sin[w + 1], t.sin[w], t.sin[w + 1], t.sin[w])};
}

inline void twiddle(const Tw &w, __m512d br, __m512d bi, __m512d &tre, __m512d &tim) {
    tre = _mm512_fmadd_pd(br, w.c, _mm512_mul_pd(w.ns, bi));
    tim = _mm512_fmadd_pd(br, w.s, _mm512_mul_pd(w.c, bi));
}

// (ar, ai) += w b and (br, bi) = a - w b, as in the scalar butterfly.
inline void bfly(const Tw &w, __m512d &ar, __m512d &ai, __m512d &br, __m512d &bi) {
    __m512d tre, tim;
    twiddle(w, br, bi, tre, tim);
    br = _mm512_sub_pd(ar, tre);
    bi = _mm512_sub_pd(ai, tim);
    ar = _mm512_add_pd(ar, tre);
    ai = _mm512_add_pd(ai, tim);
}

inline void bfly_sum(const Tw &w, __m512d &ar, __m512d &ai, __m512d br, __m512d bi) {
    __m512d tre, tim;
    twiddle(w, br, bi, tre, tim);
    ar = _mm512_add_pd(ar, tre);
    ai = _mm512_add_pd(ai, tim);
}

// One stage whose butterflies pair lanes of the same vector: (a, b) are the vector with each
// butterfly's upper and lower inputs copied into both its lanes; lanes in `lower` take a - w b,
// the others a + w b.
inline void bfly_in_lanes(const Tw &w, __mmask8 lower, __m512d ar, __m512d ai, __m512d br, __m512d bi,
                          __m512d &r, __m512d &m) {
    __m512d tre, tim;
    twiddle(w, br, bi, tre, tim);
    r = _mm512_mask_sub_pd(_mm512_add_pd(ar, tre), lower, ar, tre);
    m = _mm512_mask_sub_pd(_mm512_add_pd(ai, tim), lower, ai, tim);
}

// Stages of half-spans 1 and 2 on eight values, two blocks of four.
struct FirstTwiddles {
    Tw w1, w23;
    explicit FirstTwiddles(const Tables &t) : w1(broadcast_tw(t, 1)), w23(alternate_tw(t, 2)) {}
};

inline void first_block(const FirstTwiddles &w, __m512d r, __m512d m, double *re, double *im) {
    // Half-span 1: pairs (0, 1), (2, 3), ...
    bfly_in_lanes(w.w1, 0xAA, permute_in128<0x00>(r), permute_in128<0x00>(m), permute_in128<0xFF>(r),
                  permute_in128<0xFF>(m), r, m);
    // Half-span 2: pairs (0, 2) with twiddle 2 and (1, 3) with twiddle 3, in each block.
    constexpr int kLow = _MM_SHUFFLE(1, 0, 1, 0), kHigh = _MM_SHUFFLE(3, 2, 3, 2);
    bfly_in_lanes(w.w23, 0xCC, permute_in256<kLow>(r), permute_in256<kLow>(m), permute_in256<kHigh>(r),
                  permute_in256<kHigh>(m), r, m);
    _mm512_storeu_pd(re, r);
    _mm512_storeu_pd(im, m);
}

void first_pass(const Tables &t, std::size_t n, double *re, double *im) {
    const FirstTwiddles w(t);
    for (std::size_t s = 0; s < n; s += 8) first_block(w, _mm512_loadu_pd(re + s), _mm512_loadu_pd(im + s), re + s, im + s);
}

// The rows of an 8 x 8 tile become its columns: on return v[t] holds element t of each input
// row, row j in lane j.
inline void transpose8(__m512d v[8]) {
    __m512d t[8], u[8];
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm512_mask_unpacklo_pd(v[2 * i], kAll, v[2 * i], v[2 * i + 1]);
        t[2 * i + 1] = _mm512_mask_unpackhi_pd(v[2 * i], kAll, v[2 * i], v[2 * i + 1]);
    }
    // Rows 0-3 of elements 0 and 4 (then 2 and 6) from the even pairs, 1 and 5 (3 and 7) from
    // the odd ones; the same for rows 4-7.
    const __m512i lo = _mm512_set_epi64(13, 12, 5, 4, 9, 8, 1, 0), hi = _mm512_set_epi64(15, 14, 7, 6, 11, 10, 3, 2);
    for (int r = 0; r < 2; ++r) {
        for (int odd = 0; odd < 2; ++odd) {
            const __m512d a = t[4 * r + odd], b = t[4 * r + 2 + odd];
            u[4 * r + odd] = _mm512_permutex2var_pd(a, lo, b);      // elements odd, odd + 4
            u[4 * r + 2 + odd] = _mm512_permutex2var_pd(a, hi, b);  // elements odd + 2, odd + 6
        }
    }
    // u[e] (e < 4) holds rows 0-3 of elements {0, 4}, {1, 5}, {2, 6}, {3, 7} for e = 0, 1, 2, 3,
    // and u[e + 4] rows 4-7 of the same.
    for (int e = 0; e < 4; ++e) {
        v[e] = _mm512_mask_shuffle_f64x2(u[e], kAll, u[e], u[e + 4], 0x44);
        v[e + 4] = _mm512_mask_shuffle_f64x2(u[e], kAll, u[e], u[e + 4], 0xEE);
    }
}

// first_pass on the windowed real input, taken in bit-reversed order; the imaginary parts start
// as +0.0 in registers. Positions s..s+7 (s a multiple of 8) hold the input elements
// bitrev[s] + bitrev[j] for j < 8, bitrev[j] being a multiple of n / 8: one column of the input
// seen as 8 rows of n / 8. So tiles of 8 x 8 are loaded and windowed row by row, the rows in the
// order bitrev[j], and transposed: column c + t of a tile is the block at bitrev[c + t].
void first_pass_windowed(const Tables &t, std::size_t n, const std::uint32_t *bitrev, const double *x,
                         const double *window, double scale, double *re, double *im) {
    const FirstTwiddles w(t);
    const __m512d sc = _mm512_set1_pd(scale);
    const std::size_t stride = n / 8;
    if (stride < 8) {  // shorter than one tile
        for (std::size_t s = 0; s < n; s += 8) {
            const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bitrev + s));
            const __m512d r = _mm512_mul_pd(_mm512_mul_pd(gather(idx, window), gather(idx, x)), sc);
            first_block(w, r, _mm512_setzero_pd(), re + s, im + s);
        }
        return;
    }
    for (std::size_t c = 0; c < stride; c += 8) {
        __m512d v[8];
        for (int j = 0; j < 8; ++j) {
            const std::size_t at = bitrev[j] + c;
            v[j] = _mm512_mul_pd(_mm512_mul_pd(_mm512_loadu_pd(window + at), _mm512_loadu_pd(x + at)), sc);
        }
        transpose8(v);
        for (int col = 0; col < 8; ++col) {
            const std::size_t s = bitrev[c + col];
            first_block(w, v[col], _mm512_setzero_pd(), re + s, im + s);
        }
    }
}

// The fused stages of half-spans 4 and 8 on positions [s, s + 16): vector x holds blocks i0, i1
// and y blocks i2, i3. Half-span 4 pairs the halves of each vector with twiddles 4..7, half-span
// 8 pairs x with y, lane by lane, with twiddles 8..15 (i0 with i2 by 8 + k, i1 with i3 by 12 + k).
void pass2_h4(const Tables &t, std::size_t n, double *re, double *im) {
    const Tw w4 = broadcast4_tw(t, 4), w8 = load_tw(t, 8);
    const auto halves = [&](__m512d &r, __m512d &m) {
        bfly_in_lanes(w4, 0xF0, shuffle128<0x44>(r), shuffle128<0x44>(m),
                      shuffle128<0xEE>(r), shuffle128<0xEE>(m), r, m);
    };
    for (std::size_t s = 0; s < n; s += 16) {
        __m512d xr = _mm512_loadu_pd(re + s), xm = _mm512_loadu_pd(im + s);
        __m512d yr = _mm512_loadu_pd(re + s + 8), ym = _mm512_loadu_pd(im + s + 8);
        halves(xr, xm);
        halves(yr, ym);
        bfly(w8, xr, xm, yr, ym);
        _mm512_storeu_pd(re + s, xr), _mm512_storeu_pd(im + s, xm);
        _mm512_storeu_pd(re + s + 8, yr), _mm512_storeu_pd(im + s + 8, ym);
    }
}

void pass2(const Tables &t, std::size_t n, std::size_t h, double *re, double *im) {
    if (h < 8) return pass2_h4(t, n, re, im);
    for (std::size_t s = 0; s < n; s += 4 * h) {
        for (std::size_t k = 0; k < h; k += 8) {
            const std::size_t i0 = s + k, i1 = i0 + h, i2 = i1 + h, i3 = i2 + h;
            __m512d r0 = _mm512_loadu_pd(re + i0), r1 = _mm512_loadu_pd(re + i1);
            __m512d r2 = _mm512_loadu_pd(re + i2), r3 = _mm512_loadu_pd(re + i3);
            __m512d m0 = _mm512_loadu_pd(im + i0), m1 = _mm512_loadu_pd(im + i1);
            __m512d m2 = _mm512_loadu_pd(im + i2), m3 = _mm512_loadu_pd(im + i3);
            const Tw wa = load_tw(t, h + k);
            bfly(wa, r0, m0, r1, m1);
            bfly(wa, r2, m2, r3, m3);
            bfly(load_tw(t, 2 * h + k), r0, m0, r2, m2);
            bfly(load_tw(t, 3 * h + k), r1, m1, r3, m3);
            _mm512_storeu_pd(re + i0, r0), _mm512_storeu_pd(re + i1, r1);
            _mm512_storeu_pd(re + i2, r2), _mm512_storeu_pd(re + i3, r3);
            _mm512_storeu_pd(im + i0, m0), _mm512_storeu_pd(im + i1, m1);
            _mm512_storeu_pd(im + i2, m2), _mm512_storeu_pd(im + i3, m3);
        }
    }
}

void pass2_pruned(const Tables &t, std::size_t h, double *re, double *im, std::size_t bins) {
    if (h < 8) return pass2_h4(t, 4 * h, re, im);  // a 16-point transform: all of it
    for (std::size_t k = 0; k < bins; k += 8) {
        const std::size_t i1 = k + h, i2 = i1 + h, i3 = i2 + h;
        __m512d r0 = _mm512_loadu_pd(re + k), m0 = _mm512_loadu_pd(im + k);
        __m512d r2 = _mm512_loadu_pd(re + i2), m2 = _mm512_loadu_pd(im + i2);
        const Tw wa = load_tw(t, h + k);
        bfly_sum(wa, r0, m0, _mm512_loadu_pd(re + i1), _mm512_loadu_pd(im + i1));
        bfly_sum(wa, r2, m2, _mm512_loadu_pd(re + i3), _mm512_loadu_pd(im + i3));
        bfly_sum(load_tw(t, 2 * h + k), r0, m0, r2, m2);
        _mm512_storeu_pd(re + k, r0), _mm512_storeu_pd(im + k, m0);
    }
}

// A single stage is always the last and of half-span 16 or more.
void pass1(const Tables &t, std::size_t n, std::size_t h, double *re, double *im) {
    for (std::size_t s = 0; s < n; s += 2 * h) {
        for (std::size_t k = 0; k < h; k += 8) {
            const std::size_t i = s + k, j = i + h;
            __m512d ar = _mm512_loadu_pd(re + i), ai = _mm512_loadu_pd(im + i);
            __m512d br = _mm512_loadu_pd(re + j), bi = _mm512_loadu_pd(im + j);
            bfly(load_tw(t, h + k), ar, ai, br, bi);
            _mm512_storeu_pd(re + i, ar), _mm512_storeu_pd(im + i, ai);
            _mm512_storeu_pd(re + j, br), _mm512_storeu_pd(im + j, bi);
        }
    }
}

void pass1_pruned(const Tables &t, std::size_t h, double *re, double *im, std::size_t bins) {
    for (std::size_t k = 0; k < bins; k += 8) {
        __m512d ar = _mm512_loadu_pd(re + k), ai = _mm512_loadu_pd(im + k);
        bfly_sum(load_tw(t, h + k), ar, ai, _mm512_loadu_pd(re + k + h), _mm512_loadu_pd(im + k + h));
        _mm512_storeu_pd(re + k, ar), _mm512_storeu_pd(im + k, ai);
    }
}

// Every pass after the first.
void later_passes(const Tables &t, unsigned log2n, double *re, double *im, std::size_t bins) {
    run_passes(t, std::size_t{1} << log2n, re, im, bins, {pass2, pass2_pruned, pass1, pass1_pruned});
}

}  // namespace

void transform_avx512(const Tables &t, unsigned log2n, double *re, double *im, std::size_t bins) {
    first_pass(t, std::size_t{1} << log2n, re, im);
    later_passes(t, log2n, re, im, bins);
}

void transform_windowed_avx512(const Tables &t, unsigned log2n, const std::uint32_t *bitrev, const double *x,
                               const double *window, double scale, double *re, double *im, std::size_t bins) {
    first_pass_windowed(t, std::size_t{1} << log2n, bitrev, x, window, scale, re, im);
    later_passes(t, log2n, re, im, bins);
}

void power_avx512(const double *re, const double *im, std::size_t lo, std::size_t hi, double *out) {
    std::size_t k = lo;
    for (; k + 8 <= hi; k += 8) {
        const __m512d r = _mm512_loadu_pd(re + k), i = _mm512_loadu_pd(im + k);
        _mm512_storeu_pd(out + (k - lo), _mm512_fmadd_pd(r, r, _mm512_mul_pd(i, i)));
    }
    if (k < hi) {
        const __mmask8 tail = static_cast<__mmask8>((1u << (hi - k)) - 1);
        const __m512d r = _mm512_maskz_loadu_pd(tail, re + k), i = _mm512_maskz_loadu_pd(tail, im + k);
        _mm512_mask_storeu_pd(out + (k - lo), tail, _mm512_fmadd_pd(r, r, _mm512_mul_pd(i, i)));
    }
}

}  // namespace fft::detail

namespace fft::detail {

// Eight bands at a time: the rows of bin powers of eight bands, bins outside [lo, hi) as +0.0,
// transposed so that lane j follows band j, then taken in ascending bin order by
// acc = max(p, acc), which keeps acc unless p > acc, as the scalar rule does (a NaN power is never
// taken, a +0.0 one changes nothing).
void band_powers_avx512(const double *re, const double *im, std::size_t lo, std::size_t hi, double *bands) {
    const std::size_t first = lo / 8, end = (hi + 7) / 8;
    for (std::size_t g = first; g < end; g += 8) {
        __m512d v[8];
        for (std::size_t r = 0; r < 8; ++r) {
            const std::size_t k = 8 * (g + r);
            // Bins k + i with lo <= k + i < hi.
            const unsigned below = k >= lo ? 0 : static_cast<unsigned>(lo - k);
            const unsigned upto = k >= hi ? 0 : hi - k >= 8 ? 8 : static_cast<unsigned>(hi - k);
            const __mmask8 in = static_cast<__mmask8>(((1u << upto) - 1) & ~((1u << below) - 1));
            const __m512d x = _mm512_maskz_loadu_pd(in, re + k), y = _mm512_maskz_loadu_pd(in, im + k);
            v[r] = _mm512_maskz_fmadd_pd(in, x, x, _mm512_maskz_mul_pd(in, y, y));
        }
        transpose8(v);
        __m512d acc = _mm512_setzero_pd();
        for (int i = 0; i < 8; ++i) acc = _mm512_mask_max_pd(acc, kAll, v[i], acc);
        const std::size_t count = end - g < 8 ? end - g : 8;
        _mm512_mask_storeu_pd(bands + (g - first), static_cast<__mmask8>((1u << count) - 1), acc);
    }
}

}  // namespace fft::detail
