/*
 * Renders seeded synthetic voices audio for the requested seconds, wraps the mono PCM in a WAV
 * header, writes it to the output file, then reports the file, seed and length as JSON or text.
 */
#include "voices.hpp"

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "common.hpp"
#include "input.hpp"

namespace cli {

using Json = nlohmann::ordered_json;

namespace {

// A 44.1 kHz 32-bit PCM WAV file around little-endian samples.
std::vector<std::uint8_t> wav_of(std::span<const std::uint8_t> pcm, std::uint16_t channels) {
    // Sized to the header so the header is written in place and the PCM is appended behind it.
    std::vector<std::uint8_t> w(NOLK_AUDIO_WAV_HEADER_SIZE);
    nolk_audio_wav_header(w.data(), channels, static_cast<std::uint32_t>(pcm.size()));
    w.insert(w.end(), pcm.begin(), pcm.end());
    return w;
}

}  // namespace

int cmd_voices(const VoicesOptions &o) {
    std::int32_t status;
    // The sample count is seconds times the sample rate.
    const Output pcm = take(&status, [&](auto p, auto n) { return nolk_audio_voices_pcm(o.seed, o.seconds * NOLK_AUDIO_SAMPLE_RATE, p, n); });
    if (status != NOLK_AUDIO_OK) return print_error("voices", "status " + std::to_string(status)), kFailed;
    if (std::string e = write_file(o.out, wav_of(pcm.bytes(), 1)); !e.empty()) return print_error(o.out, e), kFailed;
    if (o.json) {
        std::puts(Json{{"file", o.out}, {"seed", o.seed}, {"seconds", o.seconds}}.dump().c_str());
    } else {
        std::printf("wrote %s: %" PRIu64 " s of voices, seed %" PRIu64 "\n", o.out.c_str(), o.seconds, o.seed);
    }
    // A failed stdout flush fails the command even though the file was already written.
    return flush_stdout() ? kOk : kFailed;
}

}  // namespace cli
