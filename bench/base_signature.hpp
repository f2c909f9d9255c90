// The signature analysis as it was at commit bf1c5c7, the baseline the current one is measured
// against: that commit's FFT engine and analysis sources, taken from git when the benchmark is
// configured and compiled here under other namespace names, beside today's.
#pragma once

#include <cstddef>
#include <cstdint>

// The peak count of bf1c5c7's signature of `frames` mono samples, on its AVX2 path when `avx2`
// (which needs a processor with AVX2 and FMA), else on its scalar path.
std::size_t base_bf1c5c7_signature(const std::int32_t *samples, std::size_t frames, bool avx2);
