// The C interface through the shared object, as a C caller uses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "nolk_audio_engine.h"

#include "nolk_audio.h"
#include "nolk_audio_streams.h"
#include "calls.hpp"
#include "support.hpp"

using namespace support;

namespace {

// Wraps the signature call for `call`, which supplies the out pointer and length. The input goes
// through nolk_audio_input so that an empty vector, whose data() may be null, is read as empty PCM
// instead of being refused as a null pointer.
Out signature_pcm(const Bytes &pcm, std::uint32_t ch) {
    return call([&](auto p, auto n) { return nolk_audio_signature_pcm(nolk_audio_input(pcm.data()), pcm.size(), ch, p, n); });
}
Out match(const NolkAudioIndex *b, const Bytes &pcm, std::uint32_t ch = 1) {
    return call([&](auto p, auto n) { return nolk_audio_match(b, pcm.data(), pcm.size(), ch, p, n); });
}
Out match_signature(const NolkAudioIndex *b, const Bytes &sig) {
    return call([&](auto p, auto n) { return nolk_audio_match_signature(b, nolk_audio_input(sig.data()), sig.size(), p, n); });
}
// Keeps only the bytes; the status is not checked here, and callers compare the bytes. Each sample
// takes 4 bytes, so a count of 4 gives 16 bytes.
Bytes voices(std::uint64_t seed, std::size_t count) {
    return call([&](auto p, auto n) { return nolk_audio_voices_pcm(seed, count, p, n); }).bytes;
}

// These read big-endian fields of a returned stream at a byte offset. be64 is read as signed
// because a match offset in frames can be negative: an excerpt found 9 frames into its reference
// reads as -9.
std::uint32_t be32(const Bytes &b, std::size_t at) { return nolk_audio_be32(b.data() + at); }
std::int64_t be64(const Bytes &b, std::size_t at) { return static_cast<std::int64_t>(nolk_audio_be64(b.data() + at)); }

// Each failing call must return its status and leave both out-parameters as they were. Status -1
// covers arguments refused on sight: null pointers, a length that is not whole 4-byte samples,
// channels of 0 or above 65535, or a byte size that overflows. Status -2 covers input that is read
// and then refused: empty or unusable WAV, samples that do not fill whole frames, or a signature
// stream too short.
TEST(Api, BadArgumentsLeaveOutParametersAlone) {
    // The WAV is well formed, so the null out_len case can fail only because of out_len.
    const Bytes four(4, 0), wav_bytes = wav_file(1, 1, 44100, 16, Bytes(100, 0));
    const std::uint8_t *in = four.data();
    // A valid query, so each match-signature case fails only for the argument it breaks; 15 of
    // these bytes is a short stream, which gives -2.
    const Bytes zeros(16, 0);  // the stream of an empty signature
    NolkAudioIndex *b = nolk_audio_index_new();
    struct Case {
        const char *name;
        // Takes the out pointer and length, so a case can swap either one for nullptr and ignore
        // the one it does not pass on.
        std::function<std::int32_t(std::uint8_t **, std::size_t *)> f;
        std::int32_t status;
    };
    const std::vector<Case> cases = {
        {"decode null input", [&](auto op, auto ol) { return nolk_audio_decode_wav(nullptr, 4, op, ol); }, -1},
        {"decode null out_ptr", [&](auto, auto ol) { return nolk_audio_decode_wav(in, 4, nullptr, ol); }, -1},
        {"decode null out_len", [&](auto op, auto) { return nolk_audio_decode_wav(wav_bytes.data(), wav_bytes.size(), op, nullptr); }, -1},
        {"decode empty", [&](auto op, auto ol) { return nolk_audio_decode_wav(in, 0, op, ol); }, -2},
        {"signature wav null", [&](auto op, auto ol) { return nolk_audio_signature_wav(nullptr, 0, op, ol); }, -1},
        {"signature wav empty", [&](auto op, auto ol) { return nolk_audio_signature_wav(in, 0, op, ol); }, -2},
        {"signature wav 48k", [&](auto op, auto ol) {
             // The only thing wrong with this file is its 48000 rate, and that alone makes the
             // signature call fail with -2.
             const Bytes w = wav_file(1, 1, 48000, 16, Bytes(10000, 3));
             return nolk_audio_signature_wav(w.data(), w.size(), op, ol);
         }, -2},
        {"pcm null", [&](auto op, auto ol) { return nolk_audio_signature_pcm(nullptr, 0, 1, op, ol); }, -1},
        {"pcm 6 bytes", [&](auto op, auto ol) { return nolk_audio_signature_pcm(in, 6, 1, op, ol); }, -1},
        {"pcm channels 0", [&](auto op, auto ol) { return nolk_audio_signature_pcm(in, 4, 0, op, ol); }, -1},
        {"pcm channels 65536", [&](auto op, auto ol) { return nolk_audio_signature_pcm(in, 4, 65536, op, ol); }, -1},
        {"pcm channels 2^32-1", [&](auto op, auto ol) { return nolk_audio_signature_pcm(in, 4, 4294967295u, op, ol); }, -1},
        {"pcm null out_len", [&](auto op, auto) { return nolk_audio_signature_pcm(in, 4, 1, op, nullptr); }, -1},
        {"pcm ragged frames", [&](auto op, auto ol) {
             // Twelve bytes are 3 samples, so with 2 channels the last frame is half full, a -2
             // failure. By contrast, 6 bytes are not whole samples at all and give -1.
             const Bytes twelve(12, 1);
             return nolk_audio_signature_pcm(twelve.data(), 12, 2, op, ol);
         }, -2},
        {"match null builder", [&](auto op, auto ol) { return nolk_audio_match(nullptr, in, 4, 1, op, ol); }, -1},
        {"match null out_ptr", [&](auto, auto ol) { return nolk_audio_match(b, in, 4, 1, nullptr, ol); }, -1},
        {"match channels 0", [&](auto op, auto ol) { return nolk_audio_match(b, in, 4, 0, op, ol); }, -1},
        {"match ragged", [&](auto op, auto ol) { return nolk_audio_match(b, in, 4, 3, op, ol); }, -2},
        {"match signature null builder", [&](auto op, auto ol) { return nolk_audio_match_signature(nullptr, zeros.data(), 16, op, ol); }, -1},
        {"match signature null input", [&](auto op, auto ol) { return nolk_audio_match_signature(b, nullptr, 0, op, ol); }, -1},
        {"match signature null out_len", [&](auto op, auto) { return nolk_audio_match_signature(b, zeros.data(), 16, op, nullptr); }, -1},
        {"match signature short", [&](auto op, auto ol) { return nolk_audio_match_signature(b, zeros.data(), 15, op, ol); }, -2},
        {"voices null out_len", [&](auto op, auto) { return nolk_audio_voices_pcm(1, 4, op, nullptr); }, -1},
        {"voices byte size overflows", [&](auto op, auto ol) { return nolk_audio_voices_pcm(1, SIZE_MAX / 4 + 1, op, ol); }, -1},
    };
    // `call` reports the status and whether either out-parameter was written.
    for (const auto &c : cases) {
        const Out o = call(c.f);
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_TRUE(o.untouched) << c.name;
    }
    // The index add has no out-parameters, so only its statuses are checked. A null index, 5 bytes
    // (not whole samples) and 65536 channels are each -1.
    EXPECT_EQ(nolk_audio_index_add(nullptr, in, 4, 1), -1);
    EXPECT_EQ(nolk_audio_index_add(b, in, 5, 1), -1);
    EXPECT_EQ(nolk_audio_index_add(b, in, 4, 65536), -1);
    nolk_audio_index_free(b);
    // These calls are only required to return: a null index, a null buffer with a length, and a
    // bogus pointer with length 0.
    nolk_audio_index_free(nullptr);
    nolk_audio_free(nullptr, 10);
    nolk_audio_free(reinterpret_cast<std::uint8_t *>(1), 0);
}

// Inputs too short to give a peak are not errors. They yield the empty signature, 16 zero bytes,
// with status 0; only samples that do not fill whole frames fail.
TEST(Api, EmptyAndShortInputsGiveEmptySignatures) {
    // nolk_audio_input makes a null pointer with length 0 acceptable as empty PCM, whereas a bare
    // null is -1 in the argument test.
    const Out empty = call([&](auto p, auto n) { return nolk_audio_signature_pcm(nolk_audio_input(nullptr), 0, 1, p, n); });
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.bytes, Bytes(16, 0));
    EXPECT_EQ(signature_pcm(Bytes(8, 0), 65535).status, -2);  // 2 samples, not a frame
    // One sample for each of 65535 channels is exactly one frame at the largest accepted channel
    // count, and it still gives no peak.
    EXPECT_EQ(signature_pcm(Bytes(4 * 65535, 0), 65535).bytes, Bytes(16, 0));
    // A WAV with too little audio for a peak also returns status 0 and the empty signature, not a
    // decode failure.
    const Bytes short_wav = wav_file(1, 2, 44100, 16, Bytes(4 * 4095, 9));
    const Out w = call([&](auto p, auto n) { return nolk_audio_signature_wav(short_wav.data(), short_wav.size(), p, n); });
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(w.bytes, Bytes(16, 0));
}

