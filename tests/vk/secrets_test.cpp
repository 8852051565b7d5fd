/*
 * These tests pin how the bot turns its four VK environment variables into values, and what it
 * tells the operator about bad ones. The group id parser is checked first by itself, then
 * vk::init, which fills variables of the vk namespace that outlive a single test. The warning
 * tests then go two ways: through the environment, vk::init and StartupWarnings, or straight into
 * CheckValues with literal values. Either way the resulting list goes to NotReadyReason, which
 * must speak up just for warnings that stop the bot's work.
 */
#include "vk/secrets.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/environment.hpp"
#include "support/named_case.hpp"
#include "vk/secrets_internal.hpp"

namespace {

using testsupport::PrintTo;

// Want is 0 both for a text that is refused and for an empty one, so the parsed number alone
// cannot tell a bad id from a missing one.
struct GroupIdCase {
    const char* Name;
    std::string_view Text;
    std::int64_t Want;
};

// Out-of-range ids clamp to these two limits instead of wrapping or reading as 0.
constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
constexpr auto MIN = std::numeric_limits<std::int64_t>::min();

// A bad character outranks overflow: twenty nines give MAX, but the same digits followed by "x"
// give 0. The parser therefore cannot return as soon as it overflows; it has to look at the rest
// of the text first. One leading sign is allowed, and blanks are not skipped on either side.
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
    // The blanks, the percent sign and the line feed must come through as they are: init neither
    // trims nor decodes. Only the group id is converted, "+42" becoming 42.
    environment.Set("VK_TOKEN", " token ");
    environment.Set("VK_SECRET_KEY", "se%cret");
    environment.Set("VK_GROUP_ID", "+42");
    environment.Set("VK_CONFIRMATION_STRING", "conf\n");
    vk::init();
    EXPECT_EQ(vk::TOKEN, " token ");
    EXPECT_EQ(vk::SECRET_KEY, "se%cret");
    EXPECT_EQ(vk::GROUPID, 42);
    EXPECT_EQ(vk::CONFIRMATION_STRING, "conf\n");

