/*
 * Runs the scraper in memory from card name to search URL, from price text to number and from page
 * bytes to offers, comparing each result with an expected value. Tables of cases drive
 * parameterised tests for URLs, price texts, single rows and encodings, while separate tests cover
 * whole pages and row order. Page tests build markup from the inside out, with cells() nested in
 * row() and row() in page(), then pass it to scrape(), which goes through ParseSCGPage as a caller
 * would. offer() builds the expected side of the comparison. Some tests also call the detail
 * functions directly, to tell apart outcomes that look alike in the finished list.
 */
#include "cardsinfo/scgprices.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "caching/prices_codec.hpp"
#include "cardsinfo/scgprices_internal.hpp"
#include "platform/text/utf8.hpp"
#include "support/doubles.hpp"
#include "support/named_case.hpp"
#include "support/read_file.hpp"

namespace cardsinfo {

// Offers print as their four values when a comparison fails.
void PrintTo(const CardPrice& p, std::ostream* os) {
    *os << "{Name=\"" << p.Name << "\" Price=" << p.Price << " Link=\"" << p.Link << "\" Edition=\""
        << p.Edition << "\"}";
}

namespace {

using testsupport::PrintTo;

using namespace std::literals;
namespace html = platform::html;

// ---- the search URL -------------------------------------------------------------------------

struct UrlCase {
    const char* Name;
    std::string_view CardName;
    std::string_view Want;  // after "http://store.test/results?name="
};

// The name is cut at its first bar and the blank before the bar survives, so "Delver of Secrets |
// Insectile Aberration" ends in a plus. Blanks are neither trimmed nor merged: two in a row give
// two pluses. Bytes from 0x80 up pass through unescaped, while control bytes, 0x7F included,
// become a percent sign and two upper-case hex digits.
const UrlCase URL_CASES[] = {
    {"Spaces", "Lightning Bolt", "Lightning+Bolt"},
    {"TwoSpacesTwoPluses", "Lightning  Bolt", "Lightning++Bolt"},
    {"TransformFrontKeepsItsSpace", "Delver of Secrets | Insectile Aberration",
     "Delver+of+Secrets+"},
    {"OnlyTheFirstBar", "a|b|c", "a"},
    {"SplitCardSlashes", "Dusk // Dawn", "Dusk+//+Dawn"},
    {"NonAsciiApostropheCommaKept", "\xC3\x86ther Vial, Gaea's Cradle?=;@",
     "\xC3\x86ther+Vial,+Gaea's+Cradle?=;@"},
    // "&" would end the value, "+" read as a blank, "#" start a fragment, "%" an escape.
    {"Ampersand", "Minsc & Boo, Timeless Heroes", "Minsc+%26+Boo,+Timeless+Heroes"},
    {"Plus", "+2 Mace", "%2B2+Mace"},
    {"HashAndPercent", "#1 100%", "%231+100%25"},
    {"ControlBytes", "a\tb\nc\x7F\x01", "a%09b%0Ac%7F%01"},
    {"Empty", "", ""},
};

class Url : public testing::TestWithParam<UrlCase> {};

// Both steps run in sequence, so a case fixes their joint result and not which of the two cuts,
// replaces or escapes.
TEST_P(Url, FromCardName) {
    const std::string term = detail::preprocessNameForSearch(GetParam().CardName);
    EXPECT_EQ(detail::getSCGUrl("http://store.test", term),
              "http://store.test/results?name=" + std::string(GetParam().Want));
}

INSTANTIATE_TEST_SUITE_P(All, Url, testing::ValuesIn(URL_CASES), testsupport::CaseName());

// ---- price texts ----------------------------------------------------------------------------

struct PriceCase {
    const char* Name;
    std::string_view Text;
    std::optional<double> Want;  // nullopt: fetchPrice fails
};

// The number is the text after the first dollar sign, up to the next one or the end, and it must
// parse to its last character: "$2.00$3.00" gives 2, but "$1,049.00" fails at the comma and
// "$1.49\n" at the line feed. Hexadecimal floats count, so "$0x1p1" is 1 times 2 to the power 1,
// which is 2. "$1e999" is beyond the range of a double and fails instead of becoming infinity.
const PriceCase PRICE_CASES[] = {
    {"Plain", "$1.49", 1.49},
    {"TextBefore", "Price: $1.49", 1.49},
    {"SecondDollarEnds", "$2.00$3.00", 2.00},
    {"Negative", "$-1.5", -1.5},
    {"Zero", "$0.00", 0},  // parses; isValidPrice then drops it
    {"Nan", "$NaN", std::numeric_limits<double>::quiet_NaN()},
    {"Hex", "$0x1p1", 2},
    {"TrailingLineFeed", "$1.49\n", std::nullopt},
    {"SpaceAfterDollar", "$ 1.49", std::nullopt},
    {"ThousandsSeparator", "$1,049.00", std::nullopt},
    {"NoDollar", "1.49", std::nullopt},
    {"NothingAfterDollar", "$", std::nullopt},
    {"Empty", "", std::nullopt},
    {"Overflow", "$1e999", std::nullopt},
};

class Price : public testing::TestWithParam<PriceCase> {};

TEST_P(Price, FetchPrice) {
    // NaN is unequal even to itself, so the Nan case could not pass with a plain == between result
    // and expectation.
    EXPECT_TRUE(testsupport::ParsedAs(detail::fetchPrice(GetParam().Text), GetParam().Want));
}

INSTANTIATE_TEST_SUITE_P(All, Price, testing::ValuesIn(PRICE_CASES), testsupport::CaseName());

// The table above tells only success from failure; here the two kinds of failure are kept apart. A
// missing dollar sign is NotFound, while text after the sign that is not wholly a number, such as
// "1,0", is Parse.
TEST(FetchPrice, NoDollarIsNotEnoughValues) {
    EXPECT_EQ(detail::fetchPrice("1.49").error(), platform::Errc::NotFound);
    EXPECT_EQ(detail::fetchPrice("$1,0").error(), platform::Errc::Parse);
}

// ---- whole pages ----------------------------------------------------------------------------

std::vector<CardPrice> scrape(std::string body, std::string_view contentType = "") {
    auto got = ParseSCGPage(std::move(body), contentType);
    // EXPECT and not ASSERT, because gtest's fatal assertions return void and this function
    // returns a value. A failed parse is recorded and yields an empty list, so callers check the
    // size before they index.
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<CardPrice>{};
}

// The cells of one result row; an empty argument leaves that cell (or the link) out.
std::string cells(std::string_view name, std::string_view edition, std::string_view price,
                  std::string_view link) {
    // Arguments are pasted in without escaping. Cases rely on this to pass entities and tags as
    // cell text, such as "&nbsp;" or "<b>$</b>1."; a double quote in the link would end its
    // attribute.
    std::string r;
    if (!name.empty()) {
        r += "<td class=\"deckdbbody search_results_1\">";
        // The anchor sits under a <b> inside the name cell because the scraper looks for it there;
        // without the <b> the row has no link and is dropped. An empty name therefore takes the
        // link away with it.
        if (!link.empty()) r += "<b><a href=\"" + std::string(link) + "\">";
        r += name;
        if (!link.empty()) r += "</a></b>";
        r += "</td>";
    }
    if (!edition.empty()) {
        r += "<td class=\"deckdbbody search_results_2\">" + std::string(edition) + "</td>";
    }
    if (!price.empty()) {
        r += "<td class=\"deckdbbody search_results_9\">" + std::string(price) + "</td>";
    }
    return r;
}

std::string row(std::string_view cls, std::string_view name, std::string_view edition,
                std::string_view price, std::string_view link) {
    return "<tr class=\"" + std::string(cls) + "\">" + cells(name, edition, price, link) +
           "</tr>\n";
}

// The table wrapper is needed: an HTML parser ignores tr and td tags that stand outside a table,
// so bare rows would leave no row to find.
std::string page(std::string_view rows) {
    return "<html><body><table>\n" + std::string(rows) + "</table></body></html>";
}

// Takes its values in the order row() does, name, edition, price, link, so that input and
// expectation read alike. CardPrice declares them in another order, which the designated
// initializers have to follow.
CardPrice offer(std::string name, std::string edition, double price, std::string link) {
    return CardPrice{.Name = std::move(name),
                     .Price = price,
                     .Link = std::move(link),
                     .Edition = std::move(edition)};
}

TEST(ScgPage, SavedResultsPage) {
    const std::string body = testsupport::ReadFile(CARDBOT_TEST_DATA "/store_results.html");
    ASSERT_FALSE(body.empty());
    const std::vector<CardPrice> want = {
        // the odd rows, then the even ones; the continuation rows have no link, the
        // Collectors' Edition row a price with a thousands separator
        offer("\nLightning Bolt", "2010 Core Set", 1.49,
              "http://sales.starcitygames.com/carddisplay.php?product=166804"),
        offer("\nLim-D\xC3\xBBl's Vault", "\xC3\x86ther Revolt & Friends", 12,
              "http://www.starcitygames.com/catalog/magic_the_gathering/product/777/"),
        offer("\nLightning Bolt", "Magic 2011", 2, "/catalog/card/123"),
        offer("\nLightning Bolt", "3rd Edition/Revised", 0.99,
              "http://www.starcitygames.com/catalog/magic_the_gathering/product/4242/"),
    };
    EXPECT_EQ(scrape(body), want);
    // Read as windows-1252, the two UTF-8 bytes of "Æ" become two characters: 0xC3 turns into "Ã"
    // and 0x86 into a dagger, five bytes once encoded again as UTF-8.
    EXPECT_EQ(scrape(body, "text/html; charset=windows-1252").at(1).Edition,
              "\xC3\x83\xE2\x80\xA0ther Revolt & Friends");  // the header outranks the meta
}

// A real results table of 2015: its prices are digit sprites, not text, so no row is valid.
TEST(ScgPage, SpritePricesGiveRowsButNoOffers) {
    if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no shared fixtures beside this checkout";
    std::string body = testsupport::ReadFile(
        testsupport::Fixtures() + "/store/scg_2015_spoiler_display_lightning_bolt_dom.html");
    ASSERT_FALSE(body.empty());
    // The body is copied here because it is parsed a second time below, through ParseSCGPage,
    // where it can be moved.
    const auto doc = html::HtmlDocument::Parse(body, "").value();
    const auto rows = detail::getPriceContainers(doc);
    EXPECT_EQ(rows.size(), 25u);
    EXPECT_EQ(detail::parseName(rows[0]), "\nLightning Bolt");
    // A row without a readable price gives 0 and not an error. isValidPrice rejects 0, which is
    // how 25 rows end in an empty list.
    EXPECT_EQ(detail::parsePrice(rows[0]), 0);
    EXPECT_TRUE(detail::fetchPrices(doc).value().empty());
    const auto whole = ParseSCGPage(std::move(body), "");
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->empty());
}

TEST(ScgPage, OddRowsComeBeforeEvenRows) {
    const auto got = scrape(page(row("deckdbbody_row", "A", "E", "$1", "/1") +
                                 row("deckdbbody2_row", "B", "E", "$2", "/2") +
                                 row("deckdbbody_row", "C", "E", "$3", "/3") +
                                 row("x deckdbbody_row deckdbbody2_row", "D", "E", "$4", "/4")));
    std::string names;
    for (const auto& p : got) names += p.Name;
    // The first run takes the deckdbbody_row rows in page order, A, C, D, and the second the
    // deckdbbody2_row rows, B, D. Although classes match by substring, "deckdbbody2_row" does not
    // contain "deckdbbody_row", so B stays out of the first run.
    EXPECT_EQ(names, "ACDBD");  // a row of both classes is listed in both runs
}

// The last row has no name cell at all, and so no link either. If any cell leaked across rows, a
// second offer would appear.
TEST(ScgPage, CellsNeverComeFromAnotherRow) {
    // Row 2 lacks each cell in turn; a page-wide search would lend it row 1's.
    const auto got = scrape(page(row("deckdbbody_row", "A", "Edition", "$1", "/a") +
                                 row("deckdbbody_row", "B", "", "$2", "/b") +
                                 row("deckdbbody_row", "C", "Edition", "", "/c") +
                                 row("deckdbbody_row", "D", "Edition", "$4", "") +
                                 row("deckdbbody_row", "", "Edition", "$5", "/e")));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Name, "A");
}

