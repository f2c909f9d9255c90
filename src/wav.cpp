/*
 * Decodes a RIFF/WAVE byte buffer into interleaved 32-bit integer samples. parse walks the chunk
 * list from byte 12, keeps the first data chunk and the first fmt chunk (checked by parse_fmt),
 * and stops once it has both. It then records where the samples start and how many whole frames
 * the data chunk holds. decode sizes the sample list from that layout and reads every sample
 * through the reader that with_reader supplies for it.
 */
#include "wav.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "bytes.hpp"

namespace wav {
namespace {

constexpr std::uint16_t kTagPcm = 1;
constexpr std::uint16_t kTagFloat = 3;

bool id_is(const std::uint8_t *p, const char (&id)[5]) { return std::memcmp(p, id, 4) == 0; }

// Reads and checks the fmt payload; the first failing check wins.
Result<Layout, Error> parse_fmt(const std::uint8_t *p, std::uint32_t size) {
    // The fields read below end at byte 16, so a shorter payload is refused before any of them is
    // read.
    if (size < 16) return Failure{Error::truncated(16, size, "fmt chunk")};
    Layout f;
    const std::uint16_t tag = bytes::le16(p);
    f.channels = bytes::le16(p + 2);
    f.sample_rate = bytes::le32(p + 4);
    f.block_align = bytes::le16(p + 12);
    f.bits_per_sample = bytes::le16(p + 14);
    const unsigned bits = f.bits_per_sample;
    // The tag is judged before anything else in the chunk.
    if (tag != kTagPcm && tag != kTagFloat)
        return Failure{Error::unsupported(
            "wav audio format tag (only PCM=1 and IEEE float=3 are decoded)")};
    // A depth is judged only after the tag has passed: float allows 32 or 64 bits, PCM allows 8,
    // 16, 24 or 32.
    const bool depth_ok = tag == kTagFloat ? (bits == 32 || bits == 64)
                                           : (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    if (!depth_ok)
        return Failure{
            Error::unsupported("wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64)")};
    f.format = tag == kTagFloat ? SampleFormat::IeeeFloat : SampleFormat::Pcm;
    if (f.channels == 0) return Failure{Error::bad_value("zero channels")};
    if (f.sample_rate == 0) return Failure{Error::bad_value("zero sample rate")};
    // Formed in 32 bits: the product can exceed 16 bits, and then never matches.
    if (std::uint32_t{f.channels} * (bits / 8) != f.block_align)
        return Failure{Error::bad_value("block_align differs from channels * bits_per_sample / 8")};
    return f;
}

}  // namespace

std::int32_t float_to_i32(double x) {
    if (std::isnan(x)) return 0;
    if (x < -1.0) x = -1.0;
    if (x > 1.0) x = 1.0;
    // Scales [-1, 1] by 2^31 and rounds half away from zero. For example, 0.5 gives 1073741824.5,
    // which truncates to 1073741824, and 1.0 gives 2147483648.5, which saturates to the int32
    // maximum.
    double y = x * 2147483648.0;
    y = y >= 0 ? y + 0.5 : y - 0.5;
    if (y >= 2147483648.0) return std::numeric_limits<std::int32_t>::max();
    if (y <= -2147483649.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(y);
}

std::int32_t Float32::read(const std::uint8_t *p) {
    return float_to_i32(static_cast<double>(std::bit_cast<float>(bytes::le32(p))));
}
std::int32_t Float64::read(const std::uint8_t *p) {
    return float_to_i32(std::bit_cast<double>(bytes::le64(p)));
}

Result<Layout, Error> parse(std::span<const std::uint8_t> in) {
    const std::uint8_t *b = in.data();
    const std::uint64_t len = in.size();
    if (len < 12) return Failure{Error::truncated(12, len, "riff header")};
    if (!id_is(b, "RIFF")) return Failure{Error::invalid_magic("riff signature")};
    if (!id_is(b + 8, "WAVE")) return Failure{Error::invalid_magic("wave form type")};
    // Twelve header bytes plus the first chunk's 8-byte header is the least the walk reads at p =
    // 12.
    if (len < 20) return Failure{Error::bad_value("missing fmt chunk")};

    // The RIFF size field is not trusted: the walk runs to the end of the input.
    bool have_fmt = false, have_data = false;
    Layout layout;
    const std::uint8_t *data = nullptr;
    std::uint32_t data_size = 0;
    std::uint64_t p = 12;
    for (;;) {
        // p + 8 <= len holds here: the first time through the len >= 20 check, and afterwards the
        // next + 8 check.
        const std::uint32_t size = bytes::le32(b + p + 4);
        // The subtraction cannot wrap because the chunk header fits, so this rejects any payload
        // running past the input.
        if (size > len - (p + 8))
            return Failure{Error::truncated(size, len - p - 8, "riff chunk payload")};
        const std::uint8_t *payload = b + p + 8;
        if (id_is(b + p, "data")) {
            // Only the first data chunk counts; later ones are skipped, as duplicate fmt chunks
            // are.
            if (!have_data) {
                have_data = true;
                data = payload;
                data_size = size;
            }
        } else if (id_is(b + p, "fmt ") && !have_fmt) {
            auto fmt = parse_fmt(payload, size);
            if (!fmt) return Failure{fmt.error()};
            layout = *fmt;
            have_fmt = true;
        }
        if (have_fmt && have_data) break;
        // Payloads are padded to an even length. For example, a 7-byte chunk at p = 12 puts the
        // next chunk at 12 + 8 + 7 + 1 = 28.
        const std::uint64_t next = p + 8 + size + (size & 1u);
        if (next + 8 > len)
            return Failure{Error::bad_value(have_fmt ? "missing data chunk" : "missing fmt chunk")};
        p = next;
    }
    layout.data = data;
    // block_align is nonzero because parse_fmt matched it to channels * bytes per sample. A
    // trailing partial frame is dropped: 10 bytes at block_align 4 gives 2 frames.
    layout.frames = data_size / layout.block_align;
    return layout;
}

Result<Wav, Error> decode(std::span<const std::uint8_t> in) {
    auto parsed = parse(in);
    if (!parsed) return Failure{parsed.error()};
    const Layout &l = *parsed;
    Wav w;
    w.sample_rate = l.sample_rate;
    w.channels = l.channels;
    w.bits_per_sample = l.bits_per_sample;
    w.format = l.format;
    // The sample list is at most the payload's size, which the walk checked against the input.
    const std::uint64_t n = l.frames * l.channels;
    // Bytes per sample. For example, block_align 6 with 2 channels gives 3, a 24-bit sample.
    const std::uint32_t width = l.block_align / l.channels;
    w.samples.resize(n);
    with_reader(l, [&](auto reader) {
        const std::uint8_t *p = l.data;
        std::int32_t *out = w.samples.data();
        for (std::uint64_t i = 0; i < n; ++i, p += width) out[i] = reader.read(p);
    });
    return w;
}

}  // namespace wav
