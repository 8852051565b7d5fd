// The shipped binary at its bound of searches in flight (CARDBOT_MAX_PENDING): with the store
// stalled, a further message is answered 503 with Retry-After and starts nothing, and VK's
// later delivery of the same event is answered and replied to once the store answers. Inside a
// private network namespace, with a real redis-server on localhost:6379 and one fake proxy
// playing VK, Scryfall and the store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "e2e/bot_process.hpp"
#include "e2e/hosts.hpp"
#include "e2e/namespace.hpp"
#include "e2e/test_bot.hpp"
#include "fakes/fake_proxy.hpp"
#include "support/gate.hpp"
#include "support/loopback_http.hpp"
#include "support/query.hpp"
#include "support/redis_server.hpp"
#include "support/store_pages.hpp"
#include "support/vk_answers.hpp"

namespace {

using fakes::RecordedRequest;
using fakes::Reply;
using namespace std::chrono_literals;
using testsupport::Eventually;
using testsupport::SCRYFALL_HOST;
using testsupport::STORE_HOST;
using testsupport::VK_HOST;

[[maybe_unused]] testing::Environment* const network =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateNetwork);

constexpr int MAX_PENDING = 5;
constexpr std::uint16_t ADMIN_PORT = 9180;  // the admin listener's default, on 127.0.0.1

class Overload : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_NETWORK();
        redis_.emplace(testsupport::BOT_REDIS_PORT);
        bot_.emplace(testsupport::E2eBotSettings(
            proxy_.Url(), {"CARDBOT_MAX_PENDING=5", "CARDBOT_SCRYFALL_INTERVAL_MS=0"}));
    }
    void TearDown() override { gate_.Open(); }  // the proxy's threads must not stay held

    Reply route(const RecordedRequest& r) {
        const std::string host = r.Header("Host");
        if (host == SCRYFALL_HOST) {
            ++scryfall_;
            return Reply::Json(testsupport::CardJson(testsupport::QueryValue(r.Target, "fuzzy")));
        }
        if (host == STORE_HOST) {
            gate_.Pass();
            return Reply::Text(testsupport::ResultsPage(3));
        }
        if (host == VK_HOST) {
            std::lock_guard lock(mutex_);
            replies_[std::stoll(testsupport::QueryValue(r.Target, "peer_id"))] += 1;
            return testsupport::VkAccepted();
        }
        return Reply::Text("no such host", 502);
    }

    std::map<std::int64_t, int> replies() {
        std::lock_guard lock(mutex_);
        return replies_;
    }

    // Posts the message_new of `peer` (event "e-<peer>") and gives the answer.
    std::optional<testsupport::Reply> post(std::int64_t peer) {
        const std::string id = std::to_string(peer);
        const std::string body = R"({"group_id":4242,"type":"message_new","event_id":"e)" + id +
                                 R"(","v":"5.199","object":{"message":{"peer_id":)" + id +
                                 R"(,"text":"card-)" + id +
                                 R"("},"client_info":{}},"secret":"e2e-secret"})";
        testsupport::Connection c(testsupport::BOT_PORT);
        c.Send(testsupport::Request("POST", "/callback/message", body));
        return c.Read();
    }

    testsupport::Gate gate_;  // the store's requests wait here
    std::atomic<int> scryfall_{0};
    std::mutex mutex_;
    std::map<std::int64_t, int> replies_;
    // More threads than stalled store requests, so that VK and Scryfall are still answered.
    fakes::FakeProxy proxy_{{.TerminateTls = true, .Threads = 12},
                            [this](const RecordedRequest& r) { return route(r); }};
    std::optional<testsupport::RedisServer> redis_;
    std::optional<testsupport::BotProcess> bot_;  // last: stopped before the fakes go
};

TEST_F(Overload, AtTheBoundAMessageIsTurnedAwayAndTakenWhenDeliveredAgain) {
    for (int peer = 1; peer <= MAX_PENDING; ++peer) {
        const auto reply = post(peer);
        ASSERT_TRUE(reply) << bot_->Errors();
        EXPECT_EQ(reply->Status, 200u);
        EXPECT_EQ(reply->Body, "ok");
    }
    ASSERT_TRUE(Eventually([&] { return gate_.Waiting() == MAX_PENDING; }, 10s))
        << "the searches did not reach the store; " << bot_->Errors();

    const auto turnedAway = post(6);
    ASSERT_TRUE(turnedAway);
    EXPECT_EQ(turnedAway->Status, 503u);
    EXPECT_EQ(turnedAway->Header("Retry-After"), "60");
    EXPECT_EQ(turnedAway->Header("Content-Type"), std::nullopt);
    EXPECT_EQ(turnedAway->Body, "");
    // A search counts from its acceptance, and would ask Scryfall before the store: none began.
    EXPECT_EQ(testsupport::SearchesInFlight(ADMIN_PORT), MAX_PENDING);
    EXPECT_EQ(scryfall_.load(), MAX_PENDING);

    gate_.Open();
    ASSERT_TRUE(Eventually([&] { return replies().size() == MAX_PENDING; }, 10s));
    // As VK does, later: the same event, not remembered as accepted, is taken now (the last
    // searches end just after their reply reaches VK, so the first tries may still find the
    // bound reached).
    std::optional<testsupport::Reply> again;
    EXPECT_TRUE(Eventually(
        [&] {
            again = post(6);
            return again && again->Status == 200;
        },
        5s, 50ms));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Body, "ok");
    ASSERT_TRUE(Eventually([&] { return replies().size() == MAX_PENDING + 1; }, 10s))
        << bot_->Errors();
    // Every search has ended: a duplicate would have been sent by now.
    EXPECT_TRUE(Eventually([] { return testsupport::SearchesInFlight(ADMIN_PORT) == 0; }, 10s));
    EXPECT_EQ(replies(),
              (std::map<std::int64_t, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}}));
}

}  // namespace
