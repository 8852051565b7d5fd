// Pages made to exhaust the scraper: each is given up within its bounds or read in one walk,
// the process stays up and its memory near the tree's bound. And the one walk over a page,
// checked against the row-by-row rules on pages of every shape.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cardsinfo/hostile_pages.hpp"
#include "cardsinfo/scgprices.hpp"
#include "cardsinfo/scgprices_internal.hpp"
#include "support/named_case.hpp"
#include "support/read_file.hpp"

namespace cardsinfo {

void PrintTo(const CardPrice& p, std::ostream* os) {
    *os << "{Name=\"" << p.Name << "\" Price=" << p.Price << " Link=\"" << p.Link << "\" Edition=\""
        << p.Edition << "\"}";
}

namespace {

using testsupport::PrintTo;
namespace html = platform::html;
using platform::Errc;

// The tree's bound, and how far the resident set may grow around a parse: the bound, an eighth
// more for AddressSanitizer's shadow of it, and room for the offers and the walk's working
// state. Unbounded, the first of these pages took gigabytes.
constexpr std::size_t TREE_BOUND = std::size_t{64} << 20;
constexpr std::size_t ALLOWED_GROWTH = TREE_BOUND + TREE_BOUND / 4;
// ThreadSanitizer's shadow is several times the memory it shadows: no figure to hold it to.
#if defined(__SANITIZE_THREAD__)
constexpr bool MEMORY_COMPARABLE = false;
#else
constexpr bool MEMORY_COMPARABLE = true;
#endif

struct HostileCase {
    const char* Name;
    std::string (*Page)();
    std::optional<Errc> WantError;  // nullopt: the page gives WantOffers offers
    std::size_t WantOffers = 0;
};

const HostileCase HOSTILE_CASES[] = {
    // 91 KB that took 3.4 GB per 68 KB and aborted the process.
    {"FormattingElementsRebuiltPerParagraph", [] { return testsupport::FormattingPage(); },
     Errc::Exhausted},
    {"NestedDivs", [] { return testsupport::NestedDivsPage(80'000); }, Errc::Timeout},
    {"OneElementWithManyAttributes", [] { return testsupport::ManyAttributesPage(80'000); },
     Errc::Timeout},
    {"TextUnderDeepStack", [] { return testsupport::DeepTextPage(15'000, 2'000'000); },
     Errc::Timeout},
    // Every level shares the innermost row's offer; 134 s when each row's subtree was walked.
    {"NestedRows", [] { return testsupport::NestedRowsPage(20'000); }, std::nullopt, 20'001},
    {"NestedRowsWithoutCells", [] { return testsupport::NestedRowsPage(20'000, "x"); },
     std::nullopt, 0},
    // 5,001 copies of a 4 KiB name: past the bound on the offers' text.
    {"NestedRowsSharingALongName",
     [] {
         return testsupport::NestedRowsPage(5'000,
                                            testsupport::InnermostOffer(std::string(4096, 'n')));
     },
     Errc::Exhausted},
};

class Hostile : public testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, StaysWithinTheBounds) {
    std::string page = GetParam().Page();
    const testsupport::PeakGrowth growth;
    const auto got = ParseSCGPage(std::move(page), "");
    const std::size_t grown = growth.Bytes();
    if (GetParam().WantError) {
        ASSERT_FALSE(got) << got->size() << " offers";
        EXPECT_EQ(got.error(), *GetParam().WantError);
    } else {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->size(), GetParam().WantOffers);
        for (const CardPrice& p : *got) EXPECT_EQ(p.Name, "N");
    }
    if (MEMORY_COMPARABLE) {
        EXPECT_LT(grown, ALLOWED_GROWTH) << grown / (1 << 20) << " MiB";
    }
    // And the thread goes on parsing.
    EXPECT_EQ(ParseSCGPage(testsupport::NestedRowsPage(3), "").value().size(), 4u);
}

INSTANTIATE_TEST_SUITE_P(All, Hostile, testing::ValuesIn(HOSTILE_CASES), testsupport::CaseName());

// ---- one walk against the row-by-row rules --------------------------------------------------

// The offers as the rules give them row by row: every row of getPriceContainers, each cell
// found by a search of the row's subtree.
std::vector<CardPrice> rowByRow(const html::HtmlDocument& doc) {
    std::vector<CardPrice> prices;
    for (html::Node row : detail::getPriceContainers(doc)) {
        CardPrice offer = detail::buildCardPrice(detail::parseName(row), detail::parseEdition(row),
                                                 detail::parsePrice(row), detail::parseLink(row));
        if (detail::isValidPrice(offer)) prices.push_back(std::move(offer));
    }
    return prices;
}

void expectOneWalkMatches(std::string page) {
    const auto doc = html::HtmlDocument::Parse(std::move(page), "").value();
    const auto walked = detail::fetchPrices(doc);
    ASSERT_TRUE(walked) << walked.error().message();
    EXPECT_EQ(*walked, rowByRow(doc));
}

// The pieces of the random pages: rows of both classes, of one, of none; cells of one, two or
// no kinds; nested tables; links in and out of place; foreign and template content; texts
// with prices, blanks and bytes that are not UTF-8; and markup left open or closed twice.
const char* const PIECES[] = {
    "<table>",
    "</table>",
    "<tr class=\"deckdbbody_row\">",
    "<tr class=\"deckdbbody2_row\">",
    "<tr class=\"x deckdbbody_row deckdbbody2_row\">",
    "<tr>",
    "<tr class=other class=deckdbbody_row>",
    "</tr>",
    "<td class=\"search_results_1\">",
    "<td class=\"search_results_2\">",
    "<td class=\"search_results_9\">",
    "<td class=\"search_results_1 search_results_2 search_results_9\">",
    "<td class=search_results_10>",
    "<td>",
    "</td>",
    "<b>",
    "</b>",
    "<a href=\"/p1\">",
    "<a href=/p2>",
    "<a name=n>",
    "<a href=\"\">",
    "</a>",
    "<svg><a href=/svg>",
    "</svg>",
    "<template>",
    "</template>",
    "<i>",
    "</i>",
    "<!-- $9 -->",
    "$1.5",
    "$2$3",
    "$nan",
    "$-1",
    "$0",
    "Name",
    " Edition \n",
    "\n",
    " ",
    "&#11111111111;",
    "\xFF",
    "<div>",
    "</div>",
};

std::string randomPage(std::mt19937& random, int pieces) {
    std::uniform_int_distribution<std::size_t> pick(0, std::size(PIECES) - 1);
    std::string page;
    for (int i = 0; i < pieces; ++i) page += PIECES[pick(random)];
    return page;
}

TEST(OneWalk, MatchesTheRowByRowRulesOnRandomPages) {
    std::mt19937 random(20261222);
    for (int i = 0; i < 400; ++i) {
        std::string page = randomPage(random, 20 + i % 80);
        SCOPED_TRACE(page);
        expectOneWalkMatches(std::move(page));
        if (HasFailure()) return;
    }
}

TEST(OneWalk, MatchesTheRowByRowRulesOnWholePages) {
    expectOneWalkMatches(testsupport::ReadFile(CARDBOT_TEST_DATA "/store_results.html"));
    expectOneWalkMatches(testsupport::NestedRowsPage(300));
    // Each level's own offer beside the next level down, so that every row has a cell of its
    // own before the inner rows' cells.
    std::string own;
    for (int i = 0; i < 200; ++i) {
        own += "<table><tr class=\"deckdbbody_row\"><td class=\"search_results_1\"><b><a href=/" +
               std::to_string(i) + ">N" + std::to_string(i) +
               "</a></b><td class=\"search_results_2\">E<td class=\"search_results_9\">$" +
               std::to_string(i + 1) + "<td>";
    }
    expectOneWalkMatches(own);
}

}  // namespace
}  // namespace cardsinfo
