// The tool's signature of an input that arrives in blocks, chunk by chunk on several threads,
// against the library's single call, byte for byte, around every boundary: chunks of one frame,
// lengths just below and above a chunk, margins that reach the input's ends, silence, several
// channels, blocks that split sample frames, WAV bytes as well as PCM, and refused input. The bins
// stream beside it against the library's single fine-signature call the same way, while the
// signature stays the plain call's.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "parallel.hpp"
#include "pool.hpp"
#include "streams.hpp"
#include "support.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Sample frames that make `frames` analysis frames, plus `extra` sample frames short of the next.
std::size_t length_of(std::size_t frames, std::size_t extra) {
    return frames == 0 ? extra : (frames - 1) * NOLK_AUDIO_HOP + NOLK_AUDIO_FRAME_LENGTH + extra;
}

Bytes single_pcm(const Bytes &pcm, std::uint32_t channels) {
    std::uint8_t *p = nullptr;
    std::size_t n = 0;
    EXPECT_EQ(nolk_audio_signature_pcm(cli::input(pcm), pcm.size(), channels, &p, &n), NOLK_AUDIO_OK);
    Bytes out(p, p + n);
    nolk_audio_free(p, n);
    return out;
}

Bytes single_wav(const Bytes &wav) {
    std::uint8_t *p = nullptr;
    std::size_t n = 0;
    EXPECT_EQ(nolk_audio_signature_wav(wav.data(), wav.size(), &p, &n), NOLK_AUDIO_OK);
    Bytes out(p, p + n);
    nolk_audio_free(p, n);
    return out;
}

// The bins stream of one fine-signature call over the whole input (PCM, or a WAV file when
// channels is 0); its signature must be the plain call's.
Bytes single_bins(const Bytes &in, std::uint32_t channels, const Bytes &plain) {
    std::uint8_t *p = nullptr, *b = nullptr;
    std::size_t n = 0, bn = 0;
    const std::int32_t st = channels ? nolk_audio_fine_signature_pcm(cli::input(in), in.size(), channels, &p, &n, &b, &bn)
                                     : nolk_audio_fine_signature_wav(in.data(), in.size(), &p, &n, &b, &bn);
    EXPECT_EQ(st, NOLK_AUDIO_OK);
    EXPECT_EQ(Bytes(p, p + n), plain);
    Bytes out(b, b + bn);
    nolk_audio_free(p, n), nolk_audio_free(b, bn);
    return out;
}

// Pushes `data` in blocks of random sizes (1 byte up to a few frames), so that blocks split
// sample frames and chunk boundaries fall anywhere in a block.
cli::ParallelSignature chunked(const Bytes &data, std::uint32_t channels, std::uint32_t frame_bytes, Bytes header,
                               unsigned jobs, std::uint64_t chunk, unsigned seed) {
    cli::ChunkedSignature sig(channels, frame_bytes, std::move(header), jobs, chunk);
    std::mt19937 rng(seed);
    for (std::size_t at = 0; at < data.size();) {
        const std::size_t n = std::min<std::size_t>(data.size() - at, 1 + rng() % (3 * NOLK_AUDIO_HOP * frame_bytes));
        sig.push(std::span(data).subspan(at, n));
        at += n;
    }
    return sig.finish();
}

