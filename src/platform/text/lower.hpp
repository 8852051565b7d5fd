#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Every code point of the UTF-8 text replaced by its Unicode simple lower-case mapping (one code
// point for one, as ICU's u_tolower; "A" to "a", "Σ" to "σ", "İ" to "i"). Bytes that are not
// well-formed UTF-8 are kept as they are: they are no character to map, and the caller escapes
// them byte by byte anyway.
std::string ToLowerSimple(std::string_view utf8);

}  // namespace platform::text
