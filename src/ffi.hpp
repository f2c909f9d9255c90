// The C boundary: argument checks, PCM input and the hand-over of results.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "peaks.hpp"

namespace ffi {

// The builder, the object behind an index handle (NolkAudioIndex * in the C interface): the
// signatures added so far; id = position.
struct IndexBuilder {
    std::vector<peaks::Signature> signatures;
};

// Little-endian 32-bit PCM bytes as samples; a trailing partial sample is not converted. Not on
// the export path (the exports read PCM in place); Signature.ProductionEqualsLiteralOnBothPaths
// checks the in-place reader against it.
std::vector<std::int32_t> pcm_i32_le(std::span<const std::uint8_t> bytes);

}  // namespace ffi
