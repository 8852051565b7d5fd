#include "cardsinfo/scgprices.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "cardsinfo/scgprices_internal.hpp"
#include "platform/text/escape.hpp"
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

// The memory of one page's offers: their records and texts. Real result pages give a few
// hundred kilobytes; without a bound, rows nested in one another, which all share the innermost
// row's cells, would copy one long cell once per level.
inline constexpr std::size_t MAX_OFFERS_BYTES = std::size_t{16} << 20;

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

bool contains(std::string_view cls, std::string_view part) {
    return cls.find(part) != std::string_view::npos;
}

// The class test: a case-sensitive substring of the first class attribute; no attribute, no
// match.
bool classContains(html::Node element, std::string_view part) {
    const auto cls = element.Attribute("class");
    return cls && contains(*cls, part);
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

std::string editionOf(std::string cellText) {
    // Spaces and line feeds only: a tab or a no-break space is part of the edition.
    return std::string(platform::text::Trim(cellText, " \n"));
}

double priceOf(std::string_view cellText) {
    const auto price = detail::fetchPrice(cellText);
    return price ? *price : 0;
}

// The store reads "&" as the end of the value, "+" as a blank and "#" as the start of a
// fragment; "%" would start an escape and control bytes cannot go into a request line.
bool escapedInTerm(unsigned char c) {
    return c < 0x20 || c == 0x7F || c == '%' || c == '&' || c == '+' || c == '#';
}

// ---- the one walk over a page ---------------------------------------------------------------
//
// Every row's cells are the first matching ones of its subtree in document order. Walking each
// row's subtree for each cell (as parseName and the others do) costs the square of the page
// when rows are nested in one another, so fetchPrices finds every row's cells in one walk of
// the whole tree, each node entered and left once:
// - the rows whose subtree the walk is in are a stack; a row still lacking a kind of cell is
//   always one of the topmost (a cell goes to every open row lacking its kind, and rows opened
//   since lack it too), so one index per kind says which, and each row takes each kind once;
// - the text beneath a cell is one stretch of the page's text in document order, so the walk
//   keeps the text of the cells that rows took, and each cell's text is a range of it.

enum Kind : std::size_t { NAME, EDITION, PRICE, LINK, KINDS };

inline constexpr std::uint32_t NONE = UINT32_MAX;

// What the walk found for one result row.
struct FoundRow {
    bool Odd = false;
    bool Even = false;
    // Indexes into the walk's cells (NAME, EDITION, PRICE) or links (LINK); NONE when absent.
    std::array<std::uint32_t, KINDS> Found{NONE, NONE, NONE, NONE};
};

// A cell that some row took: its stretch of the collected text, and what it gives as an
// edition or a price, worked out once however many rows share the cell.
struct FoundCell {
    std::size_t Begin = 0;
    std::size_t End = 0;
    std::optional<std::string> Edition;
    std::optional<double> Price;
};

// One open node of the walk.
struct Frame {
    std::uint32_t Cell = NONE;  // the FoundCell this td is, when a row took it
    bool Row = false;           // a result row, on the open rows' stack
    bool B = false;             // a b element
    bool NameCell = false;      // a td whose class holds NAME_CELL
};

class PageWalk {
public:
    void Walk(html::Node root) {
        html::Node n = root;
        while (true) {
            enter(n);
            if (const html::Node child = n.FirstChild()) {
                n = child;
                continue;
            }
            while (true) {
                leave();
                if (n == root) return;
                if (const html::Node next = n.NextSibling()) {
                    n = next;
                    break;
                }
                n = n.Parent();
            }
        }
    }

    std::size_t Rows() const noexcept { return rows_.size(); }

    // The offers, odd rows first, then even ones; Errc::Exhausted past MAX_OFFERS_BYTES.
    platform::Result<std::vector<CardPrice>> Offers() {
        std::vector<CardPrice> offers;
        std::size_t bytes = 0;
        for (const bool odd : {true, false}) {
            for (const FoundRow& row : rows_) {
                if (!(odd ? row.Odd : row.Even)) continue;
                if (!appendOffer(row, offers, bytes)) return platform::Errc::Exhausted;
            }
        }
        return offers;
    }

private:
    void enter(html::Node n) {
        Frame frame;
        if (openCells_ > 0) text_.append(n.OwnText());
        if (n.IsElement(tags().Tr)) {
            if (const auto cls = n.Attribute("class")) {
                FoundRow row{.Odd = contains(*cls, ODD_ROW), .Even = contains(*cls, EVEN_ROW)};
                if (row.Odd || row.Even) {
                    frame.Row = true;
                    openRows_.push_back(rows_.size());
                    rows_.push_back(row);
                }
            }
        } else if (n.IsElement(tags().Td)) {
            if (const auto cls = n.Attribute("class")) {
                frame.NameCell = contains(*cls, NAME_CELL);
                const bool kinds[] = {frame.NameCell, contains(*cls, EDITION_CELL),
                                      contains(*cls, PRICE_CELL)};
                const auto id = static_cast<std::uint32_t>(cells_.size());
                bool taken = false;
                for (std::size_t k = NAME; k <= PRICE; ++k) {
                    if (kinds[k]) taken |= giveToOpenRows(static_cast<Kind>(k), id);
                }
                if (taken) {
                    frame.Cell = id;
                    cells_.emplace_back().Begin = text_.size();
                    ++openCells_;
                }
            }
        } else if (n.IsElement(tags().B)) {
            frame.B = true;
        } else if (n.IsElement(tags().A) && frames_.size() >= 2 && frames_.back().B &&
                   frames_[frames_.size() - 2].NameCell) {
            // td.search_results_1 > b > a: the a's parent and grandparent are the open frames
            // just below it.
            const auto id = static_cast<std::uint32_t>(links_.size());
            if (giveToOpenRows(LINK, id)) links_.push_back(n.Attribute("href"));
        }
        frames_.push_back(frame);
    }

    void leave() {
        const Frame frame = frames_.back();
        frames_.pop_back();
        if (frame.Cell != NONE) {
            cells_[frame.Cell].End = text_.size();
            --openCells_;
        }
        if (frame.Row) {
            openRows_.pop_back();
            for (std::size_t& p : lacking_) p = std::min(p, openRows_.size());
        }
    }

    // Hands the cell or link `id` of `kind` to every open row still lacking one; false when
    // none lacks it.
    bool giveToOpenRows(Kind kind, std::uint32_t id) {
        std::size_t& from = lacking_[kind];
        if (from == openRows_.size()) return false;
        for (std::size_t i = from; i < openRows_.size(); ++i) rows_[openRows_[i]].Found[kind] = id;
        from = openRows_.size();
        return true;
    }

    std::string_view textOf(std::uint32_t cell) const {
        const FoundCell& c = cells_[cell];
        return std::string_view(text_).substr(c.Begin, c.End - c.Begin);
    }

    const std::string& editionOfCell(std::uint32_t cell) {
        FoundCell& c = cells_[cell];
        if (!c.Edition)
            c.Edition = editionOf(platform::text::ToValidUtf8PerSubpart(std::string(textOf(cell))));
        return *c.Edition;
    }

    double priceOfCell(std::uint32_t cell) {
        FoundCell& c = cells_[cell];
        if (!c.Price) c.Price = priceOf(textOf(cell));
        return *c.Price;
    }

    // Appends the row's offer when it is valid; false when the offers would pass the bound. The
    // cheap tests come first and a shared cell's edition and price are worked out once, so a
    // row that is left out costs nothing beyond the walk.
    bool appendOffer(const FoundRow& row, std::vector<CardPrice>& offers, std::size_t& bytes) {
        const auto [name, edition, price, link] = row.Found;
        if (name == NONE || edition == NONE || price == NONE || link == NONE) return true;
        const std::optional<std::string_view>& href = links_[link];
        if (!href || href->empty() || textOf(name).empty()) return true;
        const double value = priceOfCell(price);
        if (value == 0 || !std::isfinite(value) || editionOfCell(edition).empty()) return true;
        CardPrice offer =
            detail::buildCardPrice(platform::text::ToValidUtf8PerSubpart(std::string(textOf(name))),
                                   editionOfCell(edition), value, detail::fetchLink(*href));
        if (!detail::isValidPrice(offer)) return true;
        bytes += sizeof(CardPrice) + offer.Name.size() + offer.Edition.size() + offer.Link.size();
        if (bytes > MAX_OFFERS_BYTES) return false;
        offers.push_back(std::move(offer));
        return true;
    }

    std::vector<FoundRow> rows_;  // every result row, in document order
    std::vector<FoundCell> cells_;
    std::vector<std::optional<std::string_view>> links_;  // each link's href, in the tree
    std::string text_;  // the text beneath the cells that rows took, in document order
    std::size_t openCells_ = 0;
    std::vector<Frame> frames_;          // the open nodes, the walk's current node on top
    std::vector<std::size_t> openRows_;  // indexes into rows_, outermost first
    // Per kind: the open rows from this index of openRows_ up lack that kind.
    std::array<std::size_t, KINDS> lacking_{};
};

}  // namespace

