// What the running processor and its operating system allow: the check every vector path of
// the library makes before it is chosen.
#pragma once

#include <cpuid.h>

#include <cstdint>

namespace cpu {

// XCR0 bits the operating system sets when it saves the registers: SSE and AVX state (1, 2),
// and for AVX-512 also the opmask registers and both halves of the ZMM state (5, 6, 7).
inline constexpr std::uint32_t kYmmState = 0x6, kZmmState = 0xe6;

// Whether the operating system saves every state component of `mask` across context switches.
inline bool os_saves(std::uint32_t mask) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return false;
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & mask) == mask;
}

// Whether AVX2 can run: the processor has it and the operating system saves the YMM state.
inline bool avx2_usable() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && os_saves(kYmmState);
}

// Whether AVX-512F can run: the processor has it and the operating system saves the opmask and
// ZMM state as well.
inline bool avx512_usable() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && os_saves(kZmmState);
}

}  // namespace cpu
