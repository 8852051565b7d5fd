#pragma once
// The rules by which Scryfall's card objects become offers, shared by the /cards/search source
// and the local card index, so that both give the same offers for the same printings.

#include <string>
#include <string_view>
#include <vector>

#include "cardsinfo/structs.hpp"

namespace cardsinfo::detail {

// Scryfall's price text: decimal digits, optionally a point and more digits ("0.25"), as a
// number; 0 for anything else, which is not a price Scryfall gave.
double scryfallPrice(std::string_view text);

// The link of a printing's offers: its TCGplayer page, else its Scryfall page.
std::string_view offerLink(std::string_view tcgplayer, std::string_view scryfallUri);

// Appends a printing's offers: one for each of its plain, foil and etched prices (as
// scryfallPrice gives them) that is not 0, with Edition the set name plus "", " (foil)" or
// " (etched)"; none when the set name or the link is empty.
void appendOffers(std::vector<CardPrice>& offers, std::string_view name, std::string_view setName,
                  std::string_view link, double usd, double usdFoil, double usdEtched);

// Lowest price first; offers of one price keep their order.
void sortOffers(std::vector<CardPrice>& offers);

// The exact name that the price search asks for a card name: the store's term of it (the front
// of a transform card) with blanks at both ends removed; "" when there is nothing to search for
// (the term is empty or holds a '"', which would end Scryfall's !"..." early).
std::string scryfallSearchTerm(std::string_view cardName);

}  // namespace cardsinfo::detail