    // Covers both kinds of missing value, unset and set to nothing. The second init has to
    // overwrite what the first one stored; if it skipped missing variables, " token " and 42 would
    // still be there.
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

// The order in Want counts, because whole vectors are compared: token, secret, group id,
// confirmation.
struct WarningCase {
    const char* Name;
    const char* Token;  // nullptr: unset
    const char* Secret;
    const char* GroupId;
    const char* Confirmation;
    // Each warning as "<variable>", or "<variable>~" when the bot can do its work all the same.
    std::vector<std::string> Want;
};

// An empty secret is marked "~", since the bot still works without one, while a secret with a
// stray line feed blocks. New rows should keep "tok-" and "sec-77b2" in their credentials, because
// the test searches the warnings for exactly these pieces.
const WarningCase WARNING_CASES[] = {
    {"AllSet", "tok-4af1", "sec-77b2", "42", "c0nf", {}},
    {"AllUnset",
     nullptr,
     nullptr,
     nullptr,
     nullptr,
     {"VK_TOKEN", "VK_SECRET_KEY~", "VK_GROUP_ID", "VK_CONFIRMATION_STRING"}},
    {"AllEmpty",
     "",
     "",
     "",
     "",
     {"VK_TOKEN", "VK_SECRET_KEY~", "VK_GROUP_ID", "VK_CONFIRMATION_STRING"}},
    {"OnlyTheSecretEmpty", "tok-4af1", "", "42", "c0nf", {"VK_SECRET_KEY~"}},
    {"GroupIdNotDecimal", "tok-4af1", "sec-77b2", "12a", "c0nf", {"VK_GROUP_ID"}},
    {"GroupIdAsVkWritesItInAddresses", "tok-4af1", "sec-77b2", "club123", "c0nf", {"VK_GROUP_ID"}},
    {"GroupIdWithBlank", "tok-4af1", "sec-77b2", " 42", "c0nf", {"VK_GROUP_ID"}},
    {"GroupIdSignOnly", "tok-4af1", "sec-77b2", "-", "c0nf", {"VK_GROUP_ID"}},
    {"GroupIdPlus", "tok-4af1", "sec-77b2", "+42", "c0nf", {}},
    // Decimal, yet no community's id: it must be positive and fit.
    {"GroupIdZero", "tok-4af1", "sec-77b2", "0", "c0nf", {"VK_GROUP_ID"}},
    {"GroupIdAsAWallOwner", "tok-4af1", "sec-77b2", "-42", "c0nf", {"VK_GROUP_ID"}},
    {"GroupIdTwentyNines", "tok-4af1", "sec-77b2", "99999999999999999999", "c0nf", {"VK_GROUP_ID"}},
    // What copying leaves behind: a blank or a line feed that VK's values never hold.
    {"TokenWithBlank", "tok-4af1 ", "sec-77b2", "42", "c0nf", {"VK_TOKEN"}},
    {"TokenWithLineFeedInside", "tok-\n4af1", "sec-77b2", "42", "c0nf", {"VK_TOKEN"}},
    {"SecretEndsWithLineFeed", "tok-4af1", "sec-77b2\n", "42", "c0nf", {"VK_SECRET_KEY"}},
    {"ConfirmationStartsWithBlank",
     "tok-4af1",
     "sec-77b2",
     "42",
     " c0nf",
     {"VK_CONFIRMATION_STRING"}},
};

class Warnings : public testing::TestWithParam<WarningCase> {};

// One line per variable, naming it; never a credential; the readiness names exactly the ones
// that stop the bot's work.
TEST_P(Warnings, NameTheVariableNeverACredential) {
    const WarningCase& row = GetParam();
    testsupport::ScopedEnvironment environment(
        {"VK_TOKEN", "VK_SECRET_KEY", "VK_GROUP_ID", "VK_CONFIRMATION_STRING"});
    // A null value leaves the variable alone, so the AllUnset row relies on all four being unset
    // once the environment object exists.
    const auto set = [&](const char* name, const char* value) {
        if (value != nullptr) environment.Set(name, value);
    };
    set("VK_TOKEN", row.Token);
    set("VK_SECRET_KEY", row.Secret);
    set("VK_GROUP_ID", row.GroupId);
    set("VK_CONFIRMATION_STRING", row.Confirmation);
    // Has to run after the variables are set and before StartupWarnings, which takes no arguments
    // and so depends on process state.
    vk::init();
    std::vector<std::string> got;
    std::vector<std::string> blocking;
    const auto warnings = vk::StartupWarnings();
    for (const auto& warning : warnings) {
        const std::string text = warning.Text();
        // Relies on every warning starting with the variable's name and a blank; without a blank
        // the whole text would be taken as the name.
        const std::string variable = text.substr(0, text.find(' '));
        got.push_back(variable + (warning.Serves ? "~" : ""));
        if (!warning.Serves) blocking.push_back(variable);
        // A value may itself hold a line feed, yet its warning must stay on one line.
        EXPECT_EQ(text.find('\n'), std::string::npos);
        // Searches for the prefix alone because one row breaks the token right after "tok-", where
        // a search for the full token would find nothing.
        EXPECT_EQ(text.find("tok-"), std::string::npos) << text;
        EXPECT_EQ(text.find("sec-77b2"), std::string::npos) << text;
    }
    EXPECT_EQ(got, row.Want);
    const std::string reason = vk::NotReadyReason(warnings);
    EXPECT_EQ(reason.empty(), blocking.empty()) << reason;
    for (const auto& variable : blocking) {
        EXPECT_NE(reason.find(variable), std::string::npos) << reason;
    }
    // Looks for the phrase and not just the name, since a malformed secret may rightly appear in
    // the reason; a missing one may not.
    EXPECT_EQ(reason.find("VK_SECRET_KEY is unset"), std::string::npos) << reason;
}

INSTANTIATE_TEST_SUITE_P(All, Warnings, testing::ValuesIn(WARNING_CASES), testsupport::CaseName());

// Calls CheckValues directly, so neither the environment nor vk::init plays a part. The control
// byte 0x1b inside the group id must come out as the four visible characters \x1b, so that
// printing the warning cannot drive a terminal.
TEST(Warnings, SayWhatIsWrong) {
    const auto warnings = vk::CheckValues(
        {.Token = "t", .SecretKey = "", .GroupId = "4\x1b[2J2", .Confirmation = "c"});
    // ASSERT ends the test on a wrong count, so the indexing below cannot run past the end.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].Text(),
              "VK_SECRET_KEY is unset or empty: events are accepted from anyone who reaches the "
              "endpoint, who can then make the community send messages to any conversation");
    EXPECT_EQ(warnings[1].Text(),
              "VK_GROUP_ID \"4\\x1b[2J2\" is not a decimal number: it reads as 0, and VK cannot "
              "confirm this server");
    // The reason keeps just the part of the warning before the colon, and leaves out the empty
    // secret because that one does not block.
    EXPECT_EQ(vk::NotReadyReason(warnings), "VK_GROUP_ID \"4\\x1b[2J2\" is not a decimal number");

