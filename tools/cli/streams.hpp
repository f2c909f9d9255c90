// The library's output streams, read through the public header's layouts, and the owning
// handle of a buffer that the library handed out.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "nolk_audio.h"

namespace cli {

inline std::uint32_t be32(const std::uint8_t *p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint64_t be64(const std::uint8_t *p) { return std::uint64_t{be32(p)} << 32 | be32(p + 4); }
inline std::uint16_t be16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// A buffer from the library, given back with nolk_audio_free.
class Output {
public:
    Output() = default;
    Output(std::uint8_t *p, std::size_t n) : p_(p), n_(n) {}
    Output(Output &&o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr, o.n_ = 0; }
    Output &operator=(Output &&o) noexcept {
        std::swap(p_, o.p_), std::swap(n_, o.n_);
        return *this;
    }
    ~Output() { nolk_audio_free(p_, n_); }
    std::span<const std::uint8_t> bytes() const { return {n_ ? p_ : nullptr, n_}; }
    const std::uint8_t *data() const { return p_; }
    std::size_t size() const { return n_; }

private:
    std::uint8_t *p_ = nullptr;
    std::size_t n_ = 0;
};

// Runs a library call that hands out a buffer; the status goes to *status.
template <class F>
Output take(std::int32_t *status, F f) {
    std::uint8_t *p = nullptr;
    std::size_t n = 0;
    *status = f(&p, &n);
    return *status == NOLK_AUDIO_OK ? Output(p, n) : Output();
}

struct SignatureInfo {
    std::uint32_t frames = 0, peaks = 0;
    std::uint64_t band_mask = 0;
};
inline SignatureInfo signature_info(const Output &s) {
    return {be32(s.data()), be32(s.data() + 4), be64(s.data() + 8)};
}

struct MatchRecord {
    std::uint32_t id;
    std::int64_t offset;
    std::uint32_t votes, total_votes;
};
struct MatchResult {
    std::uint32_t query_frames = 0, query_peaks = 0;
    std::vector<MatchRecord> matches;
};
inline MatchResult match_result(const Output &m) {
    MatchResult r{be32(m.data()), be32(m.data() + 4), {}};
    const std::uint32_t count = be32(m.data() + 8);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t *p = m.data() + 12 + 20 * i;
        r.matches.push_back({be32(p), static_cast<std::int64_t>(be64(p + 4)), be32(p + 12), be32(p + 16)});
    }
    return r;
}

// n samples of the synthetic test signal of seed.
inline std::vector<std::int32_t> voices_samples(std::uint64_t seed, std::size_t n) {
    std::int32_t status;
    const Output o = take(&status, [&](auto p, auto len) { return nolk_audio_voices_pcm(seed, n, p, len); });
    std::vector<std::int32_t> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t *b = o.data() + 4 * i;
        s[i] = static_cast<std::int32_t>(std::uint32_t{b[0]} | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24);
    }
    return s;
}

// Seconds per analysis-frame offset at 44100 Hz.
inline constexpr double kSecondsPerFrame = 2048.0 / 44100.0;

}  // namespace cli
