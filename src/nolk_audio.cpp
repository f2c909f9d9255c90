#include "nolk_audio.hpp"

#include "wav.hpp"

namespace nolk_audio {

Result<peaks::Signature, peaks::SignatureError> signature_of_wav(std::span<const std::uint8_t> bytes) {
    return detail::signature_of_wav(bytes, fft::best_isa());
}

namespace {

// The file's checks, then the analysis of its samples read in place by `analyse(frames,
// channels, get)`.
template <class T, class Analyse>
Result<T, peaks::SignatureError> of_wav(std::span<const std::uint8_t> bytes, const Analyse &analyse) {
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
    return wav::with_reader(l, [&](auto reader) -> T {
        return analyse(l.frames, l.channels, [&](std::uint64_t i) { return reader.read(l.data + i * width); });
    });
}

}  // namespace

Result<peaks::FineSignature, peaks::SignatureError> fine_signature_of_wav(std::span<const std::uint8_t> bytes) {
    return of_wav<peaks::FineSignature>(bytes, [](std::uint64_t frames, std::uint16_t channels, const auto &get) {
        return peaks::fine_signature_from_reader(frames, channels, get);
    });
}

Result<peaks::Signature, peaks::SignatureError> detail::signature_of_wav(std::span<const std::uint8_t> bytes,
                                                                         fft::Isa isa) {
    return of_wav<peaks::Signature>(bytes, [isa](std::uint64_t frames, std::uint16_t channels, const auto &get) {
        return peaks::signature_from_reader(frames, channels, get, isa);
    });
}

}  // namespace nolk_audio