TEST(Api, VoicesAreDeterministicPcm) {
    // Zero samples is a valid request that gives status 0 and an empty buffer.
    const Out zero = call([](auto p, auto n) { return nolk_audio_voices_pcm(3, 0, p, n); });
    EXPECT_EQ(zero.status, 0);
    EXPECT_TRUE(zero.bytes.empty());
    // Four 4-byte samples, all zero.
    EXPECT_EQ(voices(3, 4), Bytes(16, 0));
    // The same seed and count give the same bytes on every call.
    EXPECT_EQ(voices(77, 44100), voices(77, 44100));
}

// The voices output and the sample block of a decoded-audio stream are PCM input.
TEST(Api, OutputsFeedBackAsInput) {
    // Three seconds of mono at 44100 samples a second.
    const Bytes pcm = voices(11, 44100 * 3);
    const Out direct = signature_pcm(pcm, 1);
    ASSERT_EQ(direct.status, 0);
    // Offset 4 of a signature is its peak count, so this audio must give at least one peak.
    EXPECT_GT(be32(direct.bytes, 4), 0u);
    // A 32-bit mono WAV holds the PCM samples unchanged, so decoding must return them byte for
    // byte.
    const Bytes file = wav_file(1, 1, 44100, 32, pcm);
    const Out decoded = call([&](auto p, auto n) { return nolk_audio_decode_wav(file.data(), file.size(), p, n); });
    ASSERT_EQ(decoded.status, 0);
    // The decoded stream is a 16-byte header followed by the sample block, and that block is the
    // original PCM.
    EXPECT_EQ(Bytes(decoded.bytes.begin() + 16, decoded.bytes.end()), pcm);
    EXPECT_EQ(signature_pcm(Bytes(decoded.bytes.begin() + 16, decoded.bytes.end()), 1).bytes, direct.bytes);
    // Signing the WAV directly must give the same bytes as signing its PCM.
    const Out via_wav = call([&](auto p, auto n) { return nolk_audio_signature_wav(file.data(), file.size(), p, n); });
    EXPECT_EQ(via_wav.bytes, direct.bytes);
}

