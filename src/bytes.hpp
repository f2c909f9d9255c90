// Byte-order readers and writers (shifts, never pointer casts), and Buffer: an exact-size
// block from the C allocator, the form in which every result leaves the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace bytes {

inline std::uint16_t le16(const std::uint8_t *p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t le32(const std::uint8_t *p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}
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
        for (int i = 0; i < 4; ++i) p_[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
        p_ += 4;
    }
    void be64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) p_[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
        p_ += 8;
    }
    void le32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p_[i] = static_cast<std::uint8_t>(v >> (8 * i));
        p_ += 4;
    }
    std::uint8_t *position() const { return p_; }

private:
    std::uint8_t *p_;
};

}  // namespace bytes
