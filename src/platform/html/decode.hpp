#pragma once

#include <string>
#include <string_view>

#include "platform/html/encodings.hpp"

namespace platform::html {

// `bytes` decoded from `encoding` to UTF-8 as the Encoding Standard decodes (never failing: what
// does not decode becomes U+FFFD). A byte order mark is data here: the sniffing removes it.
// Valid UTF-8 comes back as the same string, without a copy.
std::string DecodeToUtf8(std::string bytes, Encoding encoding);

}  // namespace platform::html
