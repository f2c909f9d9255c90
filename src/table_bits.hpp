// The bit-sliced vote kernel: counts of many shifted bitsets, 64 offsets per word.
//
// Every input is one band row of a reference (bit i = the reference's frame hi - i) shifted by
// s bits, s = query frame - first query frame; so bit k of the sum counts the votes for offset
// k + (first query frame - hi). The inputs are added with carry-save adders and the counts come
// out as bit planes: bit k of plane p is bit p of the count at k.
#pragma once

#include <cstddef>
#include <cstdint>

namespace table::bits {

struct Input {
    // Output word w of this input is (base[w] << shift) | (base[w - 1] >> (64 - shift)).
    const std::uint64_t *base;
    std::uint64_t shift;  // 0 to 63
    std::uint64_t back;   // 64 - shift (kept here so that vector paths broadcast it from memory)
};

struct Job {
    const Input *inputs;
    std::size_t count;
    std::size_t words;    // output words per plane, a multiple of the vector's words
    unsigned high;        // planes above the fourth: 4, 8 or 16; every count must stay below
                          // 2^(4 + high)
    std::uint64_t *planes;  // (4 + high) planes of `words` words, plane p at planes + p * words
    std::uint64_t *mask;    // `words` words of scratch
};

// The lowest offset k holding the highest count, and that count (0 when every count is 0).
struct Top {
    std::uint64_t at;
    std::uint32_t count;
};

// Fill the planes and return their top.
Top count_scalar(const Job &job);
Top count_avx2(const Job &job);     // needs AVX2
Top count_avx512(const Job &job);   // needs AVX-512F

}  // namespace table::bits
