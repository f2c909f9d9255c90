// Compiled with the namespaces of bf1c5c7's sources renamed (see bench/CMakeLists.txt), so the
// calls below reach that commit's code, not the library's.
#include "base_signature.hpp"

#include "peaks.hpp"

std::size_t base_bf1c5c7_signature(const std::int32_t *samples, std::size_t frames, bool avx2) {
    const auto sig = peaks::detail::signature(std::span<const std::int32_t>(samples, frames), 1,
                                              avx2 ? fft::Isa::Avx2 : fft::Isa::Scalar);
    return sig.ok() ? sig->peaks.size() : 0;
}
