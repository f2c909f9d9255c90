// The signature of a long input on several threads, through the public C interface.
//
// An analysis frame's band powers depend only on its own samples, and whether a frame holds a
// peak only on the frames within 4 of it. So the frames can be cut into chunks, each analysed
// on its own with 4 frames of margin on both sides (fewer at the input's ends, where the
// whole-input analysis has no more either), and of each chunk's peaks only those of its own
// frames kept: the peaks put together are exactly the whole-input signature, and the band mask
// follows from them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "nolk_audio.h"
#include "nolk_audio_streams.h"

namespace cli {

// Frames a peak looks at on each side: the margin a chunk carries.
inline constexpr std::uint64_t kPeakNeighbourhood = 4;

// Analysis frames of `sample_frames` sample frames.
inline std::uint64_t analysis_frames(std::uint64_t sample_frames) {
    return sample_frames < NOLK_AUDIO_FRAME_LENGTH ? 0 : (sample_frames - NOLK_AUDIO_FRAME_LENGTH) / NOLK_AUDIO_HOP + 1;
}

// The signature stream of `frames` analysis frames holding `peaks` (ascending by frame, then
// band), with the band mask the library gives them: the band (mod 64) of the first peak of
// every frame.
inline std::vector<std::uint8_t> signature_stream_of(std::uint64_t frames, std::span<const NolkAudioPeak> peaks) {
    std::vector<std::uint8_t> stream(NOLK_AUDIO_SIGNATURE_HEADER_SIZE + NOLK_AUDIO_SIGNATURE_PEAK_SIZE * peaks.size());
    std::uint8_t *w = stream.data();
    nolk_audio_put_be32(w, static_cast<std::uint32_t>(frames));
    nolk_audio_put_be32(w + 4, static_cast<std::uint32_t>(peaks.size()));
    std::uint64_t mask = 0;
    std::uint8_t *r = w + NOLK_AUDIO_SIGNATURE_HEADER_SIZE;
    for (std::size_t i = 0; i < peaks.size(); ++i) {
        const NolkAudioPeak &peak = peaks[i];
        if (i == 0 || peak.frame != peaks[i - 1].frame) mask |= std::uint64_t{1} << (peak.band % 64);
        nolk_audio_put_be32(r, peak.frame);
        r[4] = static_cast<std::uint8_t>(peak.band >> 8), r[5] = static_cast<std::uint8_t>(peak.band);
        r += NOLK_AUDIO_SIGNATURE_PEAK_SIZE;
    }
    nolk_audio_put_be32(w + 8, static_cast<std::uint32_t>(mask >> 32));
    nolk_audio_put_be32(w + 12, static_cast<std::uint32_t>(mask));
    return stream;
}

struct ParallelSignature {
    std::int32_t status = NOLK_AUDIO_OK;
    std::vector<std::uint8_t> stream;  // the signature stream, when status is 0
};

// The signature stream of interleaved PCM, computed in chunks of `chunk_frames` analysis frames
// on up to `jobs` threads; byte for byte what nolk_audio_signature_pcm gives for the whole PCM.
// Input that the library refuses gets the library's own status.
inline ParallelSignature signature_on_threads(std::span<const std::uint8_t> pcm, std::uint32_t channels,
                                              unsigned jobs, std::uint64_t chunk_frames) {
    ParallelSignature out;
    const auto whole = [&] {
        std::uint8_t *p = nullptr;
        std::size_t n = 0;
        out.status = nolk_audio_signature_pcm(nolk_audio_input(pcm.data()), pcm.size(), channels, &p, &n);
        if (out.status == NOLK_AUDIO_OK) out.stream.assign(p, p + n), nolk_audio_free(p, n);
        return out;
    };
    const bool valid = channels >= 1 && channels <= 65535 && pcm.size() % NOLK_AUDIO_SAMPLE_SIZE == 0 &&
                       pcm.size() / NOLK_AUDIO_SAMPLE_SIZE % channels == 0;
    const std::uint64_t frames = valid ? analysis_frames(pcm.size() / NOLK_AUDIO_SAMPLE_SIZE / channels) : 0;
    chunk_frames = std::max<std::uint64_t>(chunk_frames, 1);
    const std::uint64_t chunks = (frames + chunk_frames - 1) / chunk_frames;
    if (jobs <= 1 || chunks <= 1) return whole();

    // Chunk c owns frames [c * chunk_frames, min(frames, (c + 1) * chunk_frames)).
    struct Part {
        std::int32_t status = NOLK_AUDIO_OK;
        std::vector<NolkAudioPeak> peaks;
    };
    std::vector<Part> parts(chunks);
    const std::size_t frame_bytes = std::size_t{NOLK_AUDIO_SAMPLE_SIZE} * channels;
    const auto analyse = [&](std::uint64_t c) {
        const std::uint64_t own_first = c * chunk_frames, own_end = std::min(frames, own_first + chunk_frames);
        const std::uint64_t first = own_first >= kPeakNeighbourhood ? own_first - kPeakNeighbourhood : 0;
        const std::uint64_t end = std::min(frames, own_end + kPeakNeighbourhood);
        // Sample frames of analysis frames [first, end).
        const std::uint64_t from = first * NOLK_AUDIO_HOP, to = (end - 1) * NOLK_AUDIO_HOP + NOLK_AUDIO_FRAME_LENGTH;
        std::uint8_t *p = nullptr;
        std::size_t n = 0;
        Part &part = parts[c];
        part.status = nolk_audio_signature_pcm(pcm.data() + from * frame_bytes, (to - from) * frame_bytes, channels, &p, &n);
        if (part.status != NOLK_AUDIO_OK) return;
        NolkAudioSignatureStream s{};
        if (nolk_audio_read_signature_stream(p, n, &s) == 0)
            for (std::uint32_t i = 0; i < s.peak_count; ++i) {
                NolkAudioPeak peak = nolk_audio_signature_peak(&s, i);
                peak.frame += static_cast<std::uint32_t>(first);
                if (peak.frame >= own_first && peak.frame < own_end) part.peaks.push_back(peak);
            }
        nolk_audio_free(p, n);
    };
    {
        std::vector<std::thread> threads;
        const unsigned n = static_cast<unsigned>(std::min<std::uint64_t>(jobs, chunks));
        for (unsigned k = 0; k < n; ++k)
            threads.emplace_back([&, k] {
                for (std::uint64_t c = k; c < chunks; c += n) analyse(c);
            });
        for (auto &t : threads) t.join();
    }
    std::size_t count = 0;
    for (const Part &p : parts) {
        if (p.status != NOLK_AUDIO_OK) return whole();  // cannot happen for checked input; be exact anyway
        count += p.peaks.size();
    }
    std::vector<NolkAudioPeak> all;
    all.reserve(count);
    for (const Part &p : parts) all.insert(all.end(), p.peaks.begin(), p.peaks.end());
    out.stream = signature_stream_of(frames, all);
    return out;
}

}  // namespace cli