struct RowCase {
    const char* Name;
    // Complete tr elements, which the test puts inside page()'s table.
    std::string Rows;
    // Empty when the row must be dropped.
    std::vector<CardPrice> Want;
};

// Of a repeated class attribute HTML keeps the first, so the row class in the second is not seen.
// "search_results_10" serves as a name cell because it contains "search_results_1". A blank first
// edition cell wins over a filled later one, and the row is lost. A raw carriage return becomes a
// line feed when the parser normalises its input and is then trimmed, whereas "&#13;" is decoded
// after that step and stays. Prices are not trimmed, so a line feed that is harmless in an edition
// drops the row here.
const RowCase ROW_CASES[] = {
    {"ClassIsCaseSensitive", row("Deckdbbody_row", "A", "E", "$1", "/a"), {}},
    {"ClassIsASubstring",
     row("xdeckdbbody_rowx", "A", "E", "$1", "/a"),
     {offer("A", "E", 1, "/a")}},
    {"FirstClassAttributeOnly",
     "<tr class=other class=deckdbbody_row>" + cells("A", "E", "$1", "/a") + "</tr>",
     {}},
    {"RowWithoutClass", "<tr>" + cells("A", "E", "$1", "/a") + "</tr>", {}},
    {"NameCellBySubstring",
     "<tr class=deckdbbody_row><td class=search_results_10><b><a href=/x>N</a></b></td>"
     "<td class=search_results_2>E</td><td class=search_results_9>$1</td></tr>",
     {offer("N", "E", 1, "/x")}},
    {"FirstMatchingCellCounts",
     "<tr class=deckdbbody_row><td class=search_results_1><b><a href=/x>N</a></b></td>"
     "<td class=search_results_2> </td><td class=search_results_2>E</td>"
     "<td class=search_results_9>$1</td></tr>",
     {}},
    {"EditionTrimmedOfSpacesAndLineFeedsOnly",
     row("deckdbbody_row", "N", "\n  Ed\tOne \n", "$1", "/a"),
     {offer("N", "Ed\tOne", 1, "/a")}},
    {"EditionKeepsTabsCarriageReturnsNoBreakSpaces",
     row("deckdbbody_row", "N", "\t&nbsp;Ed&#13;", "$1", "/a"),
     {offer("N",
            "\t\xC2\xA0"
            "Ed\r",
            1, "/a")}},
    {"RawCarriageReturnArrivesAsLineFeed",
     row("deckdbbody_row", "N", "Ed\r", "$1", "/a"),
     {offer("N", "Ed", 1, "/a")}},
    {"EditionOfSpacesOnlyDropsTheRow", row("deckdbbody_row", "N", " \n \n", "$1", "/a"), {}},
    {"NameKeptUntrimmed",
     row("deckdbbody_row", "\n  N <i>x</i> ", "E", "$1", "/a"),
     {offer("\n  N x ", "E", 1, "/a")}},
    {"ContinuationRowWithoutLink", row("deckdbbody_row", "&nbsp;", "&nbsp;", "$1.99", ""), {}},
    {"LinkMustBeUnderBUnderTheNameCell",
     "<tr class=deckdbbody_row><td class=search_results_1><a href=/x>N</a></td>"
     "<td class=search_results_2>E</td><td class=search_results_9>$1</td></tr>",
     {}},
    {"FirstLinkWithoutHrefDropsTheRow",
     "<tr class=deckdbbody_row><td class=search_results_1><b><a name=n>N</a><a href=/x>M</a></b>"
     "</td><td class=search_results_2>E</td><td class=search_results_9>$1</td></tr>",
     {}},
    {"LinkKeptAsGiven",
     row("deckdbbody_row", "N", "E", "$1", "../p?a=1&amp;b=%20"),
     {offer("N", "E", 1, "../p?a=1&b=%20")}},
    {"PriceTextAcrossElements",
     row("deckdbbody_row", "N", "E", "<b>$</b>1.<!-- x -->49", "/a"),
     {offer("N", "E", 1.49, "/a")}},
    {"PriceZeroDropsTheRow", row("deckdbbody_row", "N", "E", "$0.00", "/a"), {}},
    {"PriceWithLineFeedDropsTheRow", row("deckdbbody_row", "N", "E", "$1.49\n", "/a"), {}},
    {"NegativePricePasses",
     row("deckdbbody_row", "N", "E", "$-2", "/a"),
     {offer("N", "E", -2, "/a")}},
};

