#pragma once

namespace cardsinfo {

// Where the bot takes a card's offers from when the price cache does not hold them
// (CARDBOT_PRICES): the store's search page, Scryfall's daily prices, or the store first and
// Scryfall when the store gives no list or an empty one.
enum class PriceSources { Store, Scryfall, StoreThenScryfall };

}  // namespace cardsinfo
