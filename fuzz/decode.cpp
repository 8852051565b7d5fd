// Every decoder on outside bytes: the first byte picks the encoding, the rest is the input. The
// output must be valid UTF-8, and valid UTF-8 must come through the UTF-8 decoder unchanged.
#include <cstdint>
#include <string>

#include "check.hpp"
#include "platform/html/decode.hpp"
#include "platform/html/sniff.hpp"
#include "platform/text/utf8.hpp"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    using platform::html::Encoding;
    const auto encoding =
        static_cast<Encoding>(data[0] % (static_cast<int>(Encoding::XUserDefined) + 1));
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string out = platform::html::DecodeToUtf8(bytes, encoding);
    Check(platform::text::IsValidUtf8(out));
    if (encoding == Encoding::Utf8 && platform::text::IsValidUtf8(bytes)) Check(out == bytes);
    platform::html::SniffEncoding(bytes, "");  // the prescan on outside bytes: no crash, no hang
    return 0;
}
