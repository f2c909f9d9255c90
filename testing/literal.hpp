// Deliberately literal implementations, written step by step from the rules they follow and
// kept slow on purpose: the oracle of the tests and the baseline of the benchmarks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "peaks.hpp"
#include "table.hpp"

namespace literal {

// Full 257-band matrix, one cos per window sample, the reference FFT per frame, peak picking
// over the whole matrix, then a sort. Inputs must pass the channel checks.
peaks::Signature signature(std::span<const std::int32_t> samples, std::uint16_t channels);

// Append per bucket, std::sort per bucket.
table::Index build_index(std::span<const peaks::Signature> signatures);

// std::map of std::map vote table.
std::vector<table::Match> match_signature(const peaks::Signature &query, const table::Index &index);

}  // namespace literal