class Rows : public testing::TestWithParam<RowCase> {};

// A parse error cannot pass for an expected empty list, since scrape() records the failure itself.
TEST_P(Rows, Offers) { EXPECT_EQ(scrape(page(GetParam().Rows)), GetParam().Want); }

INSTANTIATE_TEST_SUITE_P(All, Rows, testing::ValuesIn(ROW_CASES), testsupport::CaseName());

// The parser emits a byte that is not UTF-8 for a numeric reference too large for its integer;
// the offer's texts must still be valid UTF-8.
TEST(ScgPage, OverlongCharacterReferencesGiveValidText) {
    // 0x110000 is one past the last Unicode code point and must come out as U+FFFD, the bytes EF
    // BF BD. For the larger numbers just the text before them and the validity of the whole are
    // checked, not the exact replacement.
    const auto got = scrape(page(row("deckdbbody_row", "N&#11111111111;",
                                     "E&#x110000;&#99999999999;", "$1", "/a&#11111111111;")));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].Name.starts_with("N")) << got[0].Name;
    EXPECT_TRUE(got[0].Edition.starts_with("E\xEF\xBF\xBD")) << got[0].Edition;
    EXPECT_TRUE(got[0].Link.starts_with("/a")) << got[0].Link;
    for (const auto* text : {&got[0].Name, &got[0].Edition, &got[0].Link}) {
        EXPECT_TRUE(platform::text::IsValidUtf8(*text)) << *text;
    }
}

