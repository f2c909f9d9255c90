// The first nolk_audio_search after adding N references of random fine peaks (3 minutes, about
// 2.6 peaks a frame): how long laying out the candidate index takes, against N.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>
#include "nolk_audio.h"
#include "nolk_audio_engine.h"
// Writes x as four bytes, most significant first; be16 does the same with two bytes, so every
// stream built here is big-endian throughout.
static void be32(std::vector<uint8_t> &v, uint32_t x) { for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s)); }
static void be16(std::vector<uint8_t> &v, uint16_t x) { v.push_back(uint8_t(x >> 8)), v.push_back(uint8_t(x)); }
// Each frame takes three draws: a draw is skipped with chance 1/8, and a band already used in that
// frame is dropped. A frame therefore holds 0 to 3 peaks in distinct bands, pushed in rising band
// order.
static void make(std::mt19937_64 &rng, uint32_t frames, std::vector<uint8_t> &sig, std::vector<uint8_t> &bins) {
    std::vector<std::pair<uint32_t, uint16_t>> p;  // (frame, bin)
    for (uint32_t f = 0; f < frames; ++f) {
        uint64_t used = 0;
        for (int k = 0; k < 3; ++k) {
            if (rng() % 8 == 0) continue;  // about 2.6 a frame
            const uint16_t band = uint16_t(rng() % 59);
            if (used >> band & 1) continue;
            used |= uint64_t{1} << band;
        }
        for (uint16_t b = 0; b < 59; ++b)
            if (used >> b & 1) p.push_back({f, uint16_t(std::max<int>(3, std::min<int>(464, 8 * b + int(rng() % 8))))});
    }
    uint64_t mask = 0;
    uint32_t prev = UINT32_MAX;
    // Because peaks within a frame rise by band, each frame sets the bit of its lowest band.
    for (auto &x : p) { if (x.first != prev) mask |= uint64_t{1} << ((x.second / 8) % 64); prev = x.first; }
    sig.clear(), bins.clear();
    // The signature holds the frame count, the peak count and the mask (high word first), then a
    // 32-bit frame and a 16-bit band per peak. The bins stream holds the count, then one 16-bit
    // bin per peak.
    be32(sig, frames), be32(sig, uint32_t(p.size())), be32(sig, uint32_t(mask >> 32)), be32(sig, uint32_t(mask));
    for (auto &x : p) be32(sig, x.first), be16(sig, uint16_t(x.second / 8));
    be32(bins, uint32_t(p.size()));
    for (auto &x : p) be16(bins, x.second);
}
int main(int argc, char **argv) {
    // A non-numeric argument parses as 0 and leaves the index empty.
    const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
    // The fixed seed makes every run build the same references and query.
    std::mt19937_64 rng(1);
    std::vector<uint8_t> sig, bins, qsig, qbins;
    NolkAudioIndex *index = nolk_audio_index_new();
    for (size_t i = 0; i < n; ++i) {
        make(rng, 3876, sig, bins);
        if (nolk_audio_index_add_fine_signature(index, sig.data(), sig.size(), bins.data(), bins.size()) != 0) return 1;
    }
    // The query is drawn from the same generator after the references, so it is new random peaks
    // rather than a piece of any reference.
    make(rng, 215, qsig, qbins);
    NolkAudioQuery *q = nullptr;
    if (nolk_audio_query_fine_signature(qsig.data(), qsig.size(), qbins.data(), qbins.size(), &q) != 0) return 1;
    // Running the same search twice puts the first call's time beside a second one made on an
    // index already searched once.
    for (int r = 0; r < 2; ++r) {
        uint8_t *out = nullptr; size_t len = 0; NolkAudioSearchInfo info{};
        const auto t0 = std::chrono::steady_clock::now();
        if (nolk_audio_search(q, index, nullptr, 0, 0, &info, &out, &len) != 0) return 1;
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%zu references: search %d %.3f s (exhaustive %u, voted %u)\n", n, r + 1, s, info.exhaustive, info.voted);
        nolk_audio_free(out, len);
    }
    nolk_audio_query_free(q);
    nolk_audio_index_free(index);
}
