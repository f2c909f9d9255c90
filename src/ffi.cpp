// Every export reads as: check, run, serialise, hand over. They are noexcept: exhausted
// memory or a broken internal contract ends the process instead of unwinding into the caller.
#include "ffi.hpp"

#include <cstdlib>
#include <limits>

#include "nolk_audio.h"
#include "bytes.hpp"
#include "nolk_audio.hpp"
#include "reference.hpp"
#include "table.hpp"
#include "wav.hpp"

namespace ffi {

// Each four bytes become one little-endian sample; a trailing remainder of fewer than four bytes
// is dropped, so 10 bytes give 2 samples.
std::vector<std::int32_t> pcm_i32_le(std::span<const std::uint8_t> bytes) {
    std::vector<std::int32_t> samples(bytes.size() / 4);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int32_t>(bytes::le32(bytes.data() + 4 * i));
    return samples;
}

namespace {

// The address of an empty result: non-null, addressing no storage.
std::uint8_t *const kEmpty = reinterpret_cast<std::uint8_t *>(std::uintptr_t{1});

// Takes ownership of the buffer and passes it to the caller, who returns it through
// nolk_audio_free with the same length. An empty result reports the kEmpty address with length 0,
// which nolk_audio_free ignores, so kEmpty never reaches std::free. Always returns NOLK_AUDIO_OK.
std::int32_t hand_over(bytes::Buffer buffer, std::uint8_t **out_ptr, std::size_t *out_len) {
    *out_len = buffer.size;
    *out_ptr = buffer.size == 0 ? kEmpty : buffer.data.release();
    return NOLK_AUDIO_OK;
}

// The handle is the builder's address.
IndexBuilder *builder_of(NolkAudioIndex *handle) { return reinterpret_cast<IndexBuilder *>(handle); }
// The const form for the matching exports.
const IndexBuilder *builder_of(const NolkAudioIndex *handle) {
    return reinterpret_cast<const IndexBuilder *>(handle);
}

// A zero length passes as long as the pointer is non-null. The channel bound keeps the later cast
// to std::uint16_t exact.
bool pcm_ok(const std::uint8_t *pcm_ptr, std::size_t pcm_len, std::uint32_t channels) {
    return pcm_ptr != nullptr && pcm_len % NOLK_AUDIO_SAMPLE_SIZE == 0 && channels != 0 && channels <= 65535;
}

// The signature of checked PCM, read in place.
Result<peaks::Signature, peaks::SignatureError> pcm_signature(const std::uint8_t *pcm_ptr,
                                                              std::size_t pcm_len,
                                                              std::uint32_t channels) {
    // The channel count fits std::uint16_t because pcm_ok limits it to 65535.
    return peaks::signature_le({pcm_ptr, pcm_len}, static_cast<std::uint16_t>(channels));
}

}  // namespace

// Keeps references, frame_counts and positions parallel, one entry per reference id. A reference
// without bins gets empty positions, adds nothing to fine_peaks and has its id listed in
// without_bins.
void add_reference(IndexBuilder &b, const peaks::Signature &sig, const std::vector<std::uint16_t> *bins) {
    // The id is read before the push, so it equals the new reference's index. Ids only grow, so
    // without_bins stays ascending, and candidate_index relies on that.
    if (!bins) b.without_bins.push_back(static_cast<std::uint32_t>(b.references.size()));
    b.references.push_back(table::lay_out(sig));
    b.frame_counts.push_back(sig.frame_count);
    b.positions.push_back(bins ? search::pack_positions(sig.peaks, *bins) : std::vector<std::uint8_t>{});
    if (bins) b.fine_peaks += sig.peaks.size();
}

// Builds the search index over references that have bins, under the mutex of laid. The result is
// cached until the reference count changes. A failed build yields null and is not retried at the
// same count. laid is reached through a pointer, so the const builder can still update it.
std::shared_ptr<const search::Index> candidate_index(const IndexBuilder &b) {
    IndexBuilder::Laid &laid = *b.laid;
    const std::lock_guard lock(laid.mutex);
    // References are only appended, so an unchanged count means the same set.
    if (laid.tried && laid.for_references == b.references.size()) return laid.index;
    // Cleared first so that a failed build leaves null rather than the previous index.
    laid.index.reset();
    laid.tried = true;
    laid.for_references = b.references.size();
    std::vector<std::uint32_t> ids;
    // Ends as the largest frame count among references with bins, and at least 1.
    std::uint32_t frames_below = 1;
    // skip walks the ascending without_bins in step with i. Example: four references with
    // without_bins {1} give ids {0, 2, 3}.
    for (std::uint32_t i = 0, skip = 0; i < b.references.size(); ++i) {
        if (skip < b.without_bins.size() && b.without_bins[skip] == i) {
            ++skip;
            continue;
        }
        ids.push_back(i), frames_below = std::max(frames_below, b.frame_counts[i]);
    }
    auto index = std::make_shared<search::Index>();
    // The callback fills source k from reference ids[k]: its peaks from the laid-out table and one
    // bin per peak, unpacked from that reference's positions.
    const bool built = search::build(*index, ids.size(), static_cast<std::uint32_t>(b.references.size()), frames_below,
                                     b.fine_peaks, [&](std::size_t k, search::Source &s) {
                                         const std::uint32_t id = ids[k];
                                         s.id = id;
                                         s.peaks = table::peaks_of(b.references[id]);
                                         s.bins.resize(s.peaks.size());
                                         for (std::size_t i = 0; i < s.peaks.size(); ++i)
                                             s.bins[i] = search::bin_at(b.positions[id], s.peaks, i);
                                     });
    // Only a successful build replaces the null left above.
    if (built) laid.index = std::move(index);
    return laid.index;
}

}  // namespace ffi

