// The body of the bit-sliced kernel, compiled once per instruction set by the file including
// it. Everything here has internal linkage and calls nothing from the standard library: an
// inline function shared between files compiled for different instruction sets could be linked
// in its wider form and run on a processor without it.
#pragma once

#include "table_bits.hpp"

namespace table::bits {
namespace {

// V provides: T, kWords (64-bit words per T), zero(), load, store, input(const Input &, w),
// and_, xor_, csa(h, l, a, b, c) (the full adder: h and l are the high and low bit of a + b + c).

// Harley-Seal: ones, twos, fours and eights are the four low bits of every count; each group of
// 16 inputs leaves one word of sixteens that ripples into the high planes; the last count % 16
// inputs ripple in one by one. in(i) is input i; planes[p] receives bit plane p.
template <class V, unsigned H, class In>
inline void accumulate(std::size_t count, In in, typename V::T *planes) {
    using T = typename V::T;
    T ones = V::zero(), twos = V::zero(), fours = V::zero(), eights = V::zero();
    T high[H];
    for (unsigned j = 0; j < H; ++j) high[j] = V::zero();
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        T twos_a, twos_b, fours_a, fours_b, eights_a, eights_b, sixteens;
        V::csa(twos_a, ones, ones, in(i + 0), in(i + 1));
        V::csa(twos_b, ones, ones, in(i + 2), in(i + 3));
        V::csa(fours_a, twos, twos, twos_a, twos_b);
        V::csa(twos_a, ones, ones, in(i + 4), in(i + 5));
        V::csa(twos_b, ones, ones, in(i + 6), in(i + 7));
        V::csa(fours_b, twos, twos, twos_a, twos_b);
        V::csa(eights_a, fours, fours, fours_a, fours_b);
        V::csa(twos_a, ones, ones, in(i + 8), in(i + 9));
        V::csa(twos_b, ones, ones, in(i + 10), in(i + 11));
        V::csa(fours_a, twos, twos, twos_a, twos_b);
        V::csa(twos_a, ones, ones, in(i + 12), in(i + 13));
        V::csa(twos_b, ones, ones, in(i + 14), in(i + 15));
        V::csa(fours_b, twos, twos, twos_a, twos_b);
        V::csa(eights_b, fours, fours, fours_a, fours_b);
        V::csa(sixteens, eights, eights, eights_a, eights_b);
        T carry = sixteens;
        for (unsigned j = 0; j < H; ++j) {
            const T t = V::and_(high[j], carry);
            high[j] = V::xor_(high[j], carry);
            carry = t;
        }
    }
    planes[0] = ones, planes[1] = twos, planes[2] = fours, planes[3] = eights;
    for (unsigned j = 0; j < H; ++j) planes[4 + j] = high[j];
    for (; i < count; ++i) {
        T carry = in(i);
        for (unsigned j = 0; j < 4 + H; ++j) {
            const T t = V::and_(planes[j], carry);
            planes[j] = V::xor_(planes[j], carry);
            carry = t;
        }
    }
}

// Per-reference rows: output word w of every input is its row shifted by the input's shift.
template <class V, unsigned H>
void count_planes(const Job &job) {
    using T = typename V::T;
    const std::size_t W = job.words;
    for (std::size_t w = 0; w < W; w += V::kWords) {
        T planes[4 + H];
        accumulate<V, H>(job.count, [&](std::size_t i) { return V::input(job.inputs[i], w); }, planes);
        for (unsigned p = 0; p < 4 + H; ++p) V::store(job.planes + p * W + w, planes[p]);
    }
}

// The highest count by narrowing a mask of offsets plane by plane from the top: a plane with a
// bit set among the offsets still in the mask adds its bit to the count and leaves only those
// offsets. The mask's lowest set bit is then the lowest offset holding the count. Plain loops
// over words, vectorised by the compiler for the file's instruction set.
inline Top top(const Job &job) {
    const std::size_t W = job.words;
    std::uint64_t *mask = job.mask;
    std::uint32_t count = 0;
    for (unsigned p = 4 + job.high; p-- > 0;) {
        const std::uint64_t *plane = job.planes + p * W;
        std::uint64_t any = 0;
        if (count == 0) {
            for (std::size_t w = 0; w < W; ++w) any |= plane[w];
            if (any == 0) continue;
            for (std::size_t w = 0; w < W; ++w) mask[w] = plane[w];
        } else {
            for (std::size_t w = 0; w < W; ++w) any |= mask[w] & plane[w];
            if (any == 0) continue;
            for (std::size_t w = 0; w < W; ++w) mask[w] &= plane[w];
        }
        count |= 1u << p;
    }
    if (count != 0)
        for (std::size_t w = 0; w < W; ++w)
            if (mask[w] != 0) return {64 * w + static_cast<std::uint64_t>(__builtin_ctzll(mask[w])), count};
    return {0, 0};
}

template <class V>
Top count_any(const Job &job) {
    if (job.high == 4) count_planes<V, 4>(job);
    else if (job.high == 8) count_planes<V, 8>(job);
    else count_planes<V, 16>(job);
    return top(job);
}

}  // namespace
}  // namespace table::bits
