// Spectral-peak signatures: analysis frames of 4096 sample frames every 2048, Hann window,
// 4096-point FFT, per frame the strongest bin of each band of 8 bins between bins 3 and 464,
// and a peak wherever a band beats its neighbour bands and the same band 4 frames around.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fft.hpp"
#include "nolk_audio.h"
#include "result.hpp"

namespace peaks {

inline constexpr std::size_t kFrameLength = NOLK_AUDIO_FRAME_LENGTH;
inline constexpr std::size_t kHop = NOLK_AUDIO_HOP;
inline constexpr unsigned kFirstBin = 3;
inline constexpr unsigned kLastBin = 464;
inline constexpr unsigned kBands = kLastBin / 8 + 1;  // bands 0 to 58 are analysed
static_assert(kBands == NOLK_AUDIO_MAX_BAND + 1, "the public header names the last band");
inline constexpr unsigned kNeighbourhood = 4;         // frames before and after a peak

struct Peak {
    std::uint32_t frame;
    std::uint16_t band;
    friend bool operator==(const Peak &, const Peak &) = default;
};

struct Signature {
    std::vector<Peak> peaks;  // ascending by (frame, band), no duplicates
    std::uint32_t frame_count = 0;
    friend bool operator==(const Signature &, const Signature &) = default;
};

// A signature with the bin of each of its peaks, in the same order: the bin in [kFirstBin,
// kLastBin] whose power is the band's strongest in the peak's frame (the lowest on a tie), so
// bins[i] / 8 == signature.peaks[i].band.
struct FineSignature {
    Signature signature;
    std::vector<std::uint16_t> bins;
    friend bool operator==(const FineSignature &, const FineSignature &) = default;
};

struct SignatureError {
    enum class Kind : std::uint8_t { InvalidInput, SampleRate, Decode };
    Kind kind;
    const char *fixed = "";  // the text of InvalidInput and SampleRate
    std::string owned;       // the decoder's display text, for Decode

    std::string_view message() const {
        return kind == Kind::Decode ? std::string_view(owned) : std::string_view(fixed);
    }
};

// Analysis frames of L sample frames: 0 below one frame, else (L - 4096) / 2048 + 1.
std::uint64_t frame_count(std::uint64_t sample_frames);

Result<Signature, SignatureError> signature(std::span<const std::int32_t> samples,
                                            std::uint16_t channels);
// The same for samples stored as little-endian 32-bit bytes, read in place (a trailing partial
// sample is ignored).
Result<Signature, SignatureError> signature_le(std::span<const std::uint8_t> pcm,
                                               std::uint16_t channels);
// The same signature with its peaks' bins, from the same pass.
Result<FineSignature, SignatureError> fine_signature_le(std::span<const std::uint8_t> pcm,
                                                        std::uint16_t channels);

namespace detail {

// One analysis frame's tables and working memory: the FFT plan, the window and the spectrum.
struct FrameAnalysis {
    fft::Plan plan;
    fft::AlignedDoubles window, re, im;
};
FrameAnalysis make_frame_analysis();

// Band powers of one frame of kFrameLength mono samples (32-byte aligned) into row[0, kBands):
// the strongest power of the band's bins in [kFirstBin, kLastBin], 0 for a band with none above
// 0. Window, transform and powers on `isa`.
void band_powers(FrameAnalysis &a, const double *mono, double *row, fft::Isa isa);

// Fills out[0, 2048) with the mono means of sample frames [first, first + 2048).
using MixHop = void (*)(const void *ctx, std::uint64_t first, double *out);

// The strongest bin of each band of the frame band_powers() last transformed, into
// bins[0, kBands): the lowest bin whose power (as band_powers computes it) is the band's
// strongest; bands without power above 0 get their first bin.
void band_bins(const FrameAnalysis &a, std::uint16_t *bins);

// The analysis over `sample_frames` frames delivered hop by hop; `isa` picks the FFT path. With
// `bins`, the bin of every peak is appended to it in the peaks' order.
Signature analyse(std::uint64_t sample_frames, MixHop mix, const void *ctx, fft::Isa isa,
                  std::vector<std::uint16_t> *bins = nullptr);

template <class F>
Signature analyse_with(std::uint64_t sample_frames, const F &mix, fft::Isa isa,
                       std::vector<std::uint16_t> *bins = nullptr) {
    return analyse(
        sample_frames,
        [](const void *ctx, std::uint64_t first, double *out) {
            (*static_cast<const F *>(ctx))(first, out);
        },
        &mix, isa, bins);
}

// Mono mix of interleaved samples get(i): the channel sum in 64 bits divided by the channel
// count, truncating toward zero. One and two channels get divisions known at compile time.
template <class Get>
void mix_hop(const Get &get, std::uint16_t channels, std::uint64_t first, double *out) {
    const auto fill = [&](auto ch) {
        const std::uint64_t c = ch;
        for (std::size_t n = 0; n < kHop; ++n) {
            const std::uint64_t base = (first + n) * c;
            std::int64_t sum = 0;
            for (std::uint64_t i = 0; i < c; ++i) sum += get(base + i);
            out[n] = static_cast<double>(sum / static_cast<std::int64_t>(c));
        }
    };
    if (channels == 1)
        fill(std::integral_constant<std::uint16_t, 1>{});
    else if (channels == 2)
        fill(std::integral_constant<std::uint16_t, 2>{});
    else
        fill(channels);
}

// signature() with a chosen FFT path, so tests can run both paths on one input.
Result<Signature, SignatureError> signature(std::span<const std::int32_t> samples,
                                            std::uint16_t channels, fft::Isa isa);

}  // namespace detail

// The signature of `sample_frames` frames of `channels` (at least 1) interleaved samples read
// through get(i), the sample at interleaved position i: any source read in place, such as PCM
// bytes or a WAV file's own encoding. Nothing is checked here; signature() and signature_le()
// check their inputs first.
template <class Get>
Signature signature_from_reader(std::uint64_t sample_frames, std::uint16_t channels, const Get &get,
                                fft::Isa isa = fft::best_isa(), std::vector<std::uint16_t> *bins = nullptr) {
    return detail::analyse_with(
        sample_frames,
        [&](std::uint64_t first, double *out) { detail::mix_hop(get, channels, first, out); }, isa,
        bins);
}

// The same with the peaks' bins.
template <class Get>
FineSignature fine_signature_from_reader(std::uint64_t sample_frames, std::uint16_t channels, const Get &get,
                                         fft::Isa isa = fft::best_isa()) {
    FineSignature f;
    f.signature = signature_from_reader(sample_frames, channels, get, isa, &f.bins);
    return f;
}

}  // namespace peaks
