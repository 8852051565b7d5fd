#include "cardsinfo/format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/named_case.hpp"

namespace cardsinfo {
namespace {

using testsupport::PrintTo;

CardPrice offer(std::string edition, double price, std::string link) {
    return CardPrice{
        .Name = "ignored", .Price = price, .Link = std::move(link), .Edition = std::move(edition)};
}

struct FormatCase {
    const char* Name;
    std::string CardName;
    std::vector<CardPrice> Prices;
    std::string Want;
};

const FormatCase FORMAT_CASES[] = {
    // The fixed texts spelled out byte by byte once, apart from this file's own UTF-8.
    {.Name = "EmptyList",
     .CardName = "Example Card",
     .Prices = {},
     .Want = "\xD0\x9E\xD1\x80\xD0\xB8\xD0\xB3\xD0\xB8\xD0\xBD\xD0\xB0\xD0\xBB\xD1\x8C\xD0\xBD\xD0"
             "\xBE\xD0\xB5 \xD0\xBD\xD0\xB0\xD0\xB7\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xB8\xD0\xB5: "
             "Example Card\n"
             "\xD0\xA0\xD0\xB5\xD0\xB7\xD1\x83\xD0\xBB\xD1\x8C\xD1\x82\xD0\xB0\xD1\x82\xD0\xBE\xD0"
             "\xB2: 0\n"},
    {.Name = "TwoEntries",
     .CardName = "Example Card",
     .Prices = {offer("Edition One", 3.5, "link-1"), offer("Edition Two", 12, "link-2")},
     .Want = "Оригинальное название: Example Card\n"
             "Результатов: 2\n"
             "1. Edition One: $3.5\n"
             "link-1\n"
             "2. Edition Two: $12\n"
             "link-2\n"},
    // Line breaks, "$" and "%" in every text, copied as they are; a tiny price in its shortest
    // form.
    {.Name = "CopiesTextsUnchanged",
     .CardName = "Name\n$%d",
     .Prices = {offer("Line\nFeed $5 %v \r", 0.00005, "http://x/?a=%20&b")},
     .Want = "Оригинальное название: Name\n$%d\n"
             "Результатов: 1\n"
             "1. Line\nFeed $5 %v \r: $5e-05\n"
             "http://x/?a=%20&b\n"},
};

class Format : public testing::TestWithParam<FormatCase> {};

TEST_P(Format, WritesTheReply) {
    EXPECT_EQ(FormatCardPrices(GetParam().CardName, GetParam().Prices), GetParam().Want);
}

INSTANTIATE_TEST_SUITE_P(FormatCardPrices, Format, testing::ValuesIn(FORMAT_CASES),
                         testsupport::CaseName());

// The fixed parts' sizes in bytes: 43 before the name and the line feed, 25 for the count line.
TEST(FormatCardPrices, FixedPartsHaveTheirByteLengths) {
    const std::string text = FormatCardPrices("", {});
    const std::size_t firstLine = text.find('\n') + 1;
    EXPECT_EQ(firstLine, 44u);
    EXPECT_EQ(text.size() - firstLine - 1, 25u);  // without the count's one digit
}

TEST(FormatCardPrices, PrintsEveryEntryNumberedFromOne) {
    std::vector<CardPrice> prices;
    for (int i = 0; i < 11; ++i) prices.push_back(offer("E", 1000000.0 * (i + 1), "l"));
    const std::string text = FormatCardPrices("N", prices);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 2 * 11);
    EXPECT_NE(text.find("Результатов: 11\n"), std::string::npos);
    EXPECT_NE(text.find("\n1. E: $1e+06\nl\n2. E: $2e+06\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n11. E: $1.1e+07\nl\n"));
}

}  // namespace
}  // namespace cardsinfo
