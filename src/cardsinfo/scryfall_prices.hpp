#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cardsinfo/names.hpp"
#include "cardsinfo/structs.hpp"
#include "platform/errors.hpp"

namespace cardsinfo {

// The offers Scryfall lists for a card name (as the card lookup gives it; a transform card's
// "Front | Back" is searched by its front, as on the store): one request, paced and sent again
// after a 429 like every Scryfall request, for the printings whose name is exactly the search
// term, GET <Api>/cards/search?q=<q>&unique=prints&order=usd&dir=asc with <q> the query
// component of !"<term>" (the term: detail::preprocessNameForSearch of the name, blanks at both
// ends removed). Prices are TCGplayer's market prices in dollars, updated by Scryfall once a day.
// An empty list when no card matches (404), or without a request when the term is empty or holds
// a '"' (better no offer than another card's). An error means "no list": no answer (as the client
// reports it), another status, or ParseScryfallPrices failed. Takes the Scryfall by reference:
// the caller co_awaits it directly, and it outlives it.
boost::asio::awaitable<platform::Result<std::vector<CardPrice>>> GetScryfallPrices(
    const Scryfall& scryfall, std::string name);

// The offers of one page of search results (a List object: "object":"list" and a "data" array of
// card objects; "has_more" is not looked at), the parsing half of GetScryfallPrices. For each
// card in order, an offer for each of prices.usd, usd_foil and usd_etched, with Edition the
// card's set_name, plus " (foil)" or " (etched)"; Name its name; Price the decimal text (digits,
// optionally a point and more digits) as a number; Link purchase_uris.tcgplayer, else
// scryfall_uri. An offer is left out for a price that is null, missing, of another form or 0,
// an empty set name, or no link. Then sorted by price, lowest first, ties in the page's order.
// Errc::Parse for a body that is not one well-formed JSON text (UTF-8, keys exact) holding such a
// List.
platform::Result<std::vector<CardPrice>> ParseScryfallPrices(std::string_view body);

}  // namespace cardsinfo
