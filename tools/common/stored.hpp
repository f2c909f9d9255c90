// A stored signature stream back into an index builder, and the builder's owning handle.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "streams.hpp"

namespace cli {

struct BuilderDeleter {
    void operator()(NolkAudioIndex *b) const { nolk_audio_index_free(b); }
};
// An index builder, freed with its owner.
using Builder = std::unique_ptr<NolkAudioIndex, BuilderDeleter>;

// NOLK_AUDIO_OK, or the library's status when it refuses the stream (nothing added then).
inline std::int32_t add_stored_signature(NolkAudioIndex *index, std::span<const std::uint8_t> stream) {
    return nolk_audio_index_add_signature(index, input(stream), stream.size());
}

// The same with the bins stream of its peaks, so that the search can find the reference through
// its candidate index; without bins (a reference stored by an older tool), as above: the search
// then votes it in full every time. Bins the library refuses beside a signature it takes leave the
// reference without them, in full as well, and set *bins_refused when given. *with_bins, when
// given, is set when the reference went in with its bins.
inline std::int32_t add_stored_reference(NolkAudioIndex *index, std::span<const std::uint8_t> stream,
                                         std::span<const std::uint8_t> bins, bool *bins_refused = nullptr,
                                         bool *with_bins = nullptr) {
    if (bins.empty()) return add_stored_signature(index, stream);
    const std::int32_t st = nolk_audio_index_add_fine_signature(index, input(stream), stream.size(), input(bins), bins.size());
    if (with_bins) *with_bins = st == NOLK_AUDIO_OK;
    if (st != NOLK_AUDIO_FAILED) return st;
    const std::int32_t plain = add_stored_signature(index, stream);
    if (plain == NOLK_AUDIO_OK && bins_refused) *bins_refused = true;
    return plain;
}

// Lays out the builder's candidate index now, if it is large enough to have one, instead of in
// the first search that needs it (the server, before its first request): a search for a query of
// no peaks does it and votes nothing.
inline void lay_out_candidates(const NolkAudioIndex *index) {
    static const std::uint8_t no_peaks[NOLK_AUDIO_SIGNATURE_HEADER_SIZE] = {}, no_bins[NOLK_AUDIO_BINS_HEADER_SIZE] = {};
    NolkAudioQuery *q = nullptr;
    if (nolk_audio_query_fine_signature(no_peaks, sizeof no_peaks, no_bins, sizeof no_bins, &q) != NOLK_AUDIO_OK) return;
    std::uint8_t *p = nullptr;
    std::size_t n = 0;
    if (nolk_audio_search(q, index, nullptr, 0, 0, nullptr, &p, &n) == NOLK_AUDIO_OK) nolk_audio_free(p, n);
    nolk_audio_query_free(q);
}

}  // namespace cli
