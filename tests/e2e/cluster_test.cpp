// Several instances of the shipped binary on one Redis, as operators run them for availability:
// the limits on Scryfall and VK shared through Redis, a real nginx with the shipped configuration
// in front balancing over them while one is killed, and a real Prometheus server scraping their
// admin listeners. All of it in one private network namespace, with a real redis-server on
// localhost:6379 and one fake proxy playing VK, Scryfall and the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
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
using testsupport::SCRYFALL_HOST;
using testsupport::STORE_HOST;
using testsupport::VK_HOST;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] testing::Environment* const network =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateNetwork);

constexpr std::uint16_t FIRST_PORT = 8081;        // instance i listens on FIRST_PORT + i
constexpr std::uint16_t FIRST_ADMIN_PORT = 9181;  // and answers /metrics on FIRST_ADMIN_PORT + i
constexpr std::uint16_t PROMETHEUS_PORT = 9090;

std::string event(std::int64_t peer, std::string_view text, std::string_view eventId) {
    return R"({"type":"message_new","object":{"message":{"text":")" + std::string(text) +
           R"(","peer_id":)" + std::to_string(peer) + R"(}},"group_id":4242,"event_id":")" +
           std::string(eventId) + R"(","v":"5.199","secret":"e2e-secret"})";
}

// One request as the fakes saw it arrive.
struct Arrival {
    std::string Host;
    std::string Target;
    Clock::time_point At;
};

// The fake proxy, recording when each request arrived: VK takes every message, Scryfall knows
// every card by the text it is asked for ("card 7" is "Card 7"), the store lists three offers.
class Upstreams {
public:
    Upstreams()
        : proxy_({.TerminateTls = true, .Threads = 8},
                 [this](const RecordedRequest& r) { return route(r); }) {}

    std::string Url() const { return proxy_.Url(); }

    std::vector<Arrival> To(std::string_view host) const {
        std::lock_guard lock(mutex_);
        std::vector<Arrival> out;
        for (const auto& a : arrivals_) {
            if (a.Host == host) out.push_back(a);
        }
        return out;
    }

    // The replies each peer got, as the messages.send calls that VK took.
    std::map<std::int64_t, int> RepliesByPeer() const {
        std::map<std::int64_t, int> out;
        for (const auto& a : To(VK_HOST))
            ++out[std::stoll(testsupport::QueryValue(a.Target, "peer_id"))];
        return out;
    }

private:
    Reply route(const RecordedRequest& r) {
        const std::string host = r.Header("Host");
        {
            std::lock_guard lock(mutex_);
            arrivals_.push_back({host, r.Target, Clock::now()});
        }
        if (host == VK_HOST) return testsupport::VkAccepted();
        if (host == STORE_HOST) {
            Reply page;
            page.Headers = {{"Content-Type", "text/html; charset=utf-8"}};
            page.Body = testsupport::ResultsPage(3, "Card");
            return page;
        }
        std::string text = testsupport::QueryValue(r.Target, "fuzzy");
        if (!text.empty()) text[0] = static_cast<char>(std::toupper(text[0]));
        return Reply::Json(testsupport::CardJson(text));
    }

    mutable std::mutex mutex_;
    std::vector<Arrival> arrivals_;
    fakes::FakeProxy proxy_;  // last: its threads stop before what they record into goes
};

class Cluster : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_NETWORK();
        redis_.emplace(testsupport::BOT_REDIS_PORT);
    }

    // Instance `i` of the bot, on its own ports, sharing the limits through Redis.
    void start(int i, const std::vector<std::string>& more = {}) {
        const auto port = static_cast<std::uint16_t>(FIRST_PORT + i);
        std::vector<std::string> settings = {
            "CARDBOT_LISTEN=:" + std::to_string(port),
            "CARDBOT_ADMIN_LISTEN=127.0.0.1:" + std::to_string(FIRST_ADMIN_PORT + i),
            "CARDBOT_SHARED_PACING=on",
        };
        settings.insert(settings.end(), more.begin(), more.end());
        bots_.resize(std::max<std::size_t>(bots_.size(), static_cast<std::size_t>(i) + 1));
        auto bot = testsupport::E2eBotSettings(upstreams_.Url(), std::move(settings));
        bot.Port = port;
        bots_[static_cast<std::size_t>(i)] = std::make_unique<testsupport::BotProcess>(bot);
    }

    // Posts `body` to 127.0.0.1:`port`: true when it was answered 200 "ok".
    static bool post(std::uint16_t port, const std::string& body) {
        try {
            testsupport::Connection c(port);
            c.Send(testsupport::Request("POST", "/callback/message", body));
            const auto reply = c.Read(false, 10s);
            return reply && reply->Status == 200 && reply->Body == "ok";
        } catch (const std::runtime_error&) {
            return false;  // refused: VK would deliver it again
        }
    }

    // The turns of `limit` that the instances took with slots of their own (Redis not answering
    // within its bound, as on a loaded machine), summed over the instances running.
    long fallbacks(std::string_view limit) const {
        double sum = 0;
        for (std::size_t i = 0; i < bots_.size(); ++i) {
            if (!bots_[i]) continue;
            const double value = testsupport::ScrapedValue(
                static_cast<std::uint16_t>(FIRST_ADMIN_PORT + i),
                "cardbot_limit_fallbacks_total{limit=\"" + std::string(limit) + "\"}");
            EXPECT_GE(value, 0) << "instance " << i << " shows no fallbacks of " << limit;
            sum += std::max(value, 0.0);
        }
        return static_cast<long>(sum);
    }

    std::string errors() const {
        std::string out;
        for (const auto& bot : bots_) {
            if (bot) out += bot->Errors();
        }
        return out;
    }

    Upstreams upstreams_;
    std::optional<testsupport::RedisServer> redis_;
    std::vector<std::unique_ptr<testsupport::BotProcess>> bots_;  // last: they go first
};

