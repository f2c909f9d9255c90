// The byte streams that results leave the library in, and the synthetic test signal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bytes.hpp"
#include "peaks.hpp"
#include "table.hpp"
#include "wav.hpp"

namespace reference {

// 16-byte big-endian header (rate, channels, bits, frames, samples), then little-endian samples.
// Not on the export path: DecodeStream.FromLayoutEqualsFromDecodedSamples checks the layout
// overload, which the export uses, against it.
bytes::Buffer decode_stream(const wav::Wav &wav);
// The same stream of a parsed file, its samples converted straight into the stream.
bytes::Buffer decode_stream(const wav::Layout &layout);

// 16-byte header (frame count, peak count, band mask), then 6 bytes (frame, band) per peak.
bytes::Buffer signature_stream(const peaks::Signature &signature);

// The signature a stream holds, when it is one that signature_stream could have written: the
// length its peak count gives, peaks strictly ascending by (frame, band), bands inside the
// analysed range, frames below the frame count, and the band mask its peaks give. Anything
// else (a corrupt or hostile stored stream) is nothing.
std::optional<peaks::Signature> parse_signature_stream(std::span<const std::uint8_t> stream);

// The bins stream of a fine signature's bins: u32 count, then u16 per peak.
bytes::Buffer bins_stream(std::span<const std::uint16_t> bins);

// The bins a stream holds, when they can be the bins of the signature's peaks: as many, each
// within the analysed bins and in its peak's band. Anything else is nothing.
std::optional<std::vector<std::uint16_t>> parse_bins_stream(std::span<const std::uint8_t> stream,
                                                            const peaks::Signature &signature);

// The bits (band mod 64) of the first peak of every frame that has peaks.
std::uint64_t band_mask(std::span<const peaks::Peak> peaks);

// 12-byte header (query frame count, query peak count, matches), then 20 bytes per match.
bytes::Buffer match_stream(const peaks::Signature &query, std::span<const table::Match> matches);

// n samples of ten decaying square-wave voices switched on at random 2048-sample blocks.
std::vector<std::int32_t> voices_samples(std::uint64_t seed, std::uint64_t n);

// The same samples as little-endian 32-bit PCM, written straight into the output (n must be
// below 2^62).
bytes::Buffer voices_pcm(std::uint64_t seed, std::uint64_t n);

}  // namespace reference
