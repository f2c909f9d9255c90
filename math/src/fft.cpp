/*
 * Implements a reference in-place radix-2 FFT and a faster split-format engine for many transforms
 * of one length. make_plan fills twiddle tables, a bit-reversal table and a pass schedule once.
 * transform and transform_windowed then pick the scalar, AVX2 or AVX-512 code by the Isa the
 * caller passes, and power and band_powers reduce the finished bins. The scalar passes below
 * repeat fft()'s butterfly arithmetic, reading twiddles from the plan instead of calling sincos.
 * The Tables view holds raw pointers into the Plan, so the plan must outlive each call.
 */
#include "fft.hpp"

#include "cpu.hpp"

#include <math.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

#include "fft_passes.hpp"

namespace fft {
namespace {

constexpr double kMinusTwoPi = -6.283185307179586;

[[noreturn]] void bad_length() {
    std::fputs("fft length must be a power of two\n", stderr);
    std::abort();
}

// n & (n - 1) clears the lowest set bit: 8 & 7 is 0, but 12 & 11 is 8. Zero is excluded
// explicitly.
bool power_of_two(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Butterfly angle of index k in a span of len points.
double angle(std::size_t k, std::size_t len) {
    // The product is rounded before the division. make_plan relies on this order to reuse the
    // angles of length n for every smaller power-of-two span, bit for bit.
    return (static_cast<double>(k) * kMinusTwoPi) / static_cast<double>(len);
}

}  // namespace

void fft(std::span<Complex> x) {
    const std::size_t n = x.size();
    if (!power_of_two(n)) bad_length();
    if (n == 1) return;
    // j is a bit-reversed counter: clear the set bits from the top down, then set the first clear
    // one. For n = 8, j runs 4, 2, 6, 1, ... Swapping only when i < j exchanges each pair once.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j |= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::size_t half = len / 2;
        for (std::size_t s = 0; s < n; s += len) {
            for (std::size_t k = 0; k < half; ++k) {
                double sn, cs;
                ::sincos(angle(k, len), &sn, &cs);
                const Complex a = x[s + k], b = x[s + k + half];
                // t = w * b with w = cs + i sn. The product (-sn) * b.im is rounded before the
                // fma, and bfly repeats exactly this sequence.
                const double tre = std::fma(b.re, cs, (-sn) * b.im);
                const double tim = std::fma(b.re, sn, cs * b.im);
                x[s + k] = {a.re + tre, a.im + tim};
                x[s + k + half] = {a.re - tre, a.im - tim};
            }
        }
    }
}

std::vector<Complex> fft_real(std::span<const double> x) {
    std::vector<Complex> out;
    // Returning here keeps an empty input from reaching fft(), which aborts on length 0.
    if (x.empty()) return out;
    out.reserve(x.size());
    for (double v : x) out.push_back({v, 0.0});
    fft(out);
    return out;
}

bool isa_supported(Isa isa) {
    switch (isa) {
    case Isa::Scalar: return true;
    // avx2_usable does not test FMA, and the AVX2 path needs it, so it is checked here.
    case Isa::Avx2: return cpu::avx2_usable() && __builtin_cpu_supports("fma");
    case Isa::Avx512: return cpu::avx512_usable();
    }
    return false;
}

Isa best_isa() {
    // The static is initialised once, so processor detection runs only on the first call.
    static const Isa best = isa_supported(Isa::Avx512) ? Isa::Avx512
                            : isa_supported(Isa::Avx2) ? Isa::Avx2
                                                       : Isa::Scalar;
    return best;
}

std::vector<Isa> supported_isas() {
    std::vector<Isa> v;
    for (Isa isa : {Isa::Scalar, Isa::Avx2, Isa::Avx512})
        if (isa_supported(isa)) v.push_back(isa);
    return v;
}

const char *isa_name(Isa isa) {
    switch (isa) {
    case Isa::Scalar: return "scalar";
    case Isa::Avx2: return "avx2";
    case Isa::Avx512: return "avx512";
    }
    return "?";
}

AlignedDoubles::AlignedDoubles(std::size_t n) : n_(n) {
    // The byte count is rounded up to a multiple of 64, the alignment, as aligned_alloc requires.
    // For n = 3, 24 bytes become 64. n = 0 still asks for 64 bytes.
    const std::size_t bytes = (n * sizeof(double) + 63) / 64 * 64;
    p_ = static_cast<double *>(std::aligned_alloc(64, bytes == 0 ? 64 : bytes));
    if (!p_) std::abort();
}

AlignedDoubles &AlignedDoubles::operator=(AlignedDoubles &&o) noexcept {
    // Without this guard, a self-move would free p_ and then keep the freed pointer.
    if (this != &o) {
        std::free(p_);
        p_ = o.p_, n_ = o.n_;
        o.p_ = nullptr, o.n_ = 0;
    }
    return *this;
}

Plan make_plan(std::size_t n) {
    // The vector first passes work on groups of sixteen values, hence the minimum of 16.
    if (!power_of_two(n) || n < 16) bad_length();
    Plan p;
    p.n = n;
    while ((std::size_t{1} << p.log2n) < n) ++p.log2n;
    // One sincos per angle of the full span. Every smaller span's angles are among them:
    // (k * -2pi) / len equals (k * (n / len) * -2pi) / n bit for bit, scaling by a power
    // of two being exact.
    const std::size_t half = n / 2;
    std::vector<double> c(half), s(half);
    for (std::size_t k = 0; k < half; ++k) ::sincos(angle(k, n), &s[k], &c[k]);
    // The stage tables occupy [h, 2h) for h up to n / 2, so indices reach n - 1. Slot 0 is never
    // read.
    p.cos = AlignedDoubles(n);
    p.nsin = AlignedDoubles(n);
    p.sin = AlignedDoubles(n);
    p.cos[0] = p.nsin[0] = p.sin[0] = 0.0;  // unused
    for (std::size_t h = 1; h <= half; h <<= 1) {
        // Angle k of a span 2h equals angle k * step of the full span. For n = 16 and h = 2, step
        // is 4, so cos[3] = c[4].
        const std::size_t step = half / h;
        for (std::size_t k = 0; k < h; ++k) {
            p.cos[h + k] = c[k * step];
            p.sin[h + k] = s[k * step];
            // Storing -sin lets each butterfly use it directly, as fft() does with (-sn).
            p.nsin[h + k] = -s[k * step];
        }
    }
    p.bitrev.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t r = 0;
        for (unsigned b = 0; b < p.log2n; ++b) r |= ((i >> b) & 1u) << (p.log2n - 1 - b);
        p.bitrev[i] = r;
    }
    // Stages of half-spans 1 and 2 are the first pass; then pairs while two remain.
    // Blocks of 1024 points: 16 KB of data, with their twiddles at most 40 KB.
    p.block = std::min<std::size_t>(n, 1024);
    // For n = 1024 (log2n 10) this gives fused passes at h = 4, 16, 64 and a last fused pass at h
    // = 256, the first three blocked. For n = 32 it gives a blocked fused pass at h = 4, then a
    // single last stage at h = 16. For n = 16 there is one fused pass, both last and unblocked.
    for (unsigned done = 2; done < p.log2n;) {
        const unsigned stages = done + 2 <= p.log2n ? 2 : 1;
        const bool last = done + stages == p.log2n;
        const std::size_t h = std::size_t{1} << done, span = h << stages;
        p.passes.push_back({h, stages == 2, last, !last && span <= p.block});
        done += stages;
    }
    return p;
}