// Three instances on one Redis share Scryfall's limit of 2 lookups a second and VK's of 20
// calls: together they keep the pace one instance would, which the spacing of single turns
// (checked exactly in the limits' own tests, on a test clock) adds up to here: no shared slot is
// given before the one before it plus an interval, so the last lookup comes no sooner than 59
// intervals after the first post. A turn for which Redis did not answer within its 50 ms took a
// slot of its instance's own, outside that chain, and shortens it by one (on a loaded machine a
// few do; they are counted). Instances that did not share would take a third of that.
TEST_F(Cluster, InstancesShareTheLimitsAndFallBackWhenRedisGoes) {
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(start(i));
    constexpr int LOOKUPS = 60;
    const auto posted = Clock::now();
    std::vector<std::thread> posters;
    for (int i = 0; i < 3; ++i) {
        posters.emplace_back([i] {
            for (int n = i; n < LOOKUPS; n += 3) {
                EXPECT_TRUE(
                    post(static_cast<std::uint16_t>(FIRST_PORT + i),
                         event(1000 + n, "card " + std::to_string(n), "5a" + std::to_string(n))));
            }
        });
    }
    for (auto& poster : posters) poster.join();
    ASSERT_TRUE(Eventually([&] { return upstreams_.RepliesByPeer().size() == LOOKUPS; }, 90s))
        << upstreams_.RepliesByPeer().size() << " of " << LOOKUPS << "; " << errors();

    const auto lookups = upstreams_.To(SCRYFALL_HOST);
    ASSERT_EQ(lookups.size(), static_cast<std::size_t>(LOOKUPS));
    const long lookupsAlone = fallbacks("scryfall-search");
    EXPECT_LT(lookupsAlone, LOOKUPS) << "no turn was shared";
    EXPECT_GE(lookups.back().At - posted, (LOOKUPS - 1 - lookupsAlone) * 500ms)
        << lookupsAlone << " turns alone";
    const auto calls = upstreams_.To(VK_HOST);
    const long callsAlone = fallbacks("vk-send");
    EXPECT_GE(calls.back().At - posted, (static_cast<long>(calls.size()) - 1 - callsAlone) * 50ms)
        << callsAlone << " turns alone";
    for (const auto& [peer, replies] : upstreams_.RepliesByPeer()) {
        EXPECT_EQ(replies, 1) << "peer " << peer;
    }

    // Redis gone: each instance paces itself, says so, and every message is still answered.
    redis_->Stop();
    for (int i = 0; i < 3; ++i) {
        for (int n = 0; n < 3; ++n) {
            const int peer = 5000 + i * 10 + n;
            EXPECT_TRUE(
                post(static_cast<std::uint16_t>(FIRST_PORT + i),
                     event(peer, "card " + std::to_string(peer), "aa" + std::to_string(peer))));
        }
    }
    ASSERT_TRUE(Eventually([&] { return upstreams_.RepliesByPeer().size() == LOOKUPS + 9; }, 60s))
        << errors();
    for (const auto& bot : bots_) {
        EXPECT_NE(bot->Errors().find("paces its own turns"), std::string::npos) << bot->Errors();
    }
}

