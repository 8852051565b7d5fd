/*
 * Pins down the JSON text of price lists in both directions. Tables of cases fix the exact output
 * of EncodePrices and what DecodePrices accepts, and the round-trip tests then join the two over
 * many doubles and awkward texts. An absent list and an empty list are different values
 * throughout: the first is written as null, the second as [].
 */
#include "caching/prices_codec.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/named_case.hpp"

namespace {

using caching::DecodePrices;
using caching::EncodePrices;
using cardsinfo::CardPrice;
using testsupport::PrintTo;
using Prices = std::optional<std::vector<CardPrice>>;

// The line feeds and blanks around the name are deliberate: the encoder must escape the former and
// trim neither.
const CardPrice BOLT{"\n  Lightning Bolt  \n", 1.49, "/catalog/card/123", "Magic 2011"};

// An empty Want stands for a list that cannot be encoded; no valid output is empty, since even an
// absent list gives "null".
struct EncodeCase {
    const char* Name;
    Prices In;
    std::string_view Want;
};

const EncodeCase ENCODE_CASES[] = {
    {"NoList", std::nullopt, "null"},
    {"EmptyList", std::vector<CardPrice>{}, "[]"},
    {"OneEntryMembersInOrder", std::vector{BOLT},
     R"([{"Name":"\n  Lightning Bolt  \n","Price":1.49,"Link":"/catalog/card/123",)"
     R"("Edition":"Magic 2011"}])"},
    {"EntriesInListOrder",
     std::vector<CardPrice>{{"A", 20, "l1", "E1"}, {"B", 0.000001, "l2", "E2"}},
     R"([{"Name":"A","Price":20,"Link":"l1","Edition":"E1"},)"
     R"({"Name":"B","Price":0.000001,"Link":"l2","Edition":"E2"}])"},
    {"AmpersandAndCyrillic",
     std::vector<CardPrice>{{"\xD0\x9C\xD0\xBE\xD0\xBB\xD0\xBD\xD0\xB8\xD1\x8F", 0.0000001,
                             "/r?a=1&b=2", "Duel Decks: Elves vs. Goblins & <Friends>"}},
     "[{\"Name\":\"\xD0\x9C\xD0\xBE\xD0\xBB\xD0\xBD\xD0\xB8\xD1\x8F\",\"Price\":1e-7,"
     "\"Link\":\"/r?a=1\\u0026b=2\","
     "\"Edition\":\"Duel Decks: Elves vs. Goblins \\u0026 \\u003cFriends\\u003e\"}]"},
    {"NotFinitePriceFailsWholeList",
     std::vector<CardPrice>{BOLT, {"X", std::numeric_limits<double>::quiet_NaN(), "l", "E"}}, ""},
    {"InfinitePrice",
     std::vector<CardPrice>{{"X", -std::numeric_limits<double>::infinity(), "l", "E"}}, ""},
};

class Encode : public testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, ExactText) { EXPECT_EQ(EncodePrices(GetParam().In), GetParam().Want); }

INSTANTIATE_TEST_SUITE_P(All, Encode, testing::ValuesIn(ENCODE_CASES), testsupport::CaseName());

// A Want of nullopt covers both the text null and every rejected input, as the decoder's result
// does not tell them apart.
struct DecodeCase {
    const char* Name;
    std::string_view In;
    Prices Want;
};