namespace {
detail::Tables tables(const Plan &plan) {
    return {plan.cos.data(), plan.nsin.data(), plan.sin.data(), plan.passes.data(), plan.passes.size(), plan.block};
}
}  // namespace

void transform(const Plan &plan, double *re, double *im, std::size_t bins, Isa isa) {
    const detail::Tables t = tables(plan);
    // Support is not checked here: the Isa must be one the caller knows runs, such as best_isa().
    if (isa == Isa::Avx512)
        detail::transform_avx512(t, plan.log2n, re, im, bins);
    else if (isa == Isa::Avx2)
        detail::transform_avx2(t, plan.log2n, re, im, bins);
    else
        detail::transform_scalar(t, plan.log2n, re, im, bins);
}

void transform_windowed(const Plan &plan, const double *x, const double *window, double scale, double *re,
                        double *im, std::size_t bins, Isa isa) {
    const detail::Tables t = tables(plan);
    if (isa == Isa::Avx512)
        return detail::transform_windowed_avx512(t, plan.log2n, plan.bitrev.data(), x, window, scale, re, im,
                                                 bins);
    if (isa == Isa::Avx2)
        return detail::transform_windowed_avx2(t, plan.log2n, plan.bitrev.data(), x, window, scale, re, im, bins);
    // The gather reads in bit-reversed order, as transform_scalar requires. It multiplies window
    // by x, then by scale, the same order as the vector paths.
    for (std::size_t i = 0; i < plan.n; ++i) {
        re[i] = (window[plan.bitrev[i]] * x[plan.bitrev[i]]) * scale;
        im[i] = 0.0;
    }
    detail::transform_scalar(t, plan.log2n, re, im, bins);
}

void power(const double *re, const double *im, std::size_t lo, std::size_t hi, double *out, Isa isa) {
    if (isa == Isa::Avx512) return detail::power_avx512(re, im, lo, hi, out);
    if (isa == Isa::Avx2) return detail::power_avx2(re, im, lo, hi, out);
    // im * im is rounded first and the fma rounds once, as in power_avx2's tail loop.
    for (std::size_t k = lo; k < hi; ++k) out[k - lo] = std::fma(re[k], re[k], im[k] * im[k]);
}

