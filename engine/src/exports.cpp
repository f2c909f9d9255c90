// The engine's C entry points: check, run, serialise, hand over, as the library's own exports.
// They are noexcept: exhausted memory ends the process instead of unwinding into the caller.
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "identify.hpp"
#include "nolk_audio_engine.h"
#include "reference.hpp"
#include "refusal.hpp"
#include "tries.hpp"
#include "stream_timeline.hpp"
#include "confidence.hpp"
#include "duplicates.hpp"

namespace {

// An empty result is handed out as this non-null address rather than as an allocation, so a caller
// always receives a non-null pointer; it points at no memory, and its length is reported as zero.
std::uint8_t *const kEmpty = reinterpret_cast<std::uint8_t *>(std::uintptr_t{1});

// Takes the buffer by value and releases its data to the caller, who owns it from then on; a
// zero-size buffer keeps its own storage, which is freed when `buffer` goes out of scope, and
// kEmpty goes out instead. The length is written first and the result is always OK, so every
// export that ends here succeeds once its own checks pass.
std::int32_t hand_over(bytes::Buffer buffer, std::uint8_t **out_ptr, std::size_t *out_len) {
    *out_len = buffer.size;
    *out_ptr = buffer.size == 0 ? kEmpty : buffer.data.release();
    return NOLK_AUDIO_OK;
}

// Handles are the engine objects themselves, cast to the opaque C types, so a handle is usable
// only if it came from the matching constructor: an IndexBuilder for NolkAudioIndex,
// query_handle() for queries, nolk_audio_timeline_new for timelines.
const ffi::IndexBuilder *builder_of(const NolkAudioIndex *handle) { return reinterpret_cast<const ffi::IndexBuilder *>(handle); }
const engine::Query *query_of(const NolkAudioQuery *q) { return reinterpret_cast<const engine::Query *>(q); }
engine::Timeline *timeline_of(NolkAudioTimeline *t) { return reinterpret_cast<engine::Timeline *>(t); }

// Moves the query onto the heap; nolk_audio_query_free deletes it again through query_of.
NolkAudioQuery *query_handle(engine::Query q) { return reinterpret_cast<NolkAudioQuery *>(new engine::Query(std::move(q))); }

// The fields follow the C struct's order, with `exhaustive` narrowed to 0 or 1.
NolkAudioSearchInfo search_info(const engine::SearchInfo &s) {
    return {s.exhaustive ? 1u : 0u, s.reason, s.voted, s.candidates, s.postings};
}

}  // namespace