// Owns one index for a test and frees it when it goes out of scope. add wraps the PCM in
// nolk_audio_input, so an empty reference is accepted and takes an id.
struct Builder {
    NolkAudioIndex *b = nolk_audio_index_new();
    ~Builder() { nolk_audio_index_free(b); }
    std::int32_t add(const Bytes &pcm, std::uint32_t ch = 1) {
        return nolk_audio_index_add(b, nolk_audio_input(pcm.data()), pcm.size(), ch);
    }
};

// Walks an index from empty to two references. The match stream is a 12-byte header, whose first 8
// bytes copy the query signature's frame and peak counts and whose bytes 8..11 count the records.
// Then come 20-byte records, with the id at +0, the 64-bit frame offset at +4 and the votes at
// +12.
TEST(Api, IndexLifecycle) {
    Builder idx;
    ASSERT_NE(idx.b, nullptr);
    // 2048 * 40 samples, that is, 40 hops of 2048.
    const Bytes query = voices(5, 2048 * 40);
    const Out fresh = match(idx.b, query);
    ASSERT_EQ(fresh.status, 0);
    ASSERT_EQ(fresh.bytes.size(), 12u);
    const Out qsig = signature_pcm(query, 1);
    EXPECT_EQ(Bytes(fresh.bytes.begin(), fresh.bytes.begin() + 8), Bytes(qsig.bytes.begin(), qsig.bytes.begin() + 8));
    // With nothing added the match still succeeds, with zero records, so the stream is just the
    // 12-byte header.
    EXPECT_EQ(be32(fresh.bytes, 8), 0u);

    EXPECT_EQ(idx.add(voices(100, 2048 * 60)), 0);         // id 0
    // Twelve bytes in 2 channels are one and a half frames, so this add is refused with -2.
    EXPECT_EQ(idx.add(Bytes(12, 0), 2), -2);                // fails, takes no id
    EXPECT_EQ(idx.add(query), 0);                           // id 1
    const Out self = match(idx.b, query);
    ASSERT_EQ(self.status, 0);
    // At least the query's own reference is found. Other records may follow, so only the first one
    // is pinned down.
    ASSERT_GE(be32(self.bytes, 8), 1u);
    EXPECT_EQ(be32(self.bytes, 12), 1u);                     // id
    EXPECT_EQ(be64(self.bytes, 16), 0);                      // offset
    EXPECT_GE(be32(self.bytes, 24), be32(qsig.bytes, 4));    // votes >= query peaks
    EXPECT_EQ(match(idx.b, query).bytes, self.bytes);        // repeatable

    // An excerpt cut at a multiple of the hop is found at its offset in frames.
    const Bytes excerpt(query.begin() + 4 * 2048 * 9, query.begin() + 4 * 2048 * 30);
    // The excerpt starts 9 hops (4 * 2048 * 9 bytes) into the query, so its frame 0 is reference
    // 1's frame 9, reported as offset -9.
    const Out shifted = match(idx.b, excerpt);
    EXPECT_EQ(be32(shifted.bytes, 12), 1u);
    EXPECT_EQ(be64(shifted.bytes, 16), -9);
}

