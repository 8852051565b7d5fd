#include "vk/secrets.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "support/environment.hpp"
#include "support/named_case.hpp"
#include "vk/secrets_internal.hpp"

namespace {

struct GroupIdCase {
    const char* Name;
    std::string_view Text;
    std::int64_t Want;
};

constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
constexpr auto MIN = std::numeric_limits<std::int64_t>::min();

const GroupIdCase GROUP_ID_CASES[] = {
    {"Empty", "", 0},
    {"Plain", "123456789", 123456789},
    {"Plus", "+42", 42},
    {"Minus", "-7", -7},
    {"LeadingZeros", "007", 7},
    {"Letters", "abc", 0},
    {"DigitsThenLetter", "12a", 0},
    {"BlankBefore", " 12", 0},
    {"BlankAfter", "12 ", 0},
    {"Underscore", "1_000", 0},
    {"HexPrefix", "0x10", 0},
    {"Fraction", "4.2", 0},
    {"Exponent", "1e3", 0},
    {"SignOnly", "-", 0},
    {"TwoSigns", "+-1", 0},
    {"Max", "9223372036854775807", MAX},
    {"Min", "-9223372036854775808", MIN},
    {"JustAboveMax", "9223372036854775808", MAX},
    {"JustBelowMin", "-9223372036854775809", MIN},
    {"TwentyNines", "99999999999999999999", MAX},
    {"MinusTwentyNines", "-99999999999999999999", MIN},
    {"HugeThenLetter", "99999999999999999999x", 0},
    {"NonAsciiDigit", "\xD9\xA1", 0},  // ARABIC-INDIC DIGIT ONE
};

class GroupId : public testing::TestWithParam<GroupIdCase> {};

TEST_P(GroupId, Parses) { EXPECT_EQ(vk::detail::parseGroupId(GetParam().Text), GetParam().Want); }

INSTANTIATE_TEST_SUITE_P(All, GroupId, testing::ValuesIn(GROUP_ID_CASES), testsupport::CaseName());

TEST(Init, ReadsTheFourVariablesUnchanged) {
    testsupport::ScopedEnvironment environment(
        {"VK_TOKEN", "VK_SECRET_KEY", "VK_GROUP_ID", "VK_CONFIRMATION_STRING"});
    environment.Set("VK_TOKEN", " token ");
    environment.Set("VK_SECRET_KEY", "se%cret");
    environment.Set("VK_GROUP_ID", "+42");
    environment.Set("VK_CONFIRMATION_STRING", "conf\n");
    vk::init();
    EXPECT_EQ(vk::TOKEN, " token ");
    EXPECT_EQ(vk::SECRET_KEY, "se%cret");
    EXPECT_EQ(vk::GROUPID, 42);
    EXPECT_EQ(vk::CONFIRMATION_STRING, "conf\n");

    environment.Unset("VK_TOKEN");
    environment.Set("VK_SECRET_KEY", "");
    environment.Unset("VK_GROUP_ID");
    environment.Unset("VK_CONFIRMATION_STRING");
    vk::init();
    EXPECT_EQ(vk::TOKEN, "");
    EXPECT_EQ(vk::SECRET_KEY, "");
    EXPECT_EQ(vk::GROUPID, 0);
    EXPECT_EQ(vk::CONFIRMATION_STRING, "");
}

}  // namespace
