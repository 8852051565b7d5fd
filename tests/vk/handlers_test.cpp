// The callback endpoint over a real server on loopback, with the search task replaced by a
// recorder: what the caller receives, and which tasks start with which request.
#include "vk/handlers.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "platform/http_server/server.hpp"
#include "support/callback_server.hpp"
#include "support/loopback_http.hpp"
#include "support/metrics_page.hpp"
#include "support/named_case.hpp"
#include "vk/callback_cases.hpp"
#include "vk/handlers_internal.hpp"
#include "vk/redelivery.hpp"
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

// The endpoint configured as the row says, its searches recorded (or run by the task a test
// gives), served on loopback.
class Reply : public testing::TestWithParam<CallbackCase> {
protected:
    void SetUp() override {
        {
            std::lock_guard lock(recordedMutex);
            recorded.clear();
        }
        startServer(record);
    }
    // A new endpoint and server: the search task, the memory of accepted events and the bound
    // are the endpoint's, fixed when it is made.
    void startServer(vk::SearchTask task, vk::Redelivery* repeats = nullptr,
                     std::size_t maxPending = 1000) {
        server.reset();
        endpoint.reset();
        acceptance.emplace(repeats, maxPending, std::move(task));
        endpoint.emplace(vk::EndpointConfig{.SecretKey = std::string(GetParam().SecretKey),
                                            .GroupId = GetParam().GroupId,
                                            .Confirmation = std::string(CALLBACK_CONFIRMATION)},
                         *acceptance);
        auto bound =
            testsupport::StartCallbackServer(server, std::cref(*endpoint), log.Fd(), err.Fd());
        ASSERT_TRUE(bound);
        port = *bound;
    }
    std::size_t inFlight() const { return acceptance->SearchesInFlight(); }

    testsupport::Capture log;
    testsupport::Capture err;
    std::optional<vk::Acceptance> acceptance;
    std::optional<vk::CallbackEndpoint> endpoint;
    std::optional<http::Server> server;  // last: its loops end before what their tasks use
    std::uint16_t port = 0;
};

// The series of cardbot_events_total that a row counts ("type/outcome").
std::string eventSeries(std::string_view counted) {
    const auto slash = counted.find('/');
    return "cardbot_events_total{type=\"" + std::string(counted.substr(0, slash)) +
           "\",outcome=\"" + std::string(counted.substr(slash + 1)) + "\"}";
}

TEST_P(Reply, Answers) {
    const CallbackCase& rc = GetParam();
    const double countedBefore = testsupport::MetricValue(eventSeries(rc.Counted));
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
    EXPECT_EQ(testsupport::MetricValue(eventSeries(rc.Counted)), countedBefore + 1);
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

// An event as VK sends it from API 5.103 on, with its event_id; `extra` header lines.
std::string eventWithId(std::string_view id, std::string_view text,
                        std::vector<std::string> extra = {}) {
    return testsupport::Request("POST", "/callback/message",
                                R"({"type":"message_new","event_id":")" + std::string(id) +
                                    R"(","object":{"message":{"text":")" + std::string(text) +
                                    R"(","peer_id":5}},"group_id":123,"secret":"s3cr3t"})",
                                extra);
}

class Acceptance : public Reply {
protected:
    // Posts one event and checks that it was answered 200 "ok".
    void expectOk(testsupport::Connection& c, const std::string& request) {
        c.Send(request);
        const auto reply = c.Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Status, 200u);
        EXPECT_EQ(reply->Body, "ok");
    }
};

// A repeat (the same event_id of the same community, whatever X-Retry-Counter says) is
// answered "ok" like the first and starts no search; other ids do, the same text or not, and so
// does every event without an id (API versions before 5.103 give none).
TEST_P(Acceptance, ARepeatedEventIsAnsweredAndStartsNothing) {
    vk::Redelivery memory(nullptr);
    startServer(record, &memory);
    const std::string repeat = R"(cardbot_events_total{type="message_new",outcome="repeat"})";
    const double repeatsBefore = testsupport::MetricValue(repeat);
    testsupport::Connection c(port);
    expectOk(c, eventWithId("e1", "Lightning Bolt"));
    expectOk(c, eventWithId("e1", "Lightning Bolt", {"X-Retry-Counter: 1"}));
    expectOk(c, eventWithId("e1", "Lightning Bolt", {"X-Retry-Counter: 2"}));
    expectOk(c, eventWithId("e2", "Lightning Bolt"));
    expectOk(c, testsupport::Request("POST", "/callback/message", MESSAGE_NEW_EVENT));
    expectOk(c, testsupport::Request("POST", "/callback/message", MESSAGE_NEW_EVENT));
    log.WaitForLines(6);
    EXPECT_TRUE(testsupport::Eventually([] { return recordedCount() >= 4; }, 2s, 2ms));
    EXPECT_TRUE(testsupport::Eventually([this] { return inFlight() == 0; }, 2s, 2ms));
    std::lock_guard lock(recordedMutex);
    ASSERT_EQ(recorded.size(), 4u);
    EXPECT_EQ(recorded[0].EventId, "e1");
    EXPECT_EQ(recorded[1].EventId, "e2");
    EXPECT_EQ(testsupport::MetricValue(repeat), repeatsBefore + 2);
}