TEST(ChunkedSignature, EqualsTheSingleCallAtEveryBoundary) {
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
    unsigned seed = 0;
    for (const Source &src : sources)
        for (std::uint64_t chunk : {1u, 2u, 5u, 8u, 9u, 16u})
            for (std::size_t frames : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{9},
                                       std::size_t(chunk), std::size_t(chunk + 1), std::size_t(2 * chunk - 1),
                                       std::size_t(2 * chunk), std::size_t(2 * chunk + 1), std::size_t{70}})
                for (std::size_t extra : {std::size_t{0}, std::size_t{1}, std::size_t{2047}}) {
                    const std::size_t len = length_of(frames, extra);
                    if (len * src.channels > src.samples.size() || (frames == 0 && extra == 2047)) continue;
                    const Bytes pcm = cli::pcm_bytes(std::span(src.samples).first(len * src.channels));
                    const Bytes expect = single_pcm(pcm, src.channels);
                    const Bytes expect_bins = single_bins(pcm, src.channels, expect);
                    for (unsigned jobs : {1u, 2u, 3u}) {
                        const auto got = chunked(pcm, src.channels, 4 * src.channels, {}, jobs, chunk, ++seed);
                        ASSERT_EQ(got.status, NOLK_AUDIO_OK);
                        EXPECT_EQ(got.stream, expect) << src.name << ": " << frames << " frames + " << extra
                                                      << ", chunks of " << chunk << ", " << jobs << " threads";
                        EXPECT_EQ(got.bins, expect_bins) << src.name << ": " << frames << " frames + " << extra
                                                         << ", chunks of " << chunk << ", " << jobs << " threads";
                    }
                }
    // The long voices have peaks, so the comparison above is not between empty signatures, and
    // their bins are not all their bands' first (the bins are more than the bands again).
    NolkAudioSignatureStream s{};
    const Bytes all = single_pcm(cli::pcm_bytes(voices), 1);
    ASSERT_EQ(nolk_audio_read_signature_stream(all.data(), all.size(), &s), 0);
    EXPECT_GT(s.peak_count, 100u);
    const Bytes all_bins = single_bins(cli::pcm_bytes(voices), 1, all);
    NolkAudioBinsStream bs{};
    ASSERT_EQ(nolk_audio_read_bins_stream(all_bins.data(), all_bins.size(), &bs), 0);
    ASSERT_EQ(bs.peak_count, s.peak_count);
    std::set<unsigned> offsets;
    for (std::uint32_t i = 0; i < bs.peak_count; ++i) offsets.insert(nolk_audio_bin(&bs, i) % 8);
    EXPECT_GT(offsets.size(), 4u);
}

// A WAV file's data chunk pushed behind a canonical header of its format gives the signature
// of the whole file, for every encoding the library decodes, whatever else the file holds.
TEST(ChunkedSignature, WavBytesGiveTheWholeFilesSignature) {
    const std::size_t len = length_of(41, 1000);
    const std::vector<std::int32_t> voices = cli::voices_samples(3, len);
    struct Encoding {
        std::uint16_t tag, channels, bits;
    };
    for (const Encoding e : {Encoding{1, 1, 8}, Encoding{1, 2, 16}, Encoding{1, 1, 24}, Encoding{1, 3, 32},
                             Encoding{3, 2, 32}, Encoding{3, 1, 64}}) {
        std::vector<std::int32_t> samples(len * e.channels);
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = voices[i / e.channels] >> (i % e.channels);
        Bytes data;
        if (e.tag == 3 && e.bits == 32) {
            std::vector<float> f(samples.size());
            for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(samples[i] / 2147483648.0);
            data = support::float_data(f);
        } else if (e.tag == 3) {
            std::vector<double> f(samples.size());
            for (std::size_t i = 0; i < f.size(); ++i) f[i] = samples[i] / 2147483648.0;
            data = support::float_data(f);
        } else {
            for (auto &s : samples) s >>= 32 - e.bits;
            data = support::pcm_data(samples, e.bits);
        }
        // A file with a chunk before and after its data, as tagged files have.
        const Bytes file = support::riff({support::chunk("fmt ", support::fmt_payload(e.tag, e.channels, 44100, e.bits)),
                                          support::chunk("LIST", Bytes(13, 'x')), support::chunk("data", data),
                                          support::chunk("id3 ", Bytes(7, 'y'))});
        Bytes header = support::wav_file(e.tag, e.channels, 44100, e.bits, {});
        const Bytes expect = single_wav(file);
        const Bytes expect_bins = single_bins(file, 0, expect);
        for (unsigned jobs : {1u, 2u})
            for (std::uint64_t chunk : {3u, 16u, 1000u}) {  // 1000: the whole input is one chunk
                const auto got = chunked(data, e.channels, e.channels * e.bits / 8, header, jobs, chunk, jobs + chunk);
                ASSERT_EQ(got.status, NOLK_AUDIO_OK);
                EXPECT_EQ(got.stream, expect) << "tag " << e.tag << ", " << e.bits << " bits, " << e.channels
                                              << " channels, chunks of " << chunk << ", " << jobs << " threads";
                EXPECT_EQ(got.bins, expect_bins) << "tag " << e.tag << ", " << e.bits << " bits, " << e.channels
                                                 << " channels, chunks of " << chunk << ", " << jobs << " threads";
            }
    }
}

