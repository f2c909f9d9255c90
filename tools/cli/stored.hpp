// A stored signature stream back into an index builder.
#pragma once

#include <cstdint>
#include <span>

#include "streams.hpp"

namespace cli {

// NOLK_AUDIO_OK, or the library's status when it refuses the stream (nothing added then).
inline std::int32_t add_stored_signature(NolkAudioIndex *index, std::span<const std::uint8_t> stream) {
    return nolk_audio_index_add_signature(index, input(stream), stream.size());
}

}  // namespace cli