// A single reference matched against its own audio gives exactly one record, 12 + 20 = 32 bytes,
// with id 0, offset 0 and one vote for each of the query's peaks.
TEST(Api, SelfMatchOfFreshBuilderIsOneExactRecord) {
    Builder idx;
    const Bytes pcm = voices(21, 2048 * 50);
    ASSERT_EQ(idx.add(pcm), 0);
    const Out m = match(idx.b, pcm);
    ASSERT_EQ(m.bytes.size(), 32u);
    EXPECT_EQ(be32(m.bytes, 12), 0u);
    EXPECT_EQ(be64(m.bytes, 16), 0);
    EXPECT_EQ(be32(m.bytes, 24), be32(m.bytes, 4));  // votes == the query's peak count
}

// A fine signature is the signature, byte for byte, and the bins of its peaks, from PCM and WAV.
TEST(Api, FineSignaturesAreTheSignatureAndItsPeaksBins) {
    const Bytes mono = voices(8, 2048 * 60);
    Bytes stereo;
    // Builds a stereo copy: each mono sample is followed by a constant second-channel sample, so
    // frames are 8 bytes and the loop stops at the last whole 4-byte sample.
    for (std::size_t i = 0; i + 4 <= mono.size(); i += 4) stereo.insert(stereo.end(), {mono[i], mono[i + 1], mono[i + 2], mono[i + 3], 0, 0, 0, 1});
    // Both layouts go through the same checks, each against its own plain signature.
    for (const auto &[pcm, ch] : {std::pair{mono, 1u}, std::pair{stereo, 2u}}) {
        std::uint8_t *sp = nullptr, *bp = nullptr;
        std::size_t sn = 0, bn = 0;
        // The fine call writes two buffers, the signature and the bins stream, and each is freed
        // with its own length.
        ASSERT_EQ(nolk_audio_fine_signature_pcm(pcm.data(), pcm.size(), ch, &sp, &sn, &bp, &bn), NOLK_AUDIO_OK);
        const Bytes sig(sp, sp + sn), bins(bp, bp + bn);
        nolk_audio_free(sp, sn), nolk_audio_free(bp, bn);
        EXPECT_EQ(sig, signature_pcm(pcm, ch).bytes);
        NolkAudioSignatureStream s{};
        NolkAudioBinsStream b{};
        ASSERT_EQ(nolk_audio_read_signature_stream(sig.data(), sig.size(), &s), 0);
        ASSERT_EQ(nolk_audio_read_bins_stream(bins.data(), bins.size(), &b), 0);
        ASSERT_EQ(b.peak_count, s.peak_count);
        ASSERT_GT(s.peak_count, 50u);
        // Each band spans 8 bins, so bin / 8 must equal the peak's band; for example, bins 16..23
        // fall in band 2.
        for (std::uint32_t i = 0; i < s.peak_count; ++i) EXPECT_EQ(nolk_audio_bin(&b, i) / 8, nolk_audio_signature_peak(&s, i).band);
        // The same from a WAV file of the same samples.
        const Bytes wav = wav_file(1, static_cast<std::uint16_t>(ch), 44100, 32, pcm);
        // The WAV uses 32-bit samples so that it holds the same PCM, and it must give identical
        // buffers.
        ASSERT_EQ(nolk_audio_fine_signature_wav(wav.data(), wav.size(), &sp, &sn, &bp, &bn), NOLK_AUDIO_OK);
        EXPECT_EQ(Bytes(sp, sp + sn), sig);
        EXPECT_EQ(Bytes(bp, bp + bn), bins);
        nolk_audio_free(sp, sn), nolk_audio_free(bp, bn);
        // Added with its bins, the reference matches as it does without them.
        Builder plain, fine;
        // plain gets the signature alone and fine gets the same signature with bins. Their matches
        // for one query must be identical, so the bins change no match result.
        ASSERT_EQ(nolk_audio_index_add_signature(plain.b, sig.data(), sig.size()), 0);
        ASSERT_EQ(nolk_audio_index_add_fine_signature(fine.b, sig.data(), sig.size(), bins.data(), bins.size()), 0);
        EXPECT_EQ(match_signature(fine.b, sig).bytes, match_signature(plain.b, sig).bytes);
        // Bins that are not the signature's are refused, and nothing is added.
        Bytes wrong = bins;
        // XOR with 8 moves that bin up or down by 8, so bin / 8 no longer equals its peak's band.
        wrong[5] = static_cast<std::uint8_t>(wrong[5] ^ 8);  // the first bin in the next or previous band
        EXPECT_EQ(nolk_audio_index_add_fine_signature(fine.b, sig.data(), sig.size(), wrong.data(), wrong.size()), -2);
        // Bins two bytes short, or a signature six bytes short, no longer agree with their counts
        // and give -2. Null buffers or a null index give -1.
        EXPECT_EQ(nolk_audio_index_add_fine_signature(fine.b, sig.data(), sig.size(), bins.data(), bins.size() - 2), -2);
        EXPECT_EQ(nolk_audio_index_add_fine_signature(fine.b, sig.data(), sig.size() - 6, bins.data(), bins.size()), -2);
        EXPECT_EQ(nolk_audio_index_add_fine_signature(fine.b, nullptr, 0, bins.data(), bins.size()), -1);
        EXPECT_EQ(nolk_audio_index_add_fine_signature(fine.b, sig.data(), sig.size(), nullptr, 0), -1);
        EXPECT_EQ(nolk_audio_index_add_fine_signature(nullptr, sig.data(), sig.size(), bins.data(), bins.size()), -1);
        const Out m = match_signature(fine.b, sig);
        EXPECT_EQ(be32(m.bytes, 8), 1u);  // still one reference
    }
    // Failed calls leave both out-parameter pairs alone.
    const Bytes four(4, 0), w48 = wav_file(1, 1, 48000, 16, Bytes(10000, 3));
    struct Case {
        const char *name;
        std::function<std::int32_t(std::uint8_t **, std::size_t *, std::uint8_t **, std::size_t *)> f;
        std::int32_t status;
    } cases[] = {
        {"pcm null", [&](auto a, auto b, auto c, auto d) { return nolk_audio_fine_signature_pcm(nullptr, 0, 1, a, b, c, d); }, -1},
        {"pcm 6 bytes", [&](auto a, auto b, auto c, auto d) { return nolk_audio_fine_signature_pcm(four.data(), 6, 1, a, b, c, d); }, -1},
        {"pcm channels 0", [&](auto a, auto b, auto c, auto d) { return nolk_audio_fine_signature_pcm(four.data(), 4, 0, a, b, c, d); }, -1},
        {"pcm null bins out", [&](auto a, auto b, auto, auto d) { return nolk_audio_fine_signature_pcm(four.data(), 4, 1, a, b, nullptr, d); }, -1},
        {"pcm ragged", [&](auto a, auto b, auto c, auto d) { return nolk_audio_fine_signature_pcm(four.data(), 4, 3, a, b, c, d); }, -2},
        {"wav null", [&](auto a, auto b, auto c, auto d) { return nolk_audio_fine_signature_wav(nullptr, 0, a, b, c, d); }, -1},
        {"wav null bins length", [&](auto a, auto b, auto c, auto) { return nolk_audio_fine_signature_wav(four.data(), 4, a, b, c, nullptr); }, -1},
        {"wav empty", [&](auto a, auto b, auto c, auto d) { return nolk_audio_fine_signature_wav(four.data(), 0, a, b, c, d); }, -2},
        {"wav 48k", [&](auto a, auto b, auto c, auto d) { return nolk_audio_fine_signature_wav(w48.data(), w48.size(), a, b, c, d); }, -2},
    };
    for (const Case &k : cases) {
        std::uint8_t *sp = kSentinelPtr, *bp = kSentinelPtr;
        std::size_t sn = kSentinelLen, bn = kSentinelLen;
        EXPECT_EQ(k.f(&sp, &sn, &bp, &bn), k.status) << k.name;
        EXPECT_TRUE(sp == kSentinelPtr && sn == kSentinelLen && bp == kSentinelPtr && bn == kSentinelLen) << k.name;
    }
}

