// nolk_audio_voices_pcm: 8 bytes of seed, 2 bytes of sample count.
#include "checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using namespace fuzz;
    if (size < 10) return 0;
    std::uint64_t seed = 0;
    std::memcpy(&seed, data, 8);
    // Little-endian sample count, 0 to 65535.
    const std::size_t count = data[8] | data[9] << 8;
    const Out v = call_twice([&](auto p, auto n) { return nolk_audio_voices_pcm(seed, count, p, n); });
    require(v.status == 0 && v.bytes.size() == 4 * count, "4 bytes a sample");
    // The bound is 0.95 of the largest int32, truncated toward zero.
    const std::int32_t m = static_cast<std::int32_t>(0.95 * 2147483647.0);
    for (std::size_t i = 0; i < count; ++i) {
        // Each sample is a little-endian i32 at a 4-byte stride.
        const auto s = static_cast<std::int32_t>(nolk_audio_le32(v.bytes.data() + NOLK_AUDIO_SAMPLE_SIZE * i));
        require(s >= -m && s <= m, "clipped to M");
        // Fewer than NOLK_AUDIO_HOP (2048) samples must come out all zero.
        require(count >= NOLK_AUDIO_HOP || s == 0, "silence below one block");
    }
    return 0;
}
