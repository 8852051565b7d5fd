#pragma once

#include <string_view>

namespace platform::text {

// Whether `given` and `expected` are the same bytes, lengths included (the result of `==`), in
// a time that depends on the lengths only, never on where the texts differ: for comparing a
// secret that a peer sends against the configured one.
bool ConstantTimeEqual(std::string_view given, std::string_view expected) noexcept;

}  // namespace platform::text
