// A stored signature stream back into an index builder, and the builder's owning handle.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "streams.hpp"

namespace cli {

struct BuilderDeleter {
    void operator()(NolkAudioIndex *b) const { nolk_audio_index_free(b); }
};
// An index builder, freed with its owner.
using Builder = std::unique_ptr<NolkAudioIndex, BuilderDeleter>;

// NOLK_AUDIO_OK, or the library's status when it refuses the stream (nothing added then).
inline std::int32_t add_stored_signature(NolkAudioIndex *index, std::span<const std::uint8_t> stream) {
    return nolk_audio_index_add_signature(index, input(stream), stream.size());
}

}  // namespace cli
