// How the Long Poll intake reads VK's answers and builds its requests; the poller itself runs
// against a fake VK in long_poll_test.cpp.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/named_case.hpp"
#include "support/read_file.hpp"
#include "vk/long_poll_internal.hpp"

namespace {

using namespace std::chrono_literals;
using platform::Errc;
using platform::Result;
using platform::http::Response;
using testsupport::PrintTo;
using vk::LongPollStatus;
using vk::detail::CheckAnswer;

// Wraps the body in a Result that holds a response, whatever the status. A 502 built here is
// therefore still an answer that arrived, unlike the Errc rows below, where there is no response
// to read.
Result<Response> answered(std::string body, long status = 200) {
    Response response;
    response.Status = status;
    response.Body = std::move(body);
    return response;
}

// The faults every answer shares, whichever request it answers: no answer, a failing server,
// an answer that is no JSON object.
struct FaultCase {
    const char* Name;
    // Holds either an Errc or a response, so one table can list failures of the request itself
    // beside answers that came but are of no use.
    Result<Response> Outcome;
    LongPollStatus Want;
};

// BadGateway carries a body that reads as a valid empty a_check batch, so that row passes only if
// the status is judged before the body. TooLarge is an Errc like the two rows above it, yet it
// counts as Unreadable, not as a transport fault.
const FaultCase FAULT_CASES[] = {
    {"NoConnection", Errc::Transport, LongPollStatus::Transport},
    {"NoAnswerInTime", Errc::Timeout, LongPollStatus::Timeout},
    {"TooLarge", Errc::TooLarge, LongPollStatus::Unreadable},
    {"BadGateway", answered(R"({"ts":"1","updates":[]})", 502), LongPollStatus::HttpStatus},
    {"NotFoundPage", answered("<html>404</html>", 404), LongPollStatus::HttpStatus},
    {"NotJson", answered("<html>ok</html>"), LongPollStatus::Unreadable},
    {"AnArray", answered("[]"), LongPollStatus::Unreadable},
    {"Empty", answered(""), LongPollStatus::Unreadable},
};

// Adds nothing to the base: it ties the row type to a suite name, which TEST_P and
// INSTANTIATE_TEST_SUITE_P below must share.
class Fault : public testing::TestWithParam<FaultCase> {};

TEST_P(Fault, IsTheSameForBothRequests) {
    const auto& row = GetParam();
    const auto server = vk::detail::readServerAnswer(row.Outcome);
    // Has to be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(server.Fault.has_value());
    EXPECT_EQ(server.Fault->Kind, row.Want);
    const auto check = vk::detail::readCheckAnswer(row.Outcome);
    // The a_check reader reports a fault through its What field instead of an optional, so the
    // kind is checked first and Problem after it.
    EXPECT_EQ(check.What, CheckAnswer::Kind::Fault);
    EXPECT_EQ(check.Problem.Kind, row.Want);
}

INSTANTIATE_TEST_SUITE_P(All, Fault, testing::ValuesIn(FAULT_CASES), testsupport::CaseName());

// groups.getLongPollServer: the three values (the position as a text or a number), or VK's
// error by what it means for the operator, or an answer without all three.
struct ServerCase {
    const char* Name;
    std::string Body;
    // Empty means the answer must be read in full, and the three strings below are compared. When
    // set, only the kind and Code are.
    std::optional<LongPollStatus> Fault;
    std::string Server{};
    std::string Key{};
    std::string Ts{};
    // VK's error_code as it came. It stays 0 for an answer that is unreadable without being a VK
    // error, and the test compares that 0 too.
    std::int64_t Code = 0;
};

// The position comes out as text either way: 52 and "52" both give "52", while "1a" and 1.5 make
// the whole answer Unreadable. Codes 15 and 27 share NoAccess, and a code without a meaning of its
// own, such as 9, falls to VkError with the number kept.
const ServerCase SERVER_CASES[] = {
    {"Response", R"({"response":{"key":"5f1b","server":"https://lp.vk.com/whp/123","ts":"52"}})",
     std::nullopt, "https://lp.vk.com/whp/123", "5f1b", "52"},
    {"PositionAsNumber", R"({"response":{"ts":52,"server":"https://s","key":"k"}})", std::nullopt,
     "https://s", "k", "52"},
    {"BadToken",
     R"({"error":{"error_code":5,"error_msg":"User authorization failed"}})",
     LongPollStatus::BadToken,
     {},
     {},
     {},
     5},
    {"AccessDenied",
     R"({"error":{"error_code":15,"error_msg":"Access denied"}})",
     LongPollStatus::NoAccess,
     {},
     {},
     {},
     15},
    {"GroupAuthorization",
     R"({"error":{"error_code":27,"error_msg":"Group authorization failed"}})",
     LongPollStatus::NoAccess,
     {},
     {},
     {},
     27},
    {"BadParameter",
     R"({"error":{"error_code":100,"error_msg":"group_id is undefined"}})",
     LongPollStatus::BadGroup,
     {},
     {},
     {},
     100},
    {"OtherError",
     R"({"error":{"error_code":9,"error_msg":"Flood control"}})",
     LongPollStatus::VkError,
     {},
     {},
     {},
     9},
    {"NoKey", R"({"response":{"server":"https://s","ts":"1"}})", LongPollStatus::Unreadable},
    {"PositionNotDecimal", R"({"response":{"server":"https://s","key":"k","ts":"1a"}})",
     LongPollStatus::Unreadable},
    {"PositionAFraction", R"({"response":{"server":"https://s","key":"k","ts":1.5}})",
     LongPollStatus::Unreadable},
    {"ResponseNotAnObject", R"({"response":1})", LongPollStatus::Unreadable},
};

class Server : public testing::TestWithParam<ServerCase> {};

TEST_P(Server, Reads) {
    const auto& row = GetParam();
    const auto got = vk::detail::readServerAnswer(answered(row.Body));
    // Compares presence in both directions, so an unexpected fault fails as surely as a missing
    // one, and the dereference below is reached only when both sides hold a value.
    ASSERT_EQ(got.Fault.has_value(), row.Fault.has_value());
    if (row.Fault) {
        EXPECT_EQ(got.Fault->Kind, *row.Fault);
        EXPECT_EQ(got.Fault->Code, row.Code);
        return;
    }
    EXPECT_EQ(got.Server, row.Server);
    EXPECT_EQ(got.Key, row.Key);
    EXPECT_EQ(got.Ts, row.Ts);
}

INSTANTIATE_TEST_SUITE_P(All, Server, testing::ValuesIn(SERVER_CASES), testsupport::CaseName());

// VK's own error answer, as it came for another method: the kind, the code and VK's text.
TEST(LongPollServer, ReadsVksErrorAnswer) {
    if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures";
    const std::string body = testsupport::ReadFile(testsupport::Fixtures() +
                                                   "/vk/api_error_5_invalid_token_2018_pastebin_"
                                                   "cG5XTd7V.json");
    // An empty body would itself be read as Unreadable, so a file that could not be read is told
    // apart here from a reader that picks the wrong kind.
    ASSERT_FALSE(body.empty());
    const auto got = vk::detail::readServerAnswer(answered(body));
    ASSERT_TRUE(got.Fault.has_value());
    EXPECT_EQ(got.Fault->Kind, LongPollStatus::BadToken);
    // The text is compared whole, with the "(4)" that ends it. That number is part of VK's message
    // and plays no part in choosing the kind.
    EXPECT_EQ(got.Fault->Text, "User authorization failed: invalid access_token (4).");
}

// a_check: a batch with each update's exact text, or a failed code, or what cannot be used.
struct CheckCase {
    const char* Name;
    std::string Body;
    CheckAnswer::Kind Want;
    // Empty is a real expectation for failed 2 and 3, which bring no position. In Fault rows this
    // and the fields below are not looked at.
    std::string Ts{};
    std::vector<std::string> Updates{};
    std::int64_t Failed = 0;
};

// In Batch, the blank, comma and line feed between the two updates belong to neither, while the
// blank inside the first one stays. UpdatesKeptByteForByte has an escape left undecoded and a raw
// 0xFF byte, which is not valid UTF-8, so parsing and writing the update out again could not be
// relied on to give the same bytes. A failed 1 without ts is a Fault because there is no position
// to go on from, whereas 2 and 3 need none.
const CheckCase CHECK_CASES[] = {
    {"Batch",
     "{\"ts\":\"53\",\"updates\":[{\"type\":\"message_new\", \"object\":{}} ,\n{\"a\":1}]}",
     CheckAnswer::Kind::Updates,
     "53",
     {R"({"type":"message_new", "object":{}})", R"({"a":1})"}},
    {"UpdatesKeptByteForByte",
     "{\"ts\":\"7\",\"updates\":[{\"text\":\"\\u0416\xFF\"}]}",
     CheckAnswer::Kind::Updates,
     "7",
     {"{\"text\":\"\\u0416\xFF\"}"}},
    {"EmptyBatch", R"({"ts":"53","updates":[]})", CheckAnswer::Kind::Updates, "53"},
    {"HistoryLost", R"({"failed":1,"ts":60})", CheckAnswer::Kind::Failed, "60", {}, 1},
    {"KeyExpired", R"({"failed":2})", CheckAnswer::Kind::Failed, "", {}, 2},
    {"InformationLost", R"({"failed":3})", CheckAnswer::Kind::Failed, "", {}, 3},
    {"UnknownFailure",
     R"({"failed":4,"min_version":0,"max_version":1})",
     CheckAnswer::Kind::Failed,
     "",
     {},
     4},
    {"HistoryLostWithoutPosition", R"({"failed":1})", CheckAnswer::Kind::Fault},
    {"NoPosition", R"({"updates":[{}]})", CheckAnswer::Kind::Fault},
    {"UpdatesNotAList", R"({"ts":"5","updates":{"type":"message_new"}})", CheckAnswer::Kind::Fault},
    {"FailedNotANumber", R"({"ts":"5","failed":"2"})", CheckAnswer::Kind::Fault},
    {"CutShort", R"({"ts":"5","updates":[{"type":)", CheckAnswer::Kind::Fault},
};

class Check : public testing::TestWithParam<CheckCase> {};

TEST_P(Check, Reads) {
    const auto& row = GetParam();
    const auto got = vk::detail::readCheckAnswer(answered(row.Body));
    ASSERT_EQ(got.What, row.Want);
    if (row.Want == CheckAnswer::Kind::Fault) {
        // These bodies all arrive with status 200, so the fault can only lie in their content.
        EXPECT_EQ(got.Problem.Kind, LongPollStatus::Unreadable);
        return;
    }
    EXPECT_EQ(got.Ts, row.Ts);
    EXPECT_EQ(got.Updates, row.Updates);
    // Checked for batches as well, where it must still be 0, just as a failed answer must leave
    // Updates empty.
    EXPECT_EQ(got.Failed, row.Failed);
}

INSTANTIATE_TEST_SUITE_P(All, Check, testing::ValuesIn(CHECK_CASES), testsupport::CaseName());

// The method's parameters in order with the token as it is; a_check's key and position escaped,
// after the server's own query when it has one, and over TLS when the server names no scheme.
TEST(LongPollUrls, CarryTheirParameters) {
    EXPECT_EQ(vk::detail::serverUrl("https://api.vk.com", "t0k", 123, "5.199"),
              "https://api.vk.com/method/groups.getLongPollServer?access_token=t0k&group_id=123"
              "&v=5.199");
    // A bare + in a query is commonly decoded as a space, which would change the key, so a+b/c=
    // must go out as a%2Bb%2Fc%3D. The wait is written as a plain count of seconds: 25s becomes
    // 25.
    EXPECT_EQ(vk::detail::checkUrl("https://lp.vk.com/whp/123", "a+b/c=", "52", 25s),
              "https://lp.vk.com/whp/123?act=a_check&key=a%2Bb%2Fc%3D&ts=52&wait=25");
    // The query has already begun with x=1, so the parameters join with &. A second ? would become
    // part of the value of x.
    EXPECT_EQ(vk::detail::checkUrl("https://lp.vk.com/wh?x=1", "k", "1", 1s),
              "https://lp.vk.com/wh?x=1&act=a_check&key=k&ts=1&wait=1");
    EXPECT_EQ(vk::detail::checkUrl("lp.vk.com/wh1", "k", "1", 1s),
              "https://lp.vk.com/wh1?act=a_check&key=k&ts=1&wait=1");
}

// 1, 2, 4 ... up to the most, which also holds for a count of failures that would overflow.
TEST(LongPollBackoff, DoublesUpToTheMost) {
    // The wait is 1 s times 2 to the power of failures minus one: 6 failures give 32 s, and 7
    // would give 64 s, so the bound of 60 s takes over from there.
    const std::pair<int, std::chrono::milliseconds> cases[] = {
        {1, 1s}, {2, 2s}, {3, 4s}, {6, 32s}, {7, 60s}, {8, 60s}, {100'000, 60s}};
    for (const auto& [failures, want] : cases) {
        // The failure count is printed with a mismatch, since all rows run inside one test and
        // have no names.
        EXPECT_EQ(vk::detail::backoffAfter(failures, 1s, 60s), want) << failures;
    }
}

}  // namespace
