/*
 * Checks ParseDouble and FormatDouble against a table each, then together, by sending random
 * doubles through the formatter and back through the parser. Parsed rows are judged by ParsedAs,
 * because plain equality takes 0 for -0 and never holds for NaN. Formatted rows are compared as
 * text.
 */
#include "platform/text/numbers.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include "support/doubles.hpp"
#include "support/named_case.hpp"

namespace platform::text {
namespace {

using testsupport::PrintTo;

constexpr double INF = std::numeric_limits<double>::infinity();

struct ParseCase {
    const char* Name;
    std::string_view In;
    std::optional<double> Want;  // nullopt: fails; NaN: NaN
};

// An underscore may stand only between digits or right after the base prefix. Hex needs its p
// exponent, a power of two: 0x1.8p1 is 1.5 times 2, so 3. The two ends of the range differ: 1e-400
// is too small and reads as 0, while 1e309 is too large and fails instead of giving infinity.
// Infinity takes a sign, NaN does not.
const ParseCase PARSE_CASES[] = {
    {"Plain", "1.49", 1.49},
    {"Integer", "12", 12},
    {"TrailingPoint", "12.", 12},
    {"LeadingPoint", ".5", 0.5},
    {"PlusSign", "+2.5", 2.5},
    {"MinusSign", "-2.5", -2.5},
    {"Exponent", "1.5e3", 1500},
    {"UpperExponentWithSign", "25E-2", 0.25},
    {"ManyDigitsRoundCorrectly", "0.1000000000000000055511151231257827021181583404541015625", 0.1},
    {"Hex", "0x1.8p1", 3},
    {"HexUpper", "0X1P-2", 0.25},
    {"HexFractionOnly", "0x.8p0", 0.5},
    {"HexSigned", "-0xAp0", -10},
    {"Underscores", "1_000.5", 1000.5},
    {"UnderscoreInExponent", "1e1_0", 1e10},
    {"UnderscoreAfterBasePrefix", "0x_1p0", 1},
    {"UnderscoreInHex", "0x1_0p0", 16},
    {"Inf", "inf", INF},
    {"InfinityMixedCase", "InFiNiTy", INF},
    {"PlusInf", "+Inf", INF},
    {"MinusInfinity", "-infinity", -INF},
    {"NaN", "NaN", std::numeric_limits<double>::quiet_NaN()},
    {"Underflow", "1e-400", 0},
    {"UnderflowHex", "0x1p-1080", 0},
    {"Subnormal", "4.9406564584124654e-324", 4.9406564584124654e-324},
    {"ZeroWithHugeExponent", "0e999999999999999999", 0},
    {"LargestFinite", "1.7976931348623157e308", 1.7976931348623157e308},

    {"Empty", "", std::nullopt},
    {"OnlySign", "-", std::nullopt},
    {"OnlyPoint", ".", std::nullopt},
    {"LeadingSpace", " 1.49", std::nullopt},
    {"TrailingSpace", "1.49 ", std::nullopt},
    {"TrailingLineFeed", "1.49\n", std::nullopt},
    {"ThousandsSeparator", "1,049.00", std::nullopt},
    {"TwoPoints", "1.2.3", std::nullopt},
    {"ExponentWithoutDigits", "1e", std::nullopt},
    {"ExponentOnlySign", "1e+", std::nullopt},
    {"HexWithoutExponent", "0x1.8", std::nullopt},
    {"BarePrefix", "0x", std::nullopt},
    {"HexDigitsInDecimal", "1f", std::nullopt},
    {"LeadingUnderscore", "_1", std::nullopt},
    {"TrailingUnderscore", "1_", std::nullopt},
    {"DoubleUnderscore", "1__0", std::nullopt},
    {"UnderscoreBeforePoint", "1_.5", std::nullopt},
    {"UnderscoreAfterPoint", "1._5", std::nullopt},
    {"UnderscoreBeforeExponent", "1_e5", std::nullopt},
    {"UnderscoreAfterSign", "-_1", std::nullopt},
    {"SignedNaN", "-nan", std::nullopt},
    {"PlusNaN", "+NaN", std::nullopt},
    {"PartialInfinity", "infin", std::nullopt},
    {"NanPayload", "nan(1)", std::nullopt},
    {"Overflow", "1e309", std::nullopt},
    {"OverflowNegative", "-1e400", std::nullopt},
    {"OverflowHex", "0x1p1024", std::nullopt},
    {"DollarLeft", "$1", std::nullopt},
};

class Parse : public testing::TestWithParam<ParseCase> {};

TEST_P(Parse, ReadsTheWholeText) {
    // One check serves both kinds of row, since ParsedAs takes nullopt as a wanted failure.
    EXPECT_TRUE(testsupport::ParsedAs(ParseDouble(GetParam().In), GetParam().Want));
}

INSTANTIATE_TEST_SUITE_P(All, Parse, testing::ValuesIn(PARSE_CASES), testsupport::CaseName());

struct FormatCase {
    const char* Name;
    double In;
    std::string_view Want;
};

// Plain notation runs from 0.0001 to just below a million; outside it the exponent form has a sign
// and at least two digits, so 0.00005 is 5e-05 and 1000000 is 1e+06. Negative zero loses its sign.
// The sum 0.1 + 0.2 is not the double nearest 0.3, so it takes 17 digits to name it.
const FormatCase FORMAT_CASES[] = {
    {"ThreePointFive", 3.5, "3.5"},
    {"TrailingZeroDropped", 2.50, "2.5"},
    {"Whole", 12.00, "12"},
    {"Cents", 19.99, "19.99"},
    {"LargestPlainExponent", 123456.5, "123456.5"},
    {"JustBelowAMillion", 999999.99, "999999.99"},
    {"AMillion", 1000000, "1e+06"},
    {"OneAndAHalfMillion", 1500000, "1.5e+06"},
    {"SevenDigits", 1234567, "1.234567e+06"},
    {"SmallestPlain", 0.0001, "0.0001"},
    {"FiveHundredThousandth", 0.00005, "5e-05"},
    {"Negative", -2.5, "-2.5"},
    {"NegativeExponentForm", -1e7, "-1e+07"},
    {"ThreeExponentDigits", 1e100, "1e+100"},
    {"Subnormal", 5e-324, "5e-324"},
    {"Zero", 0.0, "0"},
    {"NegativeZero", -0.0, "0"},
    {"PlusInf", INF, "+Inf"},
    {"MinusInf", -INF, "-Inf"},
    {"NaN", std::numeric_limits<double>::quiet_NaN(), "NaN"},
    {"ShortestNotPrintf", 0.1 + 0.2, "0.30000000000000004"},
};

class Format : public testing::TestWithParam<FormatCase> {};

TEST_P(Format, ShortestForm) { EXPECT_EQ(FormatDouble(GetParam().In), GetParam().Want); }

INSTANTIATE_TEST_SUITE_P(All, Format, testing::ValuesIn(FORMAT_CASES), testsupport::CaseName());

// Both forms the formatter writes are ones the parser reads, and they name the same double.
TEST(NumbersRoundTrip, FormattedDoublesParseBack) {
    // The seed is fixed and the standard defines the output of this engine, so a failing value
    // comes up again on every run.
    std::mt19937_64 rng(20240601);
    for (int i = 0; i < 20000; ++i) {
        // Random bits, not a uniform range, reach all magnitudes, both signs and subnormals alike.
        const double value = std::bit_cast<double>(rng());
        // About one pattern in 2048 has all exponent bits set and is an infinity or NaN. NaN would
        // fail the equality below even when read back correctly; the tables cover these values.
        if (!std::isfinite(value)) continue;
        const std::string text = FormatDouble(value);
        const auto back = ParseDouble(text);
        // Stops at the first text the parser refuses, before the empty result is dereferenced.
        ASSERT_TRUE(back) << text;
        // Exact equality, with no tolerance: the shortest form must still name the same double. It
        // would accept 0 for -0, which the formatter writes without its sign.
        EXPECT_EQ(*back, value) << text;
    }
}

}  // namespace
}  // namespace platform::text
