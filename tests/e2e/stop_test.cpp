// The shipped binary stopped by SIGTERM while it works, as a deploy stops it: what it accepted is
// answered within CARDBOT_DRAIN_TIMEOUT (45 s unless set), what comes in meanwhile is turned
// away for VK (or a balancer) to deliver elsewhere, and what is still unanswered at the bound is
// forgotten and noted. Inside a private network namespace, with a real redis-server on
// localhost:6379 and one fake proxy playing VK, Scryfall and the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
using testsupport::ExitedWith;
using testsupport::SCRYFALL_HOST;
using testsupport::STORE_HOST;
using testsupport::VK_HOST;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] testing::Environment* const network =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateNetwork);

constexpr std::uint16_t ADMIN_PORT = 9180;  // the admin listener's default, on 127.0.0.1

// The event_id VK would give the message of `peer`: hexadecimal, as VK's are.
std::string eventId(std::int64_t peer) { return "e" + std::to_string(peer); }

std::string messageNew(std::int64_t peer, bool withId = true) {
    std::string body = R"({"group_id":4242,"type":"message_new",)";
    if (withId) body += R"("event_id":")" + eventId(peer) + R"(",)";
    return body + R"("v":"5.199","object":{"message":{"peer_id":)" + std::to_string(peer) +
           R"(,"text":"card )" + std::to_string(peer) +
           R"("},"client_info":{}},"secret":"e2e-secret"})";
}

// One messages.send as the fake VK saw it.
struct Call {
    std::int64_t Peer = 0;
    std::string RandomId;
    bool Taken = false;  // answered as sent, not refused
};

class Stop : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_NETWORK();
        redis_.emplace(testsupport::BOT_REDIS_PORT);
    }
    void TearDown() override { storeGate_.Open(); }  // the proxy's threads must not stay held

    void startBot(std::vector<std::string> more = {}) {
        bot_.emplace(testsupport::E2eBotSettings(proxy_.Url(), std::move(more)));
    }

    // Posts the message of `peer` on a connection of its own and expects "ok".
    void post(std::int64_t peer, bool withId = true) {
        testsupport::Connection c(testsupport::BOT_PORT);
        c.Send(testsupport::Request("POST", "/callback/message", messageNew(peer, withId)));
        const auto reply = c.Read();
        ASSERT_TRUE(reply) << bot_->Errors();
        EXPECT_EQ(reply->Status, 200u);
        EXPECT_EQ(reply->Body, "ok");
    }

    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The peers whose reply VK took, each with how many distinct random_ids it took for them (VK
    // takes one message per random_id).
    std::map<std::int64_t, std::size_t> taken() {
        std::map<std::int64_t, std::set<std::string>> ids;
        for (const auto& call : calls()) {
            if (call.Taken) ids[call.Peer].insert(call.RandomId);
        }
        std::map<std::int64_t, std::size_t> out;
        for (const auto& [peer, set] : ids) out[peer] = set.size();
        return out;
    }
    void refuseVkUntil(Clock::time_point until) {
        vkRefusesUntil_ = until.time_since_epoch().count();
    }
    std::size_t requestsTo(std::string_view host) const {
        return testsupport::RequestsTo(proxy_, host).size();
    }
    bool draining() const {
        const auto ready = testsupport::Get(ADMIN_PORT, "/readyz");
        return ready && ready->Status == 503 && ready->Body.find("draining") != std::string::npos;
    }
    long long remembered(std::int64_t peer) {
        testsupport::RedisCli cli(testsupport::BOT_REDIS_PORT);
        return cli.Run({"EXISTS", "cardbot:event:4242:" + eventId(peer)}).Integer;
    }

    // Scryfall knows every card by the text it is asked for ("card 7" is "Card 7"); the store
    // lists one offer, once its gate is open (or never, with stalledStore_); VK takes each call,
    // or refuses it with error 6 until vkRefusesUntil_.
    Reply route(const RecordedRequest& r) {
        const std::string host = r.Header("Host");
        if (host == VK_HOST) {
            const bool refused = Clock::now().time_since_epoch().count() < vkRefusesUntil_;
            {
                std::lock_guard lock(mutex_);
                calls_.push_back({std::stoll(testsupport::QueryValue(r.Target, "peer_id")),
                                  testsupport::QueryValue(r.Target, "random_id"), !refused});
            }
            return refused ? testsupport::VkTooMany() : testsupport::VkAccepted();
        }
        if (host == STORE_HOST) {
            if (stalledStore_) return Reply().WithAction(Reply::Mode::NeverAnswer);
            if (holdStore_) storeGate_.Pass();
            return Reply::Text(testsupport::ResultsPage(1));
        }
        std::string text = testsupport::QueryValue(r.Target, "fuzzy");
        if (!text.empty()) text[0] = static_cast<char>(std::toupper(text[0]));
        return Reply::Json(testsupport::CardJson(text));
    }

    std::atomic<bool> holdStore_{false};
    std::atomic<bool> stalledStore_{false};
    testsupport::Gate storeGate_;
    // VK refuses every call with error 6 until then (a count of the steady clock's ticks).
    std::atomic<Clock::rep> vkRefusesUntil_{0};
    std::mutex mutex_;
    std::vector<Call> calls_;
    // Threads for the store's held requests and the rest beside them.
    fakes::FakeProxy proxy_{{.TerminateTls = true, .Threads = 16},
                            [this](const RecordedRequest& r) { return route(r); }};
    std::optional<testsupport::RedisServer> redis_;
    std::optional<testsupport::BotProcess> bot_;  // last: stopped before the fakes go
};