// Fine signature streams made up directly: random peaks, about three a frame, random bins in
// their bands, over `frames` frames; the excerpt [from, from + n) of one with its frames moved.
FineStreams made_up(std::uint64_t seed, std::uint32_t frames, std::uint32_t from = 0, std::uint32_t n = UINT32_MAX) {
    // One generator per seed draws for every frame, even outside the excerpt. So made_up(s, F,
    // from, n) holds exactly the peaks of made_up(s, F) in frames [from, from + n), renumbered
    // from 0, which is what lets an excerpt match its full stream at offset -from.
    std::mt19937_64 rng(seed);
    std::vector<std::pair<std::uint32_t, std::uint16_t>> peaks;  // (frame, bin)
    for (std::uint32_t f = 0; f < frames; ++f) {
        std::vector<std::uint16_t> bands;
        // Up to three bands of 0..58 per frame. Sorting and removing duplicates keeps each frame's
        // peaks distinct and ascending; the refusal test below shows swapped or repeated peaks are
        // rejected.
        for (int k = 0; k < 3; ++k) bands.push_back(static_cast<std::uint16_t>(rng() % 59));
        std::sort(bands.begin(), bands.end());
        bands.erase(std::unique(bands.begin(), bands.end()), bands.end());
        for (const std::uint16_t b : bands) {
            // A random bin among the band's 8, clamped to [3, 464]: band 0 draws 3..7, and band 58
            // always gets 464.
            const std::uint16_t bin = static_cast<std::uint16_t>(std::clamp<int>(8 * b + static_cast<int>(rng() % 8), 3, 464));
            // The unsigned test f - from < n keeps frames [from, from + n). The default n of
            // UINT32_MAX keeps every frame from `from` on.
            if (f >= from && f - from < n) peaks.push_back({f - from, bin});
        }
    }
    // This is the excerpt's frame count. For example, made_up(s, 160, 40, 60) keeps frames 40..99
    // as 0..59 and reports min(120, 60) = 60 frames.
    return fine_streams(peaks, std::min(frames - from, n));
}

