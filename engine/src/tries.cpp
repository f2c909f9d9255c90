#include "tries.hpp"

#include <algorithm>
#include <cmath>

#include "nolk_audio_streams.h"

namespace engine {

std::vector<double> speed_factors(double percent) {
    std::vector<double> f{1.0};
    if (!(percent > 0)) return f;
    int n = std::max(3, static_cast<int>(std::ceil(percent / kSpeedMismatch - 1e-9)));
    n += 1 - n % 2;
    for (int k = 1; k <= n / 2; ++k) {
        const double d = 2.0 * percent * k / n / 100.0;
        f.push_back(1.0 - d), f.push_back(1.0 + d);
    }
    return f;
}

namespace {

constexpr unsigned kBits = 31;

std::uint64_t step_of(double factor) { return static_cast<std::uint64_t>(std::llround(double(std::uint64_t(1) << kBits) / factor)); }

// The stretch over `count` samples read by sample(i), into `out` (stretched_bytes long).
template <class Sample>
void stretch_with(std::size_t count, Sample sample, std::uint32_t channels, double factor, std::uint8_t *out) {
    const std::size_t ch = std::max<std::uint32_t>(channels, 1), frames = count / ch;
    if (frames == 0 || !(factor >= 0.5 && factor <= 2.0)) return;
    // In integers, exactly: output frame j sits at input position j * step / 2^31 (step the
    // rounded 2^31 / factor), between frames i and i + 1 at the fraction t / 2^31, and is
    // a + (b - a) * t / 2^31 rounded (|b - a| < 2^32, t < 2^31: the product fits in 63 bits).
    constexpr std::uint64_t kMask = (std::uint64_t(1) << kBits) - 1, kHalf = std::uint64_t(1) << (kBits - 1);
    const std::uint64_t step = step_of(factor);
    const std::uint64_t last = static_cast<std::uint64_t>(frames - 1) << kBits;
    const std::size_t n = static_cast<std::size_t>(last / step) + 1;
    // Frames j < inner lie before the last input frame; the others (one at most) on it.
    const std::size_t inner = static_cast<std::size_t>((last + step - 1) / step);
    std::uint8_t *o = out;
    for (std::size_t j = 0; j < inner; ++j) {
        const std::uint64_t pos = j * step;
        const std::size_t x = static_cast<std::size_t>(pos >> kBits) * ch;
        const std::int64_t t = static_cast<std::int64_t>(pos & kMask);
        for (std::size_t c = 0; c < ch; ++c, o += NOLK_AUDIO_SAMPLE_SIZE) {
            const std::int64_t a = sample(x + c), d = std::int64_t(sample(x + ch + c)) - a;
            nolk_audio_put_le32(o, static_cast<std::uint32_t>(a + ((d * t + std::int64_t(kHalf)) >> kBits)));
        }
    }
    for (std::size_t j = inner; j < n; ++j)
        for (std::size_t c = 0; c < ch; ++c, o += NOLK_AUDIO_SAMPLE_SIZE)
            nolk_audio_put_le32(o, static_cast<std::uint32_t>(sample((frames - 1) * ch + c)));
}

}  // namespace

std::size_t stretched_bytes(std::size_t samples, std::uint32_t channels, double factor) {
    const std::size_t ch = std::max<std::uint32_t>(channels, 1), frames = samples / ch;
    if (frames == 0 || !(factor >= 0.5 && factor <= 2.0)) return 0;
    const std::size_t n = static_cast<std::size_t>((static_cast<std::uint64_t>(frames - 1) << kBits) / step_of(factor)) + 1;
    return n * ch * NOLK_AUDIO_SAMPLE_SIZE;
}

void stretch(std::span<const std::int32_t> samples, std::uint32_t channels, double factor, std::vector<std::uint8_t> &out) {
    out.resize(stretched_bytes(samples.size(), channels, factor));
    stretch_with(samples.size(), [&](std::size_t i) { return samples[i]; }, channels, factor, out.data());
}

void stretch_pcm(std::span<const std::uint8_t> pcm, std::uint32_t channels, double factor, std::uint8_t *out) {
    const std::uint8_t *p = pcm.data();
    stretch_with(pcm.size() / NOLK_AUDIO_SAMPLE_SIZE,
                 [p](std::size_t i) { return static_cast<std::int32_t>(nolk_audio_le32(p + NOLK_AUDIO_SAMPLE_SIZE * i)); }, channels,
                 factor, out);
}

}  // namespace engine
