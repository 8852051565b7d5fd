#include "cardsinfo/scgprices.hpp"

#include <utility>

#include "cardsinfo/scgprices_internal.hpp"
#include "platform/text/numbers.hpp"
#include "platform/text/trim.hpp"
#include "platform/text/utf8.hpp"

namespace cardsinfo {

namespace html = platform::html;

namespace {

inline constexpr std::string_view ODD_ROW = "deckdbbody_row";
inline constexpr std::string_view EVEN_ROW = "deckdbbody2_row";
inline constexpr std::string_view NAME_CELL = "search_results_1";
inline constexpr std::string_view EDITION_CELL = "search_results_2";
inline constexpr std::string_view PRICE_CELL = "search_results_9";

struct Tags {
    html::Tag Tr = html::TagNamed("tr");
    html::Tag Td = html::TagNamed("td");
    html::Tag B = html::TagNamed("b");
    html::Tag A = html::TagNamed("a");
};

const Tags& tags() {
    static const Tags t;
    return t;
}

// The class test: a case-sensitive substring of the first class attribute; no attribute, no
// match.
bool classContains(html::Node element, std::string_view part) {
    const auto cls = element.Attribute("class");
    return cls && cls->find(part) != std::string_view::npos;
}

html::Node firstCell(html::Node row, std::string_view cls) {
    for (html::Node n : html::Subtree(row)) {
        if (n.IsElement(tags().Td) && classContains(n, cls)) return n;
    }
    return {};
}

std::string cellText(html::Node cell) {
    std::string text;
    if (cell) cell.AppendText(text);
    // The parser may emit a stray byte for an out-of-range numeric character reference.
    return platform::text::ToValidUtf8PerSubpart(std::move(text));
}

}  // namespace

namespace detail {

std::string preprocessNameForSearch(std::string_view name) {
    return std::string(name.substr(0, name.find('|')));
}

std::string getSCGUrl(std::string_view storeBase, std::string_view term) {
    std::string url;
    url.reserve(storeBase.size() + 14 + term.size());
    url.append(storeBase).append("/results?name=");
    for (char c : term) url.push_back(c == ' ' ? '+' : c);
    return url;
}

std::vector<html::Node> getPriceContainers(const html::HtmlDocument& doc) {
    // One walk finds both kinds; the odd ones are listed first.
    std::vector<html::Node> odd, even;
    for (html::Node n : html::Subtree(doc.Root())) {
        if (!n.IsElement(tags().Tr)) continue;
        const auto cls = n.Attribute("class");
        if (!cls) continue;
        if (cls->find(ODD_ROW) != std::string_view::npos) odd.push_back(n);
        if (cls->find(EVEN_ROW) != std::string_view::npos) even.push_back(n);
    }
    odd.insert(odd.end(), even.begin(), even.end());
    return odd;
}

std::string parseName(html::Node container) { return cellText(firstCell(container, NAME_CELL)); }

std::string parseEdition(html::Node container) {
    // Spaces and line feeds only: a tab or a no-break space is part of the edition.
    return std::string(platform::text::Trim(cellText(firstCell(container, EDITION_CELL)), " \n"));
}

double parsePrice(html::Node container) {
    const html::Node cell = firstCell(container, PRICE_CELL);
    if (!cell) return 0;
    std::string text;
    cell.AppendText(text);
    const auto price = fetchPrice(text);
    return price ? *price : 0;
}

std::string parseLink(html::Node container) {
    for (html::Node n : html::Subtree(container)) {
        if (!n.IsElement(tags().A)) continue;
        const html::Node b = n.Parent();
        if (!b.IsElement(tags().B)) continue;
        const html::Node td = b.Parent();
        if (td.IsElement(tags().Td) && classContains(td, NAME_CELL)) return fetchLink(n);
    }
    return {};
}

platform::Result<double> fetchPrice(std::string_view price) {
    const std::size_t dollar = price.find('$');
    if (dollar == std::string_view::npos) return platform::Errc::NotFound;  // "Not enough values"
    std::string_view number = price.substr(dollar + 1);
    number = number.substr(0, number.find('$'));
    return platform::text::ParseDouble(number);
}

std::string fetchLink(html::Node linkContainer) {
    const auto href = linkContainer.Attribute("href");
    if (!href) return {};
    return platform::text::ToValidUtf8PerSubpart(std::string(*href));
}

CardPrice buildCardPrice(std::string name, std::string edition, double price, std::string link) {
    return CardPrice{.Name = std::move(name),
                     .Price = price,
                     .Link = std::move(link),
                     .Edition = std::move(edition)};
}

bool isValidPrice(const CardPrice& price) {
    return !price.Name.empty() && !price.Edition.empty() && price.Price != 0 && !price.Link.empty();
}

std::vector<CardPrice> fetchPrices(const html::HtmlDocument& doc) {
    std::vector<CardPrice> prices;
    for (html::Node row : getPriceContainers(doc)) {
        std::string name = parseName(row);
        std::string edition = parseEdition(row);
        const double price = parsePrice(row);
        std::string link = parseLink(row);
        CardPrice offer =
            buildCardPrice(std::move(name), std::move(edition), price, std::move(link));
        if (isValidPrice(offer)) prices.push_back(std::move(offer));
    }
    return prices;
}

}  // namespace detail

platform::Result<std::vector<CardPrice>> ParseSCGPage(std::string body,
                                                      std::string_view contentType) {
    if (body.empty()) return platform::Errc::Parse;
    const auto doc = html::HtmlDocument::Parse(std::move(body), contentType);
    return detail::fetchPrices(doc);
}

}  // namespace cardsinfo
