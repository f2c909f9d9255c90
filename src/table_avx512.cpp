// The bit-sliced kernel on 512-bit vectors: eight words of 64 offsets per instruction, and each
// full adder in two ternary-logic instructions.
// GCC 12 reports the deliberately undefined pass-through operand of its unmasked 512-bit
// intrinsics as maybe uninitialised, at the header's lines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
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
        // Variable shifts: one instruction each, and a count of 64 gives zero.
        return _mm512_or_si512(_mm512_sllv_epi64(hi, _mm512_set1_epi64(static_cast<long long>(in.shift))),
                               _mm512_srlv_epi64(lo, _mm512_set1_epi64(static_cast<long long>(in.back))));
    }
    static T and_(T a, T b) { return _mm512_and_si512(a, b); }
    static T xor_(T a, T b) { return _mm512_xor_si512(a, b); }
    static void csa(T &h, T &l, T a, T b, T c) {
        h = _mm512_ternarylogic_epi64(a, b, c, 0xe8);  // majority
        l = _mm512_ternarylogic_epi64(a, b, c, 0x96);  // parity
    }
    static void store(std::uint64_t *p, T v) { _mm512_storeu_si512(p, v); }
};

}  // namespace

void count_avx512(const Job &job) { count_any<Avx512>(job); }

}  // namespace table::bits
