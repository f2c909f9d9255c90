// RIFF/WAVE decoding: PCM 8/16/24/32 bits and IEEE float 32/64 bits, read in place.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "bytes.hpp"
#include "error.hpp"
#include "result.hpp"

namespace wav {

using error::Error;

enum class SampleFormat : std::uint8_t { Pcm, IeeeFloat };

struct Wav {
    std::vector<std::int32_t> samples;  // interleaved; PCM at its own scale, float at 2^31
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits_per_sample = 0;  // as the fmt chunk declares it
    SampleFormat format = SampleFormat::Pcm;
};

// A parsed file whose samples are still the file's bytes: what decode() converts, and what
// a caller that only streams over the samples reads directly.
struct Layout {
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits_per_sample = 0;
    std::uint16_t block_align = 0;
    SampleFormat format = SampleFormat::Pcm;
    const std::uint8_t *data = nullptr;  // first byte of the data payload
    std::uint64_t frames = 0;            // whole frames in the payload
};

Result<Layout, Error> parse(std::span<const std::uint8_t> bytes);
// parse() and every sample converted into a list. Not on the export path (the exports read the
// layout in place); WavDecode and the DecodeStream tests check the in-place readers against it.
Result<Wav, Error> decode(std::span<const std::uint8_t> bytes);

// Float samples to the 32-bit scale: NaN is 0, clamp to [-1, 1], times 2^31, round half away
// from zero, saturate.
std::int32_t float_to_i32(double x);

// One reader per source encoding; read(p) converts the sample that starts at p.
struct Pcm8 {
    static std::int32_t read(const std::uint8_t *p) { return std::int32_t{p[0]} - 128; }
};
struct Pcm16 {
    static std::int32_t read(const std::uint8_t *p) { return static_cast<std::int16_t>(bytes::le16(p)); }
};
struct Pcm24 {
    static std::int32_t read(const std::uint8_t *p) {
        const std::uint32_t u = bytes::le16(p) | std::uint32_t{p[2]} << 16;
        return static_cast<std::int32_t>(u << 8) >> 8;  // sign-extend 24 bits
    }
};
struct Pcm32 {
    static std::int32_t read(const std::uint8_t *p) { return static_cast<std::int32_t>(bytes::le32(p)); }
};
struct Float32 {
    static std::int32_t read(const std::uint8_t *p);
};
struct Float64 {
    static std::int32_t read(const std::uint8_t *p);
};

// Calls f(Reader{}) with the reader of the layout's encoding.
template <class F>
decltype(auto) with_reader(const Layout &layout, F &&f) {
    if (layout.format == SampleFormat::IeeeFloat) {
        if (layout.bits_per_sample == 32) return f(Float32{});
        return f(Float64{});
    }
    switch (layout.bits_per_sample) {
    case 8: return f(Pcm8{});
    case 16: return f(Pcm16{});
    case 24: return f(Pcm24{});
    default: return f(Pcm32{});
    }
}

}  // namespace wav
