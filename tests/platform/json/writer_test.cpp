/*
 * Checks the text that AppendString and AppendNumber add to a caller's string. Two tables pair
 * each input with its exact expected output, and two parameterized tests run once per row. Strings
 * are compared byte for byte after a prefix, while numbers are also parsed back to show that no
 * precision is lost. Values that are not finite have a separate test, since they are refused
 * rather than written.
 */
#include "platform/json/writer.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "support/named_case.hpp"

namespace {

using platform::json::AppendNumber;
using platform::json::AppendString;

struct StringCase {
    const char* Name;
    // A view rather than a C string, so that a row can hold a zero byte: OtherControlBytes passes
    // its length, 5, because a view built from the bare literal would end at the first zero.
    std::string_view In;
    std::string_view Want;  // without the surrounding quotes
};

// A hex escape takes in every hex digit after it, so LineAndParagraphSeparator splits its literal
// before the b; joined, \xA8b would be a single escape. TruncatedSequence needs no split, as z is
// not a hex digit.
const StringCase STRING_CASES[] = {
    {"Empty", "", ""},
    {"PlainAscii", "Lightning Bolt", "Lightning Bolt"},
    {"QuoteAndBackslash", "a\"b\\c", "a\\\"b\\\\c"},
    {"LineFeedReturnTab", "a\nb\rc\td", "a\\nb\\rc\\td"},
    {"OtherControlBytes", std::string_view("\x00\x01\x08\x0c\x1f", 5),
     "\\u0000\\u0001\\u0008\\u000c\\u001f"},
    {"HtmlCharacters", "<b>&amp;</b>", "\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e"},
    {"SlashAndDelStayRaw", "/\x7f", "/\x7f"},
    {"Cyrillic", "\xD0\x9C\xD0\xBE\xD0\xBB\xD0\xBD\xD0\xB8\xD1\x8F",
     "\xD0\x9C\xD0\xBE\xD0\xBB\xD0\xBD\xD0\xB8\xD1\x8F"},
    {"FourByteCharacter", "\xF0\x9F\x83\x8F", "\xF0\x9F\x83\x8F"},
    {"LineAndParagraphSeparator",
     "a\xE2\x80\xA8"
     "b\xE2\x80\xA9",
     "a\\u2028b\\u2029"},
    // U+202A, a bidirectional control: spelt as escapes, not raw, so no reader is misled.
    // NOLINTNEXTLINE(misc-misleading-bidirectional)
    {"NeighbourOfSeparatorStaysRaw", "\xE2\x80\xAA", "\xE2\x80\xAA"},
    {"ReplacementCharacterItselfStaysRaw", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
    // Every byte that belongs to no well-formed sequence becomes one \ufffd of its own.
    {"LoneContinuationByte", "a\x80z", "a\\ufffdz"},
    {"TruncatedSequence", "\xE2\x82z", "\\ufffd\\ufffdz"},
    {"TruncatedAtEnd", "a\xF0\x9F\x83", "a\\ufffd\\ufffd\\ufffd"},
    {"OverlongSlash", "\xC0\xAF", "\\ufffd\\ufffd"},
    {"OverlongThreeByte", "\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},
    {"Surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
    {"AboveUnicode", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"InvalidLeadBytes", "\xF5\xFF", "\\ufffd\\ufffd"},
    {"Latin1Text", "caf\xE9", "caf\\ufffd"},
};

class JsonString : public testing::TestWithParam<StringCase> {};

TEST_P(JsonString, Escapes) {
    std::string out = "x";  // appends, keeping what was there
    AppendString(out, GetParam().In);
    EXPECT_EQ(out, "x\"" + std::string(GetParam().Want) + "\"");
}

INSTANTIATE_TEST_SUITE_P(All, JsonString, testing::ValuesIn(STRING_CASES), testsupport::CaseName());

struct NumberCase {
    const char* Name;
    double In;
    std::string_view Want;
};

const NumberCase NUMBER_CASES[] = {
    {"Integer", 20, "20"},
    {"Fraction", 1.5, "1.5"},
    {"Cents", 1.49, "1.49"},
    {"Zero", 0.0, "0"},
    {"NegativeZero", -0.0, "-0"},
    {"Negative", -3.25, "-3.25"},
    {"SmallestPlain", 0.000001, "0.000001"},
    {"BelowPlain", 0.0000001, "1e-7"},
    {"BelowPlainWithDigits", 0.00000015, "1.5e-7"},
    {"LargestPlainMagnitude", 1e20, "100000000000000000000"},
    {"FirstExponent", 1e21, "1e+21"},
    {"ExponentWithDigits", 1.5e300, "1.5e+300"},
    {"NegativeExponentForm", -1e21, "-1e+21"},
    {"ShortestNotPrintf", 0.1 + 0.2, "0.30000000000000004"},
    {"LargestDouble", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
    {"SmallestNormal", std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
    {"SmallestSubnormal", std::numeric_limits<double>::denorm_min(), "5e-324"},
    {"IntegerBeyondInt64", 9007199254740993.0, "9007199254740992"},
};

class JsonNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(JsonNumber, ShortestForm) {
    std::string out;
    // Stops the case on refusal, as there would be no number to read back.
    ASSERT_TRUE(AppendNumber(out, GetParam().In));
    EXPECT_EQ(out, GetParam().Want);
    // The text reads back as the very same double, sign of zero included.
    double back = 1;
    const auto [end, ec] = std::from_chars(out.data(), out.data() + out.size(), back);
    ASSERT_EQ(ec, std::errc());
    // from_chars succeeds on a valid prefix too, so only the end pointer shows that the whole text
    // was consumed.
    EXPECT_EQ(end, out.data() + out.size());
    EXPECT_EQ(back, GetParam().In);
    // Needed beside the equality above, because 0.0 == -0.0 holds and a lost minus would pass.
    EXPECT_EQ(std::signbit(back), std::signbit(GetParam().In));
}

INSTANTIATE_TEST_SUITE_P(All, JsonNumber, testing::ValuesIn(NUMBER_CASES), testsupport::CaseName());

TEST(JsonNumber, NonFiniteAppendsNothing) {
    for (const double value :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        // Starts with text so that both a partial write and a cleared string would show.
        std::string out = "[";
        EXPECT_FALSE(AppendNumber(out, value)) << value;
        EXPECT_EQ(out, "[");
    }
}

}  // namespace
