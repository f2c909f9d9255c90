// What every fuzz target checks cheaply besides "no crash": streams whose length agrees with
// their counts, calls that give the same bytes twice, and outputs that are valid inputs.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nolk_audio.h"

namespace fuzz {

using Bytes = std::vector<std::uint8_t>;

inline void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "check failed: %s\n", what);
        std::abort();
    }
}

inline std::uint32_t be32(const std::uint8_t *p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint16_t be16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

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
    require(s.size() >= 16, "signature header");
    const std::uint32_t frames = be32(s.data()), peaks = be32(s.data() + 4);
    require(s.size() == 16 + 6ull * peaks, "signature length agrees with its peak count");
    std::uint64_t previous = 0;
    for (std::uint32_t i = 0; i < peaks; ++i) {
        const std::uint8_t *r = s.data() + 16 + 6 * i;
        const std::uint64_t key = std::uint64_t{be32(r)} << 16 | be16(r + 4);
        require(be32(r) < frames && be16(r + 4) <= 58, "peak inside the analysed frames and bands");
        require(i == 0 || key > previous, "peaks strictly ascending by (frame, band)");
        previous = key;
    }
}

inline void check_match(const Bytes &m, std::uint32_t references) {
    require(m.size() >= 12, "match header");
    const std::uint32_t count = be32(m.data() + 8);
    require(m.size() == 12 + 20ull * count, "match length agrees with its count");
    require(count <= references, "at most one record per reference");
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t *r = m.data() + 12 + 20 * i;
        require(be32(r) < references, "id of an added reference");
        require(be32(r + 12) <= be32(r + 16), "votes <= total votes");
        if (i > 0) {
            const std::uint8_t *q = r - 20;
            const bool ordered = be32(q + 12) > be32(r + 12) || (be32(q + 12) == be32(r + 12) && be32(q) < be32(r));
            require(ordered, "ranked by votes, then id");
        }
    }
}

}  // namespace fuzz