TEST(Api, ConcurrentSearchesOnOneBuilderAgree) {
    // Enough references with bins for the candidate index; the first searches lay it out while
    // the others wait for it.
    Builder idx;
    // With nolk_audio_search_from() or more references with bins, the search goes through the
    // candidate index rather than voting on every reference. Eight more make sure of it, and
    // info.exhaustive being 0 checks this.
    const std::uint32_t n = static_cast<std::uint32_t>(nolk_audio_search_from()) + 8;
    for (std::uint32_t r = 0; r < n; ++r) {
        const FineStreams s = made_up(r, 160);
        ASSERT_EQ(nolk_audio_index_add_fine_signature(idx.b, s.sig.data(), s.sig.size(), s.bins.data(), s.bins.size()), 0);
    }
    // Frames 40..99 of reference n/2's stream, so the top record must be id n/2 at offset -40.
    const FineStreams part = made_up(n / 2, 160, 40, 60);
    NolkAudioQuery *q = nullptr;
    ASSERT_EQ(nolk_audio_query_fine_signature(part.sig.data(), part.sig.size(), part.bins.data(), part.bins.size(), &q), 0);
    // One result slot and one info slot per thread, each written only by its own thread.
    std::vector<Bytes> got(4);
    std::vector<NolkAudioSearchInfo> info(4);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < got.size(); ++k)
        threads.emplace_back([&, k] {
            // Each thread searches twice and keeps the second result, which must equal every other
            // thread's.
            for (int i = 0; i < 2; ++i)
                got[k] = call([&](auto p, auto len) { return nolk_audio_search(q, idx.b, nullptr, 0, 0, &info[k], p, len); }).bytes;
        });
    for (auto &t : threads) t.join();
    // Every thread must see the same bytes, a search through the candidate index, and postings
    // read.
    for (std::size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k], got[0]);
        EXPECT_EQ(info[k].exhaustive, 0u);
        EXPECT_GT(info[k].postings, 0u);
    }
    NolkAudioIdentifyStream v{};
    ASSERT_EQ(nolk_audio_read_identify_stream(got[0].data(), got[0].size(), &v), 0);
    ASSERT_GT(v.record_count, 0u);
    const NolkAudioIdentifyRecord top = nolk_audio_identify_record(&v, 0);
    EXPECT_EQ(top.id, n / 2);
    EXPECT_EQ(top.offset, -40);
    // There can be no more records than references that were voted on.
    EXPECT_LE(v.record_count, info[0].voted);
    nolk_audio_query_free(q);
}

// The expected stream is taken before any thread runs; then four threads match three times each
// against the same index.
TEST(Api, ConcurrentMatchesOnOneBuilderAgree) {
    Builder idx;
    for (std::uint64_t s = 0; s < 6; ++s) ASSERT_EQ(idx.add(voices(s, 2048 * 80)), 0);
    // Same seed and length as reference 3, so the query is reference 3 from frame 20 on.
    const Bytes source = voices(3, 2048 * 80);
    const Bytes query(source.begin() + 4 * 2048 * 20, source.end());
    const Bytes expect = match(idx.b, query).bytes;
    std::vector<Bytes> got(4);
    std::vector<std::thread> threads;
    for (auto &g : got)
        threads.emplace_back([&] {
            for (int i = 0; i < 3; ++i) g = match(idx.b, query).bytes;
        });
    for (auto &t : threads) t.join();
    for (const auto &g : got) EXPECT_EQ(g, expect);
}

