// A stored signature stream back into an index builder.
#pragma once

#include <cstdint>
#include <span>

#include "streams.hpp"

// Until the library that exports it is linked, the loader reports every stream as refused.
extern "C" int32_t nolk_audio_index_add_signature(NolkAudioIndex *builder, const uint8_t *sig_ptr, size_t sig_len)
    __attribute__((weak));

namespace cli {

// NOLK_AUDIO_OK, or the library's status when it refuses the stream (nothing added then).
inline std::int32_t add_stored_signature(NolkAudioIndex *index, std::span<const std::uint8_t> stream) {
    if (!nolk_audio_index_add_signature) return NOLK_AUDIO_FAILED;
    return nolk_audio_index_add_signature(index, input(stream), stream.size());
}

}  // namespace cli
