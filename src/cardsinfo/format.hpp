#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cardsinfo/structs.hpp"

namespace cardsinfo {

// The price reply: "Оригинальное название: <name>\n", "Результатов: <count>\n", then for each
// offer "<n>. <Edition>: $<Price>\n" and "<Link>\n" (n from 1, the price in its shortest form:
// text::AppendDouble). Every offer given is printed, in order; texts are copied byte for byte,
// unescaped. Cannot fail.
std::string FormatCardPrices(std::string_view name, std::span<const CardPrice> prices);

}  // namespace cardsinfo
