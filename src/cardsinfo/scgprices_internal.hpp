#pragma once

// The steps of the store scraper, reachable by tests; see scgprices.hpp for the whole.
#include <string>
#include <string_view>
#include <vector>

#include "cardsinfo/structs.hpp"
#include "platform/errors.hpp"
#include "platform/html/document.hpp"

namespace cardsinfo::detail {

// The part of a card name before its first "|" (all of it when there is none), unchanged:
// "Front | Back" gives "Front " with its space.
std::string preprocessNameForSearch(std::string_view name);

// The search page's URL: storeBase + "/results?name=" + the term with each space as "+" and
// "%", "&", "+", "#" and the control bytes (below 0x20, and 0x7F) as "%" and two upper-case
// hex digits. Nothing else is escaped: non-ASCII bytes, "'", "," and "/" go as they are.
std::string getSCGUrl(std::string_view storeBase, std::string_view term);

// ParseSCGPage under the given bounds on the parse: Errc::Parse for an empty body, the parse's
// error past a bound, else fetchPrices of the page (with `rows` as it sets it).
platform::Result<std::vector<CardPrice>> parsePage(std::string body, std::string_view contentType,
                                                   const platform::html::ParseLimits& limits,
                                                   std::size_t* rows = nullptr);

// The offers of a parsed page: every row of getPriceContainers that yields a valid offer, in
// that order, each row's values as parseName, parseEdition, parsePrice and parseLink give them
// (found in one walk of the tree, in time linear in its size). Errc::Exhausted when the offers
// (records and texts) would take more than 16 MiB: rows nested in one another share one cell.
// When `rows` is given, it is set to the number of result rows, those without an offer too.
platform::Result<std::vector<CardPrice>> fetchPrices(const platform::html::HtmlDocument& doc,
                                                     std::size_t* rows = nullptr);

// The result rows: every tr whose class contains "deckdbbody_row" in document order, then
// every tr whose class contains "deckdbbody2_row" (a row whose class holds both is in both).
std::vector<platform::html::Node> getPriceContainers(const platform::html::HtmlDocument& doc);

// The cells of a row, searched in the row and beneath it, never elsewhere on the page: the
// first td whose class contains "search_results_1" (name), "search_results_2" (edition) or
// "search_results_9" (price). The texts are valid UTF-8; "" when the cell is absent.
std::string parseName(platform::html::Node container);     // the cell's text as it is
std::string parseEdition(platform::html::Node container);  // trimmed of spaces and line feeds
double parsePrice(platform::html::Node container);         // fetchPrice of it, 0 on failure
// fetchLink of the first "a" that is a child of a "b" that is a child of a name cell.
std::string parseLink(platform::html::Node container);

// The number between the first "$" of a price text and the next "$" (or the end), read by
// text::ParseDouble. Errc::NotFound when there is no "$", Errc::Parse when that is no number.
platform::Result<double> fetchPrice(std::string_view price);

// A link's href attribute, as valid UTF-8.
std::string fetchLink(std::string_view href);

CardPrice buildCardPrice(std::string name, std::string edition, double price, std::string link);

// Name, Edition and Link not empty and Price a finite number other than 0 (negative prices
// pass; an infinite or NaN price would make the cached list unencodable).
bool isValidPrice(const CardPrice& price);

}  // namespace cardsinfo::detail
