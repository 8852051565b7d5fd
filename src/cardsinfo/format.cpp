/*
 * Builds the price reply as plain text in one pass over the offers, appending everything to a
 * single string.
 */
#include "cardsinfo/format.hpp"

#include "platform/text/numbers.hpp"

namespace cardsinfo {

std::string FormatCardPrices(std::string_view name, std::span<const CardPrice> prices) {
    std::string out;
    // Only an estimate to limit regrowth: a 10-byte name and two offers reserve 64 + 10 + 192 =
    // 266 bytes.
    out.reserve(64 + name.size() + prices.size() * 96);
    out.append("Оригинальное название: ").append(name).append("\n");
    out.append("Результатов: ").append(std::to_string(prices.size())).append("\n");
    std::size_t position = 0;
    for (const CardPrice& offer : prices) {
        out.append(std::to_string(++position)).append(". ").append(offer.Edition).append(": $");
        platform::text::AppendDouble(out, offer.Price);
        out.append("\n").append(offer.Link).append("\n");
    }
    return out;
}

}  // namespace cardsinfo