namespace detail {

std::string preprocessNameForSearch(std::string_view name) {
    return std::string(name.substr(0, name.find('|')));
}

std::string getSCGUrl(std::string_view storeBase, std::string_view term) {
    std::string url;
    url.reserve(storeBase.size() + 14 + term.size());
    url.append(storeBase).append("/results?name=");
    for (const char ch : term) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == ' ') {
            url.push_back('+');
        } else if (escapedInTerm(c)) {
            platform::text::AppendPercent(url, c);
        } else {
            url.push_back(ch);
        }
    }
    return url;
}

std::vector<html::Node> getPriceContainers(const html::HtmlDocument& doc) {
    // One walk finds both kinds; the odd ones are listed first.
    std::vector<html::Node> odd, even;
    for (html::Node n : html::Subtree(doc.Root())) {
        if (!n.IsElement(tags().Tr)) continue;
        const auto cls = n.Attribute("class");
        if (!cls) continue;
        if (contains(*cls, ODD_ROW)) odd.push_back(n);
        if (contains(*cls, EVEN_ROW)) even.push_back(n);
    }
    odd.insert(odd.end(), even.begin(), even.end());
    return odd;
}

std::string parseName(html::Node container) { return cellText(firstCell(container, NAME_CELL)); }

std::string parseEdition(html::Node container) {
    return editionOf(cellText(firstCell(container, EDITION_CELL)));
}

