// Deliberately literal implementations, written step by step from the rules they follow and
// kept slow on purpose: the oracle of the tests and the baseline of the benchmarks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "peaks.hpp"
#include "search.hpp"
#include "table.hpp"

namespace literal {

// Full 257-band matrix, one cos per window sample, the reference FFT per frame, peak picking
// over the whole matrix, then a sort. Inputs must pass the channel checks.
peaks::Signature signature(std::span<const std::int32_t> samples, std::uint16_t channels);
// The same, recording the bin that gave each peak's band its power.
peaks::FineSignature fine_signature(std::span<const std::int32_t> samples, std::uint16_t channels);

// Append per bucket, std::sort per bucket.
table::Index build_index(std::span<const peaks::Signature> signatures);

// std::map of std::map vote table.
std::vector<table::Match> match_signature(const peaks::Signature &query, const table::Index &index);

// Every reference's candidate score for the query (its most triplet hits in two adjacent offset
// bins at one speed), counted in maps from the triplets' definition, with the bucketing, frame
// packing and offset bins of `index` (which postings meet is the index's choice; how they are
// counted is checked here). Pairs (reference, score) ascending by reference, scores above 0.
std::vector<std::pair<std::uint32_t, std::uint32_t>> candidate_scores(std::span<const peaks::FineSignature> references,
                                                                      const peaks::FineSignature &query,
                                                                      const search::Index &index);

}  // namespace literal