// Rejection covers the whole list: in ElementNotObject the valid first entry is lost because of
// the 1 after it. Within an object the decoder is lenient, so missing, null and unknown members
// leave the defaults, but a known member of the wrong type fails. The range is uneven too: 1e400
// is rejected, while 1e-400 reads as 0.
const DecodeCase DECODE_CASES[] = {
    {"Null", "null", std::nullopt},
    {"EmptyText", "", std::nullopt},
    {"EmptyList", "[]", std::vector<CardPrice>{}},
    {"WhiteSpaceAround", " \n[ ]\t", std::vector<CardPrice>{}},
    {"Entry", R"([{"Name":"A","Price":20,"Link":"l","Edition":"E"}])",
     std::vector<CardPrice>{{"A", 20, "l", "E"}}},
    {"EscapesUndone",
     R"([{"Name":"\"\\\/\b\f\n\r\t","Price":1,"Link":"\u003c\u0026\u003e","Edition":"\u2028\ud83c\udccf\u00e9"}])",
     std::vector<CardPrice>{{"\"\\/\b\f\n\r\t", 1, "<&>", "\xE2\x80\xA8\xF0\x9F\x83\x8F\xC3\xA9"}}},
    // Not well-formed over the whole text: nothing is filled in, even from a valid prefix.
    {"Truncated", R"([{"Name":"A","Price":20)", std::nullopt},
    {"TrailingText", "[]x", std::nullopt},
    {"TwoDocuments", "[] []", std::nullopt},
    {"TrailingComma", R"([{"Name":"A"},])", std::nullopt},
    {"Comment", "/**/[]", std::nullopt},
    {"SingleQuotes", "['A']", std::nullopt},
    {"RawControlByteInString", "[{\"Name\":\"a\x01\"}]", std::nullopt},
    {"InvalidUtf8InString", "[{\"Name\":\"caf\xE9\"}]", std::nullopt},
    {"LoneSurrogateEscape", R"([{"Name":"\ud800"}])", std::nullopt},
    // Well-formed, other shapes.
    {"TopLevelObject", R"({"Name":"A"})", std::nullopt},
    {"TopLevelString", R"("[]")", std::nullopt},
    {"TopLevelNumber", "42", std::nullopt},
    {"ElementNotObject", R"([{"Name":"A"},1])", std::nullopt},
    {"NullElement", "[null]", std::nullopt},
    {"NestedArray", "[[]]", std::nullopt},
    {"PriceAsString", R"([{"Price":"1.5"}])", std::nullopt},
    {"NameAsNumber", R"([{"Name":7}])", std::nullopt},
    {"EditionAsObject", R"([{"Edition":{}}])", std::nullopt},
    {"PriceBeyondDouble", R"([{"Price":1e400}])", std::nullopt},
    {"MembersInAnyOrderMissingOnesDefault", R"([{"Link":"l","Name":"A"}])",
     std::vector<CardPrice>{{"A", 0, "l", ""}}},
    {"NullMemberLeavesDefault", R"([{"Name":null,"Price":null,"Link":"l"}])",
     std::vector<CardPrice>{{"", 0, "l", ""}}},
    {"KeysAreCaseSensitive", R"([{"name":"a","PRICE":3,"Name":"A"}])",
     std::vector<CardPrice>{{"A", 0, "", ""}}},
    {"LastOfRepeatedKeys", R"([{"Name":"A","Name":"B"}])",
     std::vector<CardPrice>{{"B", 0, "", ""}}},
    // The keys inside an unknown member's value belong to it, not to the entry.
    {"UnknownMembersSkipped",
     R"([{"Extra":{"Name":"inner","Price":[1,{"Link":"x"}]},"Name":"A","Flag":true,"N":null,"Z":[null]}])",
     std::vector<CardPrice>{{"A", 0, "", ""}}},
    {"EmptyEntry", "[{}]", std::vector<CardPrice>{{}}},
    {"PriceUnderflowsToZero", R"([{"Price":1e-400}])", std::vector<CardPrice>{{"", 0, "", ""}}},
    {"PriceIntegerBeyondInt64", R"([{"Price":123456789012345678901234}])",
     std::vector<CardPrice>{{"", 1.2345678901234568e+23, "", ""}}},
};

class Decode : public testing::TestWithParam<DecodeCase> {};

// Compares prices with ==, which takes 0.0 and -0.0 as equal; PricesAreBitExact below covers the
// sign of zero.
TEST_P(Decode, List) { EXPECT_EQ(DecodePrices(GetParam().In), GetParam().Want); }

INSTANTIATE_TEST_SUITE_P(All, Decode, testing::ValuesIn(DECODE_CASES), testsupport::CaseName());

