// The bit-sliced kernel on 512-bit vectors: eight words of 64 offsets per instruction, the full
// adder in two ternary-logic operations.
#include <immintrin.h>

#include "table_bits_kernel.hpp"

namespace table::bits {
namespace {

struct Avx512 {
    using T = __m512i;
    static constexpr std::size_t kWords = 8;
    static T zero() { return _mm512_setzero_si512(); }
    static T load(const std::uint64_t *p) { return _mm512_loadu_si512(p); }
    static T input(const Input &in, std::size_t w) {
        const T hi = _mm512_loadu_si512(in.base + w);
        const T lo = _mm512_loadu_si512(in.base + w - 1);
        // One count for all eight lanes, as on AVX2; a count of 64 gives zero. (The zero-masked
        // forms with every lane kept are the plain shifts; GCC 12 warns of the unmasked ones'
        // undefined pass-through operand.)
        return _mm512_or_si512(
            _mm512_maskz_sll_epi64(0xff, hi, _mm_cvtsi64_si128(static_cast<long long>(in.shift))),
            _mm512_maskz_srl_epi64(0xff, lo, _mm_cvtsi64_si128(static_cast<long long>(in.back))));
    }
    static T and_(T a, T b) { return _mm512_and_si512(a, b); }
    static T xor_(T a, T b) { return _mm512_xor_si512(a, b); }
    // The majority of a, b, c (truth table 0xe8) and their parity (0x96).
    static void csa(T &h, T &l, T a, T b, T c) {
        h = _mm512_ternarylogic_epi64(a, b, c, 0xe8);
        l = _mm512_ternarylogic_epi64(a, b, c, 0x96);
    }
    static void store(std::uint64_t *p, T v) { _mm512_storeu_si512(p, v); }
};

}  // namespace

Top count_avx512(const Job &job) { return count_any<Avx512>(job); }

}  // namespace table::bits