extern "C" {

NOLK_AUDIO_API double nolk_audio_confidence(uint32_t query_peaks, uint32_t votes) noexcept {
    return engine::confidence(query_peaks, votes);
}

NOLK_AUDIO_API double nolk_audio_identified_at(size_t tries) noexcept { return engine::identified_at(tries); }

// The C side gets 1 or 0 for the verdict, never a C++ bool.
NOLK_AUDIO_API int nolk_audio_accepted(uint32_t query_peaks, uint32_t votes, size_t tries) noexcept {
    return engine::accepted(query_peaks, votes, tries) ? 1 : 0;
}

NOLK_AUDIO_API double nolk_audio_local_score(uint32_t votes, uint32_t runner_up) noexcept { return engine::local_score(votes, runner_up); }

NOLK_AUDIO_API double nolk_audio_local_at(size_t tries) noexcept { return engine::local_at(tries); }

NOLK_AUDIO_API int nolk_audio_accepted_local(uint32_t query_peaks, uint32_t votes, uint32_t runner_up, size_t tries) noexcept {
    return engine::accepted(query_peaks, votes, runner_up, tries) ? 1 : 0;
}

// The tolerance test is written as a negated range so that a NaN tolerance fails it as well; the
// length must be whole samples, and channels must lie in 1..65535.
NOLK_AUDIO_API int32_t nolk_audio_query_pcm(const uint8_t *pcm_ptr, size_t pcm_len, uint32_t channels, double speed_tolerance,
                                            NolkAudioQuery **out_query) noexcept {
    if (!pcm_ptr || !out_query || pcm_len % NOLK_AUDIO_SAMPLE_SIZE != 0 || channels == 0 || channels > 65535 ||
        !(speed_tolerance >= 0 && speed_tolerance <= engine::kMaxSpeedTolerance))
        return NOLK_AUDIO_BAD_ARGUMENT;
    auto q = engine::query_of_pcm({pcm_ptr, pcm_len}, channels, speed_tolerance);
    // On failure *out_query is left as the caller passed it.
    if (!q) return NOLK_AUDIO_FAILED;
    *out_query = query_handle(std::move(*q));
    return NOLK_AUDIO_OK;
}

NOLK_AUDIO_API int32_t nolk_audio_query_signature(const uint8_t *sig_ptr, size_t sig_len, NolkAudioQuery **out_query) noexcept {
    if (!sig_ptr || !out_query) return NOLK_AUDIO_BAD_ARGUMENT;
    auto sig = reference::parse_signature_stream({sig_ptr, sig_len});
    if (!sig) return NOLK_AUDIO_FAILED;
    engine::Query q;
    // A signature query is one try at factor 1 with no bins: no speed tolerance applies to it.
    q.tries.push_back({1.0, std::move(*sig), {}});
    *out_query = query_handle(std::move(q));
    return NOLK_AUDIO_OK;
}

NOLK_AUDIO_API int32_t nolk_audio_query_fine_signature(const uint8_t *sig_ptr, size_t sig_len, const uint8_t *bins_ptr,
                                                       size_t bins_len, NolkAudioQuery **out_query) noexcept {
    if (!sig_ptr || !bins_ptr || !out_query) return NOLK_AUDIO_BAD_ARGUMENT;
    auto sig = reference::parse_signature_stream({sig_ptr, sig_len});
    if (!sig) return NOLK_AUDIO_FAILED;
    // The bins are parsed against the signature just read, so they must describe the same peaks;
    // the query is then marked fine.
    auto bins = reference::parse_bins_stream({bins_ptr, bins_len}, *sig);
    if (!bins) return NOLK_AUDIO_FAILED;
    engine::Query q;
    q.tries.push_back({1.0, std::move(*sig), std::move(*bins)});
    q.fine = true;
    *out_query = query_handle(std::move(q));
    return NOLK_AUDIO_OK;
}

// A null handle becomes a null pointer, and deleting that does nothing.
NOLK_AUDIO_API void nolk_audio_query_free(NolkAudioQuery *query) noexcept { delete query_of(query); }

NOLK_AUDIO_API int32_t nolk_audio_identify(const NolkAudioQuery *query, const NolkAudioIndex *builder, const uint32_t *ids,
                                           size_t id_count, uint8_t **out_ptr, size_t *out_len) noexcept {
    if (!query || !builder || !out_ptr || !out_len) return NOLK_AUDIO_BAD_ARGUMENT;
    const ffi::IndexBuilder &b = *builder_of(builder);
    // When names are given there must be at least one per reference; only the first
    // references.size() are read, and a longer array is accepted.
    if (ids && id_count < b.references.size()) return NOLK_AUDIO_BAD_ARGUMENT;
    const std::span<const std::uint32_t> names = ids ? std::span<const std::uint32_t>(ids, b.references.size())
                                                     : std::span<const std::uint32_t>();
    return hand_over(engine::identify_stream(engine::identify(*query_of(query), b, names)), out_ptr, out_len);
}

NOLK_AUDIO_API int32_t nolk_audio_search(const NolkAudioQuery *query, const NolkAudioIndex *builder, const uint32_t *ids,
                                         size_t id_count, uint32_t flags, NolkAudioSearchInfo *info, uint8_t **out_ptr,
                                         size_t *out_len) noexcept {
    if (!query || !builder || !out_ptr || !out_len) return NOLK_AUDIO_BAD_ARGUMENT;
    const ffi::IndexBuilder &b = *builder_of(builder);
    if (ids && id_count < b.references.size()) return NOLK_AUDIO_BAD_ARGUMENT;
    const std::span<const std::uint32_t> names = ids ? std::span<const std::uint32_t>(ids, b.references.size())
                                                     : std::span<const std::uint32_t>();
    engine::SearchInfo done;
    // Only the exhaustive bit of `flags` is read; `info` is optional and is filled after the
    // search, whatever the search found.
    auto found = engine::search(*query_of(query), b, names, (flags & NOLK_AUDIO_SEARCH_EXHAUSTIVE) != 0, done);
    if (info) *info = search_info(done);
    return hand_over(engine::identify_stream(found), out_ptr, out_len);
}

NOLK_AUDIO_API size_t nolk_audio_search_from(void) noexcept { return engine::kSearchFrom; }

NOLK_AUDIO_API int32_t nolk_audio_identify_merge(const uint8_t *const *streams, const size_t *lens, size_t count,
                                                 uint8_t **out_ptr, size_t *out_len) noexcept {
    // A zero count or any null stream is refused before anything is merged; a stream that merge()
    // cannot read fails the whole call.
    if (!streams || !lens || count == 0 || !out_ptr || !out_len) return NOLK_AUDIO_BAD_ARGUMENT;
    std::vector<std::span<const std::uint8_t>> parts;
    parts.reserve(count);
    for (size_t k = 0; k < count; ++k) {
        if (!streams[k]) return NOLK_AUDIO_BAD_ARGUMENT;
        parts.emplace_back(streams[k], lens[k]);
    }
    auto merged = engine::merge(parts);
    if (!merged) return NOLK_AUDIO_FAILED;
    return hand_over(engine::identify_stream(*merged), out_ptr, out_len);
}

NOLK_AUDIO_API int32_t nolk_audio_timeline_new(const NolkAudioIndex *builder, uint32_t channels, uint64_t window, uint64_t hop,
                                               uint64_t min_gap, NolkAudioTimeline **out_timeline) noexcept {
    // Window and hop must be nonzero; the builder pointer is passed through to make_timeline
    // unchanged.
    if (!builder || !out_timeline || channels == 0 || channels > 65535 || window == 0 || hop == 0)
        return NOLK_AUDIO_BAD_ARGUMENT;
    *out_timeline = reinterpret_cast<NolkAudioTimeline *>(
        new engine::Timeline(engine::make_timeline(builder, channels, {window, hop}, min_gap)));
    return NOLK_AUDIO_OK;
}

NOLK_AUDIO_API int32_t nolk_audio_timeline_search(NolkAudioTimeline *timeline, uint32_t flags) noexcept {
    // The search mode may be chosen only on a fresh timeline: not finished, no stream base, no
    // pending PCM and no window analysed yet. Otherwise the call is refused and the mode is
    // unchanged.
    if (!timeline || timeline_of(timeline)->finished || timeline_of(timeline)->stream.base != 0 ||
        !timeline_of(timeline)->stream.pcm.empty() || timeline_of(timeline)->windows != 0)
        return NOLK_AUDIO_BAD_ARGUMENT;
    // The flag replaces any mode set before, so a later call with flags 0 returns to the default.
    timeline_of(timeline)->exhaustive = (flags & NOLK_AUDIO_SEARCH_EXHAUSTIVE) != 0;
    return NOLK_AUDIO_OK;
}

NOLK_AUDIO_API int32_t nolk_audio_timeline_feed(NolkAudioTimeline *timeline, const uint8_t *pcm_ptr, size_t pcm_len,
                                                uint8_t **out_ptr, size_t *out_len) noexcept {
    // Each feed returns the segments that the timeline has completed so far; feeding after finish
    // is refused.
    if (!timeline || !pcm_ptr || !out_ptr || !out_len || timeline_of(timeline)->finished) return NOLK_AUDIO_BAD_ARGUMENT;
    engine::Timeline &t = *timeline_of(timeline);
    engine::feed(t, {pcm_ptr, pcm_len});
    return hand_over(engine::take_segments(t), out_ptr, out_len);
}

NOLK_AUDIO_API int32_t nolk_audio_timeline_finish(NolkAudioTimeline *timeline, uint8_t **out_ptr, size_t *out_len) noexcept {
    if (!timeline || !out_ptr || !out_len || timeline_of(timeline)->finished) return NOLK_AUDIO_BAD_ARGUMENT;
    engine::Timeline &t = *timeline_of(timeline);
    // Finish flushes the stream, and the segments it completes are handed over here; a second
    // finish is refused.
    engine::finish(t);
    return hand_over(engine::take_segments(t), out_ptr, out_len);
}

NOLK_AUDIO_API void nolk_audio_timeline_free(NolkAudioTimeline *timeline) noexcept { delete timeline_of(timeline); }

NOLK_AUDIO_API NolkAudioCollection *nolk_audio_collection_new(void) noexcept {
    return reinterpret_cast<NolkAudioCollection *>(new engine::Collection());
}

NOLK_AUDIO_API int32_t nolk_audio_collection_add_signature(NolkAudioCollection *collection, const uint8_t *sig_ptr,
                                                           size_t sig_len) noexcept {
    if (!collection || !sig_ptr) return NOLK_AUDIO_BAD_ARGUMENT;
    auto sig = reference::parse_signature_stream({sig_ptr, sig_len});
    if (!sig) return NOLK_AUDIO_FAILED;
    auto &c = *reinterpret_cast<engine::Collection *>(collection);
    // The builder and the signature list grow together, one entry each per call, so a reference's
    // id is its position in both; a signature without bins is added with a null bins pointer.
    ffi::add_reference(c.builder, *sig, nullptr);
    c.signatures.push_back(std::move(*sig));
    return NOLK_AUDIO_OK;
}

NOLK_AUDIO_API int32_t nolk_audio_collection_add_fine_signature(NolkAudioCollection *collection, const uint8_t *sig_ptr,
                                                                size_t sig_len, const uint8_t *bins_ptr,
                                                                size_t bins_len) noexcept {
    if (!collection || !sig_ptr || !bins_ptr) return NOLK_AUDIO_BAD_ARGUMENT;
    auto sig = reference::parse_signature_stream({sig_ptr, sig_len});
    if (!sig) return NOLK_AUDIO_FAILED;
    auto bins = reference::parse_bins_stream({bins_ptr, bins_len}, *sig);
    if (!bins) return NOLK_AUDIO_FAILED;
    auto &c = *reinterpret_cast<engine::Collection *>(collection);
    // The parsed bins are passed by address for the builder to lay out for the candidate index.
    ffi::add_reference(c.builder, *sig, &*bins);
    c.signatures.push_back(std::move(*sig));
    return NOLK_AUDIO_OK;
}

NOLK_AUDIO_API void nolk_audio_collection_free(NolkAudioCollection *collection) noexcept {
    delete reinterpret_cast<engine::Collection *>(collection);
}

NOLK_AUDIO_API int32_t nolk_audio_duplicates_of(const NolkAudioCollection *collection, uint32_t reference, uint32_t first,
                                                uint32_t count, uint64_t min_frames, double speed_tolerance, uint8_t **out_ptr,
                                                size_t *out_len) noexcept {
    // The plain form is the search with the exhaustive flag set and no info: every partner in the
    // range is matched.
    return nolk_audio_duplicates_search(collection, reference, first, count, min_frames, speed_tolerance,
                                        NOLK_AUDIO_SEARCH_EXHAUSTIVE, nullptr, out_ptr, out_len);
}

NOLK_AUDIO_API int32_t nolk_audio_duplicates_search(const NolkAudioCollection *collection, uint32_t reference, uint32_t first,
                                                    uint32_t count, uint64_t min_frames, double speed_tolerance, uint32_t flags,
                                                    NolkAudioSearchInfo *info, uint8_t **out_ptr, size_t *out_len) noexcept {
    // As in nolk_audio_query_pcm, the negated range test also refuses a NaN tolerance.
    if (!collection || !out_ptr || !out_len || !(speed_tolerance >= 0 && speed_tolerance <= engine::kMaxSpeedTolerance))
        return NOLK_AUDIO_BAD_ARGUMENT;
    const auto &c = *reinterpret_cast<const engine::Collection *>(collection);
    const std::size_t n = c.signatures.size();
    // The range test is written as count > n - first, after first <= n has been checked, so first
    // + count cannot overflow. For example, with n = 10, first = 8 and count = 3, 3 > 2 refuses
    // it. The query itself may lie outside the range.
    if (reference >= n || first > n || count > n - first) return NOLK_AUDIO_BAD_ARGUMENT;
    engine::SearchInfo did;
    // merge_pairs puts each pair in a < b order, keeps one record per pair and builds the
    // whole-copy groups before the stream is written.
    auto found = engine::merge_pairs(engine::search_duplicates(c, reference, first, count, min_frames, speed_tolerance,
                                                               (flags & NOLK_AUDIO_SEARCH_EXHAUSTIVE) != 0, did));
    if (info) *info = search_info(did);
    return hand_over(engine::duplicates_stream(found), out_ptr, out_len);
}

NOLK_AUDIO_API int32_t nolk_audio_duplicates_merge(const uint8_t *const *streams, const size_t *lens, size_t count,
                                                   uint8_t **out_ptr, size_t *out_len) noexcept {
    // Only the pairs of the input streams are pooled; their groups are dropped and rebuilt by
    // merge_pairs from the merged whole-copy pairs, so groups joined across streams come out as
    // one.
    if (!streams || !lens || count == 0 || !out_ptr || !out_len) return NOLK_AUDIO_BAD_ARGUMENT;
    std::vector<engine::Pair> pairs;
    for (size_t k = 0; k < count; ++k) {
        // A null stream returns BAD_ARGUMENT, and an unreadable one returns FAILED, before any
        // output is made.
        if (!streams[k]) return NOLK_AUDIO_BAD_ARGUMENT;
        auto f = engine::parse_duplicates_stream({streams[k], lens[k]});
        if (!f) return NOLK_AUDIO_FAILED;
        pairs.insert(pairs.end(), f->pairs.begin(), f->pairs.end());
    }
    return hand_over(engine::duplicates_stream(engine::merge_pairs(std::move(pairs))), out_ptr, out_len);
}

NOLK_AUDIO_API const char *nolk_audio_wav_refusal(const uint8_t *wav_ptr, size_t wav_len) noexcept {
    // A null pointer gets a fixed refusal text without reading the length.
    if (!wav_ptr) return "bad argument: null pointer";
    return engine::wav_refusal({wav_ptr, wav_len});
}

}  // extern "C"
