/*
 * Checks percent-encoding for a query and for a path segment from one table, whose rows hold an
 * input and both results, so the two tests of the Escape fixture run over the same inputs. The row
 * with every byte takes its expected text from allBytesEscaped, a small separate encoder, so the
 * functions under test are not measured against themselves.
 */
#include "platform/text/escape.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/named_case.hpp"

namespace {

using platform::text::EscapePathSegment;
using platform::text::EscapeQuery;
using testsupport::PrintTo;

struct EscapeCase {
    const char* Name;
    std::string In;
    std::string Query;
    std::string Segment;
};

std::string allBytes() {
    std::string bytes;
    // The counter is an int so that it can reach 256; an 8-bit one would wrap to 0 and never end
    // the loop.
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}

// Every byte other than the 66 unreserved ones as %XX, the space as "+" in a query and as %20 in
// a path segment.
std::string allBytesEscaped(bool query) {
    std::string out;
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // Plain ranges do not depend on the locale. Where char is signed, bytes from 0x80 up are
        // negative here and fail each of them, as they should.
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out += c;
        } else if (query && c == ' ') {
            out += '+';
        } else {
            static constexpr char HEX[] = "0123456789ABCDEF";
            out += '%';
            // The digits come from b, not from c, which could be a negative index. A space is 32,
            // so b >> 4 is 2 and b & 15 is 0: %20.
            out += HEX[b >> 4];
            out += HEX[b & 15];
        }
    }
    return out;
}

const EscapeCase CASES[] = {
    {"Empty", "", "", ""},
    {"Unreserved", "aZ09-._~", "aZ09-._~", "aZ09-._~"},
    {"Space", "a b", "a+b", "a%20b"},
    {"Plus", "a+b", "a%2Bb", "a%2Bb"},
    {"LineFeed", "a\nb", "a%0Ab", "a%0Ab"},
    {"OfferLine", "1. Edition One: $3.5\n", "1.+Edition+One%3A+%243.5%0A",
     "1.%20Edition%20One%3A%20%243.5%0A"},
    {"Reserved", "&=%/?#", "%26%3D%25%2F%3F%23", "%26%3D%25%2F%3F%23"},
    {"Cyrillic", "Карта не найдена",
     "%D0%9A%D0%B0%D1%80%D1%82%D0%B0+%D0%BD%D0%B5+%D0%BD%D0%B0%D0%B9%D0%B4%D0%B5%D0%BD%D0%B0",
     "%D0%9A%D0%B0%D1%80%D1%82%D0%B0%20%D0%BD%D0%B5%20%D0%BD%D0%B0%D0%B9%D0%B4%D0%B5%D0%BD%D0%B0"},
    {"NulAndHighBytes", std::string("\0\x7F\x80\xFF", 4), "%00%7F%80%FF", "%00%7F%80%FF"},
    {"EveryByte", allBytes(), allBytesEscaped(true), allBytesEscaped(false)},
    // Only the two dot segments are special: they would climb or stay in the path.
    {"OneDot", ".", ".", "%2E"},
    {"TwoDots", "..", "..", "%2E%2E"},
    {"ThreeDots", "...", "...", "..."},
    {"DotsAroundText", ".a.", ".a.", ".a."},
};

class Escape : public testing::TestWithParam<EscapeCase> {};

TEST_P(Escape, AsQueryComponent) { EXPECT_EQ(EscapeQuery(GetParam().In), GetParam().Query); }
TEST_P(Escape, AsPathSegment) { EXPECT_EQ(EscapePathSegment(GetParam().In), GetParam().Segment); }

INSTANTIATE_TEST_SUITE_P(All, Escape, testing::ValuesIn(CASES), testsupport::CaseName());

}  // namespace
