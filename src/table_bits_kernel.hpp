// The body of the bit-sliced kernel, compiled once per instruction set by the file including
// it. Everything here has internal linkage and calls nothing from the standard library: an
// inline function shared between files compiled for different instruction sets could be linked
// in its wider form and run on a processor without it.
#pragma once

#include "table_bits.hpp"

namespace table::bits {
namespace {

// V provides: T, kWords (64-bit words per T), zero(), input(const Input &, w), and_, xor_,
// csa(h, l, a, b, c) (the full adder: h and l are the high and low bit of a + b + c), store.

// Harley-Seal: ones, twos, fours and eights are the four low bits of every count; each group of
// 16 inputs leaves one word of sixteens that ripples into the high planes.
template <class V, unsigned H>
void count_planes(const Job &job) {
    using T = typename V::T;
    const std::size_t W = job.words;
    for (std::size_t w = 0; w < W; w += V::kWords) {
        T ones = V::zero(), twos = V::zero(), fours = V::zero(), eights = V::zero();
        T high[H];
        for (unsigned j = 0; j < H; ++j) high[j] = V::zero();
        for (std::size_t i = 0; i < job.count; i += 16) {
            const Input *in = job.inputs + i;
            T twos_a, twos_b, fours_a, fours_b, eights_a, eights_b, sixteens;
            V::csa(twos_a, ones, ones, V::input(in[0], w), V::input(in[1], w));
            V::csa(twos_b, ones, ones, V::input(in[2], w), V::input(in[3], w));
            V::csa(fours_a, twos, twos, twos_a, twos_b);
            V::csa(twos_a, ones, ones, V::input(in[4], w), V::input(in[5], w));
            V::csa(twos_b, ones, ones, V::input(in[6], w), V::input(in[7], w));
            V::csa(fours_b, twos, twos, twos_a, twos_b);
            V::csa(eights_a, fours, fours, fours_a, fours_b);
            V::csa(twos_a, ones, ones, V::input(in[8], w), V::input(in[9], w));
            V::csa(twos_b, ones, ones, V::input(in[10], w), V::input(in[11], w));
            V::csa(fours_a, twos, twos, twos_a, twos_b);
            V::csa(twos_a, ones, ones, V::input(in[12], w), V::input(in[13], w));
            V::csa(twos_b, ones, ones, V::input(in[14], w), V::input(in[15], w));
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
        std::uint64_t *out = job.planes + w;
        V::store(out, ones);
        V::store(out + W, twos);
        V::store(out + 2 * W, fours);
        V::store(out + 3 * W, eights);
        for (unsigned j = 0; j < H; ++j) V::store(out + (4 + j) * W, high[j]);
    }
}

template <class V>
void count_any(const Job &job) {
    if (job.high == 4) return count_planes<V, 4>(job);
    if (job.high == 8) return count_planes<V, 8>(job);
    return count_planes<V, 16>(job);
}

}  // namespace
}  // namespace table::bits