void band_powers(const double *re, const double *im, std::size_t lo, std::size_t hi, double *bands, Isa isa) {
    // An empty or reversed range writes no band.
    if (hi <= lo) return;
    if (isa == Isa::Avx512) return detail::band_powers_avx512(re, im, lo, hi, bands);
    // Bands are numbered from lo / 8. For lo = 10 and hi = 30, bands[0..2] cover bins 10–15, 16–23
    // and 24–29.
    const std::size_t first = lo / 8;
    for (std::size_t b = first; b * 8 < hi; ++b) {
        const std::size_t from = std::max(lo, 8 * b), to = std::min(hi, 8 * b + 8);
        double p[8];
        // Each chunk holds at most 8 bins, so p is large enough. AVX2 still computes the powers
        // through power().
        power(re, im, from, to, p, isa);
        double &band = bands[b - first];
        band = 0.0;
        for (std::size_t k = from; k < to; ++k)
            if (p[k - from] > band) band = p[k - from];
    }
}

namespace detail {
namespace {

// One butterfly of (re, im)[i] and (re, im)[j] with twiddle w = table index.
inline void bfly(const Tables &t, std::size_t w, double *re, double *im, std::size_t i,
                 std::size_t j) {
    const double c = t.cos[w], ns = t.nsin[w], s = t.sin[w];
    const double tre = std::fma(re[j], c, ns * im[j]);
    const double tim = std::fma(re[j], s, c * im[j]);
    const double are = re[i], aim = im[i];
    re[i] = are + tre, im[i] = aim + tim;
    re[j] = are - tre, im[j] = aim - tim;
}

// Only the upper output of a butterfly: a + w b.
inline void bfly_sum(const Tables &t, std::size_t w, double &are, double &aim, double bre,
                     double bim) {
    const double c = t.cos[w], ns = t.nsin[w], s = t.sin[w];
    const double tre = std::fma(bre, c, ns * bim);
    const double tim = std::fma(bre, s, c * bim);
    are = are + tre, aim = aim + tim;
}

// Stages of half-spans h and 2h in one pass: {i, i+h, i+2h, i+3h} is closed under both.
void pass2(const Tables &t, std::size_t n, std::size_t h, double *re, double *im) {
    for (std::size_t s = 0; s < n; s += 4 * h) {
        for (std::size_t k = 0; k < h; ++k) {
            const std::size_t i0 = s + k, i1 = i0 + h, i2 = i1 + h, i3 = i2 + h;
            bfly(t, h + k, re, im, i0, i1);
            bfly(t, h + k, re, im, i2, i3);
            bfly(t, 2 * h + k, re, im, i0, i2);
            bfly(t, 3 * h + k, re, im, i1, i3);
        }
    }
}

// The last two stages (4h = n), computing bins [0, bins) only, bins <= h.
void pass2_pruned(const Tables &t, std::size_t h, double *re, double *im, std::size_t bins) {
    // Only the upper outputs are formed: x0 + w x1 and x2 + w x3, then their combination. Elements
    // i1, i2 and i3 are left unfinished.
    for (std::size_t k = 0; k < bins; ++k) {
        const std::size_t i0 = k, i1 = k + h, i2 = k + 2 * h, i3 = k + 3 * h;
        double r0 = re[i0], m0 = im[i0], r2 = re[i2], m2 = im[i2];
        bfly_sum(t, h + k, r0, m0, re[i1], im[i1]);
        bfly_sum(t, h + k, r2, m2, re[i3], im[i3]);
        bfly_sum(t, 2 * h + k, r0, m0, r2, m2);
        re[i0] = r0, im[i0] = m0;
    }
}

void pass1(const Tables &t, std::size_t n, std::size_t h, double *re, double *im) {
    for (std::size_t s = 0; s < n; s += 2 * h)
        for (std::size_t k = 0; k < h; ++k) bfly(t, h + k, re, im, s + k, s + k + h);
}

void pass1_pruned(const Tables &t, std::size_t h, double *re, double *im, std::size_t bins) {
    for (std::size_t k = 0; k < bins; ++k) bfly_sum(t, h + k, re[k], im[k], re[k + h], im[k + h]);
}

}  // namespace

void transform_scalar(const Tables &t, unsigned log2n, double *re, double *im, std::size_t bins) {
    const std::size_t n = std::size_t{1} << log2n;
    // This call with h = 1 does the stages of half-spans 1 and 2, twiddles 1 to 3. Every schedule
    // make_plan builds starts after them.
    pass2(t, n, 1, re, im);
    run_passes(t, n, re, im, bins, {pass2, pass2_pruned, pass1, pass1_pruned});
}

}  // namespace detail
}  // namespace fft
