/*
 * Writes the library's result byte streams and reads stored signature and bins streams back,
 * accepting only the exact shape the writers produce. Each writer sizes its buffer from the header
 * size and the record count, then fills it through a bytes::Writer. Headers and records are
 * big-endian; only the decoded samples are little-endian. The synthetic test signal is one
 * generator, voices, that hands samples to a store callback, so the vector and PCM outputs share
 * the same arithmetic.
 */
#include "reference.hpp"

#include <algorithm>

#include "nolk_audio_streams.h"

namespace reference {

namespace {

// The stream reserved for n samples with its header written, and where the samples go.
struct Decoded {
    bytes::Buffer out;
    bytes::Writer samples;
};

// Header fields in order: rate (4), channels (2), bits (2), frames n / channels (4), samples n
// (4), so 16 bytes. The returned writer is positioned just after them.
Decoded decoded_header(std::uint32_t rate, std::uint16_t channels, std::uint16_t bits, std::size_t n) {
    bytes::Buffer out = bytes::allocate(NOLK_AUDIO_DECODED_HEADER_SIZE + NOLK_AUDIO_SAMPLE_SIZE * n);
    bytes::Writer w(out.data.get());
    w.be32(rate);
    w.be16(channels);
    w.be16(bits);
    w.be32(static_cast<std::uint32_t>(n / channels));
    w.be32(static_cast<std::uint32_t>(n));
    return {std::move(out), w};
}

}  // namespace

bytes::Buffer decode_stream(const wav::Wav &wav) {
    // Each int32 sample is cast to uint32 and written little-endian, so a negative sample keeps
    // its two's-complement bits.
    auto [out, w] = decoded_header(wav.sample_rate, wav.channels, wav.bits_per_sample, wav.samples.size());
    for (std::int32_t s : wav.samples) w.le32(static_cast<std::uint32_t>(s));
    // out is a structured binding, which a plain return would copy rather than move, hence the
    // explicit move.
    return std::move(out);
}

bytes::Buffer decode_stream(const wav::Layout &l) {
    const std::size_t n = l.frames * l.channels;
    Decoded d = decoded_header(l.sample_rate, l.channels, l.bits_per_sample, n);
    wav::with_reader(l, [&](auto reader) {
        // Bytes per sample of one channel, e.g. block_align 6 with 2 channels gives 3.
        const std::size_t width = l.block_align / l.channels;
        for (std::size_t i = 0; i < n; ++i) d.samples.le32(static_cast<std::uint32_t>(reader.read(l.data + i * width)));
    });
    return std::move(d.out);
}

std::uint64_t band_mask(std::span<const peaks::Peak> peaks) {
    // Only the first peak of each frame sets a bit, since peaks are sorted by (frame, band);
    // UINT32_MAX as the starting frame lets the first peak count.
    std::uint64_t mask = 0;
    std::uint32_t previous = UINT32_MAX;
    for (const peaks::Peak &p : peaks) {
        if (p.frame != previous) mask |= std::uint64_t{1} << (p.band % 64);
        previous = p.frame;
    }
    return mask;
}

std::optional<peaks::Signature> parse_signature_stream(std::span<const std::uint8_t> stream) {
    NolkAudioSignatureStream view{};
    if (nolk_audio_read_signature_stream(stream.data(), stream.size(), &view) != 0) return std::nullopt;
    peaks::Signature sig;
    sig.frame_count = view.frame_count;
    sig.peaks.reserve(view.peak_count);
    for (std::uint32_t i = 0; i < view.peak_count; ++i) {
        const NolkAudioPeak p = nolk_audio_signature_peak(&view, i);
        // After the reader accepts the stream, every peak is checked again, so a stream with an
        // inconsistent band mask or disorder is rejected rather than trusted.
        if (p.band >= peaks::kBands || p.frame >= view.frame_count) return std::nullopt;
        if (i > 0) {
            const peaks::Peak &q = sig.peaks.back();
            // Strictly ascending (frame, band): an equal pair, which would be a duplicate, fails
            // too.
            if (p.frame < q.frame || (p.frame == q.frame && p.band <= q.band)) return std::nullopt;
        }
        sig.peaks.push_back({p.frame, p.band});
    }
    if (band_mask(sig.peaks) != view.band_mask) return std::nullopt;
    return sig;
}

bytes::Buffer bins_stream(std::span<const std::uint16_t> bins) {
    bytes::Buffer out = bytes::allocate(NOLK_AUDIO_BINS_HEADER_SIZE + NOLK_AUDIO_BIN_SIZE * bins.size());
    bytes::Writer w(out.data.get());
    w.be32(static_cast<std::uint32_t>(bins.size()));
    for (const std::uint16_t b : bins) w.be16(b);
    return out;
}

std::optional<std::vector<std::uint16_t>> parse_bins_stream(std::span<const std::uint8_t> stream,
                                                            const peaks::Signature &signature) {
    const std::size_t n = signature.peaks.size();
    // The count must equal the signature's peak count and the length must match it exactly; e.g. 3
    // peaks need 4 + 2 * 3 = 10 bytes.
    if (stream.size() < NOLK_AUDIO_BINS_HEADER_SIZE || nolk_audio_be32(stream.data()) != n ||
        stream.size() != NOLK_AUDIO_BINS_HEADER_SIZE + NOLK_AUDIO_BIN_SIZE * n)
        return std::nullopt;
    std::vector<std::uint16_t> bins(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t *p = stream.data() + NOLK_AUDIO_BINS_HEADER_SIZE + NOLK_AUDIO_BIN_SIZE * i;
        const auto b = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
        // Bin 100 passes only for a peak in band 12 (100 / 8); bins 0 to 2 fail even though they
        // share band 0.
        if (b < peaks::kFirstBin || b > peaks::kLastBin || b / 8 != signature.peaks[i].band) return std::nullopt;
        bins[i] = b;
    }
    return bins;
}

bytes::Buffer signature_stream(const peaks::Signature &signature) {
    const std::size_t n = signature.peaks.size();
    bytes::Buffer out = bytes::allocate(NOLK_AUDIO_SIGNATURE_HEADER_SIZE + NOLK_AUDIO_SIGNATURE_PEAK_SIZE * n);
    bytes::Writer w(out.data.get());
    w.be32(signature.frame_count);
    w.be32(static_cast<std::uint32_t>(n));
    w.be64(band_mask(signature.peaks));
    for (const peaks::Peak &p : signature.peaks) {
        w.be32(p.frame);
        w.be16(p.band);
    }
    return out;
}

bytes::Buffer match_stream(const peaks::Signature &query, std::span<const table::Match> matches) {
    bytes::Buffer out = bytes::allocate(NOLK_AUDIO_MATCH_HEADER_SIZE + NOLK_AUDIO_MATCH_RECORD_SIZE * matches.size());
    bytes::Writer w(out.data.get());
    w.be32(query.frame_count);
    w.be32(static_cast<std::uint32_t>(query.peaks.size()));
    w.be32(static_cast<std::uint32_t>(matches.size()));
    for (const table::Match &m : matches) {
        w.be32(m.id);
        // The offset goes out as its 64-bit pattern, so a negative offset keeps its
        // two's-complement bits.
        w.be64(static_cast<std::uint64_t>(m.offset));
        w.be32(m.votes);
        w.be32(m.total_votes);
    }
    return out;
}

namespace {

constexpr std::size_t kBlock = 2048;
constexpr int kVoices = 10;
// Square-wave periods in samples, one per voice.
constexpr std::uint32_t kPeriod[kVoices] = {190, 98, 66, 50, 40, 34, 28, 26, 22, 20};
constexpr unsigned kDecayBlocks = 10;

// Advances state by a fixed step and returns a mixed value of it, so one seed always gives one
// sequence.
std::uint64_t splitmix64(std::uint64_t &state) {
    state += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// 0.82^j by square-and-multiply over the bits of j, lowest first; the rounding of each
// product is part of the signal.
double decay(unsigned j) {
    // e.g. j = 5 (binary 101): result starts at 0.82, base becomes 0.82^2 then 0.82^4, and the set
    // bit multiplies that in for 0.82^5.
    double base = 0.82;
    double result = (j & 1) ? 0.82 : 1.0;
    while (j >>= 1) {
        base = base * base;
        if (j & 1) result = result * base;
    }
    return result;
}

// Calls store(i, sample) for i = 0 ... n - 1 in order.
template <class Store>
void voices(std::uint64_t seed, std::uint64_t n, Store store) {
    const std::uint64_t blocks = n / kBlock;
    // Below one full block there is no envelope, so the output is silence.
    if (blocks == 0) {
        for (std::uint64_t i = 0; i < n; ++i) store(i, 0);
        return;
    }
    double f[kDecayBlocks];
    for (unsigned j = 0; j < kDecayBlocks; ++j) f[j] = decay(j);
    // envelope[b * kVoices + v]: the amplitude of voice v in block b.
    std::vector<double> envelope(blocks * kVoices, 0.0);
    std::uint64_t state = seed;
    // Draws run voice by voice over all blocks, so the envelopes a seed gives depend on n through
    // the block count.
    for (int v = 0; v < kVoices; ++v) {
        for (std::uint64_t b = 0; b < blocks; ++b) {
            const std::uint64_t z = splitmix64(state);
            // A voice starts in about one block in 23; a later start overwrites the tail of an
            // earlier one instead of adding to it.
            if (z % 23 != 0) continue;
            const double a = (static_cast<double>(z >> 32) * 0x1p-64) * 0.45 + 0.5;
            // A start near the end decays only over the blocks left.
            const std::uint64_t len = std::min<std::uint64_t>(blocks - b, kDecayBlocks);
            for (std::uint64_t j = 0; j < len; ++j) envelope[(b + j) * kVoices + v] = f[j] * a;
        }
    }
    // phase[v] = i mod P, kept as a counter instead of ten divisions per sample.
    std::uint32_t phase[kVoices] = {};
    for (std::uint64_t i = 0; i < n; ++i) {
        // Samples past the last full block keep its envelope: with n = 5000, blocks = 2 and
        // samples 4096 to 4999 use block 1.
        const std::uint64_t c = std::min(i / kBlock, blocks - 1);
        const double *e = &envelope[c * kVoices];
        double s = 0.0;
        for (int v = 0; v < kVoices; ++v) {
            // High for the first half of each period: 95 of 190 samples for voice 0.
            if (e[v] > 0) s += phase[v] < kPeriod[v] / 2 ? e[v] : -e[v];
            if (++phase[v] == kPeriod[v]) phase[v] = 0;
        }
        // Clamping to 0.95 keeps the scaled value inside the int32 range before truncation.
        s = std::clamp(s, -0.95, 0.95);
        store(i, static_cast<std::int32_t>(s * 2147483647.0));
    }
}

}  // namespace

std::vector<std::int32_t> voices_samples(std::uint64_t seed, std::uint64_t n) {
    std::vector<std::int32_t> out(n);
    voices(seed, n, [p = out.data()](std::uint64_t i, std::int32_t s) { p[i] = s; });
    return out;
}

bytes::Buffer voices_pcm(std::uint64_t seed, std::uint64_t n) {
    bytes::Buffer out = bytes::allocate(4 * n);
    bytes::Writer w(out.data.get());
    // The writer ignores the index and relies on voices storing samples in index order.
    voices(seed, n, [&w](std::uint64_t, std::int32_t s) { w.le32(static_cast<std::uint32_t>(s)); });
    return out;
}

}  // namespace reference
