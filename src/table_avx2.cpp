// The bit-sliced kernel on 256-bit vectors: four words of 64 offsets per instruction.
#include <immintrin.h>

#include "table_bits_kernel.hpp"

namespace table::bits {
namespace {

// Two 256-bit vectors per step: eight words of 64 offsets, the input's shift counts read once
// for both.
struct Avx2 {
    struct T {
        __m256i a, b;
    };
    static constexpr std::size_t kWords = 8;
    static __m256i at(const std::uint64_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }
    static T zero() { return {_mm256_setzero_si256(), _mm256_setzero_si256()}; }
    static T load(const std::uint64_t *p) { return {at(p), at(p + 4)}; }
    static T input(const Input &in, std::size_t w) {
        // One count for all lanes: on processors that run 256-bit operations as two 128-bit
        // halves this form is about twice as fast as the per-lane variable shifts. A count of 64
        // gives zero, so shift 0 needs no special case.
        const __m128i up = _mm_cvtsi64_si128(static_cast<long long>(in.shift));
        const __m128i down = _mm_cvtsi64_si128(static_cast<long long>(in.back));
        const std::uint64_t *p = in.base + w;
        return {_mm256_or_si256(_mm256_sll_epi64(at(p), up), _mm256_srl_epi64(at(p - 1), down)),
                _mm256_or_si256(_mm256_sll_epi64(at(p + 4), up), _mm256_srl_epi64(at(p + 3), down))};
    }
    static T and_(T x, T y) { return {_mm256_and_si256(x.a, y.a), _mm256_and_si256(x.b, y.b)}; }
    static T xor_(T x, T y) { return {_mm256_xor_si256(x.a, y.a), _mm256_xor_si256(x.b, y.b)}; }
    static void csa(T &h, T &l, T x, T y, T z) {
        const __m256i ua = _mm256_xor_si256(x.a, y.a), ub = _mm256_xor_si256(x.b, y.b);
        h = {_mm256_or_si256(_mm256_and_si256(x.a, y.a), _mm256_and_si256(ua, z.a)),
             _mm256_or_si256(_mm256_and_si256(x.b, y.b), _mm256_and_si256(ub, z.b))};
        l = {_mm256_xor_si256(ua, z.a), _mm256_xor_si256(ub, z.b)};
    }
    static void store(std::uint64_t *p, T v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v.a);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 4), v.b);
    }
};

}  // namespace

void count_avx2(const Job &job) { count_any<Avx2>(job); }

}  // namespace table::bits