// A builder fed stored signature streams matches exactly like one fed the same audio, whatever
// the mix and order of the two kinds of add.
TEST(Api, StoredSignaturesMatchLikeTheirAudio) {
    std::vector<std::pair<Bytes, std::uint32_t>> refs;  // PCM, channels
    for (std::uint64_t s = 0; s < 6; ++s) refs.push_back({voices(40 + s, 2048 * (20 + 7 * s)), 1});
    // Stereo noise of 2048 * 30 two-channel frames, added with 2 channels.
    refs.push_back({le_bytes(noise(2 * 2048 * 30, 1 << 28, 9)), 2});
    refs.push_back({Bytes{}, 1});             // an empty reference: no peaks, still an id
    refs.push_back({voices(46, 2048 * 3), 1});  // shorter than the neighbourhood
    // Same seed and length as refs[3] (20 + 7 * 3 = 41 hops), so the first query is that reference
    // from frame 11 on. The other two queries share nothing with the references.
    const Bytes source = voices(43, 2048 * 41);
    const std::vector<Bytes> queries = {Bytes(source.begin() + 4 * 2048 * 11, source.end()), voices(999, 2048 * 30),
                                        le_bytes(noise(2048 * 20, 1 << 28, 5))};
    // Each seed fixes one order of adds, so ids follow the shuffled order in both builders.
    for (std::uint64_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        std::vector<std::size_t> order(refs.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        Builder audio, mixed;
        for (std::size_t i : order) {
            const auto &[pcm, ch] = refs[i];
            ASSERT_EQ(audio.add(pcm, ch), 0);
            // One generator drives both the shuffle and these coin flips, so a seed fixes the
            // whole mix of audio adds and stored-signature adds.
            if (rng() % 2) {
                ASSERT_EQ(mixed.add(pcm, ch), 0);
            } else {
                const Out sig = signature_pcm(pcm, ch);
                ASSERT_EQ(sig.status, 0);
                ASSERT_EQ(nolk_audio_index_add_signature(mixed.b, nolk_audio_input(sig.bytes.data()), sig.bytes.size()), 0);
            }
        }
        for (const Bytes &q : queries) {
            const Bytes expect = match(audio.b, q).bytes;
            EXPECT_EQ(match(mixed.b, q).bytes, expect);
            // The query's own signature must give the same stream as its audio.
            const Out sig = signature_pcm(q, 1);
            ASSERT_EQ(sig.status, 0);
            EXPECT_EQ(match_signature(mixed.b, sig.bytes).bytes, expect);  // the query stored too
        }
    }
}

// Bytes that are not a signature the library could have written are refused, and take no id.
TEST(Api, AddSignatureRefusesStreamsTheLibraryCannotWrite) {
    const Bytes pcm = voices(77, 2048 * 40);
    const Bytes good = signature_pcm(pcm, 1).bytes;
    NolkAudioSignatureStream v{};
    ASSERT_EQ(nolk_audio_read_signature_stream(good.data(), good.size(), &v), 0);
    // The cases alter peaks 0 and 1 and the last peak, so there must be at least three peaks.
    ASSERT_GE(v.peak_count, 3u);
    // Gives the address of peak i: the header comes first, then fixed-size peaks. A peak's first 4
    // bytes are its frame, and its bytes 4..5 are its band.
    const auto peak_at = [](Bytes &b, std::size_t i) { return b.data() + NOLK_AUDIO_SIGNATURE_HEADER_SIZE + NOLK_AUDIO_SIGNATURE_PEAK_SIZE * i; };
    const auto with = [&](auto change) {
        Bytes b = good;
        change(b);
        return b;
    };
    struct Case {
        const char *name;
        Bytes stream;
    };
    // The header holds the frame count at byte 0 and the peak count at byte 4. Each case breaks
    // one thing: the length against the peak count, peak order or uniqueness, the band range, the
    // frame range, the frame count against the peaks, or one bit of the header's last byte.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"header only, one peak claimed", with([](Bytes &b) { b.resize(16), b[7] = 1; })},
        {"one byte short", with([](Bytes &b) { b.pop_back(); })},
        {"one byte over", with([](Bytes &b) { b.push_back(0); })},
        {"peak count one too many", with([](Bytes &b) { nolk_audio_put_be32(b.data() + 4, nolk_audio_be32(b.data() + 4) + 1); })},
        {"peaks swapped", with([&](Bytes &b) { std::swap_ranges(peak_at(b, 0), peak_at(b, 1), peak_at(b, 1)); })},
        {"peak repeated", with([&](Bytes &b) { std::copy(peak_at(b, 0), peak_at(b, 1), peak_at(b, 1)); })},
        {"band 59", with([&](Bytes &b) {
             // Band 59 is one past the bands the made-up streams draw (0..58).
             std::uint8_t *last = peak_at(b, v.peak_count - 1);
             last[4] = 0, last[5] = 59;
         })},
        {"frame at frame count", with([&](Bytes &b) { nolk_audio_put_be32(peak_at(b, v.peak_count - 1), v.frame_count); })},
        {"frame count below the peaks", with([&](Bytes &b) { nolk_audio_put_be32(b.data(), 0); })},
        {"band mask off by one bit", with([](Bytes &b) { b[15] ^= 1; })},
    };
    Builder idx;
    // The good stream takes id 0; every refused case must leave the next id at 1.
    ASSERT_EQ(nolk_audio_index_add_signature(idx.b, good.data(), good.size()), 0);  // id 0
    for (const auto &c : cases) {
        EXPECT_EQ(nolk_audio_index_add_signature(idx.b, nolk_audio_input(c.stream.data()), c.stream.size()), -2) << c.name;
        // match_signature wraps its input, so even the empty case is read and refused with -2,
        // with its outputs untouched.
        const Out m = match_signature(idx.b, c.stream);  // refused as a query too, outputs untouched
        EXPECT_EQ(m.status, -2) << c.name;
        EXPECT_TRUE(m.untouched) << c.name;
    }
    EXPECT_EQ(nolk_audio_index_add_signature(nullptr, good.data(), good.size()), -1);
    EXPECT_EQ(nolk_audio_index_add_signature(idx.b, nullptr, 0), -1);
    ASSERT_EQ(nolk_audio_index_add_signature(idx.b, good.data(), good.size()), 0);  // id 1: no id was skipped
    const Out m = match(idx.b, pcm);
    // The two references are the same signature. Id 0 comes first, and id 1 is the second record's
    // id at 12 + 20 = 32.
    ASSERT_EQ(be32(m.bytes, 8), 2u);
    EXPECT_EQ(be32(m.bytes, 12), 0u);
    EXPECT_EQ(be32(m.bytes, 32), 1u);
    EXPECT_EQ(be32(m.bytes, 24), be32(good, 4));  // votes == the query's peaks, as for its audio
}