TEST(ChunkedSignature, RefusedInputKeepsTheLibrarysStatus) {
    const Bytes pcm = cli::pcm_bytes(cli::voices_samples(1, length_of(40, 0)));
    EXPECT_EQ(chunked(pcm, 0, 4, {}, 2, 4, 1).status, NOLK_AUDIO_BAD_ARGUMENT);  // no channels
    EXPECT_EQ(chunked(pcm, 0, 4, {}, 1, 1000, 1).status, NOLK_AUDIO_BAD_ARGUMENT);
}

TEST(ChunkedSignature, ChunkLengthFollowsTheBudget) {
    // 1.5 MiB of 16-bit stereo: 192 hops, less the margins and the frame's tail.
    EXPECT_EQ(cli::ChunkedSignature::chunk_for(std::size_t{3} << 19, 4), 183u);
    EXPECT_EQ(cli::ChunkedSignature::chunk_for(1000, 4), 16u);  // never below 16 frames
}

}  // namespace

// Blocks read ahead on another thread come out whole and in order, the end stays the end, and
// a reader that would never end stops once its blocks are no longer taken.
TEST(ReadAhead, GivesEveryBlockInOrderAndStopsWhenDropped) {
    std::mt19937 rng(11);
    std::vector<std::size_t> sizes(300);
    for (auto &n : sizes) n = std::uniform_int_distribution<std::size_t>(1, 5000)(rng);
    std::size_t made = 0, calls = 0;
    {
        cli::ReadAhead<int> ahead([&](std::vector<int> &b) -> std::size_t {
            if (calls == sizes.size()) return 0;
            b.resize(sizes[calls++]);
            for (int &x : b) x = static_cast<int>(made++);
            if (calls % 7 == 0) std::this_thread::yield();
            return b.size();
        });
        std::vector<int> block, all;
        for (std::size_t got; (got = ahead.next(block)) != 0;) {
            ASSERT_EQ(got, block.size());
            all.insert(all.end(), block.begin(), block.end());
        }
        EXPECT_EQ(ahead.next(block), 0u);
        ASSERT_EQ(all.size(), made);
        for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<int>(i));
    }
    std::size_t endless = 0;
    {
        cli::ReadAhead<int> ahead([&](std::vector<int> &b) -> std::size_t {
            ++endless;
            b.assign(16, 1);
            return b.size();
        });
        std::vector<int> block;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(ahead.next(block), 16u);
    }
    EXPECT_LE(endless, 3u + 9u);  // those taken, a few ahead, and the one under way
}

// Every index runs exactly once, on no more threads than asked (the caller's among them), for
// empty, short and long ranges; and the background form has run everything once joined.
TEST(Pool, EveryIndexOnceOnAtMostTheThreadsAsked) {
    struct Case {
        std::size_t n, jobs;
    };
    for (const Case c : {Case{0, 4}, Case{1, 4}, Case{3, 8}, Case{1000, 1}, Case{1000, 4}, Case{1000, 0}}) {
        std::vector<std::atomic<int>> runs(c.n);
        std::mutex m;
        std::set<std::thread::id> threads;
        cli::parallel_for(c.n, c.jobs, [&](std::size_t i) {
            ++runs[i];
            std::lock_guard lock(m);
            threads.insert(std::this_thread::get_id());
        });
        for (std::size_t i = 0; i < c.n; ++i) {
            EXPECT_EQ(runs[i], 1) << "n " << c.n << " jobs " << c.jobs << " index " << i;
        }
        EXPECT_LE(threads.size(), std::max<std::size_t>(cli::jobs_or_cores(c.jobs), 1)) << "n " << c.n << " jobs " << c.jobs;
        if (c.jobs == 1) {
            EXPECT_EQ(threads.count(std::this_thread::get_id()), c.n ? 1u : 0u);
        }
    }
    std::vector<std::atomic<int>> runs(500);
    cli::ForEach each(runs.size(), 3, [&](std::size_t i) { ++runs[i]; });
    each.join();
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i], 1) << "index " << i;
    }
}
