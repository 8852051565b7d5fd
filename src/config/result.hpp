#pragma once

#include <utility>
#include <variant>

namespace config {

// A value, or the error that stands in its place, read like boost::system::result: test it,
// then `*` or `->` for the value and error() for the error. Settings are refused with a line of
// text for the operator, which is no error_code, and boost::system::result with another error
// type needs a throw_exception_from_error for it; std::variant alone reads worse at every call.
// Reaching for the one that is not there is a bug, and throws std::bad_variant_access.
template <class T, class E>
class Result {
public:
    // Implicit, so that a function returns its value or its error as it is.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(*explicit*)
    Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(*explicit*)

    explicit operator bool() const noexcept { return v_.index() == 0; }

    const T& operator*() const& { return std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }
    const T* operator->() const { return &std::get<0>(v_); }
    T* operator->() { return &std::get<0>(v_); }

    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

}  // namespace config
