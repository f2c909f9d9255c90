/*
 * Reports a WAV file's sample rate, channel count, bit depth, frame and sample counts and
 * duration, as aligned text or as one JSON line. With --raw it also writes the decoded PCM to a
 * file. Each check fails before the next step runs, so a file that does not read or decode leaves
 * nothing written and nothing printed.
 */
#include "decode.hpp"

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common.hpp"
#include "input.hpp"

namespace cli {

using Json = nlohmann::ordered_json;

int cmd_decode(const DecodeOptions &o) {
    // Checked before the input is read: a --raw path naming the input itself is a usage error
    // (status 2), not a failure.
    if (!o.raw.empty())
        if (std::string e = output_is_input(o.raw, {o.file}); !e.empty()) return print_error(o.raw, e), kUsage;
    auto file = read_file(o.file);
    if (!file.ok()) return print_error(o.file, file.error), kFailed;
    if (!looks_like_wav(file.value.bytes()))
        return print_error(o.file, "not a RIFF/WAVE file (decode reads WAV files only; signature, match and catalogue read every format)"),
               kFailed;
    auto native = decode_native(file.value.bytes());
    if (!native.ok()) return print_error(o.file, native.error), kFailed;
    const Source &s = native.value.source;
    // Counts samples across all channels, so a stereo file reports twice as many samples as
    // frames.
    const std::size_t samples = native.value.pcm.size() / NOLK_AUDIO_SAMPLE_SIZE;
    // The raw file is written before any report, so a failed write leaves stdout empty and returns
    // status 1.
    if (!o.raw.empty())
        if (std::string e = write_file(o.raw, native.value.pcm); !e.empty()) return print_error(o.raw, e), kFailed;
    if (o.json) {
        const Json j = {{"file", o.file},       {"sample_rate", s.sample_rate}, {"channels", s.channels},
                        {"bits_per_sample", s.bits}, {"frames", s.frames},   {"samples", samples},
                        {"seconds", s.seconds()}};
        std::puts(j.dump().c_str());
    } else {
        std::printf("%s\n  sample rate      %u Hz\n  channels         %u\n  bits per sample  %u\n"
                    "  frames           %" PRIu64 "\n  samples          %zu\n  duration         %.3f s\n",
                    o.file.c_str(), s.sample_rate, s.channels, s.bits, s.frames, samples, s.seconds());
    }
    // A finished report still becomes status 1 when stdout could not take all of it.
    return flush_stdout() ? kOk : kFailed;
}

}  // namespace cli
