#pragma once
// The local card index in the search dialogue: asked first, before the name cache and the API,
// for the card a message names and for Scryfall's offers. Nothing here is for another module.

#include <optional>
#include <string_view>
#include <vector>

#include "cardsinfo/index/card_index.hpp"
#include "cardsinfo/structs.hpp"
#include "vk/dialogue.hpp"
#include "vk/handlers.hpp"

namespace vk::detail {

// What the index says of the card `query` names (a printing by set and number, or a name; any
// other kind is taken as a name): Found with the card name the API lookup gives for the same
// card, Ambiguous with the candidates, or NotFound when there is no index (off, or not built yet)
// or it cannot tell: then the API is asked.
cardsinfo::index::Lookup lookUpInIndex(const Services& services, const Query& query);

// How one lookup ended with the index on, for cardbot_card_index_lookups_total{step}: by the
// index's step (found, or ambiguous), or, after the index could not tell, by the API (or the name
// cache) finding the card (api_fallback) or not (not_found; a failure of the API counts as a
// fallback too). Nothing is counted with the index off.
void countIndexLookup(const Services& services, const cardsinfo::index::Lookup& indexed);
void countIndexFallback(const Services& services, bool found);

// The card's offers from the index, as Scryfall's search would give them, when there is an index
// whose prices are fresh (cardsinfo::index::FRESH_PRICES) and that knows the card; else nothing,
// and the API's search answers.
std::optional<std::vector<cardsinfo::CardPrice>> offersFromIndex(const Services& services,
                                                                 std::string_view cardName);

}  // namespace vk::detail
