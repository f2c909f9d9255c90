// A small JSON writer: objects and arrays with commas placed by the writer.
#pragma once

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Writes JSON into one string as the calls arrive. first_ holds one flag per open object or array,
// true until that container's first element, so comma() knows when a separator is due. For example
// begin_object().field("a", 1).field("b", true).end_object() gives {"a":1,"b":true}.
class Json {
public:
    Json &begin_object() { return open('{'); }
    Json &end_object() { return close('}'); }
    Json &begin_array() { return open('['); }
    Json &end_array() { return close(']'); }
    Json &key(std::string_view k) {
        comma();
        string(k);
        out_ += ':';
        // The value that follows a key must not be preceded by a comma.
        after_key_ = true;
        return *this;
    }
    Json &value(std::string_view v) { return comma(), string(v), *this; }
    Json &value(const char *v) { return value(std::string_view(v)); }
    Json &value(bool v) { return comma(), out_ += v ? "true" : "false", *this; }
    Json &value(double v) {
        comma();
        char b[32];
        // Six significant digits, so 1234567.0 becomes 1.23457e+06. NaN and the infinities, which
        // JSON cannot hold, are written as 0.
        std::snprintf(b, sizeof b, "%.6g", std::isfinite(v) ? v : 0.0);
        out_ += b;
        return *this;
    }
    // bool goes to the non-template overload, which is an exact match; char and the other integral
    // types print as numbers.
    template <class I>
        requires std::is_integral_v<I>
    Json &value(I v) {
        comma();
        out_ += std::to_string(v);
        return *this;
    }
    template <class V>
    Json &field(std::string_view k, V v) {
        return key(k).value(v);
    }
    const std::string &str() const { return out_; }

private:
    Json &open(char c) {
        comma();
        out_ += c;
        first_.push_back(true);
        return *this;
    }
    Json &close(char c) {
        // There is no comma step here, because the closing bracket follows the last element
        // directly.
        out_ += c;
        first_.pop_back();
        return *this;
    }
    // Right after a key the flag is only cleared. Outside any container nothing is added, so a
    // top-level value gets no separator.
    void comma() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (!first_.empty()) {
            if (!first_.back()) out_ += ',';
            first_.back() = false;
        }
    }
    void string(std::string_view s) {
        out_ += '"';
        for (unsigned char c : s) {
            if (c == '"' || c == '\\') {
                out_ += '\\';
                out_ += static_cast<char>(c);
            } else if (c < 0x20) {
                char b[8];
                std::snprintf(b, sizeof b, "\\u%04x", c);
                out_ += b;
            } else {
                out_ += static_cast<char>(c);
            }
        }
        out_ += '"';
    }
    std::string out_;
    std::vector<bool> first_;
    bool after_key_ = false;
};

}  // namespace cli
