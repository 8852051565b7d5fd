// The callback endpoint over a real server on loopback, with the search task replaced by a
// recorder: what the caller receives, and which tasks start with which request.
#include "vk/handlers.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http_server/server.hpp"
#include "support/loopback_http.hpp"
#include "support/named_case.hpp"
#include "vk/secrets.hpp"

namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

std::mutex recordedMutex;
std::vector<vk::MessageRequest> recorded;

boost::asio::awaitable<void> record(vk::MessageRequest req) {
    std::lock_guard lock(recordedMutex);
    recorded.push_back(std::move(req));
    co_return;
}

std::size_t recordedCount() {
    std::lock_guard lock(recordedMutex);
    return recorded.size();
}

constexpr std::string_view SECRET = "s3cr3t";
constexpr std::string_view CONFIRMATION = "conf%s%d 100%";
constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";

struct ReplyCase {
    const char* Name;
    std::string_view SecretKey;  // SECRET_KEY
    std::int64_t GroupId;        // GROUPID
    std::string Body;
    unsigned Status;
    std::optional<std::string_view> ContentType;
    std::string_view Reply;
    bool Task;  // a search task starts
};

const std::string MESSAGE_NEW =
    R"({"type":"message_new","object":{"text":"Lightning Bolt","peer_id":2000000001},)"
    R"("group_id":123,"secret":"s3cr3t"})";

const ReplyCase REPLY_CASES[] = {
    {"MessageNew", SECRET, 123, MESSAGE_NEW, 200, TEXT_PLAIN, "ok", true},
    {"Confirmation", SECRET, 123, R"({"type":"confirmation","group_id":123,"secret":"s3cr3t"})",
     200, TEXT_PLAIN, CONFIRMATION, false},
    {"ConfirmationOtherGroup", SECRET, 123,
     R"({"type":"confirmation","group_id":124,"secret":"s3cr3t"})", 200, std::nullopt, "", false},
    {"ConfirmationWithoutGroupWhenNoneConfigured", SECRET, 0,
     R"({"type":"confirmation","secret":"s3cr3t"})", 200, TEXT_PLAIN, CONFIRMATION, false},
    {"WrongSecret", SECRET, 123, R"({"type":"message_new","secret":"s3cr3T"})", 200, std::nullopt,
     "", false},
    {"SecretPrefix", SECRET, 123, R"({"type":"message_new","secret":"s3cr3"})", 200, std::nullopt,
     "", false},
    {"MissingSecret", SECRET, 123, R"({"type":"confirmation","group_id":123})", 200, std::nullopt,
     "", false},
    {"NoSecretConfiguredNoneSent", "", 0, R"({"type":"confirmation"})", 200, TEXT_PLAIN,
     CONFIRMATION, false},
    {"NoSecretConfiguredEmptySent", "", 0, R"({"type":"message_new","secret":""})", 200, TEXT_PLAIN,
     "ok", true},
    {"NoSecretConfiguredOneSent", "", 0, R"({"type":"message_new","secret":"x"})", 200,
     std::nullopt, "", false},
    {"OtherType", SECRET, 123, R"({"type":"group_join","group_id":123,"secret":"s3cr3t"})", 200,
     std::nullopt, "", false},
    {"TypeInOtherLetterCase", SECRET, 123, R"({"type":"Message_New","secret":"s3cr3t"})", 200,
     std::nullopt, "", false},
    {"KeyInOtherLetterCase", SECRET, 123, R"({"TYPE":"message_new","Secret":"s3cr3t"})", 200,
     TEXT_PLAIN, "ok", true},
    {"TextAfterTheEvent", SECRET, 123, MESSAGE_NEW + "trailing {", 200, TEXT_PLAIN, "ok", true},
    {"NullBody", SECRET, 123, "null", 200, std::nullopt, "", false},
    {"EmptyBody", SECRET, 123, "", 400, std::nullopt, "", false},
    {"EventCutShort", SECRET, 123, R"({"type":"confirmation","group_id":123,"secret":"s3cr3t")",
     400, std::nullopt, "", false},
    // Decoded in part: the status stays 400, and what was decoded still goes through the checks.
    {"GroupIdTextMessageNew", SECRET, 123,
     R"({"type":"message_new","group_id":"123","object":{"text":"x","peer_id":1},)"
     R"("secret":"s3cr3t"})",
     400, TEXT_PLAIN, "ok", true},
    {"GroupIdTextConfirmation", SECRET, 123,
     R"({"type":"confirmation","group_id":"123","secret":"s3cr3t"})", 400, std::nullopt, "", false},
    {"ArrayBody", SECRET, 123, R"([{"type":"message_new","secret":"s3cr3t"}])", 400, std::nullopt,
     "", false},
};

class Reply : public testing::TestWithParam<ReplyCase> {
protected:
    void SetUp() override {
        vk::SECRET_KEY = GetParam().SecretKey;
        vk::GROUPID = GetParam().GroupId;
        vk::CONFIRMATION_STRING = CONFIRMATION;
        {
            std::lock_guard lock(recordedMutex);
            recorded.clear();
        }
        vk::SetSearchTask(record);
        http::ServerOptions options;
        options.Mode = http::Mode::Test;
        options.LogFd = log.Fd();
        options.ErrorFd = err.Fd();
        options.Threads = 2;
        options.HandleSignals = false;
        options.RaiseFileLimit = false;
        server.emplace(options);
        server->Handle("POST", "callback/message", "vk::HandleMessage", vk::HandleMessage);
        auto bound = server->Start(0);
        ASSERT_TRUE(bound);
        port = *bound;
    }
    void TearDown() override {
        server.reset();
        vk::SetSearchTask(nullptr);
    }

    testsupport::Capture log;
    testsupport::Capture err;
    std::optional<http::Server> server;
    std::uint16_t port = 0;
};

TEST_P(Reply, Answers) {
    const ReplyCase& rc = GetParam();
    testsupport::Connection c(port);
    c.Send(testsupport::Request("POST", "/callback/message", rc.Body));
    const auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, rc.Status);
    EXPECT_EQ(reply->Header("Content-Type"), rc.ContentType);
    EXPECT_EQ(reply->Body, rc.Reply);
    EXPECT_EQ(reply->Header("Content-Length"), std::to_string(rc.Reply.size()));

    // The request's task, if any, is started before its reply is written and its log line
    // after; once the line is there, a task that was started has run.
    log.WaitForLines(1);
    if (rc.Task) testsupport::Eventually([] { return recordedCount() > 0; }, 1s, 2ms);
    EXPECT_EQ(recordedCount(), rc.Task ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(All, Reply, testing::ValuesIn(REPLY_CASES), testsupport::CaseName());

class Search : public Reply {};

// The task owns the decoded event: the text and the peer id reach it whole.
TEST_P(Search, ReceivesTheDecodedRequest) {
    testsupport::Connection c(port);
    c.Send(testsupport::Request("POST", "/callback/message", MESSAGE_NEW));
    ASSERT_TRUE(c.Read());
    testsupport::Eventually([] { return recordedCount() > 0; }, 1s, 2ms);
    std::lock_guard lock(recordedMutex);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].Type, "message_new");
    EXPECT_EQ(recorded[0].GroupId, 123);
    EXPECT_EQ(recorded[0].Object.Body, "Lightning Bolt");
    EXPECT_EQ(recorded[0].Object.UserId, 2000000001);
    EXPECT_EQ(recorded[0].Secret, SECRET);
}

INSTANTIATE_TEST_SUITE_P(MessageNew, Search, testing::Values(REPLY_CASES[0]),
                         testsupport::CaseName());

}  // namespace
