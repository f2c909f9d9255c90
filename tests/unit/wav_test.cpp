/*
 * Checks the WAV decoder against byte images built with the support helpers. One table of
 * malformed inputs pins the error kind and text, and for truncation also the needed and available
 * byte counts. Further tables pin how each PCM and float encoding maps onto 32-bit samples, how
 * floats round, which header fields come back, and how the chunk walk treats order, duplicates,
 * padding, extra bytes and short data. The helper decoded() turns a failed decode into a test
 * failure and returns an empty Wav, so the comparisons that follow still run and report.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support.hpp"
#include "wav.hpp"

using namespace support;
using error::Kind;

namespace {

// One malformed input and the error it must give; needed and available default to zero because
// they are compared only when kind is Truncated.
struct Rejected {
    const char *name;
    Bytes input;
    Kind kind;
    const char *text;
    std::uint64_t needed = 0, available = 0;
};

// A minimal well-formed fmt chunk (PCM, 2 channels, 16 bits) and a 4-byte data chunk, so that a
// case can break exactly one thing.
Bytes fmt16() { return chunk("fmt ", fmt_payload(1, 2, 44100, 16)); }
Bytes data4() { return chunk("data", Bytes(4, 0)); }

// Builds a bare 12-byte-or-longer RIFF header with a zero size field, then zero-pads to len, so
// the magic checks can be reached without any chunks.
Bytes header_only(const char *riff_id, const char *form, std::size_t len) {
    Bytes b;
    put_id(b, riff_id);
    put32(b, 0);
    put_id(b, form);
    b.resize(len, 0);
    return b;
}

// In the order in which the decoder's checks fire.
std::vector<Rejected> rejected() {
    // The order matters only for reading: each case is meant to reach a single check, e.g. "12
    // bytes" passes both magic checks and then finds no fmt chunk.
    return {
        {"empty", {}, Kind::Truncated, "riff header", 12, 0},
        {"11 bytes", Bytes(11, 'R'), Kind::Truncated, "riff header", 12, 11},
        {"RIFX", header_only("RIFX", "WAVE", 44), Kind::InvalidMagic, "riff signature"},
        {"form type", header_only("RIFF", "AVI ", 44), Kind::InvalidMagic, "wave form type"},
        {"12 bytes", header_only("RIFF", "WAVE", 12), Kind::BadValue, "missing fmt chunk"},
        {"19 bytes", header_only("RIFF", "WAVE", 19), Kind::BadValue, "missing fmt chunk"},
        {"data beyond end", riff({fmt16(), chunk("data", Bytes(8, 0), true, 9)}), Kind::Truncated,
         "riff chunk payload", 9, 8},
        {"fmt beyond end", riff({chunk("fmt ", fmt_payload(1, 1, 8000, 8), true, 40)}),
         Kind::Truncated, "riff chunk payload", 40, 16},
        {"fmt 14 bytes", riff({chunk("fmt ", Bytes(14, 0)), data4()}), Kind::Truncated, "fmt chunk",
         16, 14},
        {"tag 0xfffe", riff({chunk("fmt ", fmt_payload(0xfffe, 2, 44100, 16)), data4()}),
         Kind::Unsupported, "wav audio format tag (only PCM=1 and IEEE float=3 are decoded)"},
        {"tag 2, zero channels", riff({chunk("fmt ", fmt_payload(2, 0, 44100, 16)), data4()}),
         Kind::Unsupported, "wav audio format tag (only PCM=1 and IEEE float=3 are decoded)"},
        {"pcm 12 bits", riff({chunk("fmt ", fmt_payload(1, 1, 44100, 12, 2)), data4()}),
         Kind::Unsupported, "wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64)"},
        {"pcm 20 bits", riff({chunk("fmt ", fmt_payload(1, 1, 44100, 20, 3)), data4()}),
         Kind::Unsupported, "wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64)"},
        {"float 16 bits", riff({chunk("fmt ", fmt_payload(3, 1, 44100, 16)), data4()}),
         Kind::Unsupported, "wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64)"},
        {"zero channels", riff({chunk("fmt ", fmt_payload(1, 0, 44100, 16)), data4()}),
         Kind::BadValue, "zero channels"},
        {"zero rate", riff({chunk("fmt ", fmt_payload(1, 1, 0, 16)), data4()}), Kind::BadValue,
         "zero sample rate"},
        {"24-bit in 32", riff({chunk("fmt ", fmt_payload(1, 2, 44100, 24, 8)), data4()}),
         Kind::BadValue, "block_align differs from channels * bits_per_sample / 8"},
        {"align over 16 bits", riff({chunk("fmt ", fmt_payload(1, 32768, 44100, 16, 0)), data4()}),
         Kind::BadValue, "block_align differs from channels * bits_per_sample / 8"},
        {"no fmt", riff({chunk("LIST", Bytes(6, 0)), data4()}), Kind::BadValue, "missing fmt chunk"},
        {"no data", riff({fmt16(), chunk("LIST", Bytes(3, 0))}), Kind::BadValue,
         "missing data chunk"},
        // The walk steps over a pad byte that is missing and lands inside the fmt chunk.
        {"odd chunk without its pad", riff({chunk("junk", Bytes(3, 0), false), fmt16(), data4()}),
         Kind::Truncated, "riff chunk payload", 0x01000000, 27},
        {"fmt id in other case", riff({chunk("FMT ", fmt_payload(1, 2, 44100, 16)), data4()}),
         Kind::BadValue, "missing fmt chunk"},
    };
}

TEST(WavDecode, RejectsWithKindTextAndCounts) {
    for (const auto &c : rejected()) {
        SCOPED_TRACE(c.name);
        const auto r = wav::decode(c.input);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_STREQ(r.error().text, c.text);
        // Only truncation errors carry byte counts; the other kinds leave them unset, so they are
        // not compared.
        if (c.kind == Kind::Truncated) {
            EXPECT_EQ(r.error().needed, c.needed);
            EXPECT_EQ(r.error().available, c.available);
        }
    }
}

// Each error kind displays as its own prefix, a colon and the text; the counts of a truncation do
// not appear.
TEST(WavDecode, DisplayTextIsPrefixThenText) {
    EXPECT_EQ(error::display(error::Error::truncated(12, 3, "riff header")), "truncated: riff header");
    EXPECT_EQ(error::display(error::Error::invalid_magic("x")), "invalid magic: x");
    EXPECT_EQ(error::display(error::Error::bad_value("zero channels")), "bad value: zero channels");
    EXPECT_EQ(error::display(error::Error::unsupported("y")), "unsupported: y");
    EXPECT_EQ(error::display(error::Error::too_large(99, "z")), "too large: z");
}

// On failure the display text goes into the test report and a default Wav is returned, so callers
// compare against an empty sample list rather than crash.
wav::Wav decoded(const Bytes &b) {
    auto r = wav::decode(b);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : error::display(r.error()));
    return r.ok() ? std::move(r).value() : wav::Wav{};
}

TEST(WavDecode, ConvertsEveryEncoding) {
    struct Case {
        const char *name;
        Bytes file;
        std::vector<std::int32_t> expect;
    };
    // Samples keep their own width: pcm8 subtracts 128 (0 gives -128, 255 gives 127), pcm16 and
    // pcm24 read little-endian signed, and floats scale by 2^31, so 0.25 gives 1<<29 and -0.75
    // gives -(3<<29). NaN gives 0, infinities and values of 2.0 or more clamp, 1e-10 scales to
    // about 0.21 and gives 0, and 3e-10 scales to about 0.64 and gives 1.
    const std::vector<Case> cases = {
        {"pcm8", wav_file(1, 1, 8000, 8, {0, 128, 255}), {-128, 0, 127}},
        {"pcm16", wav_file(1, 1, 8000, 16, {0x00, 0x80, 0xff, 0x7f, 0xfe, 0xff}), {-32768, 32767, -2}},
        {"pcm24", wav_file(1, 1, 8000, 24, {0x00, 0x00, 0x80, 0xff, 0xff, 0x7f, 0x01, 0, 0}),
         {-(1 << 23), (1 << 23) - 1, 1}},
        {"pcm32", wav_file(1, 1, 8000, 32, le_bytes({INT32_MIN, INT32_MAX, -7})), {INT32_MIN, INT32_MAX, -7}},
        {"float32", wav_file(3, 1, 8000, 32, float_data<float>({NAN, 1.0f, 2.0f, INFINITY, -1.0f, -INFINITY, 0.25f, 1e-10f, 0.5f})),
         {0, INT32_MAX, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, 1 << 29, 0, 1 << 30}},
        {"float64", wav_file(3, 1, 8000, 64, float_data<double>({-NAN, 1.0, -1.0, 0.25, 1e-10, -0.75, 3e-10})),
         {0, INT32_MAX, INT32_MIN, 1 << 29, 0, -(3 << 29), 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decoded(c.file).samples, c.expect);
    }
}

// Each argument is a fraction of one step of 2^31: 0.75 plus 0.5 is 1.25, which truncates to 1,
// and the negative side mirrors it to -1. 0.25 plus 0.5 is 0.75, which truncates to 0.
TEST(WavDecode, FloatRuleRoundsHalfAwayFromZero) {
    EXPECT_EQ(wav::float_to_i32(0.75 / 2147483648.0), 1);   // 0.75 + 0.5 truncates to 1
    EXPECT_EQ(wav::float_to_i32(-0.75 / 2147483648.0), -1);
    EXPECT_EQ(wav::float_to_i32(0.25 / 2147483648.0), 0);
    EXPECT_EQ(wav::float_to_i32(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(WavDecode, HeaderFieldsAndFormat) {
    const auto w = decoded(wav_file(3, 2, 48000, 64, Bytes(32, 0)));
    EXPECT_EQ(w.sample_rate, 48000u);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.bits_per_sample, 64);
    EXPECT_EQ(w.format, wav::SampleFormat::IeeeFloat);
    // 32 bytes of 64-bit samples is 4 samples, counted across both channels rather than as 2
    // frames.
    EXPECT_EQ(w.samples.size(), 4u);
    EXPECT_EQ(decoded(wav_file(1, 1, 8000, 8, {1})).format, wav::SampleFormat::Pcm);
}

// Every case must decode to the samples of the first data chunk, {1, 2}, whatever the order of the
// chunks, what lies between them and what follows.
TEST(WavDecode, ChunkWalk) {
    const Bytes fmt = chunk("fmt ", fmt_payload(1, 1, 8000, 16));
    const Bytes data_a = chunk("data", {1, 0, 2, 0});
    const Bytes data_b = chunk("data", {9, 0});
    const std::vector<std::int32_t> ab = {1, 2};
    struct Case {
        const char *name;
        Bytes file;
        std::vector<std::int32_t> expect;
    };
    Bytes trailing = riff({fmt, data_a});
    trailing.insert(trailing.end(), {1, 2, 3, 4, 5, 6, 7});
    const std::vector<Case> cases = {
        {"data before fmt", riff({data_a, fmt}), ab},
        {"chunks between", riff({chunk("LIST", Bytes(5, 7)), data_a, chunk("junk", {}), fmt}), ab},
        {"second fmt never parsed", riff({fmt, chunk("fmt ", Bytes(3, 0)), data_a}), ab},
        {"first of two data before fmt", riff({data_a, data_b, fmt}), ab},
        {"first of two data after fmt", riff({fmt, data_a, data_b}), ab},
        {"odd chunk and its pad", riff({chunk("odd ", Bytes(3, 0xff)), fmt, data_a}), ab},
        {"fmt with extension", riff({chunk("fmt ", [] {
                                          Bytes p = fmt_payload(1, 1, 8000, 16);
                                          p.insert(p.end(), {2, 0, 0xaa, 0xbb});
                                          return p;
                                      }()),
                                      data_a}),
         ab},
        {"truncated chunk after both", riff({fmt, data_a, chunk("junk", Bytes(2, 0), true, 1000)}), ab},
        {"RIFF size ignored", [&] {
             Bytes b = riff({fmt, data_a});
             // Zeroing the RIFF size field does not change the result, so the walk relies on the
             // real input length.
             b[4] = b[5] = b[6] = b[7] = 0;
             return b;
         }(),
         ab},
        {"7 trailing bytes", trailing, ab},
        {"201 bytes of 16-bit stereo", wav_file(1, 2, 8000, 16, Bytes(201, 0)), std::vector<std::int32_t>(100, 0)},
        {"data shorter than a frame", wav_file(1, 2, 8000, 16, Bytes(3, 0)), {}},
        {"empty data", wav_file(1, 2, 8000, 16, {}), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decoded(c.file).samples, c.expect);
    }
}

// Expects the decoder to compare the claimed size with the bytes present before it converts or
// reserves anything.
TEST(WavDecode, HugeClaimedDataIsTruncatedNotAllocated) {
    // A data chunk claiming 4 GiB - 1 on a short input fails before any sample is converted.
    const auto r = wav::decode(riff({fmt16(), chunk("data", Bytes(16, 0), false, 0xffffffffL)}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::Truncated);
    EXPECT_EQ(r.error().needed, 0xffffffffu);
    EXPECT_EQ(r.error().available, 16u);
}

}  // namespace
