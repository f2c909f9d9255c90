// The WAV decoder's reason for refusing a file, as constant text.
#pragma once

#include <cstdint>
#include <span>

namespace engine {

// "invalid magic: riff signature", ...: the display text of the decoder's error, in static
// storage; nullptr when the file parses.
const char *wav_refusal(std::span<const std::uint8_t> wav);

}  // namespace engine
