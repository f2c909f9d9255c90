// Byte-order readers and writers (those of the public stream header, which callers use to read
// what the library writes), and Buffer: an exact-size block from the C allocator, the form in
// which every result leaves the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "nolk_audio_streams.h"

namespace bytes {

inline std::uint16_t le16(const std::uint8_t *p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t *p) { return nolk_audio_le32(p); }
inline std::uint64_t le64(const std::uint8_t *p) {
    return std::uint64_t{le32(p)} | std::uint64_t{le32(p + 4)} << 32;
}

struct FreeDeleter {
    void operator()(std::uint8_t *p) const { std::free(p); }
};

// Owns `size` bytes from malloc. An empty buffer owns nothing.
struct Buffer {
    std::unique_ptr<std::uint8_t, FreeDeleter> data;
    std::size_t size = 0;

    const std::uint8_t *begin() const { return data.get(); }
    const std::uint8_t *end() const { return data.get() + size; }
};

// Allocates `size` bytes; exhausted memory ends the process. Large blocks are asked for in
// transparent huge pages: first-touch page faults otherwise dominate writing them.
Buffer allocate(std::size_t size);

// Appends fixed-width fields to storage reserved in advance at its final size.
class Writer {
public:
    explicit Writer(std::uint8_t *p) : p_(p) {}
    void be16(std::uint16_t v) {
        p_[0] = static_cast<std::uint8_t>(v >> 8);
        p_[1] = static_cast<std::uint8_t>(v);
        p_ += 2;
    }
    void be32(std::uint32_t v) {
        nolk_audio_put_be32(p_, v);
        p_ += 4;
    }
    void be64(std::uint64_t v) {
        nolk_audio_put_be32(p_, static_cast<std::uint32_t>(v >> 32));
        nolk_audio_put_be32(p_ + 4, static_cast<std::uint32_t>(v));
        p_ += 8;
    }
    void le32(std::uint32_t v) {
        nolk_audio_put_le32(p_, v);
        p_ += 4;
    }
    std::uint8_t *position() const { return p_; }

private:
    std::uint8_t *p_;
};

}  // namespace bytes
