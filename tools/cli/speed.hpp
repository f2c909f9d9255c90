// Matching a query that plays a few percent fast or slow. The library's peaks sit on a grid of
// bands and frames, so audio played 3 % fast lands on other bands and drifts a frame every 33;
// a plain match finds it rarely. The tool stretches the query in time by a few factors spanning
// the tolerance (factor 1 among them), matches every stretched copy as an ordinary query, and
// keeps for each reference its best record over the factors: the factor of that record is the
// speed the query was played at. The catalogue is not touched. The verdict pays for the extra
// tries (verdict.hpp, identified_at).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "audio.hpp"
#include "streams.hpp"
#include "verdict.hpp"

namespace cli {

// How far, in percent, a query's speed may lie from the nearest factor tried: at 1 % a single try
// still finds most queries (bench/music, docs/identification.md, "Played fast or slow").
inline constexpr double kSpeedMismatch = 1.0;

// The highest tolerance `match --speed-tolerance` and the server take, in percent.
inline constexpr double kMaxSpeedTolerance = 10.0;

// The factors tried for a tolerance of `percent`: an odd number n of them, the fewest (3 at least)
// for which every speed within the tolerance lies within kSpeedMismatch of one, spread evenly so
// that each covers 2 * percent / n: 1 first, then 1 -+ k * 2 * percent / n. For 3 %: 0.98, 1,
// 1.02. Only 1 for 0.
inline std::vector<double> speed_factors(double percent) {
    std::vector<double> f{1.0};
    if (!(percent > 0)) return f;
    int n = std::max(3, static_cast<int>(std::ceil(percent / kSpeedMismatch - 1e-9)));
    n += 1 - n % 2;
    for (int k = 1; k <= n / 2; ++k) {
        const double d = 2.0 * percent * k / n / 100.0;
        f.push_back(1.0 - d), f.push_back(1.0 + d);
    }
    return f;
}

// One reference's best record over the factors; `m.id` is what the match function gave.
struct SpeedRecord {
    MatchRecord m{};
    std::uint32_t frames = 0, peaks = 0;  // of the stretched query that gave the record
    double speed = 1.0;                   // its factor: the query played this many times as fast
    double confidence = 0.0;
};
struct SpeedResult {
    std::uint32_t frames = 0, peaks = 0;  // of the query as given (factor 1)
    std::size_t tries = 1;
    std::vector<SpeedRecord> records;      // by confidence, then votes, descending, then id
    std::string error;
};

// The buffers of the stretched copies, kept from query to query: fresh pages cost more than the
// stretching.
struct SpeedScratch {
    std::vector<std::int32_t> samples;
    std::vector<std::uint8_t> copy;
};

// The query (44.1 kHz PCM) at every factor; match(bytes, channels) returns a MatchResult whose
// ids name the references, or sets its error text. A reference's best record is the one of the
// highest confidence (then the most votes, then the earliest factor).
template <class Match>
SpeedResult match_at_speeds(std::span<const std::uint8_t> pcm, std::uint32_t channels, const std::vector<double> &factors,
                            SpeedScratch &scratch, Match match) {
    SpeedResult out;
    out.tries = factors.size();
    std::map<std::uint32_t, SpeedRecord> best;
    std::vector<std::int32_t> &samples = scratch.samples;
    std::vector<std::uint8_t> &copy = scratch.copy;
    bool decoded = false;
    for (const double f : factors) {
        if (f != 1.0) {
            if (!decoded) {
                samples.resize(pcm.size() / NOLK_AUDIO_SAMPLE_SIZE);
                nolk_audio_pcm_to_samples(input(pcm), samples.size(), samples.data());
                decoded = true;
            }
            stretch(samples, channels, f, copy);
        }
        std::string error;
        const MatchResult r = match(f == 1.0 ? pcm : std::span<const std::uint8_t>(input(copy), copy.size()), channels, error);
        if (!error.empty()) return out.error = error, out;
        if (f == 1.0) out.frames = r.query_frames, out.peaks = r.query_peaks;
        for (const MatchRecord &m : r.matches) {
            const SpeedRecord s{m, r.query_frames, r.query_peaks, f, record_confidence(r, m)};
            const auto [it, fresh] = best.try_emplace(m.id, s);
            SpeedRecord &b = it->second;
            if (!fresh && (s.confidence > b.confidence || (s.confidence == b.confidence && s.m.votes > b.m.votes))) b = s;
        }
    }
    for (const auto &[id, s] : best) out.records.push_back(s);
    std::stable_sort(out.records.begin(), out.records.end(), [](const SpeedRecord &x, const SpeedRecord &y) {
        if (x.confidence != y.confidence) return x.confidence > y.confidence;
        return x.m.votes > y.m.votes;
    });
    return out;
}

inline bool accepted(const SpeedResult &r, const SpeedRecord &s) { return accepted(s.peaks, s.m.votes, r.tries); }
inline bool identified(const SpeedResult &r) { return !r.records.empty() && accepted(r, r.records[0]); }
inline double confidence(const SpeedResult &r) { return r.records.empty() ? 0.0 : r.records[0].confidence; }

// "played 2.9 % fast", "played 1.5 % slow", "at its own speed".
inline std::string speed_text(double speed) {
    const double pct = std::round((speed - 1.0) * 1000.0) / 10.0;
    if (pct == 0) return "at its own speed";
    char b[64];
    std::snprintf(b, sizeof b, "played %.1f %% %s", std::fabs(pct), pct > 0 ? "fast" : "slow");
    return b;
}

}  // namespace cli
