// The durable intake (CARDBOT_QUEUE=redis) through the shipped binary: instances on one Redis
// that add every accepted message to one stream before they answer "ok", and read it through one
// consumer group, behind a real nginx with the shipped configuration. An instance that dies
// leaves its messages to the others; one that stops hands on what it cannot finish; and with
// Redis gone the messages are still answered. All of it in one private network namespace, with a
// real redis-server on localhost:6379 and one fake proxy playing VK, Scryfall and the store.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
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
#include "e2e/real_peers.hpp"
#include "e2e/test_bot.hpp"
#include "fakes/fake_proxy.hpp"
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
using testsupport::STORE_HOST;
using testsupport::VK_HOST;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] testing::Environment* const network =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateNetwork);

constexpr std::uint16_t FIRST_PORT = 8081;        // instance i listens on FIRST_PORT + i
constexpr std::uint16_t FIRST_ADMIN_PORT = 9181;  // and answers /metrics on FIRST_ADMIN_PORT + i

// The message_new of `peer` as VK posts it, with an event_id of VK's form of its own.
std::string event(std::int64_t peer) {
    return R"({"group_id":4242,"type":"message_new","event_id":"e)" + std::to_string(peer) +
           R"(","v":"5.199","object":{"message":{"peer_id":)" + std::to_string(peer) +
           R"(,"text":"card )" + std::to_string(peer % 40) +
           R"("},"client_info":{}},"secret":"e2e-secret"})";
}

// Posts `body` to 127.0.0.1:`port`: true when it was answered 200 "ok", as VK wants; VK delivers
// it again otherwise.
bool post(std::uint16_t port, const std::string& body, std::vector<std::string> headers = {}) {
    try {
        testsupport::Connection c(port);
        c.Send(testsupport::Request("POST", "/callback/message", body, headers));
        const auto reply = c.Read(false, 15s);
        return reply && reply->Status == 200 && reply->Body == "ok";
    } catch (const std::runtime_error&) {
        return false;
    }
}

// The fake proxy: Scryfall knows every card by the text it is asked for, the store lists one
// offer, and VK takes every call, recording each peer's random_ids as VK keeps them: a message
// sent again with a random_id VK has seen for the peer is dropped, so it counts once.
class Upstreams {
public:
    Upstreams()
        : proxy_({.TerminateTls = true, .Threads = 8, .Record = false},
                 [this](const RecordedRequest& r) { return route(r); }) {}

    std::string Url() const { return proxy_.Url(); }

    // Each peer with the random_ids of the messages it was sent.
    std::map<std::int64_t, std::set<std::string>> Sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::size_t Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    Reply route(const RecordedRequest& r) {
        const std::string host = r.Header("Host");
        if (host == VK_HOST) {
            std::lock_guard lock(mutex_);
            ++calls_;
            sent_[std::stoll(testsupport::QueryValue(r.Target, "peer_id"))].insert(
                testsupport::QueryValue(r.Target, "random_id"));
            return testsupport::VkAccepted();
        }
        if (host == STORE_HOST) return Reply::Text(testsupport::ResultsPage(1));
        std::string text = testsupport::QueryValue(r.Target, "fuzzy");
        if (!text.empty()) text[0] = static_cast<char>(std::toupper(text[0]));
        return Reply::Json(testsupport::CardJson(text));
    }

    mutable std::mutex mutex_;
    std::map<std::int64_t, std::set<std::string>> sent_;
    std::size_t calls_ = 0;
    fakes::FakeProxy proxy_;  // last: its threads stop before what they record into goes
};

class Durable : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_NETWORK();
        redis_.emplace(testsupport::BOT_REDIS_PORT);
    }

    // Instance `i` on its own ports, with the durable intake (unless `queue` says otherwise), the
    // limits shared through Redis, Scryfall's pace lifted (the fake needs none; VK's stays, 20 a
    // second for all together) and the shortest claim time.
    void start(int i, std::string_view queue = "redis") {
        const auto port = static_cast<std::uint16_t>(FIRST_PORT + i);
        std::vector<std::string> settings = {
            "CARDBOT_LISTEN=:" + std::to_string(port),
            "CARDBOT_ADMIN_LISTEN=127.0.0.1:" + std::to_string(FIRST_ADMIN_PORT + i),
            "CARDBOT_QUEUE=" + std::string(queue),
            "CARDBOT_CLAIM_IDLE=10",
            "CARDBOT_SHARED_PACING=on",
            "CARDBOT_SCRYFALL_INTERVAL_MS=0",
            "CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS=0",
        };
        bots_.resize(std::max<std::size_t>(bots_.size(), static_cast<std::size_t>(i) + 1));
        auto bot = testsupport::E2eBotSettings(upstreams_.Url(), std::move(settings));
        bot.Port = port;
        bots_[static_cast<std::size_t>(i)] = std::make_unique<testsupport::BotProcess>(bot);
    }

    std::string errors() const {
        std::string out;
        for (const auto& bot : bots_) {
            if (bot) out += bot->Errors();
        }
        return out;
    }

    // Peers 1 to `count` each sent one message, and no other peer any: a second message to a
    // peer would have a random_id of its own.
    void expectEachAnsweredOnce(int count) {
        const auto sent = upstreams_.Sent();
        EXPECT_EQ(sent.size(), static_cast<std::size_t>(count));
        for (std::int64_t peer = 1; peer <= count; ++peer) {
            const auto it = sent.find(peer);
            EXPECT_TRUE(it != sent.end() && it->second.size() == 1)
                << "peer " << peer << ": " << (it == sent.end() ? 0 : it->second.size())
                << " messages";
        }
    }

    Upstreams upstreams_;
    std::optional<testsupport::RedisServer> redis_;
    std::vector<std::unique_ptr<testsupport::BotProcess>> bots_;  // last: they go first
};

