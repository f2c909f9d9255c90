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

void stretch(std::span<const std::int32_t> samples, std::uint32_t channels, double factor, std::vector<std::uint8_t> &out) {
    const std::size_t ch = std::max<std::uint32_t>(channels, 1), frames = samples.size() / ch;
    if (frames == 0 || !(factor >= 0.5 && factor <= 2.0)) return out.clear();
    // In integers, exactly: output frame j sits at input position j * step / 2^31 (step the
    // rounded 2^31 / factor), between frames i and i + 1 at the fraction t / 2^31, and is
    // a + (b - a) * t / 2^31 rounded (|b - a| < 2^32, t < 2^31: the product fits in 63 bits).
    constexpr unsigned kBits = 31;
    constexpr std::uint64_t kMask = (std::uint64_t(1) << kBits) - 1, kHalf = std::uint64_t(1) << (kBits - 1);
    const std::uint64_t step = static_cast<std::uint64_t>(std::llround(double(std::uint64_t(1) << kBits) / factor));
    const std::uint64_t last = static_cast<std::uint64_t>(frames - 1) << kBits;
    const std::size_t n = static_cast<std::size_t>(last / step) + 1;
    // Frames j < inner lie before the last input frame; the others (one at most) on it.
    const std::size_t inner = static_cast<std::size_t>((last + step - 1) / step);
    out.resize(n * ch * NOLK_AUDIO_SAMPLE_SIZE);
    std::uint8_t *o = out.data();
    const std::int32_t *s = samples.data();
    for (std::size_t j = 0; j < inner; ++j) {
        const std::uint64_t pos = j * step;
        const std::int32_t *x = s + (pos >> kBits) * ch;
        const std::int64_t t = static_cast<std::int64_t>(pos & kMask);
        for (std::size_t c = 0; c < ch; ++c, o += NOLK_AUDIO_SAMPLE_SIZE) {
            const std::int64_t a = x[c], d = std::int64_t(x[ch + c]) - a;
            nolk_audio_put_le32(o, static_cast<std::uint32_t>(a + ((d * t + std::int64_t(kHalf)) >> kBits)));
        }
    }
    for (std::size_t j = inner; j < n; ++j)
        for (std::size_t c = 0; c < ch; ++c, o += NOLK_AUDIO_SAMPLE_SIZE)
            nolk_audio_put_le32(o, static_cast<std::uint32_t>(s[(frames - 1) * ch + c]));
}

}  // namespace engine
