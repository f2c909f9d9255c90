// The C boundary: argument checks, PCM input and the hand-over of results.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "peaks.hpp"
#include "table.hpp"

// The object behind an index handle: the signatures added so far, laid out for voting;
// id = position.
struct NolkAudioIndex {
    std::vector<table::Reference> references;
};

namespace ffi {

using IndexBuilder = NolkAudioIndex;

// Little-endian 32-bit PCM bytes as samples; a trailing partial sample is not converted.
std::vector<std::int32_t> pcm_i32_le(std::span<const std::uint8_t> bytes);

}  // namespace ffi
