// Component root: signatures straight from WAV files.
#pragma once

#include <cstdint>
#include <span>

#include "nolk_audio.h"
#include "peaks.hpp"

namespace nolk_audio {

inline constexpr std::uint32_t kSampleRate = NOLK_AUDIO_SAMPLE_RATE;

// Decodes the file, requires 44100 Hz and computes the signature. The samples are converted
// and mixed hop by hop from the file's bytes, never held as a whole.
Result<peaks::Signature, peaks::SignatureError> signature_of_wav(std::span<const std::uint8_t> bytes);

// The same with the peaks' bins.
Result<peaks::FineSignature, peaks::SignatureError> fine_signature_of_wav(std::span<const std::uint8_t> bytes);

namespace detail {
// signature_of_wav() with a chosen FFT path, so tests can run every path on one file.
Result<peaks::Signature, peaks::SignatureError> signature_of_wav(std::span<const std::uint8_t> bytes, fft::Isa isa);
}  // namespace detail

}  // namespace nolk_audio
