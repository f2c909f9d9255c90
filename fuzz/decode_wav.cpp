// nolk_audio_decode_wav on arbitrary bytes; a decoded stream's samples must be valid PCM, and
// for 44100 Hz files the signature from the file equals the signature of its decoded samples.
#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace fuzz;
    const std::uint8_t *in = nolk_audio_input(data);
    const Out d = call_twice([&](auto p, auto n) { return nolk_audio_decode_wav(in, size, p, n); });
    if (d.status != 0) return 0;
    NolkAudioDecodedStream v{};
    require(nolk_audio_read_decoded_stream(d.bytes.data(), d.bytes.size(), &v) == 0,
            "decoded length agrees with its sample count");
    const std::uint32_t channels = v.channels, samples = v.sample_count;
    require(channels > 0 && v.frames == samples / channels && samples % channels == 0, "whole frames");
    const Out pcm = call([&](auto p, auto n) {
        return nolk_audio_signature_pcm(v.samples, std::size_t{NOLK_AUDIO_SAMPLE_SIZE} * samples, channels, p, n);
    });
    require(pcm.status == 0, "the sample block is valid PCM input");
    check_signature(pcm.bytes);
    if (v.sample_rate == NOLK_AUDIO_SAMPLE_RATE) {
        const Out w = call([&](auto p, auto n) { return nolk_audio_signature_wav(in, size, p, n); });
        require(w.status == 0 && w.bytes == pcm.bytes, "file signature equals decoded-sample signature");
    }
    return 0;
}
