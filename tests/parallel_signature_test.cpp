// The tool's signature on several threads against the library's single call, byte for byte,
// around every boundary: chunks of one frame, lengths just below and above a chunk, margins
// that reach the input's ends, silence, several channels, and refused input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parallel.hpp"
#include "streams.hpp"
#include "support.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

cli::ParallelSignature single(const Bytes &pcm, std::uint32_t channels) {
    return cli::signature_on_threads(pcm, channels, 1, 1);
}

// Sample frames that make `frames` analysis frames, plus `extra` sample frames short of the next.
std::size_t length_of(std::size_t frames, std::size_t extra) {
    return frames == 0 ? extra : (frames - 1) * NOLK_AUDIO_HOP + NOLK_AUDIO_FRAME_LENGTH + extra;
}

TEST(ParallelSignature, EqualsTheSingleCallAtEveryBoundary) {
    const std::vector<std::int32_t> voices = cli::voices_samples(8, length_of(70, 2047));
    struct Source {
        const char *name;
        std::vector<std::int32_t> samples;  // interleaved
        std::uint32_t channels;
    };
    std::vector<std::int32_t> stereo = support::noise(2 * length_of(70, 2047), 1 << 28, 4);
    for (std::size_t i = 0; i < stereo.size() / 2; ++i) stereo[2 * i] = voices[i];  // peaks in one channel
    const std::vector<Source> sources = {
        {"voices", voices, 1},
        {"silence", std::vector<std::int32_t>(voices.size(), 0), 1},
        {"voices and noise, stereo", stereo, 2},
    };
    for (const Source &src : sources)
        for (std::uint64_t chunk : {1u, 2u, 5u, 8u, 9u, 16u})
            for (std::size_t frames : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{9},
                                       std::size_t(chunk), std::size_t(chunk + 1), std::size_t(2 * chunk - 1),
                                       std::size_t(2 * chunk), std::size_t(2 * chunk + 1), std::size_t{70}})
                for (std::size_t extra : {std::size_t{0}, std::size_t{1}, std::size_t{2047}}) {
                    const std::size_t len = length_of(frames, extra);
                    if (len * src.channels > src.samples.size() || (frames == 0 && extra == 2047)) continue;
                    const Bytes pcm = cli::pcm_bytes(std::span(src.samples).first(len * src.channels));
                    const cli::ParallelSignature expect = single(pcm, src.channels);
                    ASSERT_EQ(expect.status, NOLK_AUDIO_OK);
                    for (unsigned jobs : {2u, 3u}) {
                        const auto got = cli::signature_on_threads(pcm, src.channels, jobs, chunk);
                        ASSERT_EQ(got.status, NOLK_AUDIO_OK);
                        EXPECT_EQ(got.stream, expect.stream)
                            << src.name << ": " << frames << " frames + " << extra << ", chunks of " << chunk
                            << ", " << jobs << " threads";
                    }
                }
    // The long voices have peaks, so the comparison above is not between empty signatures.
    NolkAudioSignatureStream s{};
    const auto all = single(cli::pcm_bytes(voices), 1);
    ASSERT_EQ(nolk_audio_read_signature_stream(all.stream.data(), all.stream.size(), &s), 0);
    EXPECT_GT(s.peak_count, 100u);
}

TEST(ParallelSignature, RefusedInputKeepsTheLibrarysStatus) {
    const Bytes pcm = cli::pcm_bytes(cli::voices_samples(1, length_of(40, 0)));
    const Bytes ragged(pcm.begin(), pcm.end() - 4);  // an odd sample count for two channels
    EXPECT_EQ(cli::signature_on_threads(ragged, 2, 2, 4).status, NOLK_AUDIO_FAILED);
    EXPECT_EQ(cli::signature_on_threads(pcm, 0, 2, 4).status, NOLK_AUDIO_BAD_ARGUMENT);
    const Bytes partial(pcm.begin(), pcm.end() - 1);  // not whole samples
    EXPECT_EQ(cli::signature_on_threads(partial, 1, 2, 4).status, NOLK_AUDIO_BAD_ARGUMENT);
}

}  // namespace
