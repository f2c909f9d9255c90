// nolk_audio_decode_wav on arbitrary bytes; a decoded stream's samples must be valid PCM, and
// for 44100 Hz files the signature from the file equals the signature of its decoded samples.
#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace fuzz;
    const std::uint8_t *in = size ? data : reinterpret_cast<const std::uint8_t *>("");
    const Out d = call_twice([&](auto p, auto n) { return nolk_audio_decode_wav(in, size, p, n); });
    if (d.status != 0) return 0;
    require(d.bytes.size() >= 16, "decoded header");
    const std::uint16_t channels = be16(d.bytes.data() + 4);
    const std::uint32_t frames = be32(d.bytes.data() + 8), samples = be32(d.bytes.data() + 12);
    require(d.bytes.size() == 16 + 4ull * samples, "decoded length agrees with its sample count");
    require(channels > 0 && frames == samples / channels && samples % channels == 0, "whole frames");
    const Out pcm = call([&](auto p, auto n) {
        return nolk_audio_signature_pcm(d.bytes.data() + 16, d.bytes.size() - 16, channels, p, n);
    });
    require(pcm.status == 0, "the sample block is valid PCM input");
    check_signature(pcm.bytes);
    if (be32(d.bytes.data()) == 44100) {
        const Out w = call([&](auto p, auto n) { return nolk_audio_signature_wav(in, size, p, n); });
        require(w.status == 0 && w.bytes == pcm.bytes, "file signature equals decoded-sample signature");
    }
    return 0;
}
