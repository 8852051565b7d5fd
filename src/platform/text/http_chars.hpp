#pragma once
// The byte classes of HTTP's field syntax (RFC 9110, section 5), for the server's own headers
// and for the media types the page sniffer reads.

#include <string_view>

namespace platform::text {

// A tchar: a byte of a token (a field name, a media type and its subtype).
constexpr bool IsTokenChar(char c) noexcept {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A byte that a field value (or a quoted string in one) may hold: HTAB, SP, VCHAR or obs-text.
constexpr bool IsFieldValueByte(char c) noexcept {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b != 0x7F);
}

}  // namespace platform::text
