// Bytes allocated through operator new, now and at the most, to bound a computation's working
// memory. Replaces the program's operator new and delete: include it in one file of a test
// program only.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

inline std::atomic<std::size_t> g_live{0}, g_peak{0};

void *operator new(std::size_t n) {
    void *p = std::malloc(n + 16);
    if (!p) throw std::bad_alloc();
    *static_cast<std::size_t *>(p) = n;
    const std::size_t now = g_live += n;
    for (std::size_t peak = g_peak; now > peak && !g_peak.compare_exchange_weak(peak, now);) {
    }
    return static_cast<char *>(p) + 16;
}
void operator delete(void *p) noexcept {
    if (!p) return;
    char *base = static_cast<char *>(p) - 16;
    g_live -= *reinterpret_cast<std::size_t *>(base);
    std::free(base);
}
void operator delete(void *p, std::size_t) noexcept { operator delete(p); }
