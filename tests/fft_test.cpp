/*
 * Tests the FFT routines: `fft()` transforms a `Complex` vector in place, `fft_real()` takes real
 * samples, and lengths that are not a power of two abort. The plan engine is checked against
 * `fft()` bit for bit. A plan from `make_plan` is run through `transform` (and
 * `transform_windowed` plus `power`) on every instruction set `isas()` lists. Callers must load
 * the input in `plan.bitrev` order; the first `bins` outputs come back in natural order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <random>

#include "fft.hpp"

namespace {

using fft::Complex;

// Scalar is always listed and AVX2 only where the machine supports it, so each plan test covers
// every path that can run here.
std::vector<fft::Isa> isas() {
    std::vector<fft::Isa> v{fft::Isa::Scalar};
    if (fft::isa_supported(fft::Isa::Avx2)) v.push_back(fft::Isa::Avx2);
    return v;
}

TEST(Fft, SmallTransforms) {
    std::vector<Complex> one{{2.5, -1.0}};
    fft::fft(one);
    EXPECT_EQ(one[0].re, 2.5);
    EXPECT_EQ(one[0].im, -1.0);

    // A two-point transform is a sum and a difference: 3+5 = 8 and 3-5 = -2, both with zero
    // imaginary parts.
    const auto two = fft::fft_real(std::vector<double>{3, 5});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].re, 8);
    EXPECT_EQ(two[0].im, 0);
    EXPECT_EQ(two[1].re, -2);
    EXPECT_EQ(two[1].im, 0);

    for (const Complex &c : fft::fft_real(std::vector<double>{1, 0, 0, 0})) {
        EXPECT_EQ(c.re, 1);
        EXPECT_EQ(c.im, 0);
    }
    EXPECT_TRUE(fft::fft_real(std::vector<double>{}).empty());
}

TEST(Fft, ConstantAndCosine) {
    const std::size_t n = 64;
    // Sixty-four samples of 0.5 put 64 × 0.5 = 32 exactly in bin 0 and nothing anywhere else.
    const auto dc = fft::fft_real(std::vector<double>(n, 0.5));
    EXPECT_EQ(dc[0].re, 32);
    for (std::size_t m = 1; m < n; ++m) EXPECT_NEAR(std::hypot(dc[m].re, dc[m].im), 0, 1e-12);

    std::vector<double> x(n);
    for (std::size_t j = 0; j < n; ++j) x[j] = std::cos(2 * M_PI * 5 * j / n);
    const auto s = fft::fft_real(x);
    for (std::size_t m = 0; m < n; ++m) {
        // A cosine of 5 cycles splits its energy between bin 5 and its mirror, n-5 = 59, each
        // getting n/2 = 32.
        const double expect = (m == 5 || m == n - 5) ? n / 2.0 : 0.0;
        EXPECT_NEAR(s[m].re, expect, 1e-9) << m;
        EXPECT_NEAR(s[m].im, 0, 1e-9) << m;
    }
}

TEST(Fft, MatchesNaiveDft) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> d(-1, 1);
    const std::size_t n = 256;
    std::vector<Complex> x(n);
    for (auto &c : x) c = {d(rng), d(rng)};
    auto y = x;
    fft::fft(y);
    for (std::size_t m = 0; m < n; m += 17) {
        // The reference DFT accumulates in long double and checks only every 17th bin to keep the
        // O(n²) loop short.
        std::complex<long double> acc = 0;
        for (std::size_t j = 0; j < n; ++j)
            acc += std::complex<long double>(x[j].re, x[j].im) *
                   std::polar<long double>(1, -2 * M_PIl * (long double)(j * m % n) / n);
        EXPECT_NEAR(y[m].re, (double)acc.real(), 1e-12);
        EXPECT_NEAR(y[m].im, (double)acc.imag(), 1e-12);
    }
}

TEST(FftDeathTest, LengthNotPowerOfTwoAborts) {
    // Zero counts as not a power of two and must abort with the same message.
    for (std::size_t n : {0, 3, 6, 12}) {
        std::vector<Complex> x(n);
        EXPECT_DEATH(fft::fft(x), "fft length must be a power of two") << n;
    }
}

// The plan engine must give fft()'s bits, on every path, for full and pruned transforms.
TEST(FftPlan, BitIdenticalToReferenceOnBothPaths) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> d(-1e3, 1e3);
    for (std::size_t n : {16, 32, 64, 128, 1024, 4096}) {
        const fft::Plan plan = fft::make_plan(n);
        for (int trial = 0; trial < 4; ++trial) {
            std::vector<Complex> x(n);
            // Trial 0 has all imaginary parts zero, and trial 3 adds a negative zero at n/2, so
            // the bitwise check also sees signed zeros.
            for (auto &c : x) c = {d(rng), trial == 0 ? 0.0 : d(rng)};
            if (trial == 3) x[n / 2] = {-0.0, -0.0};
            auto expect = x;
            fft::fft(expect);
            for (fft::Isa isa : isas()) {
                // Pruned outputs: all bins, a quarter, 5, and 465 % n (1 for n = 16, 465 for n =
                // 1024); a count of zero is skipped.
                for (std::size_t bins : {n, n / 4, std::size_t{5}, std::size_t{465 % n}}) {
                    if (bins == 0) continue;
                    fft::AlignedDoubles re(n), im(n);
                    for (std::size_t i = 0; i < n; ++i) {
                        // The input is scattered through `plan.bitrev` before `transform`, as the
                        // plan expects.
                        re[i] = x[plan.bitrev[i]].re;
                        im[i] = x[plan.bitrev[i]].im;
                    }
                    fft::transform(plan, re.data(), im.data(), bins, isa);
                    for (std::size_t m = 0; m < bins; ++m) {
                        // Comparing bit patterns makes any rounding difference or sign-of-zero
                        // difference fail, not just large errors.
                        ASSERT_EQ(std::bit_cast<std::uint64_t>(re[m]), std::bit_cast<std::uint64_t>(expect[m].re))
                            << "n " << n << " bins " << bins << " isa " << int(isa) << " m " << m;
                        ASSERT_EQ(std::bit_cast<std::uint64_t>(im[m]), std::bit_cast<std::uint64_t>(expect[m].im))
                            << "n " << n << " bins " << bins << " isa " << int(isa) << " m " << m;
                    }
                }
            }
        }
    }
}

}  // namespace

namespace {

// The windowed-frame entry gives the reference transform of the windowed values, on both paths.
TEST(FftPlan, WindowedFrameEqualsReferenceOfWindowedValues) {
    const std::size_t n = 4096;
    const fft::Plan plan = fft::make_plan(n);
    std::mt19937_64 rng(3);
    std::vector<double> x(n), w(n), wrev(n), windowed(n);
    for (std::size_t j = 0; j < n; ++j) {
        x[j] = static_cast<double>(static_cast<std::int32_t>(rng()));
        w[j] = (1.0 - std::cos(j * 0.0015)) * 0.5;
        // The expected input is formed as (w*x) times the scale, in that order; the bitwise
        // comparison makes the order of rounding matter.
        windowed[j] = (w[j] * x[j]) * 4.656612873077393e-10;
    }
    // The window is passed in bit-reversed order, while the samples `a` stay in natural order.
    for (std::size_t i = 0; i < n; ++i) wrev[i] = w[plan.bitrev[i]];
    const auto expect = fft::fft_real(windowed);
    for (fft::Isa isa : isas()) {
        fft::AlignedDoubles a(n), re(n), im(n);
        for (std::size_t j = 0; j < n; ++j) a[j] = x[j];
        fft::AlignedDoubles wr(n);
        for (std::size_t i = 0; i < n; ++i) wr[i] = wrev[i];
        fft::transform_windowed(plan, a.data(), wr.data(), 4.656612873077393e-10, re.data(), im.data(), 465, isa);
        std::vector<double> power(462);
        // Power is taken over bins 3 to 464 into 462 values, each required to equal `fma(re, re,
        // im*im)` of the reference bin.
        fft::power(re.data(), im.data(), 3, 465, power.data(), isa);
        for (std::size_t m = 0; m < 465; ++m) {
            ASSERT_EQ(std::bit_cast<std::uint64_t>(re[m]), std::bit_cast<std::uint64_t>(expect[m].re)) << m;
            ASSERT_EQ(std::bit_cast<std::uint64_t>(im[m]), std::bit_cast<std::uint64_t>(expect[m].im)) << m;
        }
        for (std::size_t k = 3; k < 465; ++k)
            ASSERT_EQ(power[k - 3], std::fma(expect[k].re, expect[k].re, expect[k].im * expect[k].im)) << k;
    }
}

}  // namespace