// A catalogue split over several builders: map each shard's ids back to global ids, merge by
// votes descending then global id ascending, and the single-builder stream comes out.
TEST(Api, ShardedBuildersMergeToTheSingleResult) {
    // Nine references of 30 to 70 hops; the query is refs[4] from hop 3 to hop 25.
    std::vector<Bytes> refs;
    for (std::uint64_t s = 0; s < 9; ++s) refs.push_back(voices(s * 7 + 1, 2048 * (30 + 5 * s)));
    const Bytes query(refs[4].begin() + 4 * 2048 * 3, refs[4].begin() + 4 * 2048 * 25);
    Builder all;
    for (const auto &r : refs) ASSERT_EQ(all.add(r), 0);
    const Bytes expect = match(all.b, query).bytes;

    const std::size_t shards = 3;
    struct Rec {
        std::uint32_t global;
        Bytes bytes;  // 20-byte record with the global id written in
        std::uint32_t votes;
    };
    std::vector<Rec> merged;
    Bytes header;
    // Shard k holds refs k, k + 3 and k + 6. So shard 1's ids 0, 1, 2 map to global 1, 4, 7, and
    // the query's source is shard 1's id 1.
    for (std::size_t k = 0; k < shards; ++k) {
        Builder shard;
        std::vector<std::uint32_t> global;  // shard id -> global id
        for (std::size_t i = k; i < refs.size(); i += shards) {
            ASSERT_EQ(shard.add(refs[i]), 0);
            global.push_back(static_cast<std::uint32_t>(i));
        }
        const Bytes m = match(shard.b, query).bytes;
        // The first 8 header bytes come from the query's signature, so every shard gives the same
        // ones and keeping the last shard's is enough.
        header.assign(m.begin(), m.begin() + 8);
        // Record r sits at 12 + 20 * r. Its id at +0 is rewritten to the global id, and its votes
        // are read at +12.
        for (std::size_t r = 0; r < be32(m, 8); ++r) {
            Bytes rec(m.begin() + 12 + 20 * r, m.begin() + 32 + 20 * r);
            const std::uint32_t g = global[be32(rec, 0)];
            nolk_audio_put_be32(rec.data(), g);
            merged.push_back({g, rec, be32(rec, 12)});
        }
    }
    // Sorts by votes descending, with ties broken by global id ascending. The single builder must
    // produce this order for the merged stream to match it byte for byte.
    std::sort(merged.begin(), merged.end(), [](const Rec &a, const Rec &b) {
        return a.votes != b.votes ? a.votes > b.votes : a.global < b.global;
    });
    Bytes stream = header;
    // Grows the 8 copied bytes to the full header, then writes the merged record count at byte 8.
    stream.resize(NOLK_AUDIO_MATCH_HEADER_SIZE);
    nolk_audio_put_be32(stream.data() + 8, static_cast<std::uint32_t>(merged.size()));
    for (const auto &r : merged) stream.insert(stream.end(), r.bytes.begin(), r.bytes.end());
    EXPECT_EQ(stream, expect);
}

}  // namespace