// Three instances behind nginx. One is killed mid-run; nginx sends its share to the others, and
// what got no "ok" is delivered again with its event_id, as VK does, as are a few that did: every
// event is answered exactly once overall.
TEST_F(Cluster, BehindABalancerAnInstanceDiesAndNoEventIsLostOrAnsweredTwice) {
    const std::vector<std::string> fast = {"CARDBOT_SCRYFALL_INTERVAL_MS=0",
                                           "CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS=0",
                                           "CARDBOT_VK_RATE=1000"};
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(start(i, fast));
    testsupport::Nginx nginx({"127.0.0.1:8081", "127.0.0.1:8082", "127.0.0.1:8083"});

    constexpr int EVENTS = 300;
    const auto body = [](int n) {
        return event(2000 + n, "card " + std::to_string(n % 40), "1b" + std::to_string(n));
    };
    std::set<int> unanswered;
    const auto send = [&](int from, int to) {
        for (int n = from; n < to; ++n) {
            if (!post(testsupport::Nginx::PORT, body(n))) unanswered.insert(n);
        }
    };
    send(0, EVENTS / 3);
    // Every reply so far is out: nothing of the instance killed next is still in its hands.
    ASSERT_TRUE(Eventually(
        [&] { return upstreams_.RepliesByPeer().size() == EVENTS / 3 - unanswered.size(); }, 30s))
        << errors();
    bots_[1]->Child().Signal(SIGKILL);
    ASSERT_TRUE(bots_[1]->Child().Wait(10s)) << "still running";
    send(EVENTS / 3, EVENTS);
    // VK's redeliveries: what got no "ok", until it does, and a few that did (an answer lost on
    // the way back), with the retry counter VK adds.
    for (int round = 0; round < 5 && !unanswered.empty(); ++round) {
        std::set<int> still;
        for (const int n : unanswered) {
            if (!post(testsupport::Nginx::PORT, body(n))) still.insert(n);
        }
        unanswered = still;
    }
    EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " events never got an ok";
    for (int n = 0; n < EVENTS; n += 30) {
        testsupport::Connection c(testsupport::Nginx::PORT);
        c.Send(testsupport::Request("POST", "/callback/message", body(n), {"X-Retry-Counter: 1"}));
        const auto reply = c.Read(false, 10s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Body, "ok");
    }

    ASSERT_TRUE(Eventually([&] { return upstreams_.RepliesByPeer().size() == EVENTS; }, 60s))
        << upstreams_.RepliesByPeer().size() << " of " << EVENTS << "; " << errors()
        << nginx.Errors();
    // Every search has ended on the instances left: a second reply would be out by now.
    for (const int i : {0, 2}) {
        EXPECT_TRUE(Eventually(
            [i] {
                return testsupport::SearchesInFlight(
                           static_cast<std::uint16_t>(FIRST_ADMIN_PORT + i)) == 0;
            },
            30s));
    }
    for (const auto& [peer, replies] : upstreams_.RepliesByPeer()) {
        EXPECT_EQ(replies, 1) << "peer " << peer;
    }
}

// A real Prometheus server scrapes the instances' admin listeners: every target is up, and the
// events it counts are the events sent. /readyz follows Redis.
TEST_F(Cluster, PrometheusScrapesEveryInstance) {
    for (int i = 0; i < 2; ++i)
        ASSERT_NO_FATAL_FAILURE(
            start(i, {"CARDBOT_SCRYFALL_INTERVAL_MS=0", "CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS=0"}));
    testsupport::Prometheus prometheus(PROMETHEUS_PORT, {"127.0.0.1:9181", "127.0.0.1:9182"});
    const auto answer = [&](const std::string& query) { return prometheus.Query(query); };
    EXPECT_TRUE(Eventually(
        [&] {
            return answer("count(up == 1)").find(R"("value":[)") != std::string::npos &&
                   answer("count(up == 1)").find(R"(,"2"])") != std::string::npos;
        },
        30s))
        << answer("up") << prometheus.Errors();

    constexpr int EVENTS = 10;
    for (int n = 0; n < EVENTS; ++n) {
        EXPECT_TRUE(post(static_cast<std::uint16_t>(FIRST_PORT + n % 2),
                         event(3000 + n, "card " + std::to_string(n), "9f" + std::to_string(n))));
    }
    ASSERT_TRUE(Eventually([&] { return upstreams_.RepliesByPeer().size() == EVENTS; }, 30s))
        << errors();
    const std::string sum = R"(sum(cardbot_events_total{type="message_new",outcome="ok"}))";
    EXPECT_TRUE(Eventually([&] { return answer(sum).find(R"(,"10"])") != std::string::npos; }, 30s))
        << answer(sum);

    const auto readiness = [](std::uint16_t port) -> unsigned {
        const auto reply = testsupport::Get(port, "/readyz");
        return reply ? reply->Status : 0;
    };
    EXPECT_TRUE(Eventually([&] { return readiness(FIRST_ADMIN_PORT) == 200; }, 10s));
    redis_->Stop();
    EXPECT_TRUE(Eventually([&] { return readiness(FIRST_ADMIN_PORT) == 503; }, 10s));
    redis_->Start();
    EXPECT_TRUE(Eventually([&] { return readiness(FIRST_ADMIN_PORT) == 200; }, 15s));
}

}  // namespace
