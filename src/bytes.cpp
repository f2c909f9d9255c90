/*
 * Allocates owned byte buffers, asking for huge pages on large blocks.
 */
#include "bytes.hpp"

#include <sys/mman.h>

namespace bytes {

Buffer allocate(std::size_t size) {
    Buffer b;
    if (size == 0) return b;
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    void *p = nullptr;
    if (size >= 2 * kHuge) {
        // Huge-page alignment and a length rounded up to 2 MiB; 5 MiB becomes 6 MiB.
        p = std::aligned_alloc(kHuge, (size + kHuge - 1) / kHuge * kHuge);
        if (p) madvise(p, size, MADV_HUGEPAGE);  // advice only; failure changes nothing
    } else {
        p = std::malloc(size);
    }
    if (!p) std::abort();
    b.data.reset(static_cast<std::uint8_t *>(p));
    b.size = size;
    return b;
}

}  // namespace bytes