using ffi::builder_of;
using ffi::hand_over;
using ffi::pcm_ok;
using ffi::pcm_signature;

extern "C" {

// A wav::parse failure gives NOLK_AUDIO_FAILED; null arguments give NOLK_AUDIO_BAD_ARGUMENT.
NOLK_AUDIO_API int32_t nolk_audio_decode_wav(const uint8_t *wav_ptr, size_t wav_len,
                                             uint8_t **out_ptr, size_t *out_len) noexcept {
    if (!wav_ptr || !out_ptr || !out_len) return NOLK_AUDIO_BAD_ARGUMENT;
    // Equal to decode_stream(wav::decode(...)), without holding the samples twice.
    auto layout = wav::parse({wav_ptr, wav_len});
    if (!layout) return NOLK_AUDIO_FAILED;
    return hand_over(reference::decode_stream(*layout), out_ptr, out_len);
}

// buf_len is used only to recognise empty results.
NOLK_AUDIO_API void nolk_audio_free(uint8_t *buf_ptr, size_t buf_len) noexcept {
    if (buf_ptr == nullptr || buf_len == 0) return;
    std::free(buf_ptr);
}

// Invalid PCM or output pointers give NOLK_AUDIO_BAD_ARGUMENT; a signature that cannot be computed
// gives NOLK_AUDIO_FAILED.
NOLK_AUDIO_API int32_t nolk_audio_signature_pcm(const uint8_t *pcm_ptr, size_t pcm_len,
                                                uint32_t channels, uint8_t **out_ptr,
                                                size_t *out_len) noexcept {
    if (!out_ptr || !out_len || !pcm_ok(pcm_ptr, pcm_len, channels))
        return NOLK_AUDIO_BAD_ARGUMENT;
    auto sig = pcm_signature(pcm_ptr, pcm_len, channels);
    if (!sig) return NOLK_AUDIO_FAILED;
    return hand_over(reference::signature_stream(*sig), out_ptr, out_len);
}

NOLK_AUDIO_API int32_t nolk_audio_signature_wav(const uint8_t *wav_ptr, size_t wav_len,
                                                uint8_t **out_ptr, size_t *out_len) noexcept {
    if (!wav_ptr || !out_ptr || !out_len) return NOLK_AUDIO_BAD_ARGUMENT;
    auto sig = nolk_audio::signature_of_wav({wav_ptr, wav_len});
    if (!sig) return NOLK_AUDIO_FAILED;
    return hand_over(reference::signature_stream(*sig), out_ptr, out_len);
}

// Both streams of a fine signature, or neither.
static int32_t hand_over_fine(const peaks::FineSignature &f, uint8_t **sig_ptr, size_t *sig_len, uint8_t **bins_ptr,
                              size_t *bins_len) {
    // Both streams are built before either output is written, so the caller never gets only one.
    // Running out of memory aborts the process, so no failure can happen halfway through.
    bytes::Buffer sig = reference::signature_stream(f.signature), bins = reference::bins_stream(f.bins);
    (void)hand_over(std::move(sig), sig_ptr, sig_len);
    // hand_over always succeeds, which is why the first call's result is discarded.
    return hand_over(std::move(bins), bins_ptr, bins_len);
}

// Checks all four output pointers before the PCM.
NOLK_AUDIO_API int32_t nolk_audio_fine_signature_pcm(const uint8_t *pcm_ptr, size_t pcm_len, uint32_t channels,
                                                     uint8_t **sig_ptr, size_t *sig_len, uint8_t **bins_ptr,
                                                     size_t *bins_len) noexcept {
    if (!sig_ptr || !sig_len || !bins_ptr || !bins_len || !pcm_ok(pcm_ptr, pcm_len, channels))
        return NOLK_AUDIO_BAD_ARGUMENT;
    auto f = peaks::fine_signature_le({pcm_ptr, pcm_len}, static_cast<std::uint16_t>(channels));
    if (!f) return NOLK_AUDIO_FAILED;
    return hand_over_fine(*f, sig_ptr, sig_len, bins_ptr, bins_len);
}

NOLK_AUDIO_API int32_t nolk_audio_fine_signature_wav(const uint8_t *wav_ptr, size_t wav_len, uint8_t **sig_ptr,
                                                     size_t *sig_len, uint8_t **bins_ptr, size_t *bins_len) noexcept {
    if (!wav_ptr || !sig_ptr || !sig_len || !bins_ptr || !bins_len) return NOLK_AUDIO_BAD_ARGUMENT;
    auto f = nolk_audio::fine_signature_of_wav({wav_ptr, wav_len});
    if (!f) return NOLK_AUDIO_FAILED;
    return hand_over_fine(*f, sig_ptr, sig_len, bins_ptr, bins_len);
}

// The handle is the builder's address; it must be released with nolk_audio_index_free.
NOLK_AUDIO_API NolkAudioIndex *nolk_audio_index_new(void) noexcept {
    return reinterpret_cast<NolkAudioIndex *>(new ffi::IndexBuilder);
}

// The fine signature gives this reference bins, so it counts toward the candidate index and toward
// fine_peaks.
NOLK_AUDIO_API int32_t nolk_audio_index_add(NolkAudioIndex *builder, const uint8_t *pcm_ptr,
                                            size_t pcm_len, uint32_t channels) noexcept {
    if (!builder || !pcm_ok(pcm_ptr, pcm_len, channels)) return NOLK_AUDIO_BAD_ARGUMENT;
    auto f = peaks::fine_signature_le({pcm_ptr, pcm_len}, static_cast<std::uint16_t>(channels));
    if (!f) return NOLK_AUDIO_FAILED;
    ffi::add_reference(*builder_of(builder), f->signature, &f->bins);
    return NOLK_AUDIO_OK;
}

// Passing no bins records the reference in without_bins. match_references still matches it, but
// candidate_index leaves it out.
NOLK_AUDIO_API int32_t nolk_audio_index_add_signature(NolkAudioIndex *builder, const uint8_t *sig_ptr,
                                                      size_t sig_len) noexcept {
    if (!builder || !sig_ptr) return NOLK_AUDIO_BAD_ARGUMENT;
    auto sig = reference::parse_signature_stream({sig_ptr, sig_len});
    if (!sig) return NOLK_AUDIO_FAILED;
    ffi::add_reference(*builder_of(builder), *sig, nullptr);
    return NOLK_AUDIO_OK;
}

// The bins stream is parsed against its own signature, and either parse failing gives
// NOLK_AUDIO_FAILED.
NOLK_AUDIO_API int32_t nolk_audio_index_add_fine_signature(NolkAudioIndex *builder, const uint8_t *sig_ptr, size_t sig_len,
                                                           const uint8_t *bins_ptr, size_t bins_len) noexcept {
    if (!builder || !sig_ptr || !bins_ptr) return NOLK_AUDIO_BAD_ARGUMENT;
    auto sig = reference::parse_signature_stream({sig_ptr, sig_len});
    if (!sig) return NOLK_AUDIO_FAILED;
    auto bins = reference::parse_bins_stream({bins_ptr, bins_len}, *sig);
    if (!bins) return NOLK_AUDIO_FAILED;
    ffi::add_reference(*builder_of(builder), *sig, &*bins);
    return NOLK_AUDIO_OK;
}

// Matches against every added reference, with or without bins; candidate_index plays no part here.
NOLK_AUDIO_API int32_t nolk_audio_match(const NolkAudioIndex *builder, const uint8_t *pcm_ptr,
                                        size_t pcm_len, uint32_t channels, uint8_t **out_ptr,
                                        size_t *out_len) noexcept {
    if (!builder || !out_ptr || !out_len || !pcm_ok(pcm_ptr, pcm_len, channels))
        return NOLK_AUDIO_BAD_ARGUMENT;
    auto query = pcm_signature(pcm_ptr, pcm_len, channels);
    if (!query) return NOLK_AUDIO_FAILED;
    // Equal to matching against table::build_index of the added signatures, without the index.
    const auto matches = table::match_references(*query, builder_of(builder)->references);
    return hand_over(reference::match_stream(*query, matches), out_ptr, out_len);
}

// The query comes from a serialised signature instead of PCM; otherwise this is the same as
// nolk_audio_match.
NOLK_AUDIO_API int32_t nolk_audio_match_signature(const NolkAudioIndex *builder, const uint8_t *sig_ptr,
                                                  size_t sig_len, uint8_t **out_ptr,
                                                  size_t *out_len) noexcept {
    if (!builder || !sig_ptr || !out_ptr || !out_len) return NOLK_AUDIO_BAD_ARGUMENT;
    auto query = reference::parse_signature_stream({sig_ptr, sig_len});
    if (!query) return NOLK_AUDIO_FAILED;
    const auto matches = table::match_references(*query, builder_of(builder)->references);
    return hand_over(reference::match_stream(*query, matches), out_ptr, out_len);
}

// A null handle casts to a null builder, and deleting null does nothing.
NOLK_AUDIO_API void nolk_audio_index_free(NolkAudioIndex *builder) noexcept { delete builder_of(builder); }

// The limit keeps sample_count times four within size_t.
NOLK_AUDIO_API int32_t nolk_audio_voices_pcm(uint64_t seed, size_t sample_count,
                                             uint8_t **out_ptr, size_t *out_len) noexcept {
    // A count whose byte size does not fit in size_t is refused rather than wrapped.
    if (!out_ptr || !out_len || sample_count > std::numeric_limits<size_t>::max() / 4)
        return NOLK_AUDIO_BAD_ARGUMENT;
    return hand_over(reference::voices_pcm(seed, sample_count), out_ptr, out_len);
}

}  // extern "C"
