#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::html {

// The encodings of the Encoding Standard, in the standard's order.
enum class Encoding : std::uint8_t {
    Utf8,
    // single-byte, decoded by the standard's indexes
    Ibm866,
    Iso8859_2,
    Iso8859_3,
    Iso8859_4,
    Iso8859_5,
    Iso8859_6,
    Iso8859_7,
    Iso8859_8,
    Iso8859_8I,
    Iso8859_10,
    Iso8859_13,
    Iso8859_14,
    Iso8859_15,
    Iso8859_16,
    Koi8R,
    Koi8U,
    Macintosh,
    Windows874,
    Windows1250,
    Windows1251,
    Windows1252,
    Windows1253,
    Windows1254,
    Windows1255,
    Windows1256,
    Windows1257,
    Windows1258,
    XMacCyrillic,
    // multi-byte, decoded by ICU
    Gbk,
    Gb18030,
    Big5,
    EucJp,
    Iso2022Jp,
    ShiftJis,
    EucKr,
    // the rest, decoded here
    Replacement,
    Utf16Be,
    Utf16Le,
    XUserDefined,
};

// The encoding a label names, matched after trimming ASCII whitespace, ASCII case-insensitively
// ("  Latin1 " is windows-1252); nullopt for a label the standard does not know.
std::optional<Encoding> EncodingForLabel(std::string_view label);

// The standard's name of the encoding, such as "windows-1252" or "UTF-8".
std::string_view EncodingName(Encoding encoding);

}  // namespace platform::html
