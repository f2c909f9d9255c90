// Result<T, E>: either a value or an error value; nothing in the library throws.
#pragma once

#include <utility>
#include <variant>

// Wraps an error so that it converts to any Result whose error type it can be moved into.
template <class E>
struct Failure {
    E error;
};
template <class E>
Failure(E) -> Failure<E>;

template <class T, class E>
class Result {
public:
    // The variant is built by index, so that a Result whose T and E are the same type still knows
    // value from error.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class F>
    Result(Failure<F> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // Check ok() first: std::get on the other alternative throws std::bad_variant_access.
    T &value() & { return std::get<0>(v_); }
    const T &value() const & { return std::get<0>(v_); }
    T &&value() && { return std::get<0>(std::move(v_)); }
    T *operator->() { return &value(); }
    const T *operator->() const { return &value(); }
    T &operator*() & { return value(); }
    const T &operator*() const & { return value(); }
    const E &error() const & { return std::get<1>(v_); }
    E &&error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};
