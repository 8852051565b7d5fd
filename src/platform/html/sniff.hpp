#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/html/encodings.hpp"

namespace platform::html {

// How much of a body the sniffing looks at.
inline constexpr std::size_t SNIFF_BYTES = 1024;

struct Sniffed {
    Encoding Enc = Encoding::Windows1252;
    std::size_t BomLength = 0;  // bytes of a byte order mark at the start, not part of the text
};

// The encoding of an HTML body by the HTML standard's sniffing, over at most its first
// SNIFF_BYTES bytes, in this order: a byte order mark; the charset parameter of `contentType`
// (a Content-Type header value; "" when there is none); the prescan for a meta declaration;
// UTF-8 when those bytes hold a byte >= 0x80 and are valid UTF-8 (a sequence cut at their end
// disregarded); else windows-1252.
Sniffed SniffEncoding(std::string_view body, std::string_view contentType);

// The encoding that the charset parameter of a Content-Type value names, when the value parses
// as a MIME type (the MIME Sniffing standard's parser) and the parameter is a known label.
std::optional<Encoding> CharsetFromContentType(std::string_view contentType);

// The HTML standard's prescan for a meta charset declaration over all of `bytes` (the caller
// bounds them); UTF-16 declarations count as UTF-8 and x-user-defined as windows-1252.
std::optional<Encoding> Prescan(std::string_view bytes);

}  // namespace platform::html
