// What every fuzz target checks cheaply besides "no crash": streams whose length agrees with
// their counts, calls that give the same bytes twice, and outputs that are valid inputs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nolk_audio.h"
#include "nolk_audio_streams.h"

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

inline void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

// A call's status and output, the buffer released.
struct Out {
    std::int32_t status = 0;
    Bytes bytes;
};

template <class F>
Out call(F f) {
    std::uint8_t *p = nullptr;
    std::size_t n = 0;
    Out o;
    o.status = f(&p, &n);
    require(o.status == 0 || o.status == -1 || o.status == -2, "status is 0, -1 or -2");
    if (o.status == 0) {
        require(p != nullptr, "non-null output");
        if (n > 0) o.bytes.assign(p, p + n);
        nolk_audio_free(p, n);
    }
    return o;
}

// The call twice: same status, same bytes.
template <class F>
Out call_twice(F f) {
    Out a = call(f), b = call(f);
    require(a.status == b.status && a.bytes == b.bytes, "two calls give identical results");
    return a;
}

inline void check_signature(const Bytes &s) {
    NolkAudioSignatureStream v{};
    require(nolk_audio_read_signature_stream(s.data(), s.size(), &v) == 0,
            "signature length agrees with its peak count");
    std::uint64_t previous = 0, mask = 0;
    for (std::uint32_t i = 0; i < v.peak_count; ++i) {
        const NolkAudioPeak p = nolk_audio_signature_peak(&v, i);
        const std::uint64_t key = std::uint64_t{p.frame} << 16 | p.band;
        require(p.frame < v.frame_count && p.band <= NOLK_AUDIO_MAX_BAND, "peak inside the analysed frames and bands");
        require(i == 0 || key > previous, "peaks strictly ascending by (frame, band)");
        // The mask holds the band (mod 64) of the first peak of every frame.
        if (i == 0 || p.frame != previous >> 16) mask |= std::uint64_t{1} << (p.band % 64);
        previous = key;
    }
    require(mask == v.band_mask, "band mask of the peaks");
}

inline void check_match(const Bytes &m, std::uint32_t references) {
    NolkAudioMatchStream v{};
    require(nolk_audio_read_match_stream(m.data(), m.size(), &v) == 0, "match length agrees with its count");
    require(v.match_count <= references, "at most one record per reference");
    for (std::uint32_t i = 0; i < v.match_count; ++i) {
        const NolkAudioMatchRecord r = nolk_audio_match_record(&v, i);
        require(r.id < references, "id of an added reference");
        require(r.votes <= r.total_votes, "votes <= total votes");
        if (i > 0) {
            const NolkAudioMatchRecord q = nolk_audio_match_record(&v, i - 1);
            const bool ordered = q.votes > r.votes || (q.votes == r.votes && q.id < r.id);
            require(ordered, "ranked by votes, then id");
        }
    }
}

}  // namespace fuzz
