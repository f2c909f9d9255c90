// The C boundary: argument checks, PCM input and the hand-over of results.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "peaks.hpp"
#include "table.hpp"

namespace ffi {

// The builder, the object behind an index handle (NolkAudioIndex * in the C interface): the
// signatures added so far, each laid out for voting when it was added, and each one's frame
// count (which the layout does not keep); id = position.
struct IndexBuilder {
    std::vector<table::Reference> references;
    std::vector<std::uint32_t> frame_counts;
};

// Little-endian 32-bit PCM bytes as samples; a trailing partial sample is not converted. Not on
// the export path (the exports read PCM in place); Signature.ProductionEqualsLiteralOnBothPaths
// checks the in-place reader against it.
std::vector<std::int32_t> pcm_i32_le(std::span<const std::uint8_t> bytes);

}  // namespace ffi
