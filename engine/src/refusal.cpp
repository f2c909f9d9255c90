#include "refusal.hpp"

#include <cstring>

#include "error.hpp"
#include "wav.hpp"

namespace engine {
namespace {

// Every error the decoder gives, with its display text (error::display) written out, so that
// the text needs no allocation. The fuzz target and the tests check that every refusal they
// meet is found here with the text display() gives.
struct Refusal {
    error::Kind kind;
    const char *text, *display;
};
constexpr Refusal kRefusals[] = {
    {error::Kind::Truncated, "riff header", "truncated: riff header"},
    {error::Kind::Truncated, "riff chunk payload", "truncated: riff chunk payload"},
    {error::Kind::Truncated, "fmt chunk", "truncated: fmt chunk"},
    {error::Kind::InvalidMagic, "riff signature", "invalid magic: riff signature"},
    {error::Kind::InvalidMagic, "wave form type", "invalid magic: wave form type"},
    {error::Kind::BadValue, "missing fmt chunk", "bad value: missing fmt chunk"},
    {error::Kind::BadValue, "missing data chunk", "bad value: missing data chunk"},
    {error::Kind::BadValue, "zero channels", "bad value: zero channels"},
    {error::Kind::BadValue, "zero sample rate", "bad value: zero sample rate"},
    {error::Kind::BadValue, "block_align differs from channels * bits_per_sample / 8",
     "bad value: block_align differs from channels * bits_per_sample / 8"},
    {error::Kind::Unsupported, "wav audio format tag (only PCM=1 and IEEE float=3 are decoded)",
     "unsupported: wav audio format tag (only PCM=1 and IEEE float=3 are decoded)"},
    {error::Kind::Unsupported, "wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64)",
     "unsupported: wav bit depth (PCM decodes 8/16/24/32, float decodes 32/64)"},
};

// A text the table lacks still names its kind.
const char *kind_text(error::Kind kind) {
    switch (kind) {
    case error::Kind::Truncated: return "truncated";
    case error::Kind::InvalidMagic: return "invalid magic";
    case error::Kind::BadValue: return "bad value";
    case error::Kind::Unsupported: return "unsupported";
    case error::Kind::TooLarge: return "too large";
    }
    return "refused";
}

}  // namespace

const char *wav_refusal(std::span<const std::uint8_t> wav) {
    const auto layout = wav::parse(wav);
    if (layout.ok()) return nullptr;
    const error::Error &e = layout.error();
    for (const Refusal &r : kRefusals)
        if (r.kind == e.kind && std::strcmp(r.text, e.text) == 0) return r.display;
    return kind_text(e.kind);
}

}  // namespace engine