double parsePrice(html::Node container) {
    const html::Node cell = firstCell(container, PRICE_CELL);
    if (!cell) return 0;
    std::string text;
    cell.AppendText(text);
    return priceOf(text);
}

std::string parseLink(html::Node container) {
    for (html::Node n : html::Subtree(container)) {
        if (!n.IsElement(tags().A)) continue;
        const html::Node b = n.Parent();
        if (!b.IsElement(tags().B)) continue;
        const html::Node td = b.Parent();
        if (td.IsElement(tags().Td) && classContains(td, NAME_CELL)) {
            const auto href = n.Attribute("href");
            return href ? fetchLink(*href) : std::string();
        }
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

std::string fetchLink(std::string_view href) {
    return platform::text::ToValidUtf8PerSubpart(std::string(href));
}

CardPrice buildCardPrice(std::string name, std::string edition, double price, std::string link) {
    return CardPrice{.Name = std::move(name),
                     .Price = price,
                     .Link = std::move(link),
                     .Edition = std::move(edition)};
}

bool isValidPrice(const CardPrice& price) {
    return !price.Name.empty() && !price.Edition.empty() && price.Price != 0 &&
           std::isfinite(price.Price) && !price.Link.empty();
}

platform::Result<std::vector<CardPrice>> fetchPrices(const html::HtmlDocument& doc,
                                                     std::size_t* rows) {
    PageWalk walk;
    walk.Walk(doc.Root());
    if (rows != nullptr) *rows = walk.Rows();
    return walk.Offers();
}

platform::Result<std::vector<CardPrice>> parsePage(std::string body, std::string_view contentType,
                                                   const html::ParseLimits& limits,
                                                   std::size_t* rows) {
    if (body.empty()) return platform::Errc::Parse;
    const auto doc = html::HtmlDocument::Parse(std::move(body), contentType, limits);
    if (!doc) return doc.error();
    return fetchPrices(*doc, rows);
}

}  // namespace detail

platform::Result<std::vector<CardPrice>> ParseSCGPage(std::string body,
                                                      std::string_view contentType) {
    return detail::parsePage(std::move(body), contentType, html::ParseLimits{});
}

}  // namespace cardsinfo
