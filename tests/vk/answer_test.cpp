// How the outbox reads an outcome of messages.send: taken, worth the same request again, or
// final. Real answers of VK from the shared fixtures, beside the ways a request fails below it.
#include <gtest/gtest.h>

#include <string>

#include "support/named_case.hpp"
#include "support/read_file.hpp"
#include "vk/message_internal.hpp"

namespace vk::detail {
namespace {

using Kind = Answer::Kind;
using testsupport::PrintTo;

struct AnswerCase {
    const char* Name;
    long Status;  // 0: the request failed with `Failure`
    std::string Body;
    Kind Want;
    std::int64_t Code = 0;
    std::string Text{};
    platform::Errc Failure = platform::Errc::Transport;
    const char* Fixture = nullptr;  // the body from ../shared/fixtures/vk/ instead
};

const AnswerCase ANSWER_CASES[] = {
    {"MessageId", 200, R"({"response":123})", Kind::Sent},
    {"PeerIdsForm",
     200,
     "",
     Kind::Sent,
     0,
     "",
     {},
     "messages_send_response_peer_ids_2023_vknet_issue1509.json"},
    {"TooManyHeals", 200,
     R"({"error":{"error_code":6,"error_msg":"Too many requests per second"}})", Kind::Heals, 6,
     "Too many requests per second"},
    {"InternalErrorHeals", 200,
     R"({"error":{"error_code":10,"error_msg":"Internal server error"}})", Kind::Heals, 10,
     "Internal server error"},
    {"BadTokenIsFinal",
     200,
     "",
     Kind::Final,
     5,
     "User authorization failed: invalid access_token (4).",
     {},
     "api_error_5_invalid_token_2018_pastebin_cG5XTd7V.json"},
    {"BadParameterIsFinal",
     200,
     "",
     Kind::Final,
     100,
     "One of the parameters specified was missing or invalid: file is undefined",
     {},
     "api_error_100_2019_VKCOM_bot-example-php_issue11.json"},
    {"NoPermissionIsFinal", 200,
     R"({"error":{"error_code":901,"error_msg":"Can't send messages for users without permission"}})",
     Kind::Final, 901, "Can't send messages for users without permission"},
    {"ErrorWithoutCode", 200, R"({"error":{}})", Kind::Final, 0},
    // A status of 500 or more heals whatever the body; another one needs VK's own error.
    {"BadGateway", 502, "<html>502</html>", Kind::Heals, HTTP_STATUS, "HTTP status 502"},
    {"UnavailableWithAnError", 503, R"({"error":{"error_code":5}})", Kind::Heals, HTTP_STATUS,
     "HTTP status 503"},
    {"NotFoundWithoutError", 404, R"({"response":1})", Kind::Final, HTTP_STATUS, "HTTP status 404"},
    {"NotFoundWithAnError", 404, R"({"error":{"error_code":6}})", Kind::Heals, 6},
    // Not what VK writes: refused, never taken for a message sent.
    {"Html", 200, "<html>ok</html>", Kind::Final, UNREADABLE},
    {"Empty", 200, "", Kind::Final, UNREADABLE},
    {"TopLevelArray", 200, R"([{"response":1}])", Kind::Final, UNREADABLE},
    {"TextAfterTheObject", 200, R"({"response":1} {)", Kind::Final, UNREADABLE},
    // No answer: worth the same request again, but for one too large to read.
    {"Transport", 0, "", Kind::Heals, NO_ANSWER, "", platform::Errc::Transport},
    {"Timeout", 0, "", Kind::Heals, TIMED_OUT, "", platform::Errc::Timeout},
    {"TooLarge", 0, "", Kind::Final, UNREADABLE, "", platform::Errc::TooLarge},
};

class ReadAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(ReadAnswer, Classifies) {
    const AnswerCase& row = GetParam();
    platform::Result<platform::http::Response> outcome = row.Failure;
    if (row.Status != 0) {
        platform::http::Response response;
        response.Status = row.Status;
        response.Body = row.Body;
        if (row.Fixture != nullptr) {
            if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures";
            response.Body = testsupport::ReadFile(testsupport::Fixtures() + "/vk/" + row.Fixture);
            ASSERT_FALSE(response.Body.empty()) << row.Fixture;
        }
        outcome = std::move(response);
    }
    const Answer got = readAnswer(outcome);
    EXPECT_EQ(got.What, row.Want);
    EXPECT_EQ(got.Code, row.Code);
    if (!row.Text.empty()) {
        EXPECT_EQ(got.Text, row.Text);
    }
}

INSTANTIATE_TEST_SUITE_P(All, ReadAnswer, testing::ValuesIn(ANSWER_CASES), testsupport::CaseName());

}  // namespace
}  // namespace vk::detail
