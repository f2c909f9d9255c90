// nolk_audio_signature_pcm: the first two bytes are the channel count, the rest is PCM.
#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace fuzz;
    if (size < 2) return 0;
    // Little-endian channel count: 0x02 0x00 gives 2. Two bytes cannot exceed 65535, so only 0 is
    // out of range.
    const std::uint32_t channels = data[0] | data[1] << 8;
    const Bytes pcm(data + 2, data + size);
    const std::uint8_t *in = nolk_audio_input(pcm.data());
    const Out s = call_twice([&](auto p, auto n) { return nolk_audio_signature_pcm(in, pcm.size(), channels, p, n); });
    const bool valid = channels >= 1 && pcm.size() % 4 == 0;
    require((s.status == -1) == !valid, "-1 exactly for bad lengths and channel counts");
    // A ragged input has a sample count that is not a multiple of channels. For example, 12 bytes
    // in 2 channels is 3 samples, and 3 % 2 = 1 gives -2.
    if (valid) require((s.status == -2) == (pcm.size() / 4 % channels != 0), "-2 exactly for ragged frames");
    if (s.status == 0) check_signature(s.bytes);
    return 0;
}
