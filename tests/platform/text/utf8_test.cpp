#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/named_case.hpp"

namespace {

using testsupport::PrintTo;

constexpr std::string_view R = "\xEF\xBF\xBD";  // U+FFFD

// The two mending rules differ only where a sequence is cut short or broken off after a valid
// start: per byte each of its bytes is one U+FFFD, per subpart the whole start is one.
struct MendCase {
    const char* Name;
    std::string In;
    std::string PerByte;
    std::string PerSubpart;
};

const MendCase MEND_CASES[] = {
    {"Valid", "a\xD0\x9A\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xD0\x9A\xE2\x82\xAC\xF0\x9F\x98\x80",
     "a\xD0\x9A\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"Empty", "", "", ""},
    {"CutThreeByteBeforeAscii", "\xE2\x82z", std::string(R) + std::string(R) + "z",
     std::string(R) + "z"},
    {"CutFourByteAtTheEnd", "a\xF0\x9F\x98", "a" + std::string(R) + std::string(R) + std::string(R),
     "a" + std::string(R)},
    {"CutBeforeAnotherLead", "\xE2\x82\xD0\x9A", std::string(R) + std::string(R) + "\xD0\x9A",
     std::string(R) + "\xD0\x9A"},
    // No valid start: one U+FFFD per byte under both rules.
    {"LoneContinuation", "\x80x", std::string(R) + "x", std::string(R) + "x"},
    {"Overlong", "\xC0\x80", std::string(R) + std::string(R), std::string(R) + std::string(R)},
    {"EncodedSurrogate", "\xED\xA0\x80", std::string(R) + std::string(R) + std::string(R),
     std::string(R) + std::string(R) + std::string(R)},
    {"AboveU10FFFF", "\xF4\x90\x80\x80",
     std::string(R) + std::string(R) + std::string(R) + std::string(R),
     std::string(R) + std::string(R) + std::string(R) + std::string(R)},
    {"NeverALead", "\xFF\xF5", std::string(R) + std::string(R), std::string(R) + std::string(R)},
};

class Mend : public testing::TestWithParam<MendCase> {};

TEST_P(Mend, EachRule) {
    using namespace platform::text;
    EXPECT_EQ(ToValidUtf8PerByte(GetParam().In), GetParam().PerByte);
    EXPECT_EQ(ToValidUtf8PerSubpart(GetParam().In), GetParam().PerSubpart);
    std::string appended = "<";
    AppendValidUtf8PerSubpart(appended, GetParam().In);
    EXPECT_EQ(appended, "<" + GetParam().PerSubpart);
}

INSTANTIATE_TEST_SUITE_P(All, Mend, testing::ValuesIn(MEND_CASES), testsupport::CaseName());

// The one code-point writer: every length boundary, and what has no UTF-8 form.
TEST(AppendCodePoint, LengthBoundariesAndNonScalars) {
    const std::pair<char32_t, std::string_view> cases[] = {
        {0x00, std::string_view("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xD800, R},
        {0xDFFF, R},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x110000, R},
    };
    for (const auto& [cp, want] : cases) {
        std::string out;
        platform::text::AppendCodePoint(out, cp);
        EXPECT_EQ(out, want) << std::hex << static_cast<unsigned>(cp);
    }
}

}  // namespace
