/*
 * Maps an error's kind to its display prefix and appends the error's static text to it.
 */
#include "error.hpp"

namespace error {

const char *prefix(Kind kind) {
    switch (kind) {
    case Kind::Truncated: return "truncated: ";
    case Kind::InvalidMagic: return "invalid magic: ";
    case Kind::BadValue: return "bad value: ";
    case Kind::Unsupported: return "unsupported: ";
    case Kind::TooLarge: return "too large: ";
    }
    // Reached only for a value outside the five kinds; no prefix is added.
    return "";
}

std::string display(const Error &e) { return std::string(prefix(e.kind)) + e.text; }

}  // namespace error
