// Forward radix-2 FFT, bit-exact: every butterfly follows one fixed sequence of IEEE double
// operations, so results depend only on the C maths library's sincos.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#ifdef __FAST_MATH__
#error "nolk_math needs exact IEEE arithmetic; do not build it with -ffast-math"
#endif

namespace fft {

struct Complex {
    double re;
    double im;
};

// In-place forward transform, X[m] = sum x[j] e^(-2 pi i j m / n), no scaling. The length
// must be a power of two; any other length (0 included) ends the process.
void fft(std::span<Complex> x);

// Spectrum of a real signal: all n bins. An empty input gives an empty spectrum. Not on the
// export path: the engine below computes the signature's transforms, and the FftPlan tests check
// it against this, bin for bin.
std::vector<Complex> fft_real(std::span<const double> x);

// ---- Split-format engine for many transforms of one length ----------------------------
//
// Gives the same bits as fft() for every bin it computes; it just computes them faster: the
// twiddles come from a table filled by the same formula, two stages share each pass over the
// data, and on processors with AVX2 and FMA four butterflies run per instruction, with
// AVX-512F eight.

enum class Isa : std::uint8_t { Scalar, Avx2, Avx512 };

// Whether the running processor has the instructions and the operating system saves the
// registers: AVX2 and FMA with the YMM state; AVX-512F with the opmask and ZMM state as well.
bool isa_supported(Isa isa);
// The fastest supported path: Avx512, else Avx2, else Scalar.
Isa best_isa();
// Every supported path, Scalar first: what the tests and the benchmarks compare.
std::vector<Isa> supported_isas();
// "scalar", "avx2" or "avx512".
const char *isa_name(Isa isa);

// Doubles aligned to 64 bytes (the vector paths want at least 32).
class AlignedDoubles {
public:
    AlignedDoubles() = default;
    explicit AlignedDoubles(std::size_t n);
    AlignedDoubles(AlignedDoubles &&o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr, o.n_ = 0; }
    AlignedDoubles &operator=(AlignedDoubles &&o) noexcept;
    AlignedDoubles(const AlignedDoubles &) = delete;
    AlignedDoubles &operator=(const AlignedDoubles &) = delete;
    ~AlignedDoubles() { std::free(p_); }
    double *data() { return p_; }
    const double *data() const { return p_; }
    double &operator[](std::size_t i) { return p_[i]; }
    double operator[](std::size_t i) const { return p_[i]; }
    std::size_t size() const { return n_; }

private:
    double *p_ = nullptr;
    std::size_t n_ = 0;
};

// One pass over the data after the first, which always does the stages of half-spans 1 and 2:
// the stage of half-span h, or with `fused` the stages of h and 2h together.
struct Pass {
    std::size_t h = 0;
    bool fused = false;
    bool last = false;     // its outputs are the bins: the one pass that may be pruned
    bool blocked = false;  // runs block by block (see Plan::block) with the blocked passes around it
};

// Tables of one transform length n (a power of two, at least 16). The twiddles of the stage
// of half-span h sit at [h, 2h): cos, -sin and sin of (k * -2pi) / (2h) for k < h. `passes` is
// the schedule every engine walks: stages fused in pairs while two remain, then a single one.
// The passes before the last whose butterflies stay within spans of `block` points are blocked:
// all of them run on one block of the data before the next block, which stays in the first-level
// cache meanwhile. A butterfly's operands and twiddle do not depend on that order.
struct Plan {
    std::size_t n = 0;
    unsigned log2n = 0;
    AlignedDoubles cos, nsin, sin;
    std::vector<std::uint32_t> bitrev;  // bitrev[i]: i with its log2n bits reversed
    std::vector<Pass> passes;
    std::size_t block = 0;  // a power of two dividing n
};

Plan make_plan(std::size_t n);

// Transforms re/im (n values each, 32-byte aligned) in place. The input must already be in
// bit-reversed order: re[i] + i im[i] holds input element bitrev[i]. Only bins [0, bins) are
// guaranteed afterwards (bins <= n); the others may be left unfinished when bins <= n / 4.
void transform(const Plan &plan, double *re, double *im, std::size_t bins, Isa isa);

// The transform of a windowed real frame: input element j is ((window[j] * x[j]) * scale, +0.0).
// x, window, re and im hold n values, re and im 32-byte aligned. Bins as for transform().
void transform_windowed(const Plan &plan, const double *x, const double *window, double scale, double *re,
                        double *im, std::size_t bins, Isa isa);

// Bin powers out[k - lo] = fma(re[k], re[k], im[k] * im[k]) for k in [lo, hi), the product
// im * im rounded first and the fma rounded once.
void power(const double *re, const double *im, std::size_t lo, std::size_t hi, double *out, Isa isa);

// Band powers over bands of 8 bins: for b in [lo / 8, (hi + 7) / 8), bands[b - lo / 8] starts at
// +0.0 and takes the power p of each bin k in [lo, hi) with k / 8 == b, in ascending k, when
// p > bands[b - lo / 8]: the strongest power of the band, or 0. Powers as power() computes them.
void band_powers(const double *re, const double *im, std::size_t lo, std::size_t hi, double *bands, Isa isa);

}  // namespace fft