// 40 messages, each a lookup at Scryfall's pace of 2 a second (20 s for all), and SIGTERM a second
// after the last is accepted: the default drain waits for every reply, and each goes out once.
// (A stop that waited 10 s left 17 of 40 unanswered, all remembered as accepted, so that no
// delivery of VK's could save them.)
TEST_F(Stop, EveryMessageAcceptedBeforeTheSignalIsAnsweredOnce) {
    ASSERT_NO_FATAL_FAILURE(startBot());
    constexpr std::int64_t FIRST = 100;
    constexpr int COUNT = 40;
    for (std::int64_t peer = FIRST; peer < FIRST + COUNT; ++peer)
        ASSERT_NO_FATAL_FAILURE(post(peer));
    std::this_thread::sleep_for(1s);
    bot_->Child().Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(bot_->Child().Wait(90s), 0)) << bot_->Errors();

    const auto replies = taken();
    EXPECT_EQ(replies.size(), static_cast<std::size_t>(COUNT)) << bot_->Errors();
    for (std::int64_t peer = FIRST; peer < FIRST + COUNT; ++peer) {
        EXPECT_EQ(replies.count(peer) ? replies.at(peer) : 0, 1u) << "peer " << peer;
    }
    EXPECT_EQ(calls().size(), static_cast<std::size_t>(COUNT)) << "one call each, none refused";
}

// During the drain the bot stops keeping connections: an idle kept-alive one is closed, and a
// message that arrives on one still in use is answered 503 with Retry-After and closes it; it is
// not remembered, so that VK's next delivery (or nginx's next instance) takes it. The messages
// accepted before are still answered. (Before, the kept-alive connection was served as ever: its
// message got "ok" 3 s into a stop and was never answered.)
TEST_F(Stop, DuringTheDrainAMessageIsTurnedAwayAndConnectionsAreNotKept) {
    holdStore_ = true;
    ASSERT_NO_FATAL_FAILURE(startBot());
    testsupport::Connection idle(testsupport::BOT_PORT);
    idle.Send(testsupport::Request("POST", "/callback/message", messageNew(1)));
    const auto first = idle.Read();
    ASSERT_TRUE(first) << bot_->Errors();
    EXPECT_EQ(first->Body, "ok");
    testsupport::Connection busy(testsupport::BOT_PORT);
    busy.Send(testsupport::Request("POST", "/callback/message", messageNew(2)));
    const auto second = busy.Read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Body, "ok");
    ASSERT_TRUE(Eventually([&] { return storeGate_.Waiting() == 2; }, 10s)) << bot_->Errors();

    // The next message's head, with its body held back until the server has read the head (its
    // 100 Continue says so): the connection is in the middle of a request, not idle, at the stop.
    const std::string body = messageNew(3);
    busy.Send(
        "POST /callback/message HTTP/1.1\r\nHost: test\r\nExpect: 100-continue\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n");
    ASSERT_EQ(busy.ReadRaw(25), "HTTP/1.1 100 Continue\r\n\r\n");

    bot_->Child().Signal(SIGTERM);
    ASSERT_TRUE(Eventually([&] { return draining(); }, 5s)) << bot_->Errors();
    EXPECT_TRUE(idle.EndsWithNothingMore(5s)) << "the idle connection is still kept";

    busy.Send(body);
    const auto turnedAway = busy.Read();
    ASSERT_TRUE(turnedAway);
    EXPECT_EQ(turnedAway->Status, 503u);
    EXPECT_EQ(turnedAway->Header("Retry-After"), "60");
    EXPECT_EQ(turnedAway->Header("Connection"), "close");
    EXPECT_TRUE(busy.EndsWithNothingMore(5s));
    EXPECT_EQ(remembered(3), 0) << "a message turned away must not count as accepted";
    EXPECT_EQ(remembered(1), 1);

    storeGate_.Open();
    EXPECT_TRUE(ExitedWith(bot_->Child().Wait(60s), 0)) << bot_->Errors();
    EXPECT_EQ(taken(), (std::map<std::int64_t, std::size_t>{{1, 1}, {2, 1}}));
}

