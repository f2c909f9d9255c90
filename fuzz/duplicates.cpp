// The duplicates search on arbitrary input: byte 0 the speed tolerance in tenths of a percent,
// byte 1 the minimum span in frames, the rest mono PCM made a reference beside two fixed ones
// (voices 50 and 51), and the same bytes offered as a stored signature and as a duplicates
// stream. A collection refuses exactly what a builder refuses; every answer reads, names
// references it holds once each with a < b, keeps spans inside both references and at least the
// minimum long, holds only pairs the verdict accepts, and merges into itself.
#include "checks.hpp"
#include "nolk_audio_engine.h"

namespace {

using fuzz::Bytes;
using fuzz::require;

Bytes signature_of(const Bytes &pcm) {
    return fuzz::call([&](auto p, auto n) { return nolk_audio_signature_pcm(pcm.data(), pcm.size(), 1, p, n); }).bytes;
}

const Bytes &fixed(int k) {
    static const Bytes s[2] = {
        signature_of(fuzz::call([](auto p, auto n) { return nolk_audio_voices_pcm(50, 3 * NOLK_AUDIO_SAMPLE_RATE, p, n); }).bytes),
        signature_of(fuzz::call([](auto p, auto n) { return nolk_audio_voices_pcm(51, 3 * NOLK_AUDIO_SAMPLE_RATE, p, n); }).bytes)};
    return s[k];
}

Bytes merged(const Bytes &s) {
    const std::uint8_t *ptr = s.data();
    const std::size_t len = s.size();
    return fuzz::call([&](auto p, auto n) { return nolk_audio_duplicates_merge(&ptr, &len, 1, p, n); }).bytes;
}

void check_answer(const Bytes &s, const std::vector<std::uint32_t> &frames, std::uint64_t min_frames) {
    require(s.size() >= NOLK_AUDIO_DUPLICATES_HEADER_SIZE, "a header");
    const std::uint8_t *p = s.data();
    const std::uint32_t pairs = nolk_audio_be32(p + 16), members = nolk_audio_be32(p + 20);
    require(s.size() == NOLK_AUDIO_DUPLICATES_HEADER_SIZE + std::size_t{NOLK_AUDIO_DUPLICATES_PAIR_SIZE} * pairs +
                            std::size_t{NOLK_AUDIO_DUPLICATES_MEMBER_SIZE} * members,
            "the length the counts give");
    for (std::uint32_t i = 0; i < pairs; ++i) {
        const std::uint8_t *r = p + NOLK_AUDIO_DUPLICATES_HEADER_SIZE + NOLK_AUDIO_DUPLICATES_PAIR_SIZE * i;
        const std::uint32_t a = nolk_audio_be32(r), b = nolk_audio_be32(r + 4);
        require(a < b && b < frames.size(), "a < b, both held");
        const std::uint64_t a0 = nolk_audio_be64(r + 8), a1 = nolk_audio_be64(r + 16), b0 = nolk_audio_be64(r + 24),
                            b1 = nolk_audio_be64(r + 32);
        require(a0 < a1 && a1 <= frames[a] && b0 < b1 && b1 <= frames[b], "spans inside both references");
        require(a1 - a0 >= min_frames, "at least the minimum");
        require(nolk_audio_be_double(r + 40) >= nolk_audio_identified_at(1), "accepted by the verdict");
        require(nolk_audio_be32(r + 60) >= NOLK_AUDIO_MINIMUM_VOTES, "the verdict's votes");
    }
    require(merged(s) == s, "a merged answer merges into itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 2) return 0;
    const double tolerance = (data[0] % 101) / 10.0;
    const std::uint64_t min_frames = data[1];
    const Bytes rest(data + 2, data + size);
    // The rest as a stored signature: taken by a collection exactly when a builder takes it.
    NolkAudioCollection *as_sig = nolk_audio_collection_new();
    NolkAudioIndex *builder = nolk_audio_index_new();
    const std::uint8_t *in = nolk_audio_input(rest.data());
    require((nolk_audio_collection_add_signature(as_sig, in, rest.size()) == 0) ==
                (nolk_audio_index_add_signature(builder, in, rest.size()) == 0),
            "a collection refuses what a builder refuses");
    nolk_audio_index_free(builder);
    nolk_audio_collection_free(as_sig);
    // The rest as a duplicates stream: read or refused, never a crash.
    const std::uint8_t *ptr = in;
    const std::size_t len = rest.size();
    const fuzz::Out m = fuzz::call([&](auto p, auto n) { return nolk_audio_duplicates_merge(&ptr, &len, 1, p, n); });
    if (m.status == 0) require(merged(m.bytes) == m.bytes, "a merged stream merges into itself");
    // The rest as PCM: a third reference.
    const Bytes pcm(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(rest.size() / 4 * 4));
    const Bytes third = signature_of(pcm);
    if (third.empty() && !pcm.empty()) return 0;
    NolkAudioCollection *c = nolk_audio_collection_new();
    std::vector<std::uint32_t> frames;
    for (const Bytes *s : {&fixed(0), &fixed(1), &third}) {
        if (s->empty()) continue;
        require(nolk_audio_collection_add_signature(c, s->data(), s->size()) == 0, "its own signature is taken");
        frames.push_back(nolk_audio_be32(s->data()));
    }
    const auto n = static_cast<std::uint32_t>(frames.size());
    for (std::uint32_t i = 0; i < n; ++i) {
        const fuzz::Out o = fuzz::call_twice(
            [&](auto p, auto l) { return nolk_audio_duplicates_of(c, i, 0, n, min_frames, tolerance, p, l); });
        require(o.status == 0, "a search in range runs");
        check_answer(o.bytes, frames, min_frames);
    }
    nolk_audio_collection_free(c);
    return 0;
}
