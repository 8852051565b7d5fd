// Cached texts come back from Redis, which anyone with access to it may have written: decoding
// must survive any bytes. Whatever decodes must also survive a round trip unchanged, and the same
// table under the same rules over Boost.JSON's parser (json_reference.cpp) gives the same list,
// every price to the bit.
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "caching/prices_codec.hpp"
#include "check.hpp"
#include "json_reference.hpp"

using fuzz::Check;
using Prices = std::optional<std::vector<cardsinfo::CardPrice>>;

namespace {

// The price list's table and rules, as caching::DecodePrices states them.
Prices decodeByReference(std::string_view text, bool& conclusive) {
    using platform::json::Member;
    using platform::json::Target;
    Prices list;
    cardsinfo::CardPrice entry;
    const Member fields[] = {{"Name", Target::Text(entry.Name)},
                             {"Price", Target::Double(entry.Price)},
                             {"Link", Target::Text(entry.Link)},
                             {"Edition", Target::Text(entry.Edition)}};
    const platform::json::Rules rules{
        .ExactKeys = true, .WholeText = true, .StrictUtf8 = true, .MaxDepth = 32};
    if (!reference::Decode(text, Target::Records(list, entry, fields), rules, conclusive).Fitting) {
        return std::nullopt;
    }
    return list;
}

bool same(const Prices& a, const Prices& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    if (a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i) {
        const auto& x = (*a)[i];
        const auto& y = (*b)[i];
        if (x.Name != y.Name || x.Link != y.Link || x.Edition != y.Edition ||
            std::bit_cast<std::uint64_t>(x.Price) != std::bit_cast<std::uint64_t>(y.Price)) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto list = caching::DecodePrices(text);

    bool conclusive = true;
    const auto expected = decodeByReference(text, conclusive);
    Check(!conclusive || same(list, expected));

    if (!list) return 0;
    for (const auto& price : *list) {
        Check(std::isfinite(price.Price));  // the decoder never yields these
    }
    const std::string encoded = caching::EncodePrices(list);
    const auto again = caching::DecodePrices(encoded);
    Check(same(again, list) && caching::EncodePrices(again) == encoded);
    return 0;
}
