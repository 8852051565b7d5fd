/*
 * Turns a card name into a list of offers from Scryfall's card search, lowest price first.
 * GetScryfallPrices cuts the name down to a search term, sends an exact-name query through
 * getFromScryfall and hands a 200 body to ParseScryfallPrices. That decodes the JSON into one flat
 * ListedCard per card object, then runs the texts through the helpers in detail. The helpers share
 * no state and use 0 or an empty text for "nothing here", so a bad value costs one card's offers
 * at most, not the list.
 */
#include "cardsinfo/scryfall_prices.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "cardsinfo/scgprices_internal.hpp"
#include "cardsinfo/scryfall_prices_internal.hpp"
#include "cardsinfo/scryfall_request.hpp"
#include "platform/json/record.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/numbers.hpp"
#include "platform/text/trim.hpp"

namespace cardsinfo {

namespace {

// The members of a card object that make its offers.
struct ListedCard {
    std::string Name;
    std::string SetName;
    std::string ScryfallUri;
    std::string Tcgplayer;
    // The prices stay text while decoding; scryfallPrice turns them into numbers afterwards, and
    // an empty text becomes 0.
    std::string Usd;
    std::string UsdFoil;
    std::string UsdEtched;
};

}  // namespace

namespace detail {

double scryfallPrice(std::string_view text) {
    // "12.50" splits into "12" and "50"; without a point, npos makes the whole text the integer
    // part.
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    const auto digits = [](std::string_view part) {
        return !part.empty() &&
               std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    // Refuses a sign, an exponent, blanks, "5." and ".5" before the number is read. "1.2.3" fails
    // too, as its fraction "2.3" is not all digits.
    if (!digits(whole) || (point != std::string_view::npos && !digits(fraction))) return 0;
    const auto price = platform::text::ParseDouble(text);
    // A long enough run of digits can still exceed what a double holds, so the result must be
    // finite to count as a price.
    return price && std::isfinite(*price) ? *price : 0;
}

std::string_view offerLink(std::string_view tcgplayer, std::string_view scryfallUri) {
    return tcgplayer.empty() ? scryfallUri : tcgplayer;
}

void appendOffers(std::vector<CardPrice>& offers, std::string_view name, std::string_view setName,
                  std::string_view link, double usd, double usdFoil, double usdEtched) {
    if (setName.empty() || link.empty()) return;
    // A set "Alpha" with prices 2, 0 and 5 gives "Alpha" at 2 and "Alpha (etched)" at 5.
    const std::pair<double, std::string_view> prices[] = {
        {usd, ""}, {usdFoil, " (foil)"}, {usdEtched, " (etched)"}};
    for (const auto& [price, finish] : prices) {
        if (price == 0) continue;
        offers.push_back({.Name = std::string(name),
                          .Price = price,
                          .Link = std::string(link),
                          .Edition = std::string(setName) + std::string(finish)});
    }
}

void sortOffers(std::vector<CardPrice>& offers) {
    // The comparison is a valid ordering only without NaN prices, which scryfallPrice never
    // returns.
    std::stable_sort(offers.begin(), offers.end(),
                     [](const CardPrice& a, const CardPrice& b) { return a.Price < b.Price; });
}

std::string scryfallSearchTerm(std::string_view cardName) {
    // "Front | Back" comes back as "Front ", and its trailing blank would not belong to an exact
    // name.
    std::string term(platform::text::Trim(preprocessNameForSearch(cardName), " "));
    // The term goes inside an exact-name search (!"..."), where a quote would end it early and
    // match other cards.
    if (term.find('"') != std::string::npos) term.clear();
    return term;
}

}  // namespace detail

platform::Result<std::vector<CardPrice>> ParseScryfallPrices(std::string_view body) {
    using platform::json::Member;
    using platform::json::Target;
    std::string object;
    std::optional<std::vector<ListedCard>> cards;
    ListedCard card;  // each element of "data" is read here, then moved into the list
    // The tables nest from the inside out, and all of them point at fields of the one card above,
    // so the nested "prices" and "purchase_uris" objects end up flat beside the name.
    const Member prices[] = {
        {"usd", Target::Text(card.Usd)},
        {"usd_foil", Target::Text(card.UsdFoil)},
        {"usd_etched", Target::Text(card.UsdEtched)},
    };
    const Member purchase[] = {{"tcgplayer", Target::Text(card.Tcgplayer)}};
    const Member cardMembers[] = {
        {"name", Target::Text(card.Name)},
        {"set_name", Target::Text(card.SetName)},
        {"scryfall_uri", Target::Text(card.ScryfallUri)},
        {"prices", Target::Record(prices)},
        {"purchase_uris", Target::Record(purchase)},
    };
    const Member list[] = {
        {"object", Target::Text(object)},
        {"data", Target::Records(cards, card, cardMembers)},
    };
    // A value of another type (a price as a number, say) leaves its field empty and so its offer
    // out; only the shape of the whole decides whether there is a list.
    const auto outcome = platform::json::Decode(body, Target::Record(list), detail::SCRYFALL_JSON);
    // Without a "data" list, cards stays unset and the body is an error, whereas a list whose
    // cards yield no offer gives an empty result.
    if (!outcome.WellFormed || object != "list" || !cards) return platform::Errc::Parse;

    std::vector<CardPrice> offers;
    for (const auto& listed : *cards) {
        detail::appendOffers(offers, listed.Name, listed.SetName,
                             detail::offerLink(listed.Tcgplayer, listed.ScryfallUri),
                             detail::scryfallPrice(listed.Usd),
                             detail::scryfallPrice(listed.UsdFoil),
                             detail::scryfallPrice(listed.UsdEtched));
    }
    // The search asks for usd order, but each card's foil and etched offers were appended right
    // behind its plain one, so the merged list needs its own sort.
    detail::sortOffers(offers);
    return offers;
}

boost::asio::awaitable<platform::Result<std::vector<CardPrice>>> GetScryfallPrices(
    const Scryfall& scryfall, std::string name) {
    const std::string term = detail::scryfallSearchTerm(name);
    if (term.empty()) co_return std::vector<CardPrice>{};
    std::string url = scryfall.Api +
                      "/cards/search?q=" + platform::text::EscapeQuery("!\"" + term + "\"") +
                      "&unique=prints&order=usd&dir=asc";
    const auto response = co_await detail::getFromScryfall(scryfall, std::move(url));
    if (!response) co_return response.error();
    if (response->Status == 404) co_return std::vector<CardPrice>{};
    // A 429 that outlasted the resends of getFromScryfall ends here too, so the caller sees an
    // error and not an empty list.
    if (response->Status != 200) co_return platform::Errc::Parse;
    co_return ParseScryfallPrices(response->Body);
}

}  // namespace cardsinfo