// A price that is no finite number has no JSON form: kept, it made the whole list unencodable,
// and the card's offers were cached as nothing for a day.
TEST(ScgPage, NonFinitePricesAreLeftOutAndTheRestIsCached) {
    // Spellings of infinity and NaN are valid input to a floating-point parser, so these rows get
    // past parsing and it is the validity check that has to drop them. Of the six rows, B and G
    // remain.
    const auto got = scrape(page(row("deckdbbody_row", "A", "E", "$inf", "/a") +
                                 row("deckdbbody_row", "B", "E", "$1.5", "/b") +
                                 row("deckdbbody_row", "C", "E", "$nan", "/c") +
                                 row("deckdbbody_row", "D", "E", "$-inf", "/d") +
                                 row("deckdbbody_row", "F", "E", "$-Infinity", "/f") +
                                 row("deckdbbody_row", "G", "E", "$2", "/g")));
    const std::vector<CardPrice> want = {offer("B", "E", 1.5, "/b"), offer("G", "E", 2, "/g")};
    EXPECT_EQ(got, want);
    // The text is compared exactly, so the order of the keys and the form of the numbers, 2 and
    // not 2.0, are fixed too.
    EXPECT_EQ(caching::EncodePrices(got), R"([{"Name":"B","Price":1.5,"Link":"/b","Edition":"E"},)"
                                          R"({"Name":"G","Price":2,"Link":"/g","Edition":"E"}])");
    // The other fields are filled in, so the price alone can make the offer invalid.
    EXPECT_FALSE(
        detail::isValidPrice(offer("N", "E", std::numeric_limits<double>::infinity(), "/a")));
}

