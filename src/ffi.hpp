// The C boundary: argument checks, PCM input and the hand-over of results.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "peaks.hpp"
#include "search.hpp"
#include "table.hpp"

namespace ffi {

// The builder, the object behind an index handle (NolkAudioIndex * in the C interface): the
// signatures added so far, each laid out for voting when it was added, and each one's frame
// count (which the layout does not keep); id = position.
struct IndexBuilder {
    std::vector<table::Reference> references;
    std::vector<std::uint32_t> frame_counts;
    // Per reference its bins' in-band positions (search::pack_positions); the ids of the
    // references added without bins, ascending (a reference without peaks has no positions to
    // keep either way), which every search votes.
    std::vector<std::vector<std::uint8_t>> positions;
    std::vector<std::uint32_t> without_bins;
    std::uint64_t fine_peaks = 0;  // of the references with bins
    std::size_t with_bins() const { return references.size() - without_bins.size(); }
    // The candidate index, laid out by the first search after references were added (additions
    // never overlap other calls; searches may, and wait for one another while it is laid out).
    struct Laid {
        std::mutex mutex;
        std::shared_ptr<const search::Index> index;  // null: not laid out, or not possible
        std::size_t for_references = 0;             // the reference count it was laid out for
        bool tried = false;
    };
    std::unique_ptr<Laid> laid = std::make_unique<Laid>();
};

// Appends a reference (with its bins, or none), its id the builder's reference count.
void add_reference(IndexBuilder &builder, const peaks::Signature &signature, const std::vector<std::uint16_t> *bins);

// The candidate index of the builder's references with bins, laid out if it is not yet; null
// when the postings would not fit it.
std::shared_ptr<const search::Index> candidate_index(const IndexBuilder &builder);

// Little-endian 32-bit PCM bytes as samples; a trailing partial sample is not converted. Not on
// the export path (the exports read PCM in place); Signature.ProductionEqualsLiteralOnBothPaths
// checks the in-place reader against it.
std::vector<std::int32_t> pcm_i32_le(std::span<const std::uint8_t> bytes);

}  // namespace ffi