// A search that lasts until the test lets it end.
std::atomic<bool> released{false};
boost::asio::awaitable<void> holdThenRecord(vk::MessageRequest req) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    while (!released.load()) {
        timer.expires_after(2ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_await record(std::move(req));
}

// With the bound of searches in flight reached, a message_new is answered 503 with Retry-After
// and an empty body, and starts nothing; other events are answered as ever; once a search
// ends, a message_new is accepted again.
TEST_P(Acceptance, AtTheBoundAMessageIsTurnedAwayForLater) {
    released = false;
    startServer(holdThenRecord, nullptr, 1);
    const std::string overloaded =
        R"(cardbot_events_total{type="message_new",outcome="overloaded"})";
    const double overloadedBefore = testsupport::MetricValue(overloaded);
    testsupport::Connection c(port);
    expectOk(c, eventWithId("f1", "a"));
    EXPECT_EQ(inFlight(), 1u);

    c.Send(eventWithId("f2", "b"));
    const auto turnedAway = c.Read();
    ASSERT_TRUE(turnedAway);
    EXPECT_EQ(turnedAway->Status, 503u);
    EXPECT_EQ(turnedAway->Header("Retry-After"), "60");
    EXPECT_EQ(turnedAway->Header("Content-Type"), std::nullopt);
    EXPECT_EQ(turnedAway->Body, "");
    EXPECT_EQ(testsupport::MetricValue(overloaded), overloadedBefore + 1);

    c.Send(testsupport::Request("POST", "/callback/message",
                                R"({"type":"confirmation","group_id":123,"secret":"s3cr3t"})"));
    const auto confirmed = c.Read();
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->Status, 200u);
    EXPECT_EQ(confirmed->Header("Retry-After"), std::nullopt);
    EXPECT_EQ(confirmed->Body, CALLBACK_CONFIRMATION);

    released = true;
    ASSERT_TRUE(testsupport::Eventually([this] { return inFlight() == 0; }, 5s, 2ms));
    expectOk(c, eventWithId("f2", "b"));
    EXPECT_TRUE(testsupport::Eventually([] { return recordedCount() == 2; }, 5s, 2ms));
    std::lock_guard lock(recordedMutex);
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].EventId, "f1");
    EXPECT_EQ(recorded[1].EventId, "f2");
}

INSTANTIATE_TEST_SUITE_P(MessageNew, Acceptance, testing::Values(testsupport::CALLBACK_CASES[0]),
                         testsupport::CaseName());

// Every event type VK documents, through the server, with the right secret and a wrong one: the
// answers VK reads (status, body), and a search for "message_new" alone.
TEST(VkEvents, EveryOneIsAnsweredByItsSecret) {
    {
        std::lock_guard lock(recordedMutex);
        recorded.clear();
    }
    testsupport::Capture log;
    testsupport::Capture err;
    vk::Acceptance acceptance(nullptr, 1000, record);
    const vk::CallbackEndpoint endpoint({.SecretKey = std::string(testsupport::CALLBACK_SECRET),
                                         .GroupId = 123,
                                         .Confirmation = std::string(CALLBACK_CONFIRMATION)},
                                        acceptance);
    std::optional<http::Server> server;
    const auto port =
        testsupport::StartCallbackServer(server, std::cref(endpoint), log.Fd(), err.Fd());
    ASSERT_TRUE(port);
    testsupport::Connection c(*port);
    std::size_t searches = 0;
    for (const auto type : testsupport::VK_EVENT_TYPES) {
        for (const bool right : {true, false}) {
            SCOPED_TRACE(testsupport::VkEventName(type, right));
            const CallbackCase row = testsupport::VkEventCase(type, right);
            c.Send(testsupport::Request("POST", "/callback/message", row.Body));
            const auto reply = c.Read();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->Status, 200u);
            EXPECT_EQ(reply->Body, row.Reply);
            EXPECT_EQ(reply->Header("Content-Type"), row.ContentType);
            searches += row.Task ? 1 : 0;
        }
    }
    EXPECT_TRUE(testsupport::Eventually([&] { return recordedCount() == searches; }, 2s, 2ms));
    EXPECT_EQ(recordedCount(), 1u);
}

// The free HandleMessage answers with the configuration as vk::init() leaves it, read at its
// first event; it has no services to search with, so its tasks do nothing.
TEST(FreeHandler, AnswersAsTheConfigurationSays) {
    vk::SECRET_KEY = testsupport::CALLBACK_SECRET;
    vk::GROUPID = 123;
    vk::CONFIRMATION_STRING = CALLBACK_CONFIRMATION;
    testsupport::Capture log;
    testsupport::Capture err;
    std::optional<http::Server> server;
    const auto port =
        testsupport::StartCallbackServer(server, vk::HandleMessage, log.Fd(), err.Fd());
    ASSERT_TRUE(port);
    testsupport::Connection c(*port);
    c.Send(testsupport::Request("POST", "/callback/message",
                                R"({"type":"confirmation","group_id":123,"secret":"s3cr3t"})"));
    const auto confirmed = c.Read();
    ASSERT_TRUE(confirmed);
    EXPECT_EQ(confirmed->Body, CALLBACK_CONFIRMATION);
    c.Send(testsupport::Request("POST", "/callback/message", MESSAGE_NEW_EVENT));
    const auto accepted = c.Read();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->Body, "ok");
    server.reset();
    vk::SECRET_KEY.clear();
    vk::GROUPID = 0;
    vk::CONFIRMATION_STRING.clear();
}

}  // namespace
