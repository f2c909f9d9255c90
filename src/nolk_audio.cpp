#include "nolk_audio.hpp"

#include "wav.hpp"

namespace nolk_audio {

Result<peaks::Signature, peaks::SignatureError> signature_of_wav(std::span<const std::uint8_t> bytes) {
    return detail::signature_of_wav(bytes, fft::best_isa());
}

Result<peaks::Signature, peaks::SignatureError> detail::signature_of_wav(std::span<const std::uint8_t> bytes,
                                                                         fft::Isa isa) {
    using peaks::SignatureError;
    auto layout = wav::parse(bytes);
    if (!layout)
        return Failure{SignatureError{SignatureError::Kind::Decode, "", error::display(layout.error())}};
    const wav::Layout &l = *layout;
    if (l.sample_rate != kSampleRate)
        return Failure{SignatureError{SignatureError::Kind::SampleRate, "wav sample rate ≠ 44100 Hz", {}}};
    // A decoded file always holds whole frames of at least one channel, so the checks on the
    // samples that peaks::signature makes cannot fail here.
    const std::uint32_t width = l.block_align / l.channels;
    return wav::with_reader(l, [&](auto reader) {
        return peaks::signature_from_reader(l.frames, l.channels, [&](std::uint64_t i) {
            return reader.read(l.data + i * width);
        }, isa);
    });
}

}  // namespace nolk_audio
