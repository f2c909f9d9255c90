/*
 * Tests the FFT library in two layers. Plain tests check the reference fft and fft_real against
 * exact small cases, a pure cosine and a long-double direct DFT, and check that bad lengths abort.
 * The FftPlan tests run once per instruction path and require the plan-driven transform, the
 * windowed-frame transform, bin powers and band powers to match the reference bit for bit.
 * Comparisons go through std::bit_cast so that the signs of zeros and NaN payloads count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <random>

#include "fft.hpp"
#include "fft_paths.hpp"

namespace {

using fft::Complex;

// A one-point transform is the identity. A two-point one gives the sum and difference, 3+5=8 and
// 3-5=-2. An impulse gives all ones. fft_real on empty input returns an empty result.
TEST(Fft, SmallTransforms) {
    std::vector<Complex> one{{2.5, -1.0}};
    fft::fft(one);
    EXPECT_EQ(one[0].re, 2.5);
    EXPECT_EQ(one[0].im, -1.0);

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
    const auto dc = fft::fft_real(std::vector<double>(n, 0.5));
    // 64 samples of 0.5 sum to exactly 32 in bin 0. Every other bin is zero up to rounding.
    EXPECT_EQ(dc[0].re, 32);
    for (std::size_t m = 1; m < n; ++m) EXPECT_NEAR(std::hypot(dc[m].re, dc[m].im), 0, 1e-12);

    std::vector<double> x(n);
    for (std::size_t j = 0; j < n; ++j) x[j] = std::cos(2 * M_PI * 5 * j / n);
    const auto s = fft::fft_real(x);
    for (std::size_t m = 0; m < n; ++m) {
        // Five cycles per frame put the cosine's energy in bins 5 and n-5 (59), each n/2 = 32.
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
    // A step of 17 samples 16 of the 256 bins (0, 17, ..., 255). Reducing j*m mod n keeps each
    // angle within one turn before scaling.
    for (std::size_t m = 0; m < n; m += 17) {
        std::complex<long double> acc = 0;
        for (std::size_t j = 0; j < n; ++j)
            acc += std::complex<long double>(x[j].re, x[j].im) *
                   std::polar<long double>(1, -2 * M_PIl * (long double)(j * m % n) / n);
        EXPECT_NEAR(y[m].re, (double)acc.real(), 1e-12);
        EXPECT_NEAR(y[m].im, (double)acc.imag(), 1e-12);
    }
}

TEST(FftDeathTest, LengthNotPowerOfTwoAborts) {
    // Length 0 is included, so an empty vector must abort as well. The message is matched as a
    // regular expression.
    for (std::size_t n : {0, 3, 6, 12}) {
        std::vector<Complex> x(n);
        EXPECT_DEATH(fft::fft(x), "fft length must be a power of two") << n;
    }
}

// The plan engine must give fft()'s bits, on every path, for full and pruned transforms.
class FftPlan : public EveryFftPath {};
// Names each instance by the path's isa_name. SetUp skips paths this machine cannot run.
INSTANTIATE_TEST_SUITE_P(Paths, FftPlan, kEveryFftPath, fft_path_name);

TEST_P(FftPlan, BitIdenticalToReference) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> d(-1e3, 1e3);
    for (std::size_t n : {16, 32, 64, 128, 256, 512, 1024, 2048, 4096}) {
        // One plan serves all four trials and every bin count for this n.
        const fft::Plan plan = fft::make_plan(n);
        for (int trial = 0; trial < 4; ++trial) {
            std::vector<Complex> x(n);
            // Trial 0 has purely real input. Trial 3 also puts negative zeros at the midpoint, so
            // the sign of zero must come through unchanged.
            for (auto &c : x) c = {d(rng), trial == 0 ? 0.0 : d(rng)};
            if (trial == 3) x[n / 2] = {-0.0, -0.0};
            auto expect = x;
            fft::fft(expect);
            // The counts cover the full transform, a quarter, five bins, and 465 mod n, which
            // stays below n. For example n=32 gives 17, n=256 gives 209 and n=512 gives 465.
            for (std::size_t bins : {n, n / 4, std::size_t{5}, std::size_t{465 % n}}) {
                if (bins == 0) continue;
                fft::AlignedDoubles re(n), im(n);
                // transform takes its input already permuted by plan.bitrev, so the test scatters
                // x into bit-reversed order itself.
                for (std::size_t i = 0; i < n; ++i) {
                    re[i] = x[plan.bitrev[i]].re;
                    im[i] = x[plan.bitrev[i]].im;
                }
                fft::transform(plan, re.data(), im.data(), bins, isa());
                // Only the first bins outputs are compared. Entries past them are left unchecked.
                for (std::size_t m = 0; m < bins; ++m) {
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(re[m]), std::bit_cast<std::uint64_t>(expect[m].re))
                        << "n " << n << " bins " << bins << " m " << m;
                    ASSERT_EQ(std::bit_cast<std::uint64_t>(im[m]), std::bit_cast<std::uint64_t>(expect[m].im))
                        << "n " << n << " bins " << bins << " m " << m;
                }
            }
        }
    }
}

}  // namespace

namespace {

// The windowed-frame entry gives the reference transform of the windowed values, and the bin
// powers their fma, on every path: frames of full-scale and quiet integer samples, silence
// and a clipped square, at the signature's length and at lengths of one vector tile and less.
TEST_P(FftPlan, WindowedFrameEqualsReferenceOfWindowedValues) {
    const double scale = 4.656612873077393e-10;
    std::mt19937_64 rng(3);
    struct Frame {
        const char *name;
        std::function<double(std::size_t)> sample;
    };
    // Random int32 samples; the same samples shifted right by 20; zeros; and a square wave that
    // flips between the int32 extremes every 37 samples.
    const std::vector<Frame> frames = {
        {"full scale", [&](std::size_t) { return static_cast<double>(static_cast<std::int32_t>(rng())); }},
        {"12 bits", [&](std::size_t) { return static_cast<double>(static_cast<std::int32_t>(rng()) >> 20); }},
        {"silence", [](std::size_t) { return 0.0; }},
        {"square", [](std::size_t j) { return (j / 37) % 2 ? 2147483647.0 : -2147483648.0; }},
    };
    for (std::size_t n : {4096, 16, 32, 64, 128, 512}) {
        const fft::Plan plan = fft::make_plan(n);
        // For n below 465 the whole spectrum is requested.
        const std::size_t bins = std::min<std::size_t>(465, n);
        fft::AlignedDoubles w(n);
        // A raised-cosine window in j, shared by all four frames at this length.
        for (std::size_t j = 0; j < n; ++j) w[j] = (1.0 - std::cos(j * 0.0015)) * 0.5;
        for (const Frame &f : frames) {
            SCOPED_TRACE(testing::Message() << f.name << ", n " << n);
            fft::AlignedDoubles x(n), re(n), im(n);
            std::vector<double> windowed(n);
            for (std::size_t j = 0; j < n; ++j) {
                x[j] = f.sample(j);
                // The reference multiplies by the window first and then by scale. Bit equality
                // requires transform_windowed to round in the same order.
                windowed[j] = (w[j] * x[j]) * scale;
            }
            const auto expect = fft::fft_real(windowed);
            fft::transform_windowed(plan, x.data(), w.data(), scale, re.data(), im.data(), bins, isa());
            std::vector<double> power(bins);
            // Powers for bins 3 to bins-1 are written from out[0], so bin k lands at power[k-3],
            // as the loop below checks.
            fft::power(re.data(), im.data(), 3, bins, power.data(), isa());
            for (std::size_t m = 0; m < bins; ++m) {
                ASSERT_EQ(std::bit_cast<std::uint64_t>(re[m]), std::bit_cast<std::uint64_t>(expect[m].re)) << m;
                ASSERT_EQ(std::bit_cast<std::uint64_t>(im[m]), std::bit_cast<std::uint64_t>(expect[m].im)) << m;
            }
            for (std::size_t k = 3; k < bins; ++k) {
                // im*im is rounded before it enters the fma, while re*re is not.
                const double p = std::fma(expect[k].re, expect[k].re, expect[k].im * expect[k].im);
                ASSERT_EQ(std::bit_cast<std::uint64_t>(power[k - 3]), std::bit_cast<std::uint64_t>(p)) << k;
            }
        }
    }
}

// Bin powers of every range shape: empty, shorter than a vector, vectors and a tail, with
// values whose product im * im must be rounded before the fma to give the expected bits.
TEST_P(FftPlan, PowerOfEveryRange) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> d(-1, 1);
    fft::AlignedDoubles re(64), im(64);
    // im is scaled by 1e150, so im*im is near 1e300. Index 7 holds negative zeros.
    for (std::size_t i = 0; i < 64; ++i) re[i] = d(rng), im[i] = d(rng) * 1e150;
    re[7] = -0.0, im[7] = -0.0;
    struct Range {
        std::size_t lo, hi;
    };
    for (const Range r : {Range{0, 0}, {3, 3}, {0, 1}, {5, 12}, {1, 9}, {3, 35}, {0, 64}, {8, 16}, {17, 64}}) {
        // One extra slot holds the sentinel 42 to catch writes at or past hi. The empty ranges
        // {0,0} and {3,3} must write nothing.
        std::vector<double> out(r.hi - r.lo + 1, 42.0);
        fft::power(re.data(), im.data(), r.lo, r.hi, out.data(), isa());
        for (std::size_t k = r.lo; k < r.hi; ++k)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(out[k - r.lo]),
                      std::bit_cast<std::uint64_t>(std::fma(re[k], re[k], im[k] * im[k])))
                << r.lo << ".." << r.hi << " k " << k;
        EXPECT_EQ(out[r.hi - r.lo], 42.0) << "written past " << r.hi;
    }
}

// Band powers against the rule written out: each band starts at +0.0 and takes a bin's fma power
// only when greater, bins ascending. Spectra with ties, zeros of both signs, infinities and NaNs
// (never taken), over ranges that start and end inside bands, on band edges, and span several
// groups of eight bands.
TEST_P(FftPlan, BandPowersTakeTheStrongestBin) {
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> d(-1, 1);
    const std::size_t n = 640;
    fft::AlignedDoubles re(n), im(n);
    for (std::size_t i = 0; i < n; ++i) {
        re[i] = d(rng), im[i] = d(rng);
        // Each special case hits about one bin in 16. NaN in im and -infinity in re give NaN and
        // +infinity powers.
        switch (rng() % 16) {
        case 0: re[i] = im[i] = -0.0; break;
        case 1: re[i] = 0.0, im[i] = -0.0; break;
        case 2: re[i] = re[i > 0 ? i - 1 : 0], im[i] = im[i > 0 ? i - 1 : 0]; break;  // a tie
        case 3: im[i] = std::numeric_limits<double>::quiet_NaN(); break;
        case 4: re[i] = -std::numeric_limits<double>::infinity(); break;
        default: break;
        }
    }
    // Bins 40 to 47 make up band 5, whose power must come out as +0.0.
    for (std::size_t i = 40; i < 48; ++i) re[i] = im[i] = -0.0;  // a band of zeros only
    struct Range {
        std::size_t lo, hi;
    };
    for (const Range r : {Range{3, 465}, {0, 8}, {5, 6}, {0, 1}, {9, 64}, {8, 16}, {1, 200}, {40, 48}, {0, 640},
                          {7, 9}, {100, 100}}) {
        // Bands are 8 bins wide, with the end rounded up. For {3,465}, first=0 and end=59. The
        // extra slot, plus any band the range does not reach, must keep the 42 sentinel.
        const std::size_t first = r.lo / 8, end = (r.hi + 7) / 8;
        std::vector<double> expect(end - first + 1, 42.0), got(end - first + 1, 42.0);
        for (std::size_t k = r.lo; k < r.hi; ++k) {
            double &band = expect[k / 8 - first];
            // A band restarts at the range start even mid-band, so lo=5 resets band 0 at bin 5
            // rather than bin 0.
            if (k == r.lo || k % 8 == 0) band = 0.0;
            const double p = std::fma(re[k], re[k], im[k] * im[k]);
            // The strict comparison means a NaN power never replaces a band, and a tie keeps the
            // earlier bin. fma of zeros of either sign yields +0.0, which never replaces the
            // initial +0.0.
            if (p > band) band = p;
        }
        // {100,100} is empty, so every slot must still hold 42 afterwards.
        fft::band_powers(re.data(), im.data(), r.lo, r.hi, got.data(), isa());
        for (std::size_t b = 0; b < got.size(); ++b)
            ASSERT_EQ(std::bit_cast<std::uint64_t>(got[b]), std::bit_cast<std::uint64_t>(expect[b]))
                << r.lo << ".." << r.hi << " band " << first + b;
    }
}

}  // namespace