TEST(ScgPage, EmptyBodyIsNoListButARowlessPageIsAnEmptyOne) {
    EXPECT_EQ(ParseSCGPage("", "text/html").error(), platform::Errc::Parse);
    const auto errorPage = ParseSCGPage("<html><body><h1>503 Service Unavailable</h1>", "");
    ASSERT_TRUE(errorPage);
    EXPECT_TRUE(errorPage->empty());
    // The s suffix builds a std::string with the literal's full length. As a plain C string it
    // would end at the leading NUL and become an empty body, which is the error case above.
    const auto notHtml = ParseSCGPage("\0\xFF\xFE garbage"s, "application/octet-stream");
    ASSERT_TRUE(notHtml);
    EXPECT_TRUE(notHtml->empty());
}

// ---- encodings, end to end ------------------------------------------------------------------

struct EncodingCase {
    const char* Name;
    std::string Body;
    // The Content-Type header's value; empty when the page or its bytes alone must settle the
    // encoding.
    std::string_view ContentType;
    std::string_view WantEdition;
};

// Writes a little-endian byte order mark, then each byte followed by a zero byte. This is correct
// for ASCII alone: the bytes of a longer UTF-8 sequence would each become a separate character.
std::string utf16le(std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// The same seven letters in both encodings, one byte each here and two each below. Both constants
// must stay above ENCODING_CASES, because objects in one source file are initialised in order of
// definition and the table copies from them.
const std::string CYRILLIC_1251 = "\xD0\xE5\xE2\xE8\xE7\xE8\xFF";  // Ревизия
const std::string CYRILLIC_UTF8 = "\xD0\xA0\xD0\xB5\xD0\xB2\xD0\xB8\xD0\xB7\xD0\xB8\xD1\x8F";

// Pads with blanks up to exactly n bytes; a longer string would be cut to n.
std::string padTo(std::string s, std::size_t n) {
    s.resize(n, ' ');
    return s;
}

// Bytes 0x93, 0x94 and 0x80 are not valid UTF-8 here, so the undeclared page is read as
// windows-1252, giving curly quotes and the euro sign. In the last case padTo() fills 1023 bytes,
// which makes 0xC3 byte 1024 and 0x86 byte 1025; were the split character taken as invalid, the
// edition would come out garbled in the same way.
const EncodingCase ENCODING_CASES[] = {
    {"Windows1252C1Byte", page(row("deckdbbody_row", "N", "\x93Quoted\x94 \x80", "$1", "/a")), "",
     "\xE2\x80\x9CQuoted\xE2\x80\x9D \xE2\x82\xAC"},
    {"Utf16WithBom", utf16le(page(row("deckdbbody_row", "N", "Revised", "$1", "/a"))), "",
     "Revised"},
    {"MetaDeclaration",
     "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\">" +
         page(row("deckdbbody_row", "N", CYRILLIC_1251, "$1", "/a")),
     "", CYRILLIC_UTF8},
    {"ContentTypeCharset", page(row("deckdbbody_row", "N", CYRILLIC_1251, "$1", "/a")),
     "text/html; charset=cp1251", CYRILLIC_UTF8},
    // The first 1024 bytes end inside "Æ"; the cut sequence does not make them invalid.
    {"Utf8CutAtByte1024",
     padTo("<html><body>\xC3\xA9", 1023) + "\xC3\x86" +
         page(row("deckdbbody_row", "N", "\xC3\x86on", "$1", "/a")),
     "", "\xC3\x86on"},
};

class Encodings : public testing::TestWithParam<EncodingCase> {};

TEST_P(Encodings, EditionDecoded) {
    const auto got = scrape(GetParam().Body, GetParam().ContentType);
    // Checked first because the next line indexes the list: a page decoded wrongly enough to lose
    // its markup gives no offers.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Edition, GetParam().WantEdition);
}

INSTANTIATE_TEST_SUITE_P(All, Encodings, testing::ValuesIn(ENCODING_CASES),
                         testsupport::CaseName());

}  // namespace
}  // namespace cardsinfo
