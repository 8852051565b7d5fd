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
#include "vk/callback_cases.hpp"
#include "vk/handlers_internal.hpp"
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

using testsupport::CALLBACK_CONFIRMATION;
using testsupport::CallbackCase;
using testsupport::MESSAGE_NEW_EVENT;

// The rows of the callback table that are sent through the server as well: one of each kind of
// answer (a reply and a task, the confirmation, nothing, a reply under a fixed 400). The others
// differ only in what decideCallback makes of them (decision_test.cpp).
std::vector<CallbackCase> wireCases() {
    std::vector<CallbackCase> cases;
    for (const auto& row : testsupport::CALLBACK_CASES) {
        if (row.Wire) cases.push_back(row);
    }
    return cases;
}

class Reply : public testing::TestWithParam<CallbackCase> {
protected:
    void SetUp() override {
        vk::SECRET_KEY = GetParam().SecretKey;
        vk::GROUPID = GetParam().GroupId;
        vk::CONFIRMATION_STRING = CALLBACK_CONFIRMATION;
        {
            std::lock_guard lock(recordedMutex);
            recorded.clear();
        }
        vk::detail::SetSearchTask(record);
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
        vk::detail::SetSearchTask(nullptr);
    }

    testsupport::Capture log;
    testsupport::Capture err;
    std::optional<http::Server> server;
    std::uint16_t port = 0;
};

TEST_P(Reply, Answers) {
    const CallbackCase& rc = GetParam();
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

INSTANTIATE_TEST_SUITE_P(Wire, Reply, testing::ValuesIn(wireCases()), testsupport::CaseName());

class Search : public Reply {};

// The task owns the decoded event: the text and the peer id reach it whole.
TEST_P(Search, ReceivesTheDecodedRequest) {
    testsupport::Connection c(port);
    c.Send(testsupport::Request("POST", "/callback/message", MESSAGE_NEW_EVENT));
    ASSERT_TRUE(c.Read());
    testsupport::Eventually([] { return recordedCount() > 0; }, 1s, 2ms);
    std::lock_guard lock(recordedMutex);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].Type, "message_new");
    EXPECT_EQ(recorded[0].GroupId, 123);
    EXPECT_EQ(recorded[0].Object.Body, "Lightning Bolt");
    EXPECT_EQ(recorded[0].Object.UserId, 2000000001);
    EXPECT_EQ(recorded[0].Secret, testsupport::CALLBACK_SECRET);
}

INSTANTIATE_TEST_SUITE_P(MessageNew, Search, testing::Values(testsupport::CALLBACK_CASES[0]),
                         testsupport::CaseName());

}  // namespace
