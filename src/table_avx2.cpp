// The bit-sliced kernel on 256-bit vectors: four words of 64 offsets per instruction.
#include <immintrin.h>

#include "table_bits_kernel.hpp"

namespace table::bits {
namespace {

struct Avx2 {
    using T = __m256i;
    static constexpr std::size_t kWords = 4;
    static T zero() { return _mm256_setzero_si256(); }
    static T load(const std::uint64_t *p) { return _mm256_loadu_si256(reinterpret_cast<const T *>(p)); }
    static T input(const Input &in, std::size_t w) {
        const T hi = _mm256_loadu_si256(reinterpret_cast<const T *>(in.base + w));
        const T lo = _mm256_loadu_si256(reinterpret_cast<const T *>(in.base + w - 1));
        // One count for all four lanes: on processors that run 256-bit operations as two
        // 128-bit halves this form is about twice as fast as the per-lane variable shifts. A
        // count of 64 gives zero, so shift 0 needs no special case.
        return _mm256_or_si256(_mm256_sll_epi64(hi, _mm_cvtsi64_si128(static_cast<long long>(in.shift))),
                               _mm256_srl_epi64(lo, _mm_cvtsi64_si128(static_cast<long long>(in.back))));
    }
    static T and_(T a, T b) { return _mm256_and_si256(a, b); }
    static T xor_(T a, T b) { return _mm256_xor_si256(a, b); }
    static void csa(T &h, T &l, T a, T b, T c) {
        const T u = _mm256_xor_si256(a, b);
        h = _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(u, c));
        l = _mm256_xor_si256(u, c);
    }
    static void store(std::uint64_t *p, T v) { _mm256_storeu_si256(reinterpret_cast<T *>(p), v); }
};

}  // namespace

Top count_avx2(const Job &job) { return count_any<Avx2>(job); }

}  // namespace table::bits
