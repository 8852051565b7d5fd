#include "vk/secrets.hpp"

#include <limits>
#include <string>
#include <vector>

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

struct WarningCase {
    const char* Name;
    const char* Token;  // nullptr: unset
    const char* Secret;
    const char* GroupId;
    const char* Confirmation;
    // Each warning as "<variable>" or "<variable>!" when it is written in every mode.
    std::vector<std::string> Want;
};

const WarningCase WARNING_CASES[] = {
    {"AllSet", "tok-4af1", "sec-77b2", "42", "c0nf", {}},
    {"AllUnset",
     nullptr,
     nullptr,
     nullptr,
     nullptr,
     {"VK_TOKEN", "VK_SECRET_KEY!", "VK_GROUP_ID", "VK_CONFIRMATION_STRING"}},
    {"AllEmpty",
     "",
     "",
     "",
     "",
     {"VK_TOKEN", "VK_SECRET_KEY!", "VK_GROUP_ID", "VK_CONFIRMATION_STRING"}},
    {"OnlyTheSecretEmpty", "tok-4af1", "", "42", "c0nf", {"VK_SECRET_KEY!"}},
    {"GroupIdNotDecimal", "tok-4af1", "sec-77b2", "12a", "c0nf", {"VK_GROUP_ID"}},
    {"GroupIdWithBlank", "tok-4af1", "sec-77b2", " 42", "c0nf", {"VK_GROUP_ID"}},
    {"GroupIdSignOnly", "tok-4af1", "sec-77b2", "-", "c0nf", {"VK_GROUP_ID"}},
    // Decimal, though beyond the range: it reads (clamped), so no warning.
    {"GroupIdTwentyNines", "tok-4af1", "sec-77b2", "-99999999999999999999", "c0nf", {}},
};

class Warnings : public testing::TestWithParam<WarningCase> {};

// One line per variable, naming it; the open endpoint in every mode; never a credential.
TEST_P(Warnings, NameTheVariableNeverACredential) {
    const WarningCase& row = GetParam();
    testsupport::ScopedEnvironment environment(
        {"VK_TOKEN", "VK_SECRET_KEY", "VK_GROUP_ID", "VK_CONFIRMATION_STRING"});
    const auto set = [&](const char* name, const char* value) {
        if (value != nullptr) environment.Set(name, value);
    };
    set("VK_TOKEN", row.Token);
    set("VK_SECRET_KEY", row.Secret);
    set("VK_GROUP_ID", row.GroupId);
    set("VK_CONFIRMATION_STRING", row.Confirmation);
    vk::init();
    std::vector<std::string> got;
    for (const auto& warning : vk::StartupWarnings()) {
        got.push_back(warning.Text.substr(0, warning.Text.find(' ')) +
                      (warning.EveryMode ? "!" : ""));
        EXPECT_EQ(warning.Text.find('\n'), std::string::npos);
        EXPECT_EQ(warning.Text.find("tok-4af1"), std::string::npos) << warning.Text;
        EXPECT_EQ(warning.Text.find("sec-77b2"), std::string::npos) << warning.Text;
    }
    EXPECT_EQ(got, row.Want);
}

INSTANTIATE_TEST_SUITE_P(All, Warnings, testing::ValuesIn(WARNING_CASES), testsupport::CaseName());

TEST(Warnings, SayWhatIsWrong) {
    testsupport::ScopedEnvironment environment(
        {"VK_TOKEN", "VK_SECRET_KEY", "VK_GROUP_ID", "VK_CONFIRMATION_STRING"});
    environment.Set("VK_TOKEN", "t");
    environment.Set("VK_GROUP_ID", "4\x1b[2J2");
    environment.Set("VK_CONFIRMATION_STRING", "c");
    vk::init();
    const auto warnings = vk::StartupWarnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].Text,
              "VK_SECRET_KEY is unset or empty: events are accepted from anyone who reaches the "
              "endpoint, who can then make the community send messages to any conversation");
    EXPECT_EQ(warnings[1].Text,
              "VK_GROUP_ID \"4\\x1b[2J2\" is not a decimal number: it reads as 0");
}

// Long Poll without the callback listener: the secret and the confirmation have no use, so an
// empty secret is no open endpoint; the token and the group are what polling needs.
TEST(Warnings, WithoutTheCallbackListenerOnlyWhatPollingNeeds) {
    testsupport::ScopedEnvironment environment(
        {"VK_TOKEN", "VK_SECRET_KEY", "VK_GROUP_ID", "VK_CONFIRMATION_STRING"});
    vk::init();
    std::vector<std::string> got;
    for (const auto& warning : vk::StartupWarnings(false, true)) {
        EXPECT_FALSE(warning.EveryMode) << warning.Text;
        got.push_back(warning.Text);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0],
              "VK_TOKEN is unset or empty: VK will refuse every reply, and Long Poll "
              "cannot start");
    EXPECT_EQ(got[1],
              "VK_GROUP_ID is unset or empty: Long Poll cannot ask VK for the community's "
              "events");
}

}  // namespace
