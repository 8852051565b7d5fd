#include "platform/text/lower.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/text/utf8.hpp"

namespace platform::text {

std::string ToLowerSimple(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<std::int32_t>(utf8.size());
    std::int32_t at = 0;
    while (at < length) {
        const std::int32_t start = at;
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        if (c < 0) {
            // U8_NEXT skips the maximal ill-formed subsequence; keep those bytes unchanged.
            out.append(utf8.data() + start, static_cast<std::size_t>(at - start));
            continue;
        }
        // u_tolower maps scalar values to scalar values, which AppendCodePoint writes as they are.
        AppendCodePoint(out, static_cast<char32_t>(u_tolower(c)));
    }
    return out;
}

}  // namespace platform::text
