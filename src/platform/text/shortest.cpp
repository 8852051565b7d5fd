/*
 * Gets the shortest digits from std::to_chars and takes its text apart into sign, digits and
 * decimal exponent, with zero answered beforehand.
 */
#include "platform/text/shortest.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>

namespace platform::text {

ShortestDecimal Shortest(double value) {
    ShortestDecimal out;
    out.Negative = std::signbit(value);
    if (value == 0) {
        out.Digits.assign(1, '0');  // not = "0": g++ 12 -O2 warns falsely (-Wrestrict)
        return out;
    }
    // Scientific without a precision is the shortest round-trip form: "-1.2345e+06".
    std::array<char, 32> buf{};
    // The sign is already recorded, so only the magnitude is printed; at most 17 digits, a point
    // and a short exponent fit the buffer.
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), std::abs(value),
                                   std::chars_format::scientific);
    std::string_view text(buf.data(), static_cast<std::size_t>(end - buf.data()));
    const auto e = text.find('e');
    for (char c : text.substr(0, e)) {
        if (c != '.') out.Digits.push_back(c);
    }
    std::string_view exp = text.substr(e + 1);
    const bool negExp = exp.front() == '-';
    // The exponent always carries a sign, and from_chars would refuse a "+".
    exp.remove_prefix(1);
    int magnitude = 0;
    std::from_chars(exp.data(), exp.data() + exp.size(), magnitude);
    out.Exponent = negExp ? -magnitude : magnitude;
    return out;
}

}  // namespace platform::text
