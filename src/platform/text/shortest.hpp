#pragma once

#include <string>

namespace platform::text {

// A finite double as the shortest string of significant decimal digits that reads back as the
// same double: value = (Negative ? -1 : 1) * 0.Digits * 10^(Exponent + 1), that is Digits[0] is
// the digit of 10^Exponent. Zero is Digits "0" with Exponent 0 (Negative for -0.0).
// Both the reply text and the cache's JSON form lay these digits out, each by its own rule.
struct ShortestDecimal {
    bool Negative = false;
    std::string Digits;
    int Exponent = 0;
};

// `value` must be finite.
ShortestDecimal Shortest(double value);

}  // namespace platform::text
