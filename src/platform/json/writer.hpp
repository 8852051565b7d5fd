#pragma once

#include <string>
#include <string_view>

namespace platform::json {

// Appends `text` as a JSON string, quotes included. Safe to embed in HTML and in JavaScript
// sources: ", \ are escaped with a backslash; line feed, carriage return and tab as \n \r \t;
// every other byte below 0x20 and <, >, & as \u00XX (lower-case hex); U+2028 and U+2029 as
// \u2028 and \u2029. A byte that is not part of a well-formed UTF-8 sequence becomes \ufffd, once
// per byte; every other character is copied as its own UTF-8 bytes.
void AppendString(std::string& out, std::string_view text);

// Appends `value` as a JSON number in its shortest round-trip form: plain notation for 0 and for
// magnitudes in [1e-6, 1e21) ("20", "1.5", "0.000001", "-0"), else exponent notation with a
// signed exponent without leading zeros ("1e+21", "1.5e-7"). Returns false and appends nothing
// when `value` is not finite: JSON has no form for it.
bool AppendNumber(std::string& out, double value);

}  // namespace platform::json
