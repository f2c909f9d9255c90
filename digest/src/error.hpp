// Parse error of the binary-format readers: a kind, a constant text naming what went wrong,
// and for some kinds the numbers behind it. Owns no memory; copying is a plain copy.
#pragma once

#include <cstdint>
#include <string>

namespace error {

enum class Kind : std::uint8_t { Truncated, InvalidMagic, BadValue, Unsupported, TooLarge };

struct Error {
    Kind kind;
    const char *text;             // static text; never owned
    std::uint64_t needed = 0;     // Truncated: bytes the structure requires
    std::uint64_t available = 0;  // Truncated: bytes actually present
    std::uint64_t quantity = 0;   // TooLarge: the offending amount

    static constexpr Error truncated(std::uint64_t needed, std::uint64_t available,
                                     const char *text) {
        return {Kind::Truncated, text, needed, available, 0};
    }
    static constexpr Error invalid_magic(const char *text) { return {Kind::InvalidMagic, text}; }
    static constexpr Error bad_value(const char *text) { return {Kind::BadValue, text}; }
    static constexpr Error unsupported(const char *text) { return {Kind::Unsupported, text}; }
    static constexpr Error too_large(std::uint64_t quantity, const char *text) {
        return {Kind::TooLarge, text, 0, 0, quantity};
    }
};

// "truncated: ", "invalid magic: ", ... : the prefix that the display text starts with.
const char *prefix(Kind kind);

// The display text: the kind's prefix followed by the text; the numbers never appear.
std::string display(const Error &e);

}  // namespace error
