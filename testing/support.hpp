// Test fixtures: WAV files assembled chunk by chunk, generated signals, byte helpers.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace support {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes &b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void put32(Bytes &b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void put_id(Bytes &b, const char *id) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(id[i]));
}

// A chunk: id, size field (the payload's length unless given), payload, pad byte if odd.
inline Bytes chunk(const char *id, const Bytes &payload, bool pad = true, long size = -1) {
    Bytes b;
    put_id(b, id);
    put32(b, size < 0 ? static_cast<std::uint32_t>(payload.size()) : static_cast<std::uint32_t>(size));
    b.insert(b.end(), payload.begin(), payload.end());
    if (pad && payload.size() % 2) b.push_back(0);
    return b;
}

inline Bytes fmt_payload(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                         std::uint16_t bits, long block_align = -1) {
    Bytes b;
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    const std::uint16_t align = block_align < 0 ? static_cast<std::uint16_t>(channels * (bits / 8))
                                                : static_cast<std::uint16_t>(block_align);
    put32(b, rate * align);
    put16(b, align);
    put16(b, bits);
    return b;
}

// "RIFF" size "WAVE" followed by the chunks as given.
inline Bytes riff(const std::vector<Bytes> &chunks) {
    Bytes body;
    for (const auto &c : chunks) body.insert(body.end(), c.begin(), c.end());
    Bytes b;
    put_id(b, "RIFF");
    put32(b, static_cast<std::uint32_t>(4 + body.size()));
    put_id(b, "WAVE");
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

inline Bytes wav_file(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                 const Bytes &data) {
    return riff({chunk("fmt ", fmt_payload(tag, channels, rate, bits)), chunk("data", data)});
}

// Encodes integer samples at the given PCM depth (values must fit it; 8-bit stored offset).
inline Bytes pcm_data(const std::vector<std::int32_t> &samples, unsigned bits) {
    Bytes b;
    for (std::int32_t s : samples) {
        const std::uint32_t u = bits == 8 ? static_cast<std::uint32_t>(s + 128) : static_cast<std::uint32_t>(s);
        for (unsigned i = 0; i < bits / 8; ++i) b.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    }
    return b;
}

inline Bytes le_bytes(const std::vector<std::int32_t> &samples) { return pcm_data(samples, 32); }

template <class T>
inline Bytes float_data(const std::vector<T> &values) {
    Bytes b(values.size() * sizeof(T));
    std::memcpy(b.data(), values.data(), b.size());
    return b;
}

// Uniform noise in [-amplitude, amplitude].
inline std::vector<std::int32_t> noise(std::size_t n, std::int32_t amplitude, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<std::int64_t> d(-std::int64_t{amplitude}, amplitude);
    std::vector<std::int32_t> v(n);
    for (auto &x : v) x = static_cast<std::int32_t>(d(rng));
    return v;
}

// amplitude * sin(2 pi bin j / 4096), rounded: a tone on (or between) the FFT bins.
inline std::vector<std::int32_t> tone(std::size_t n, double bin, double amplitude) {
    std::vector<std::int32_t> v(n);
    for (std::size_t j = 0; j < n; ++j)
        v[j] = static_cast<std::int32_t>(std::lround(amplitude * std::sin(2 * M_PI * bin * j / 4096.0)));
    return v;
}

inline std::string hex(const std::uint8_t *p, std::size_t n) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
    return s;
}

// A signature stream and its bins stream (the library's layouts, big-endian) for peaks given as
// (frame, bin) pairs ascending by frame, then bin, over `frames` analysis frames: made-up fine
// signatures for the search, without any audio.
struct FineStreams {
    Bytes sig, bins;
};
inline FineStreams fine_streams(const std::vector<std::pair<std::uint32_t, std::uint16_t>> &peaks, std::uint32_t frames) {
    const auto be32 = [](std::uint8_t *p, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    FineStreams s{Bytes(16 + 6 * peaks.size()), Bytes(4 + 2 * peaks.size())};
    std::uint64_t mask = 0;  // the band (mod 64) of each frame's first peak
    std::uint32_t previous = UINT32_MAX;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        const auto [f, bin] = peaks[i];
        be32(s.sig.data() + 16 + 6 * i, f);
        s.sig[16 + 6 * i + 5] = static_cast<std::uint8_t>(bin / 8);
        s.bins[4 + 2 * i] = static_cast<std::uint8_t>(bin >> 8), s.bins[5 + 2 * i] = static_cast<std::uint8_t>(bin);
        if (f != previous) mask |= std::uint64_t{1} << (bin / 8 % 64);
        previous = f;
    }
    be32(s.sig.data(), frames);
    be32(s.sig.data() + 4, static_cast<std::uint32_t>(peaks.size()));
    be32(s.sig.data() + 8, static_cast<std::uint32_t>(mask >> 32));
    be32(s.sig.data() + 12, static_cast<std::uint32_t>(mask));
    be32(s.bins.data(), static_cast<std::uint32_t>(peaks.size()));
    return s;
}

}  // namespace support