// VK refusing every call with error 6 (too many a second) from before the stop until 12 s into
// it: the replies are sent again on their schedule (1, 2, 4, 8 s ...) and all get out within the
// drain. (A stop that waited 10 s delivered none of 10.)
TEST_F(Stop, RepliesThatVkRefusesAtTheStopAreSentAgainWithinTheDrain) {
    refuseVkUntil(Clock::time_point::max());
    ASSERT_NO_FATAL_FAILURE(startBot());
    constexpr int COUNT = 10;
    for (std::int64_t peer = 1; peer <= COUNT; ++peer) ASSERT_NO_FATAL_FAILURE(post(peer));
    ASSERT_TRUE(Eventually([&] { return calls().size() >= COUNT; }, 20s)) << bot_->Errors();
    refuseVkUntil(Clock::now() + 12s);
    bot_->Child().Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(bot_->Child().Wait(90s), 0)) << bot_->Errors();

    const auto replies = taken();
    EXPECT_EQ(replies.size(), static_cast<std::size_t>(COUNT)) << bot_->Errors();
    for (const auto& [peer, ids] : replies) EXPECT_EQ(ids, 1u) << "peer " << peer;
}

// At the drain's bound (2 s here) the searches still waiting (for a store that never answers) are
// given up: the stop line says how many, and their events are forgotten, so that VK's next
// delivery of one is taken rather than refused as a repeat. (Before, they stayed remembered for a
// day.)
TEST_F(Stop, WhatIsUnansweredAtTheBoundIsForgottenAndNoted) {
    stalledStore_ = true;
    ASSERT_NO_FATAL_FAILURE(startBot({"CARDBOT_DRAIN_TIMEOUT=2"}));
    for (std::int64_t peer = 1; peer <= 3; ++peer) ASSERT_NO_FATAL_FAILURE(post(peer));
    ASSERT_NO_FATAL_FAILURE(post(4, false));  // an event of an older API version, without an id
    ASSERT_TRUE(Eventually([&] { return requestsTo(STORE_HOST) == 4; }, 10s)) << bot_->Errors();
    for (std::int64_t peer = 1; peer <= 3; ++peer) EXPECT_EQ(remembered(peer), 1);

    bot_->Child().Signal(SIGTERM);
    EXPECT_TRUE(ExitedWith(bot_->Child().Wait(20s), 0)) << bot_->Errors();
    for (std::int64_t peer = 1; peer <= 3; ++peer) EXPECT_EQ(remembered(peer), 0) << peer;
    const std::string errors = bot_->Errors();
    EXPECT_NE(errors.find("stopped after SIGTERM: 4 searches in flight abandoned, their replies "
                          "unsent; the events of 3 forgotten, so that VK's next delivery of one is "
                          "taken"),
              std::string::npos)
        << errors;
    EXPECT_TRUE(calls().empty());
}

}  // namespace