// Whether a number is beyond a double or below it depends on all of it, not on the sign of its
// exponent: these two are out of range the other way round from what the exponent suggests.
TEST(DecodeRange, JudgedByTheWholeNumber) {
    // 1 and 400 zeros with e-10 is 1e390, above the largest double (about 1.8e308) in spite of the
    // negative exponent.
    const std::string huge = R"([{"Price":1)" + std::string(400, '0') + R"(e-10}])";
    EXPECT_EQ(DecodePrices(huge), std::nullopt);
    // The digit 1 stands in the 401st decimal place, so this is 1e-401, below the smallest
    // subnormal (about 4.9e-324), and reads as 0 although no exponent is written.
    const std::string tiny = R"([{"Price":0.)" + std::string(400, '0') + R"(1}])";
    EXPECT_EQ(DecodePrices(tiny), Prices(std::vector<CardPrice>{{"", 0, "", ""}}));
}

// Every price the encoder writes reads back as the identical double, the sign of zero and the
// last bit included; Boost.JSON's own number conversion is not exact enough for that.
TEST(RoundTrip, PricesAreBitExact) {
    // Chosen edges come first: both sides of the switch to exponent notation, negative zero, a sum
    // that needs 17 significant digits (0.30000000000000004), and the ends of the normal and
    // subnormal ranges. The literal 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so
    // it is already rounded to 9007199254740992 here.
    std::vector<double> values = {20,
                                  1.5,
                                  0.000001,
                                  0.0000001,
                                  1e21,
                                  -7.25,
                                  -0.0,
                                  0.1 + 0.2,
                                  9007199254740993.0,
                                  std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::denorm_min(),
                                  -std::numeric_limits<double>::denorm_min() * 3};
    // The seed is fixed and the standard defines this generator's output, so a failing value comes
    // up again on the next run.
    std::mt19937_64 bits(20240601);
    while (values.size() < 20000) {
        // Random bit patterns spread over all exponents, which a uniform range of values would
        // not. About one in 2048 is an infinity or NaN and is skipped, since a single one would
        // make the encoder fail the whole list.
        const double value = std::bit_cast<double>(bits());
        if (std::isfinite(value)) values.push_back(value);
    }
    std::vector<CardPrice> list;
    for (const double v : values) list.push_back({"n", v, "l", "e"});
    const auto back = DecodePrices(EncodePrices(list));
    ASSERT_TRUE(back.has_value());
    // Must hold before the loop, which indexes the decoded list by the positions of values.
    ASSERT_EQ(back->size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double got = (*back)[i].Price;
        // Compares bits because == would accept 0.0 for -0.0. ASSERT stops at the first mismatch
        // instead of reporting thousands.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(values[i]))
            << "price " << values[i] << " read back as " << got;
    }
}

TEST(RoundTrip, TextsComeBackUnchanged) {
    std::string everyAscii;
    // Covers 0x00 to 0x7F: the control characters, the quote, the backslash and NUL. Appending one
    // char at a time keeps the NUL, at which a C string would end.
    for (int c = 0; c < 0x80; ++c) everyAscii += static_cast<char>(c);
    // The other texts hold the line separators U+2028 and U+2029, two-byte Cyrillic letters and a
    // four-byte character, so sequences of two, three and four bytes are all tried.
    const std::vector<CardPrice> list = {
        {everyAscii, 1, "\xE2\x80\xA8\xE2\x80\xA9", "\xD0\x9C\xD0\xBE\xF0\x9F\x83\x8F"},
        {"", 2, "https://example.com/a?b=<c>&d=\"e\"", "Foil \\ Promo"},
    };
    EXPECT_EQ(DecodePrices(EncodePrices(list)), list);
    EXPECT_EQ(DecodePrices(EncodePrices(std::vector<CardPrice>{})), std::vector<CardPrice>{});
    EXPECT_EQ(DecodePrices(EncodePrices(std::nullopt)), std::nullopt);
}

TEST(RoundTrip, InvalidUtf8ComesBackAsReplacementCharacters) {
    // E2 82 begins a three-byte sequence that the z cuts short, and FF can never occur in UTF-8.
    const std::vector<CardPrice> list = {{"a\xE2\x82z\xFF", 1, "l", "e"}};
    const auto back = DecodePrices(EncodePrices(list));
    ASSERT_TRUE(back.has_value());
    // Each bad byte gives its own U+FFFD (EF BF BD): two for E2 82, one for FF. The z between them
    // survives, so a broken sequence does not swallow the character after it.
    EXPECT_EQ(back->at(0).Name, "a\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD");
}

}  // namespace
