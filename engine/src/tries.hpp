// Matching a query that plays a few percent fast or slow. The library's peaks sit on a grid of
// bands and frames, so audio played 3 % fast lands on other bands and drifts a frame every 33;
// a plain match finds it rarely. The query is stretched in time by a few factors spanning the
// tolerance (factor 1 among them), every stretched copy is matched as an ordinary query, and
// each reference keeps its best record over the factors: the factor of that record is the speed
// the query was played at. The catalogue is not touched. The verdict pays for the extra tries
// (confidence.hpp, identified_at).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nolk_audio_engine.h"

namespace engine {

// How far, in percent, a query's speed may lie from the nearest factor tried: at 1 % a single try
// still finds most queries (bench/music, README "Identification").
inline constexpr double kSpeedMismatch = 1.0;

// The highest tolerance a query takes, in percent.
inline constexpr double kMaxSpeedTolerance = NOLK_AUDIO_MAX_SPEED_TOLERANCE;

// The factors tried for a tolerance of `percent`: an odd number n of them, the fewest (3 at least)
// for which every speed within the tolerance lies within kSpeedMismatch of one, spread evenly so
// that each covers 2 * percent / n: 1 first, then 1 -+ k * 2 * percent / n. For 3 %: 0.98, 1,
// 1.02. Only 1 for 0.
std::vector<double> speed_factors(double percent);

// 44.1 kHz interleaved samples stretched in time by `factor` (0.5 to 2; 0.9 to 1.1 in use) by
// linear interpolation in integers, written to `out` as 32-bit PCM: about factor times as many
// frames, every frequency divided by factor. Audio played `factor` times as fast as it was
// recorded comes back to its own speed and pitch. A plain loop: libsamplerate's linear converter
// took as long as the match of the copy itself. `out` is reused from call to call.
void stretch(std::span<const std::int32_t> samples, std::uint32_t channels, double factor, std::vector<std::uint8_t> &out);
// The byte length of that stretch of `samples` samples.
std::size_t stretched_bytes(std::size_t samples, std::uint32_t channels, double factor);
// The same for samples given as PCM input bytes (a trailing partial sample is not read), read
// in place (no decoded copy of the query is made), into stretched_bytes() bytes at `out`.
void stretch_pcm(std::span<const std::uint8_t> pcm, std::uint32_t channels, double factor, std::uint8_t *out);

}  // namespace engine
