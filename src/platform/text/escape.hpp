#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// A query component, byte by byte over UTF-8: ASCII letters and digits and "-", ".", "_", "~"
// stay, the space becomes "+", every other byte becomes "%" and two upper-case hex digits.
// For the VK message text and the fuzzy card name; "+" in the input is sent as "%2B".
std::string EscapeQuery(std::string_view text);

// Exactly one path segment: ASCII letters and digits and "-", ".", "_", "~" stay, every other
// byte becomes "%XX" (upper-case), so no value can add a segment, a query or a fragment.
// The dot segments "." and ".." come out as "%2E" and "%2E%2E", which no URL parser removes.
std::string EscapePathSegment(std::string_view text);

// Appends "%" and the two upper-case hex digits of `c`.
void AppendPercent(std::string& out, unsigned char c);

// Decodes every "%" and two hexadecimal digits into its byte, into `out` (replaced), as RFC 3986
// does. False, with `out` unspecified, when a "%" is not followed by two hexadecimal digits. "+"
// stays "+".
bool PercentDecode(std::string_view in, std::string& out);

// Appends `text` with every byte below 0x20 and 0x7F shown as "\xNN", so that outside input
// cannot forge lines or terminal escapes in what the bot writes (its request log, its notes).
// Bytes from 0x80 up (UTF-8) pass unchanged.
void AppendPrintable(std::string& out, std::string_view text);

// The value of one hexadecimal digit of either case, or -1 for any other byte: for reading
// percent escapes and JSON's \u escapes.
constexpr int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace platform::text
