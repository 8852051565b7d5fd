#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Every code point of the UTF-8 text replaced by its Unicode simple lower-case mapping (one code
// point for one, as ICU's u_tolower; "A" to "a", "Σ" to "σ", "İ" to "i"). Bytes that are not
// well-formed UTF-8 are kept as they are: they are no character to map, and the caller escapes
// them byte by byte anyway.
std::string ToLowerSimple(std::string_view utf8);

// ASCII letters only, for protocol words (header names, encoding labels, keywords), in which no
// other letter may match.
constexpr char AsciiLower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    }
    return true;
}

}  // namespace platform::text
