#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace platform::text {

// `text` read in full as a double. Accepted: an optional sign, then decimal digits with an
// optional point and an optional exponent ("1.5", ".5", "1.", "-2e-3"), or hexadecimal digits
// after "0x" with an optional point and a required binary exponent ("0x1.8p1"); single
// underscores between digits or after "0x" ("1_000.5", "0x_1p0"); "inf" and "infinity" with an
// optional sign and "nan" without one, in any letter case. Nothing else, white space included.
// The value is correctly rounded; one too small for a double is 0, one too large fails.
// Errc::Parse for what is not such a number or overflows.
Result<double> ParseDouble(std::string_view text);

// Appends `value` in its shortest round-trip form: plain decimal notation when its decimal
// exponent is -4..5 ("0.0001", "999999.99", "12"), else d.ddde±XX with at least two exponent
// digits ("1e+06", "5e-05", "1.234567e+06"); "-" before negative values; zero as "0" (of
// either sign); "+Inf", "-Inf", "NaN".
void AppendDouble(std::string& out, double value);

std::string FormatDouble(double value);

// Appends the decimal digits of `value`, with no allocation beyond the append.
void AppendDecimal(std::string& out, std::uint64_t value);

// `text` read in full as a whole decimal number no greater than `max`: ASCII digits only, no
// sign, no blanks; nothing for anything else, the empty text included.
std::optional<std::uint64_t> ParseWhole(std::string_view text, std::uint64_t max) noexcept;

}  // namespace platform::text