// Three instances behind nginx, 1,000 messages at 20 a second (VK's pace for a community's
// replies, 50 s in all); a third of the way in one instance is SIGKILLed, two thirds in another
// is stopped. What got no "ok" is delivered again, as VK does. Every message is answered exactly
// once: the killed instance's messages, already in the stream, are claimed by another after the
// claim time and sent with their stored random_id, which VK uses to drop a message that the
// killed instance had sent already; the stopped one finishes what it holds.
TEST_F(Durable, AnInstanceKilledAndOneStoppedLoseNothingAndRepeatNothing) {
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(start(i));
    testsupport::Nginx nginx({"127.0.0.1:8081", "127.0.0.1:8082", "127.0.0.1:8083"});

    constexpr int MESSAGES = 1000;
    std::vector<int> unanswered;
    auto next = Clock::now();
    for (int peer = 1; peer <= MESSAGES; ++peer) {
        std::this_thread::sleep_until(next += 50ms);
        if (!post(testsupport::Nginx::PORT, event(peer))) unanswered.push_back(peer);
        if (peer == MESSAGES / 3) bots_[1]->Child().Signal(SIGKILL);
        if (peer == 2 * MESSAGES / 3) bots_[2]->Child().Signal(SIGTERM);
    }
    // VK's deliveries again: what got no "ok", until it does, and some that did (an answer lost
    // on its way), with the retry counter VK adds.
    for (int round = 0; round < 10 && !unanswered.empty(); ++round) {
        std::vector<int> still;
        for (const int peer : unanswered) {
            if (!post(testsupport::Nginx::PORT, event(peer), {"X-Retry-Counter: 1"})) {
                still.push_back(peer);
            }
        }
        unanswered = still;
        if (!unanswered.empty()) std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " messages never got an ok";
    for (int peer = 1; peer <= MESSAGES; peer += 50) {
        EXPECT_TRUE(post(testsupport::Nginx::PORT, event(peer), {"X-Retry-Counter: 2"}));
    }

    EXPECT_TRUE(Eventually([&] { return upstreams_.Sent().size() == MESSAGES; }, 180s))
        << upstreams_.Sent().size() << " of " << MESSAGES << "; " << errors() << nginx.Errors();
    EXPECT_TRUE(ExitedWith(bots_[2]->Child().Wait(60s), 0)) << bots_[2]->Errors();
    // Nothing is left in the stream for the instance still running: a second message would be
    // out by now.
    EXPECT_TRUE(Eventually(
        [] {
            return testsupport::ScrapedValue(FIRST_ADMIN_PORT, "cardbot_queue_pending") == 0 &&
                   testsupport::SearchesInFlight(FIRST_ADMIN_PORT) == 0;
        },
        60s));
    expectEachAnsweredOnce(MESSAGES);
    // The killed instance's entries were taken over by a live one.
    EXPECT_GT(testsupport::ScrapedValue(FIRST_ADMIN_PORT, "cardbot_queue_claimed_total"), 0);
}

// With Redis gone the durable intake cannot add to its stream: each message is answered from the
// instance's memory, as without the queue, and counted.
TEST_F(Durable, WithRedisStoppedMessagesAreStillAnswered) {
    ASSERT_NO_FATAL_FAILURE(start(0));
    ASSERT_TRUE(post(FIRST_PORT, event(1)));
    ASSERT_TRUE(Eventually([&] { return upstreams_.Sent().size() == 1; }, 20s)) << errors();
    redis_->Stop();
    for (std::int64_t peer = 2; peer <= 6; ++peer) EXPECT_TRUE(post(FIRST_PORT, event(peer)));
    EXPECT_TRUE(Eventually([&] { return upstreams_.Sent().size() == 6; }, 30s)) << errors();
    expectEachAnsweredOnce(6);
    EXPECT_GE(testsupport::ScrapedValue(FIRST_ADMIN_PORT,
                                        R"(cardbot_queue_enqueued_total{result="fallback"})"),
              5);
    EXPECT_NE(errors().find("accepted events run from memory"), std::string::npos) << errors();
}

// The queue's figures are on the page of an instance that has one, and only there.
TEST_F(Durable, ItsFiguresAreShownWhereItRuns) {
    ASSERT_NO_FATAL_FAILURE(start(0));
    ASSERT_NO_FATAL_FAILURE(start(1, "memory"));
    ASSERT_TRUE(post(FIRST_PORT, event(1)));
    EXPECT_TRUE(Eventually(
        [] { return testsupport::ScrapedValue(FIRST_ADMIN_PORT, "cardbot_queue_length") == 1; },
        20s));
    for (const auto* series : {"cardbot_queue_pending", "cardbot_queue_waiting",
                               "cardbot_queue_in_work", "cardbot_queue_claimed_total"}) {
        EXPECT_GE(testsupport::ScrapedValue(FIRST_ADMIN_PORT, series), 0) << series;
        EXPECT_EQ(testsupport::ScrapedValue(FIRST_ADMIN_PORT + 1, series), -1) << series;
    }
}

}  // namespace
