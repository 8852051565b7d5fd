#include "platform/text/lower.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace platform::text {
namespace {

// `c` is a Unicode scalar value: u_tolower maps scalars to scalars.
void appendUtf8(std::string& out, std::uint32_t c) {
    const auto byte = [&](std::uint32_t b) { out += static_cast<char>(b); };
    if (c < 0x80) {
        byte(c);
    } else if (c < 0x800) {
        byte(0xC0 | (c >> 6));
        byte(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        byte(0xE0 | (c >> 12));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    } else {
        byte(0xF0 | (c >> 18));
        byte(0x80 | ((c >> 12) & 0x3F));
        byte(0x80 | ((c >> 6) & 0x3F));
        byte(0x80 | (c & 0x3F));
    }
}

}  // namespace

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
        appendUtf8(out, static_cast<std::uint32_t>(u_tolower(c)));
    }
    return out;
}

}  // namespace platform::text
