/*
 * Tests the reference byte streams, compared as hex strings: decode streams from decoded samples
 * and from parsed layouts, signature streams, match streams and band masks. The voices generator
 * is checked bit for bit against literal_voices, which recomputes it here from the envelope rule.
 * Further tests cover its zero output below one block, its determinism, its shared prefixes and
 * its clipping.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "reference.hpp"
#include "support.hpp"

using support::Bytes;
using support::hex;

namespace {

std::string hex_of(const bytes::Buffer &b) { return hex(b.begin(), b.size); }

// Big-endian header: rate 44100 (0000ac44), 2 channels, 16 bits, then 3 and 6, the frame and
// sample counts of six samples. The samples follow as little-endian 32-bit words, so -2 becomes
// feffffff, for 16 + 24 = 40 bytes.
TEST(DecodeStream, HeaderThenLittleEndianSamples) {
    wav::Wav w;
    w.sample_rate = 44100;
    w.channels = 2;
    w.bits_per_sample = 16;
    w.samples = {-2, 1, 0, 0, 0, 0};
    const auto s = reference::decode_stream(w);
    ASSERT_EQ(s.size, 40u);
    EXPECT_EQ(hex_of(s).substr(0, 32), "0000ac440002001000000003" "00000006");
    EXPECT_EQ(hex_of(s).substr(32, 16), "feffffff01000000");

    w.samples.clear();
    EXPECT_EQ(hex_of(reference::decode_stream(w)), "0000ac4400020010" "0000000000000000");
}

// The stream of a parsed file equals the stream of its decoded samples, for every encoding.
TEST(DecodeStream, FromLayoutEqualsFromDecodedSamples) {
    // Each depth gets the noise shifted down to its width. The float files get it divided by 1e9.
    const auto s = support::noise(300, 1 << 30, 4);
    std::vector<std::int32_t> s8, s16, s24;
    std::vector<double> f64;
    for (auto x : s) s8.push_back(x >> 24), s16.push_back(x >> 16), s24.push_back(x >> 8), f64.push_back(x / 1e9);
    const std::vector<float> f32(f64.begin(), f64.end());
    for (const Bytes &file : {support::wav_file(1, 3, 8000, 8, support::pcm_data(s8, 8)),
                              support::wav_file(1, 2, 44100, 16, support::pcm_data(s16, 16)),
                              support::wav_file(1, 1, 22050, 24, support::pcm_data(s24, 24)),
                              support::wav_file(1, 5, 44100, 32, support::pcm_data(s, 32)),
                              support::wav_file(3, 2, 48000, 32, support::float_data(f32)),
                              support::wav_file(3, 4, 44100, 64, support::float_data(f64))}) {
        const auto wav = wav::decode(file);
        const auto layout = wav::parse(file);
        ASSERT_TRUE(wav.ok() && layout.ok());
        // wav::parse yields a layout without decoded samples; its stream must equal the decoded
        // file's byte for byte.
        EXPECT_EQ(hex_of(reference::decode_stream(*layout)), hex_of(reference::decode_stream(*wav)));
    }
}

peaks::Signature signature_of(std::vector<peaks::Peak> p, std::uint32_t frames) {
    return {std::move(p), frames};
}

// Two 32-bit words and a 64-bit field make a 16-byte head, then 6 bytes per peak: a 32-bit frame
// and a 16-bit band. Five peaks therefore give 16 + 30 bytes, and {1, 2} is written 000000010002.
TEST(SignatureStream, LayoutAndBandMask) {
    EXPECT_EQ(hex_of(reference::signature_stream({})), std::string(32, '0'));
    EXPECT_EQ(hex_of(reference::signature_stream(signature_of({}, 5))), "00000005" + std::string(24, '0'));
    EXPECT_EQ(hex_of(reference::signature_stream(signature_of({{0, 3}}, 1))),
              "00000001" "00000001" "0000000000000008" "000000000003");
    const auto five = reference::signature_stream(signature_of({{0, 5}, {0, 40}, {1, 2}, {3, 2}, {3, 9}}, 4));
    ASSERT_EQ(five.size, 16u + 30u);
    EXPECT_EQ(hex_of(five).substr(0, 32), "00000004" "00000005" "0000000000000024");
    EXPECT_EQ(hex_of(five).substr(32), "000000000005" "000000000028" "000000010002" "000000030002" "000000030009");
    // Bands of 64 and above wrap onto the same 64 bits.
    EXPECT_EQ(reference::band_mask(std::vector<peaks::Peak>{{0, 64}, {1, 130}}), 0x5u);
}

// Twelve-byte head: the query's frame count, its peak count and the number of matches. Each match
// takes 20 bytes in list order. The second initializer comes first, then the first as a signed
// 64-bit value (-3 as fffffffffffffffd), then the third and fourth; the fifth is not written.
TEST(MatchStream, LayoutInListOrder) {
    const peaks::Signature q = signature_of({{0, 1}, {2, 3}}, 7);
    EXPECT_EQ(hex_of(reference::match_stream(q, {})), "00000007" "00000002" "00000000");
    const std::vector<table::Match> m = {{7, 2, 5, 9, 0}, {-3, 0, 1, 1, 0}};
    const auto s = reference::match_stream(q, m);
    ASSERT_EQ(s.size, 52u);
    EXPECT_EQ(hex_of(s).substr(24), "00000002" "0000000000000007" "00000005" "00000009"
                                    "00000000" "fffffffffffffffd" "00000001" "00000001");
}

// The voices, computed here from the envelope rule itself: for every sample, the latest onset
// at most nine blocks back, with the decay factors 0.82^j in their square-and-multiply order.
std::vector<std::int32_t> literal_voices(std::uint64_t seed, std::uint64_t n) {
    std::vector<std::int32_t> out(n, 0);
    // With B whole blocks of 2048 samples, each of the 10 voices draws B values from the stepped
    // state. Voices fill in turn, so voice v uses draws v*B to v*B + B - 1.
    const std::uint64_t B = n / 2048;
    if (B == 0) return out;
    const double q2 = 0.82 * 0.82, q4 = q2 * q2, q8 = q4 * q4;
    // Each factor is multiplied in a fixed order, because a different rounding order would break
    // bit-exact equality.
    const double f[10] = {1, 0.82, q2, 0.82 * q2, q4, 0.82 * q4, q2 * q4, (0.82 * q2) * q4, q8, 0.82 * q8};
    const std::uint32_t P[10] = {190, 98, 66, 50, 40, 34, 28, 26, 22, 20};
    std::vector<std::vector<std::uint64_t>> z(10, std::vector<std::uint64_t>(B));
    std::uint64_t state = seed;
    for (auto &voice : z)
        for (auto &draw : voice) {
            state += 0x9e3779b97f4a7c15ull;
            std::uint64_t x = state;
            x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
            x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
            draw = x ^ (x >> 31);
        }
    for (std::uint64_t i = 0; i < n; ++i) {
        // Samples past the last whole block reuse its envelopes. For n = 2048 * 3 + 100, B = 3 and
        // sample 6200 gives min(3, 2) = 2.
        const std::uint64_t c = std::min(i / 2048, B - 1);
        double s = 0.0;
        for (int v = 0; v < 10; ++v) {
            double e = 0.0;
            for (std::uint64_t d = 0; d <= std::min<std::uint64_t>(c, 9); ++d) {
                const std::uint64_t zz = z[v][c - d];
                // A draw divisible by 23 marks an onset. Scanning back from d = 0 and breaking
                // means the latest onset wins, decayed by f[d].
                if (zz % 23 == 0) {
                    e = f[d] * ((static_cast<double>(zz >> 32) * 0x1p-64) * 0.45 + 0.5);
                    break;
                }
            }
            // Each active voice is a square wave of period P[v]: plus in the first half, minus in
            // the second.
            if (e > 0) s += (i % P[v] < P[v] / 2) ? e : -e;
        }
        s = std::max(-0.95, std::min(0.95, s));
        // The clipped sum is scaled to the 32-bit range and truncated toward zero.
        out[i] = static_cast<std::int32_t>(s * 2147483647.0);
    }
    return out;
}

TEST(Voices, EqualLiteralComputation) {
    for (std::uint64_t seed : {0ull, 1ull, 56371ull, 201583ull, 0xffffffffffffffffull})
        for (std::uint64_t n : {2048ull, 2048ull * 3 + 100, 2048ull * 40})
            EXPECT_EQ(reference::voices_samples(seed, n), literal_voices(seed, n)) << seed << " " << n;
}

TEST(Voices, ZerosBelowOneBlockAndDeterministic) {
    EXPECT_TRUE(reference::voices_samples(9, 0).empty());
    const auto short_one = reference::voices_samples(9, 2047);
    EXPECT_TRUE(std::all_of(short_one.begin(), short_one.end(), [](int x) { return x == 0; }));
    EXPECT_EQ(reference::voices_samples(123, 50000), reference::voices_samples(123, 50000));
}

// a and b both have B = 7, so they draw the same values and the extra 2000 samples only extend the
// tail. c has B = 8, which shifts every later voice's draws.
TEST(Voices, SameBlockCountSharesPrefix) {
    const auto a = reference::voices_samples(5, 2048 * 7), b = reference::voices_samples(5, 2048 * 7 + 2000);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin()));
    // The tail continues with the envelopes of the last whole block.
    const auto c = reference::voices_samples(5, 2048 * 8);
    EXPECT_FALSE(std::equal(a.begin(), a.end(), c.begin()));  // draws land elsewhere
}

TEST(Voices, ClipsExactlyAtM) {
    // M is 0.95 scaled and truncated exactly as the generator does. Seeds are tried until some
    // sample reaches plus or minus M, so the clip is shown to be hit and never passed.
    const std::int32_t M = static_cast<std::int32_t>(0.95 * 2147483647.0);
    bool reached = false;
    for (std::uint64_t seed = 0; seed < 40 && !reached; ++seed) {
        const auto v = reference::voices_samples(seed, 2048 * 200);
        for (std::int32_t x : v) {
            ASSERT_LE(x, M);
            ASSERT_GE(x, -M);
            reached = reached || x == M || x == -M;
        }
    }
    EXPECT_TRUE(reached);
}

}  // namespace
