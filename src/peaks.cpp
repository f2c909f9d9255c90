/*
 * Turns interleaved 32-bit PCM into a sorted list of spectral peaks (frame, band), and for fine
 * signatures also the FFT bin behind each peak. The samples come through a per-sample reader and
 * are mixed hop by hop into a mono buffer. analyse slides a frame of two consecutive hops over
 * them and turns each frame into band powers with a windowed FFT. Only the last kRing rows are
 * kept, in a ring. A frame's peaks are decided once the frames after it are in, so frames must be
 * analysed in order, and the public entry points check the channel count and whole frames before
 * handing a reader on.
 */
#include "peaks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "bytes.hpp"

namespace peaks {
namespace {

constexpr double kMinusTwoPi = -6.283185307179586;
constexpr double kSampleScale = 4.656612873077393e-10;  // 2^-31
constexpr std::size_t kRing = 2 * kNeighbourhood + 1;   // rows a peak decision looks at

const SignatureError kNoChannels{SignatureError::Kind::InvalidInput, "channels == 0", {}};
const SignatureError kRagged{SignatureError::Kind::InvalidInput,
                             "samples not a whole number of interleaved frames", {}};

// Band powers of the last kRing analysis frames: row f lives at f % kRing.
struct Rows {
    std::array<std::array<double, kBands>, kRing> cells{};
    std::array<std::array<std::uint16_t, kBands>, kRing> bins{};  // filled only for fine signatures
    // Frames f and f + kRing share a cell, so a row may be read only while its frame is among the
    // last kRing written; with kRing 9, writing frame 10 overwrites frame 1.
    std::array<double, kBands> &row(std::uint64_t f) { return cells[f % kRing]; }
};

// Appends the peaks of frame t, whose neighbour frames [max(t-4, 0), min(t+4, last)] are in
// the ring. Bands ascending, so frames decided in order give a sorted list.
void pick(Rows &rows, std::uint64_t t, std::uint64_t last, std::vector<Peak> &out,
          std::vector<std::uint16_t> *bins) {
    const auto &row = rows.row(t);
    // lo and hi clamp the neighbourhood at the signal's ends: t = 2 gives lo = 0, and for t near
    // the end hi stops at last.
    const std::uint64_t lo = t >= kNeighbourhood ? t - kNeighbourhood : 0;
    const std::uint64_t hi = t + kNeighbourhood <= last ? t + kNeighbourhood : last;
    for (unsigned b = 0; b < kBands; ++b) {
        const double v = row[b];
        // The negated form also rejects NaN, so zero, negative and NaN powers are never peaks.
        if (!(v > 0)) continue;
        // Strict against the band below but not against the band above, so on a run of equal
        // powers only the lowest band of the run can pass.
        if (b > 0 && !(v > row[b - 1])) continue;
        if (b + 1 < kBands && !(v >= row[b + 1])) continue;
        bool peak = true;
        for (std::uint64_t u = lo; u <= hi && peak; ++u)
            if (u != t && !(rows.row(u)[b] < v)) peak = false;
        if (!peak) continue;
        out.push_back({static_cast<std::uint32_t>(t), static_cast<std::uint16_t>(b)});
        // bins stays parallel to out: exactly one entry per peak appended.
        if (bins) bins->push_back(rows.bins[t % kRing][b]);
    }
}

// The empty Signature is only a success marker, and callers keep just the error; 10 samples over 3
// channels, for example, are refused as ragged.
Result<Signature, SignatureError> checked(std::size_t samples, std::uint16_t channels) {
    if (channels == 0) return Failure{kNoChannels};
    if (samples % channels != 0) return Failure{kRagged};
    return Signature{};
}

}  // namespace

std::uint64_t frame_count(std::uint64_t sample_frames) {
    // Counts the full frames that start at 0, kHop, 2 kHop and so on: exactly kFrameLength sample
    // frames give 1, kFrameLength + kHop give 2, and anything shorter gives 0.
    return sample_frames < kFrameLength ? 0 : (sample_frames - kFrameLength) / kHop + 1;
}

namespace detail {

FrameAnalysis make_frame_analysis() {
    FrameAnalysis a{fft::make_plan(kFrameLength), fft::AlignedDoubles(kFrameLength), fft::AlignedDoubles(kFrameLength),
                    fft::AlignedDoubles(kFrameLength)};
    // Window values, one cos each, by the formula of the window: 0.5 (1 - cos(2 pi n / 4095)).
    for (std::size_t n = 0; n < kFrameLength; ++n) {
        // The sign of the angle does not change the cosine, so the values match the formula with
        // +2 pi; n = 0 gives a window value of 0.
        const double theta = (static_cast<double>(n) * kMinusTwoPi) / 4095.0;
        a.window[n] = (1.0 - std::cos(theta)) * 0.5;
    }
    return a;
}

void band_powers(FrameAnalysis &a, const double *mono, double *row, fft::Isa isa) {
    // kSampleScale maps int32 samples into [-1, 1); the transform is asked only for bins up to
    // kLastBin, the last one band_powers reads.
    fft::transform_windowed(a.plan, mono, a.window.data(), kSampleScale, a.re.data(), a.im.data(), kLastBin + 1,
                            isa);
    static_assert(kFirstBin / 8 == 0 && (kLastBin + 8) / 8 == kBands, "bands 0 to kBands - 1, 8 bins each");
    fft::band_powers(a.re.data(), a.im.data(), kFirstBin, kLastBin + 1, row, isa);
}

void band_bins(const FrameAnalysis &a, std::uint16_t *bins) {
    // The powers again, one bin at a time, as the scalar path of band_powers computes them (every
    // path gives its bits): bins are wanted for references and queries, not on every analysis.
    const double *re = a.re.data(), *im = a.im.data();
    for (unsigned b = 0; b < kBands; ++b) {
        // The bin range of band b is clamped to [kFirstBin, kLastBin], so the edge bands can be
        // narrower than 8 bins.
        const unsigned from = std::max(kFirstBin, 8 * b), to = std::min(kLastBin + 1, 8 * b + 8);
        unsigned at = from;
        double top = 0.0;
        for (unsigned k = from; k < to; ++k) {
            const double p = std::fma(re[k], re[k], im[k] * im[k]);
            // Strict > keeps the lowest bin among equal maxima, and a band whose powers are all
            // zero reports its first bin, from.
            if (p > top) top = p, at = k;
        }
        bins[b] = static_cast<std::uint16_t>(at);
    }
}

Signature analyse(std::uint64_t sample_frames, MixHop mix, const void *ctx, fft::Isa isa,
                  std::vector<std::uint16_t> *bins) {
    Signature sig;
    const std::uint64_t frames = frame_count(sample_frames);
    sig.frame_count = static_cast<std::uint32_t>(frames);
    // With fewer sample frames than one analysis frame, the signature is empty with frame_count 0
    // and mix is never called.
    if (frames == 0) return sig;

    FrameAnalysis analysis = make_frame_analysis();
    fft::AlignedDoubles mono(kFrameLength);
    Rows rows;

    // Hop 0 goes into the second half first, so the first pass of the loop shifts it to the front
    // before mixing hop 1.
    mix(ctx, 0, mono.data() + kHop);
    for (std::uint64_t f = 0; f < frames; ++f) {
        // Frame f is hop f (mixed for the frame before) followed by hop f + 1.
        std::memcpy(mono.data(), mono.data() + kHop, kHop * sizeof(double));
        mix(ctx, (f + 1) * kHop, mono.data() + kHop);
        band_powers(analysis, mono.data(), rows.row(f).data(), isa);
        if (bins) band_bins(analysis, rows.bins[f % kRing].data());
        // Frame t is decided kNeighbourhood frames late, once frames t - 4 to t + 4 are all in the
        // ring; f = 4 decides frame 0.
        if (f >= kNeighbourhood) pick(rows, f - kNeighbourhood, frames - 1, sig.peaks, bins);
    }
    const std::uint64_t tail = frames > kNeighbourhood ? frames - kNeighbourhood : 0;
    // The last kNeighbourhood frames (or all of them, if there are fewer) have no later frames to
    // wait for and are decided here with hi clamped; with 6 frames, the loop decides frames 0 and
    // 1, and frames 2 to 5 are decided here.
    for (std::uint64_t t = tail; t < frames; ++t) pick(rows, t, frames - 1, sig.peaks, bins);
    return sig;
}

Result<Signature, SignatureError> signature(std::span<const std::int32_t> samples,
                                            std::uint16_t channels, fft::Isa isa) {
    auto ok = checked(samples.size(), channels);
    if (!ok) return ok;
    const std::int32_t *p = samples.data();
    return signature_from_reader(samples.size() / channels, channels, [p](std::uint64_t i) { return p[i]; }, isa);
}

}  // namespace detail

Result<Signature, SignatureError> signature(std::span<const std::int32_t> samples,
                                            std::uint16_t channels) {
    return detail::signature(samples, channels, fft::best_isa());
}

Result<Signature, SignatureError> signature_le(std::span<const std::uint8_t> pcm,
                                               std::uint16_t channels) {
    // Trailing 1 to 3 bytes are dropped by the division, not refused.
    const std::size_t samples = pcm.size() / 4;
    auto ok = checked(samples, channels);
    if (!ok) return ok;
    const std::uint8_t *p = pcm.data();
    return signature_from_reader(samples / channels, channels, [p](std::uint64_t i) {
        // Sample i is the little-endian word at byte 4 i, in interleaved order.
        return static_cast<std::int32_t>(bytes::le32(p + 4 * i));
    });
}

Result<FineSignature, SignatureError> fine_signature_le(std::span<const std::uint8_t> pcm,
                                                        std::uint16_t channels) {
    const std::size_t samples = pcm.size() / 4;
    auto ok = checked(samples, channels);
    // The check's result is typed as Signature, so only its error is carried into the
    // FineSignature result.
    if (!ok) return Failure{ok.error()};
    const std::uint8_t *p = pcm.data();
    return fine_signature_from_reader(samples / channels, channels, [p](std::uint64_t i) {
        return static_cast<std::int32_t>(bytes::le32(p + 4 * i));
    });
}

}  // namespace peaks
