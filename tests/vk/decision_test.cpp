// The endpoint's and the dialogue's decisions, without sockets: what the callback handler does
// with a decoded event, and how a message text names a card.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

#include "support/named_case.hpp"
#include "vk/callback_cases.hpp"
#include "vk/handlers_internal.hpp"

namespace vk::detail {
namespace {

using testsupport::CallbackCase;
using testsupport::PrintTo;

// Each row becomes one test that runs the raw body through decodeMessageRequest and then
// decideCallback, so its expectations cover both steps together.
class Decision : public testing::TestWithParam<CallbackCase> {};

// An action's count as the table writes it: "type/outcome".
std::string counted(const CallbackAction& action) {
    using Type = CallbackAction::EventType;
    using Outcome = CallbackAction::EventOutcome;
    const char* type = action.Type == Type::MessageNew     ? "message_new"
                       : action.Type == Type::Confirmation ? "confirmation"
                                                           : "other";
    const char* outcome = "ignored";
    switch (action.Outcome) {
        case Outcome::Ok:
            outcome = "ok";
            break;
        case Outcome::Confirmation:
            outcome = "confirmation";
            break;
        case Outcome::BadRequest:
            outcome = "bad_request";
            break;
        case Outcome::Overloaded:
            outcome = "overloaded";
            break;
        case Outcome::Repeat:
            outcome = "repeat";
            break;
        case Outcome::Acknowledged:
            outcome = "acknowledged";
            break;
        case Outcome::Stopping:
            outcome = "stopping";
            break;
        case Outcome::Ignored:
            break;
    }
    return std::string(type) + "/" + outcome;
}

// What the caller would receive: the status (400 once the body did not fit, whatever is
// written after it), the content type and body of the reply if one is written, and the task.
TEST_P(Decision, AnswersAndStartsAsTheEndpointMust) {
    const CallbackCase& row = GetParam();
    const DecodedRequest decoded = decodeMessageRequest(row.Body);
    const CallbackConfig config{.SecretKey = row.SecretKey,
                                .GroupId = row.GroupId,
                                .Confirmation = testsupport::CALLBACK_CONFIRMATION};
    const CallbackAction action = decideCallback(decoded, config);
    EXPECT_EQ(action.Malformed ? 400u : 200u, row.Status);
    // Without a reply the row must hold no content type at all, which differs from an empty one.
    EXPECT_EQ(action.Reply ? std::optional(testsupport::CALLBACK_TEXT_PLAIN) : std::nullopt,
              row.ContentType);
    // A missing reply and an empty one look the same here, since value_or turns both into ""; the
    // content type check above tells them apart.
    EXPECT_EQ(action.Reply.value_or(""), row.Reply);
    EXPECT_EQ(action.Search, row.Task);
    EXPECT_EQ(counted(action), row.Counted);
}

INSTANTIATE_TEST_SUITE_P(All, Decision, testing::ValuesIn(testsupport::CALLBACK_CASES),
                         testsupport::CaseName());

// Every event type VK documents for communities, with the right secret and a wrong one: VK wants
// "ok" for each notification (and stops sending after several errors in a row), so every event
// whose secret checks out is answered; only "message_new" starts a search.
class VkEvent : public testing::TestWithParam<std::tuple<std::string_view, bool>> {};

TEST_P(VkEvent, IsAnsweredByItsSecret) {
    const auto [type, right] = GetParam();
    const CallbackCase row = testsupport::VkEventCase(type, right);
    const CallbackConfig config{.SecretKey = testsupport::CALLBACK_SECRET,
                                .GroupId = 123,
                                .Confirmation = testsupport::CALLBACK_CONFIRMATION};
    const CallbackAction action = decideCallback(decodeMessageRequest(row.Body), config);
    EXPECT_FALSE(action.Malformed);
    EXPECT_EQ(action.Reply.value_or(""), row.Reply);
    EXPECT_EQ(action.Reply.has_value(), right);
    EXPECT_EQ(action.Search, row.Task);
    EXPECT_EQ(counted(action), row.Counted);
}

INSTANTIATE_TEST_SUITE_P(
    All, VkEvent, testing::Combine(testing::ValuesIn(testsupport::VK_EVENT_TYPES), testing::Bool()),
    [](const auto& row) {
        return testsupport::VkEventName(std::get<0>(row.param), std::get<1>(row.param));
    });

constexpr auto NAME = Command::Form::Name;
constexpr auto CARD_ID = Command::Form::CardId;
constexpr auto WRONG = Command::Form::Wrong;

// Set and Number default to empty and are compared for every row, so the NAME and WRONG rows also
// check that no field is left filled by a text that names no card id.
struct CommandCase {
    const char* Name;
    std::string_view Text;
    Command::Form Kind;
    std::string_view Set = "";     // CARD_ID only
    std::string_view Number = "";  // CARD_ID only
};

// Each single blank splits: "!s  123" gives "!s", "" and "123", hence an empty set with number
// 123, while "!s " gives only "!s" and "", one short of the three fields needed. A text that does
// not begin with exactly "!s" is a name, however many fields it has.
const CommandCase COMMAND_CASES[] = {
    {"SetAndNumber", "!s abc 123", CARD_ID, "abc", "123"},
    {"FourthFieldIgnored", "!s abc 123 456", CARD_ID, "abc", "123"},
    {"TwoBlanksGiveAnEmptySet", "!s  123", CARD_ID, "", "123"},
    {"TrailingBlankGivesAnEmptyNumber", "!s abc ", CARD_ID, "abc", ""},
    {"LongerFirstField", "!sfoo abc 123", CARD_ID, "abc", "123"},
    {"OtherWhiteSpaceStaysInAField", "!s a\nb 1\t2\r", CARD_ID, "a\nb", "1\t2\r"},
    {"CapitalSIsAName", "!S abc 123", NAME},
    {"BlankBeforeIsAName", " !s abc 123", NAME},
    {"EmptyTextIsAName", "", NAME},
    {"ExclamationMarkAloneIsAName", "!", NAME},
    {"OnlyTheCommand", "!s", WRONG},
    {"OneBlankGivesTwoFields", "!s ", WRONG},
    {"TwoFields", "!s abc", WRONG},
    {"NoBlankAfterTheCommand", "!sabc 123", WRONG},
    {"TabsDoNotSplit", "!s\tabc\t123", WRONG},
};

class ParseCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(ParseCommand, ReadsTheFields) {
    const CommandCase& row = GetParam();
    const Command got = parseCommand(row.Text);
    EXPECT_EQ(got.Kind, row.Kind);
    EXPECT_EQ(got.Set, row.Set);
    EXPECT_EQ(got.Number, row.Number);
}

INSTANTIATE_TEST_SUITE_P(All, ParseCommand, testing::ValuesIn(COMMAND_CASES),
                         testsupport::CaseName());

}  // namespace
}  // namespace vk::detail
