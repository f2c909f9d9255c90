/*
 * Tests the peak-signature analysis: frame counts, channel checks, mixes that cancel, peak order
 * and range, and error kinds for WAV input. generated() supplies one shared set of inputs. On
 * these, the production analysis must equal the literal twin exactly on every FFT path, which
 * SignaturePath instantiates from kEveryFftPath. The same inputs also check fine signatures and
 * their bins, and little-endian PCM bytes read in place. WAV files of every encoding are streamed
 * hop by hop and compared with decoding first.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "ffi.hpp"
#include "fft_paths.hpp"
#include "literal.hpp"
#include "nolk_audio.hpp"
#include "peaks.hpp"
#include "reference.hpp"
#include "support.hpp"
#include "wav.hpp"

using namespace support;
using peaks::Signature;

namespace {

// Records a failed analysis as a non-fatal failure and returns an empty Signature, so the calling
// test goes on.
Signature sig(const std::vector<std::int32_t> &s, std::uint16_t ch) {
    auto r = peaks::signature(s, ch);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : Signature{};
}

TEST(Signature, RejectsBadChannelLayouts) {
    const auto zero = peaks::signature(std::vector<std::int32_t>{}, 0);
    ASSERT_FALSE(zero.ok());
    EXPECT_EQ(zero.error().kind, peaks::SignatureError::Kind::InvalidInput);
    EXPECT_EQ(zero.error().message(), "channels == 0");
    const auto ragged = peaks::signature(std::vector<std::int32_t>(5, 1), 2);
    ASSERT_FALSE(ragged.ok());
    EXPECT_EQ(ragged.error().message(), "samples not a whole number of interleaved frames");
}

// From the cases, n samples per channel give 0 frames below 4096, else (n - 4096) / 2048 + 1. For
// example, 3 * 20000 samples on 3 channels give n = 20000 and 15904 / 2048 = 7, so 8 frames.
TEST(Signature, FrameCounts) {
    struct Case {
        std::size_t samples;
        std::uint16_t channels;
        std::uint32_t frames;
    };
    for (const Case c : {Case{0, 1, 0}, {4095, 1, 0}, {4096, 1, 1}, {4096 + 2047, 1, 1},
                         {4096 + 2048, 1, 2}, {8192, 2, 1}, {3 * 20000, 3, 8}}) {
        const Signature s = sig(std::vector<std::int32_t>(c.samples, 0), c.channels);
        EXPECT_EQ(s.frame_count, c.frames) << c.samples << "/" << c.channels;
        EXPECT_TRUE(s.peaks.empty());  // silence
    }
}

// In both inputs the per-frame channel mix comes out as zero, so the analysis sees silence.
TEST(Signature, MixesThatCancelHaveNoPeaks) {
    const auto left = noise(4096 * 3, 1 << 28, 5);
    std::vector<std::int32_t> inverted, alternating;
    for (std::size_t i = 0; i < left.size(); ++i) {
        inverted.insert(inverted.end(), {left[i], -left[i]});
        alternating.insert(alternating.end(), {i % 2 ? 1 : -1, 0});  // means truncate to 0
    }
    EXPECT_TRUE(sig(inverted, 2).peaks.empty());
    EXPECT_TRUE(sig(alternating, 2).peaks.empty());
}

// A 4096-sample tone gives exactly one frame. Bin 100 lands in band 100 / 8 = 12, the same
// bin-to-band rule FineEqualsLiteral checks.
TEST(Signature, ToneOnBin100IsOnePeakInBand12) {
    const Signature s = sig(tone(4096, 100, 1 << 30), 1);
    ASSERT_EQ(s.frame_count, 1u);
    ASSERT_EQ(s.peaks.size(), 1u);
    EXPECT_EQ(s.peaks[0], (peaks::Peak{0, 12}));
}

// Generated inputs on which the production analysis must equal the literal one exactly.
struct Input {
    std::string name;
    std::vector<std::int32_t> samples;
    std::uint16_t channels;
};

// Noise at several levels, tones on and between bins, voices, silence, clipped squares, stereo,
// five channels, and lengths at the frame edges. Noise of 4095 samples gives 0 frames, 4096 and
// 6143 give 1, and 6144 gives 2.
std::vector<Input> generated() {
    std::vector<Input> v;
    for (int level : {1, 12, 24, 31})
        v.push_back({"noise 2^" + std::to_string(level), noise(4096 * 8, (1u << level) - 1, level), 1});
    for (double bin : {100.0, 100.5, 37.25, 463.9, 3.0})
        v.push_back({"tone " + std::to_string(bin), tone(4096 * 4 + 777, bin, 1e9), 1});
    for (std::uint64_t seed : {1ull, 42ull, 0xdeadbeefull})
        v.push_back({"voices " + std::to_string(seed), reference::voices_samples(seed, 2048 * 23 + 5), 1});
    v.push_back({"silence", std::vector<std::int32_t>(4096 * 3), 1});
    {
        auto clipped = tone(4096 * 4, 41.7, 4e9);  // lround saturates into full-scale squares
        // Every sample is forced to the full-scale value of its sign.
        for (auto &x : clipped) x = x >= 0 ? INT32_MAX : INT32_MIN;
        v.push_back({"clipped full scale", clipped, 1});
    }
    {
        const auto a = noise(4096 * 5, INT32_MAX, 9), b = tone(4096 * 5, 200.2, 2e9);
        std::vector<std::int32_t> st;
        for (std::size_t i = 0; i < a.size(); ++i) st.insert(st.end(), {a[i], b[i]});
        v.push_back({"stereo noise + tone", st, 2});
    }
    v.push_back({"5 channels", noise(5 * (4096 * 3 + 100), INT32_MAX, 3), 5});
    for (std::size_t len : {4095, 4096, 6143, 6144})
        v.push_back({"noise length " + std::to_string(len), noise(len, 1 << 20, len), 1});
    return v;
}

// Every FFT path's analysis, of arrays and of WAV files read hop by hop.
class SignaturePath : public EveryFftPath {};
INSTANTIATE_TEST_SUITE_P(Paths, SignaturePath, kEveryFftPath, fft_path_name);

TEST_P(SignaturePath, ProductionEqualsLiteral) {
    for (const Input &in : generated()) {
        SCOPED_TRACE(in.name);
        const Signature expect = literal::signature(in.samples, in.channels);
        // The detail entry point takes the instruction set explicitly, so each parameter runs its
        // own path.
        auto got = peaks::detail::signature(in.samples, in.channels, isa());
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(got->frame_count, expect.frame_count);
        EXPECT_EQ(got->peaks, expect.peaks);
    }
}

// The bins of a fine signature: the same peaks as the plain analysis, each with the bin the literal
// twin saw give its band the power, on every path (the AVX paths compute the powers the bins are
// read back from).
TEST_P(SignaturePath, FineEqualsLiteral) {
    for (const Input &in : generated()) {
        SCOPED_TRACE(in.name);
        const peaks::FineSignature expect = literal::fine_signature(in.samples, in.channels);
        const std::int32_t *p = in.samples.data();
        // The reader is given the frame count, the channel count and a callback that returns
        // interleaved sample i.
        const auto got = peaks::fine_signature_from_reader(in.samples.size() / in.channels, in.channels,
                                                           [p](std::uint64_t i) { return p[i]; }, isa());
        EXPECT_EQ(got, expect);
        ASSERT_EQ(got.bins.size(), got.signature.peaks.size());
        for (std::size_t i = 0; i < got.bins.size(); ++i) {
            // A bin maps to band bin / 8, so bins 96 to 103 all give band 12.
            EXPECT_EQ(got.bins[i] / 8, got.signature.peaks[i].band);
            EXPECT_GE(got.bins[i], peaks::kFirstBin);
            EXPECT_LE(got.bins[i], peaks::kLastBin);
        }
        // The little-endian entry point is compared only on its signature part.
        const auto le = peaks::fine_signature_le(le_bytes(in.samples), in.channels);
        ASSERT_TRUE(le.ok());
        EXPECT_EQ(le->signature, got.signature);
    }
}

TEST(Signature, PcmBytesReadInPlaceEqualLiteral) {
    for (const Input &in : generated()) {
        SCOPED_TRACE(in.name);
        const Signature expect = literal::signature(in.samples, in.channels);
        // The exports read PCM bytes in place; converting them into a sample list first agrees.
        const Bytes pcm = le_bytes(in.samples);
        // Round-trips the bytes, so a difference below points at the analysis, not at the byte
        // layout.
        EXPECT_EQ(ffi::pcm_i32_le(pcm), in.samples);
        auto le = peaks::signature_le(pcm, in.channels);
        ASSERT_TRUE(le.ok());
        EXPECT_EQ(*le, expect);
    }
}

// Bands stay at most 58 and frames below frame_count. Peaks are strictly increasing by frame, then
// band, so no peak appears twice.
TEST(Signature, PeaksSortedAndInRange) {
    const auto s = sig(noise(4096 * 20, INT32_MAX, 77), 1);
    ASSERT_FALSE(s.peaks.empty());
    for (std::size_t i = 0; i < s.peaks.size(); ++i) {
        EXPECT_LE(s.peaks[i].band, 58);
        EXPECT_LT(s.peaks[i].frame, s.frame_count);
        if (i > 0) {
            const auto &a = s.peaks[i - 1], &b = s.peaks[i];
            EXPECT_TRUE(a.frame < b.frame || (a.frame == b.frame && a.band < b.band));
        }
    }
}

// A valid file at 48000 Hz fails on rate. Sixty-four bytes of 'x' fail in decoding, with the
// message naming the RIFF signature.
TEST(SignatureOfWav, RateAndDecodeFailures) {
    const auto rate = nolk_audio::signature_of_wav(wav_file(1, 1, 48000, 16, Bytes(9000, 1)));
    ASSERT_FALSE(rate.ok());
    EXPECT_EQ(rate.error().kind, peaks::SignatureError::Kind::SampleRate);
    EXPECT_EQ(rate.error().message(), "wav sample rate ≠ 44100 Hz");

    const auto magic = nolk_audio::signature_of_wav(Bytes(64, 'x'));
    ASSERT_FALSE(magic.ok());
    EXPECT_EQ(magic.error().kind, peaks::SignatureError::Kind::Decode);
    EXPECT_EQ(magic.error().message(), "invalid magic: riff signature");
}

// Reading the file's samples hop by hop must equal decoding first, for every encoding.
TEST_P(SignaturePath, StreamingWavEqualsDecodeThenSignature) {
    struct Case {
        const char *name;
        Bytes file;
    };
    // The 333 extra frames leave a partial hop at the end, so the streamed reader has to handle a
    // tail.
    const std::size_t frames = 4096 * 3 + 333;
    std::vector<double> f(frames * 2);
    // Float samples stay well inside plus or minus one: a sine at 0.7 plus at most 0.06.
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = std::sin(i * 0.01) * 0.7 + (i % 7) * 0.01;
    std::vector<float> f32(f.begin(), f.end());
    const std::vector<Case> cases = {
        {"pcm8 mono", wav_file(1, 1, 44100, 8, pcm_data(noise(frames, 127, 1), 8))},
        {"pcm16 stereo", wav_file(1, 2, 44100, 16, pcm_data(noise(2 * frames, 32767, 2), 16))},
        {"pcm24 3ch", wav_file(1, 3, 44100, 24, pcm_data(noise(3 * frames, (1 << 23) - 1, 3), 24))},
        {"pcm32 mono", wav_file(1, 1, 44100, 32, pcm_data(noise(frames, INT32_MAX, 4), 32))},
        {"float32 stereo", wav_file(3, 2, 44100, 32, float_data(f32))},
        {"float64 stereo", wav_file(3, 2, 44100, 64, float_data(f))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = wav::decode(c.file);
        ASSERT_TRUE(decoded.ok());
        const auto streamed = nolk_audio::detail::signature_of_wav(c.file, isa());
        ASSERT_TRUE(streamed.ok());
        const auto whole = peaks::detail::signature(decoded->samples, decoded->channels, isa());
        ASSERT_TRUE(whole.ok());
        EXPECT_EQ(*streamed, *whole);
        // Requiring peaks keeps the comparison from passing between two empty lists.
        EXPECT_FALSE(streamed->peaks.empty());
    }
}

}  // namespace
