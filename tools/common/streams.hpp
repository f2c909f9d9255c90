// The library's output streams, read with the public stream readers, and the owning handle of
// a buffer that the library handed out.
#pragma once

#include <optional>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "nolk_audio.h"
#include "nolk_audio_engine.h"
#include "nolk_audio_streams.h"

namespace cli {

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

// Input bytes as the library takes them: a valid address even when empty.
inline const std::uint8_t *input(std::span<const std::uint8_t> b) { return nolk_audio_input(b.data()); }

struct SignatureInfo {
    std::uint32_t frames = 0, peaks = 0;
    std::uint64_t band_mask = 0;
};
inline SignatureInfo signature_info(std::span<const std::uint8_t> s) {
    NolkAudioSignatureStream v{};
    if (nolk_audio_read_signature_stream(s.data(), s.size(), &v) != 0) return {};
    return {v.frame_count, v.peak_count, v.band_mask};
}
inline SignatureInfo signature_info(const Output &s) { return signature_info(s.bytes()); }

using MatchRecord = NolkAudioMatchRecord;
struct MatchResult {
    std::uint32_t query_frames = 0, query_peaks = 0;
    std::vector<MatchRecord> matches;
};
inline MatchResult match_result(const Output &m) {
    NolkAudioMatchStream v{};
    if (nolk_audio_read_match_stream(m.data(), m.size(), &v) != 0) return {};
    MatchResult r{v.query_frame_count, v.query_peak_count, {}};
    r.matches.reserve(v.match_count);
    for (std::uint32_t i = 0; i < v.match_count; ++i) r.matches.push_back(nolk_audio_match_record(&v, i));
    return r;
}

// An identify stream of the engine (nolk_audio_engine.h), read.
using IdentifyRecord = NolkAudioIdentifyRecord;
// A record's local score over its runner-up; none below the fewest votes accepted, which carry
// no runner-up.
inline std::optional<double> local_score(const IdentifyRecord &x) {
    if (x.votes < NOLK_AUDIO_MINIMUM_VOTES) return std::nullopt;
    return nolk_audio_local_score(x.votes, x.runner_up);
}
struct Identified {
    std::uint32_t frames = 0, peaks = 0;  // of the query as given
    std::size_t tries = 1;
    double identified_at = 0, speed_tolerance = 0, confidence = 0;
    bool identified = false;
    std::vector<IdentifyRecord> records;
};
inline Identified identified_of(std::span<const std::uint8_t> stream) {
    NolkAudioIdentifyStream v{};
    if (nolk_audio_read_identify_stream(stream.data(), stream.size(), &v) != 0) return {};
    Identified r{v.query_frame_count, v.query_peak_count, v.tries, v.identified_at, v.speed_tolerance, v.confidence,
                 v.identified != 0, {}};
    r.records.reserve(v.record_count);
    for (std::uint32_t i = 0; i < v.record_count; ++i) r.records.push_back(nolk_audio_identify_record(&v, i));
    return r;
}

struct QueryDeleter {
    void operator()(NolkAudioQuery *q) const { nolk_audio_query_free(q); }
};
// A query handle, freed with its owner.
using QueryHandle = std::unique_ptr<NolkAudioQuery, QueryDeleter>;

// Samples as PCM input bytes.
inline std::vector<std::uint8_t> pcm_bytes(std::span<const std::int32_t> samples) {
    std::vector<std::uint8_t> b(NOLK_AUDIO_SAMPLE_SIZE * samples.size());
    nolk_audio_pcm_from_samples(samples.data(), samples.size(), b.data());
    return b;
}

// n samples of the synthetic test signal of seed.
inline std::vector<std::int32_t> voices_samples(std::uint64_t seed, std::size_t n) {
    std::int32_t status;
    const Output o = take(&status, [&](auto p, auto len) { return nolk_audio_voices_pcm(seed, n, p, len); });
    std::vector<std::int32_t> s(status == NOLK_AUDIO_OK ? n : 0);
    nolk_audio_pcm_to_samples(o.data(), s.size(), s.data());
    return s;
}

// Seconds per analysis-frame offset.
inline constexpr double kSecondsPerFrame = double(NOLK_AUDIO_HOP) / NOLK_AUDIO_SAMPLE_RATE;

}  // namespace cli