    // The forms in which VK shows a community's id, with what to write instead.
    const auto club = vk::CheckValues(
        {.Token = "t", .SecretKey = "s", .GroupId = "club123", .Confirmation = "c"});
    ASSERT_EQ(club.size(), 1u);
    EXPECT_EQ(club[0].Text(),
              "VK_GROUP_ID \"club123\" is not a decimal number: it reads as 0, and VK cannot "
              "confirm this server; write the number alone: 123");
    // Unlike "club123", "-123" is a valid decimal number, so it fails on its sign and gets a
    // different message. The advice is the same for both: write 123.
    const auto owner =
        vk::CheckValues({.Token = "t", .SecretKey = "s", .GroupId = "-123", .Confirmation = "c"});
    ASSERT_EQ(owner.size(), 1u);
    EXPECT_EQ(owner[0].Text(),
              "VK_GROUP_ID \"-123\" is not a community's id: that is a positive number, which "
              "VK's confirmation event names; write the number alone: 123");
}

// Long Poll as the intake: without the callback listener the secret and the confirmation have
// no use, so an empty secret is no open endpoint; the token and the group are what polling needs,
// and their warnings say so. With the listener on beside it, its values are warned about, but
// none of them keeps the bot from its work.
struct UsesCase {
    const char* Name;
    vk::Uses Uses;
    vk::Values Values;
    std::vector<std::string> Want;  // each warning's text
    // The blocking warnings, each cut before its colon and joined with "; ". Empty when none of
    // them blocks.
    std::string NotReady;
};

// In the second row the empty secret and confirmation raise no warning, as the endpoint is off. In
// the third the endpoint is on, so " s" and the empty confirmation are reported, yet NotReady
// stays empty because Long Poll does the intake.
const UsesCase USES_CASES[] = {
    {"LongPollAloneNothingSet",
     {.CallbackIntake = false, .CallbackEndpoint = false, .LongPoll = true},
     {},
     {"VK_TOKEN is unset or empty: VK will refuse every reply, and Long Poll cannot start",
      "VK_GROUP_ID is unset or empty: Long Poll cannot ask VK for the community's events"},
     "VK_TOKEN is unset or empty; VK_GROUP_ID is unset or empty"},
    {"LongPollAloneGroupAsInItsAddress",
     {.CallbackIntake = false, .CallbackEndpoint = false, .LongPoll = true},
     {.Token = "t", .SecretKey = "", .GroupId = "club123", .Confirmation = ""},
     {"VK_GROUP_ID \"club123\" is not a decimal number: it reads as 0, and VK's Long Poll "
      "refuses it; write the number alone: 123"},
     "VK_GROUP_ID \"club123\" is not a decimal number"},
    {"LongPollBesideTheEndpoint",
     {.CallbackIntake = false, .CallbackEndpoint = true, .LongPoll = true},
     {.Token = "t", .SecretKey = " s", .GroupId = "42", .Confirmation = ""},
     {"VK_SECRET_KEY starts or ends with a blank or a control character: the secret of VK's "
      "events cannot match it, and every event is ignored",
      "VK_CONFIRMATION_STRING is unset or empty: VK cannot confirm this server"},
     ""},
};

class IntakeWarnings : public testing::TestWithParam<UsesCase> {};

TEST_P(IntakeWarnings, AreWhatTheIntakeNeeds) {
    const auto& row = GetParam();
    // Passes the uses explicitly. The calls above that leave them out get the callback wording,
    // such as "VK cannot confirm this server".
    const auto warnings = vk::CheckValues(row.Values, row.Uses);
    std::vector<std::string> got;
    for (const auto& warning : warnings) got.push_back(warning.Text());
    EXPECT_EQ(got, row.Want);
    EXPECT_EQ(vk::NotReadyReason(warnings), row.NotReady);
}

INSTANTIATE_TEST_SUITE_P(All, IntakeWarnings, testing::ValuesIn(USES_CASES),
                         testsupport::CaseName());

}  // namespace
