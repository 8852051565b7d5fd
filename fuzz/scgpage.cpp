// The whole page path on outside bytes. Input: an optional Content-Type value on the first
// line (when a line feed comes within the first 128 bytes), then the body.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "cardsinfo/scgprices.hpp"
#include "check.hpp"
#include "platform/text/utf8.hpp"

using fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string_view contentType;
    if (const auto nl = input.substr(0, 128).find('\n'); nl != std::string_view::npos) {
        contentType = input.substr(0, nl);
        input.remove_prefix(nl + 1);
    }
    const auto prices = cardsinfo::ParseSCGPage(std::string(input), contentType);
    Check(input.empty() != prices.has_value());
    if (!prices) return 0;
    for (const auto& p : *prices) {
        Check(!p.Name.empty() && !p.Edition.empty() && !p.Link.empty());
        Check(p.Price != 0 && std::isfinite(p.Price));
        Check(platform::text::IsValidUtf8(p.Name) && platform::text::IsValidUtf8(p.Edition) &&
              platform::text::IsValidUtf8(p.Link));
        for (char edge : {p.Edition.front(), p.Edition.back()}) Check(edge != ' ' && edge != '\n');
    }
    return 0;
}
