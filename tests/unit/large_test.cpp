// Large and hostile inputs: sizes past 32 bits, an hour of audio, 65535 channels, many empty
// references. Inputs are zero pages of anonymous memory, so only what is read costs.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>

#include "nolk_audio.h"
#include "nolk_audio_streams.h"
#include "peaks.hpp"
#include "counting_new.hpp"
#include "support.hpp"
#include "wav.hpp"

namespace {

// size bytes of zeros, read from huge zero pages.
struct Zeros {
    std::uint8_t *p;
    std::size_t size;
    explicit Zeros(std::size_t n) : size(n) {
        void *m = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (m == MAP_FAILED) std::abort();
        madvise(m, n, MADV_HUGEPAGE);
        p = static_cast<std::uint8_t *>(m);
    }
    ~Zeros() { munmap(p, size); }
};

struct Sig {
    std::int32_t status;
    std::uint32_t frames = 0, peaks = 0;
};

Sig signature_pcm(const std::uint8_t *pcm, std::size_t len, std::uint32_t channels) {
    std::uint8_t *out = nullptr;
    std::size_t n = 0;
    Sig s{nolk_audio_signature_pcm(pcm, len, channels, &out, &n)};
    if (s.status == 0) {
        NolkAudioSignatureStream v{};
        EXPECT_EQ(nolk_audio_read_signature_stream(out, n, &v), 0);
        s.frames = v.frame_count, s.peaks = v.peak_count;
        nolk_audio_free(out, n);
    }
    return s;
}

TEST(Large, PcmLengthBeyond32Bits) {
    // 2^32 + 4 bytes: 2^30 + 1 samples, 25 channels of 42949673 frames. A length truncated to
    // 32 bits would give one sample and no frames.
    const Zeros pcm((std::size_t{1} << 32) + 4);
    const Sig s = signature_pcm(pcm.p, pcm.size, 25);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.frames, (42949673u - 4096) / 2048 + 1);
    EXPECT_EQ(s.peaks, 0u);
    EXPECT_EQ(signature_pcm(pcm.p, pcm.size, 2).status, -2);  // odd sample count
}

TEST(Large, HourOfSilenceInBoundedMemory) {
    const std::size_t frames = 3600 * 44100;
    const Zeros pcm(4 * frames);
    const std::size_t before = g_live;
    g_peak = before;
    auto sig = peaks::signature_le({pcm.p, pcm.size}, 1);
    ASSERT_TRUE(sig.ok());
    EXPECT_EQ(sig->frame_count, (frames - 4096) / 2048 + 1);
    EXPECT_TRUE(sig->peaks.empty());
    EXPECT_LT(g_peak - before, std::size_t{1} << 20);  // the analysis does not grow with the audio
}

TEST(Large, MaximumChannelCount) {
    const Zeros pcm(std::size_t{4} * 65535 * 4096);
    const Sig s = signature_pcm(pcm.p, pcm.size, 65535);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.frames, 1u);
    EXPECT_EQ(s.peaks, 0u);
}

TEST(Large, DataChunkOf4GiBMinusOneBytes) {
    // 8-bit mono with a data chunk of 2^32 - 1 bytes: every count must hold 4294967295 frames.
    support::Bytes head = support::riff({support::chunk("fmt ", support::fmt_payload(1, 1, 44100, 8))});
    support::put_id(head, "data");
    support::put32(head, 0xffffffffu);
    const Zeros file(head.size() + 0xffffffffull);
    std::copy(head.begin(), head.end(), file.p);
    const auto layout = wav::parse({file.p, file.size});
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(layout->frames, 4294967295ull);
    EXPECT_EQ(peaks::frame_count(layout->frames), 2097150u);
    // One byte short of the claim: truncated, nothing allocated for the claimed size.
    const std::size_t before = g_live;
    g_peak = before;
    const auto short_by_one = wav::decode({file.p, file.size - 1});
    ASSERT_FALSE(short_by_one.ok());
    EXPECT_EQ(short_by_one.error().kind, error::Kind::Truncated);
    EXPECT_EQ(g_peak, before);
}

TEST(Large, ManyEmptyReferences) {
    NolkAudioIndex *b = nolk_audio_index_new();
    for (int i = 0; i < 100000; ++i) ASSERT_EQ(nolk_audio_index_add(b, nolk_audio_input(nullptr), 0, 1), 0);
    const auto query = support::le_bytes(support::noise(44100, 1 << 30, 1));
    std::uint8_t *out = nullptr;
    std::size_t n = 0;
    ASSERT_EQ(nolk_audio_match(b, query.data(), query.size(), 1, &out, &n), 0);
    EXPECT_EQ(n, 12u);
    EXPECT_EQ(nolk_audio_be32(out + 8), 0u);
    nolk_audio_free(out, n);
    nolk_audio_index_free(b);
}

}  // namespace
