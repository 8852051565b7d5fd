// The shipped binary with Long Poll as its intake (CARDBOT_VK_EVENTS=longpoll, no callback
// listener): it asks a fake of VK's Bots Long Poll for the community's events, over TLS through
// the fake proxy that also plays the VK API, Scryfall and the store, and answers each through
// messages.send. A real redis-server on localhost:6379 keeps the position and the lease; one or
// two instances run at once, and one is killed with SIGKILL as a crash would end it. Every wait is
// for what the fakes or Redis saw, with a generous bound.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/bot_process.hpp"
#include "e2e/hosts.hpp"
#include "e2e/namespace.hpp"
#include "e2e/test_bot.hpp"
#include "fakes/fake_proxy.hpp"
#include "fakes/long_poll_vk.hpp"
#include "support/loopback_http.hpp"
#include "support/named_case.hpp"
#include "support/query.hpp"
#include "support/redis_server.hpp"
#include "support/store_pages.hpp"
#include "support/vk_answers.hpp"

namespace {

using fakes::RecordedRequest;
using fakes::Reply;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testsupport::Eventually;
using testsupport::PrintTo;
using testsupport::SCRYFALL_HOST;
using testsupport::STORE_HOST;
using testsupport::VK_HOST;
using Clock = std::chrono::steady_clock;

[[maybe_unused]] testing::Environment* const network =
    testing::AddGlobalTestEnvironment(new testsupport::PrivateNetwork);

constexpr std::int64_t GROUP = 4242;  // E2eBotSettings' community
constexpr std::string_view LONG_POLL_HOST = "lp.vk.com";
constexpr std::uint16_t FIRST_ADMIN_PORT = 9181;  // instance i answers /metrics on this + i
constexpr auto LONG = 30s;                        // the bound of a wait for what the bot does
// A lease of 30 s lapses after a SIGKILL; the standby tries every tenth of it.
constexpr auto TAKEOVER = 90s;

// A message_new update of API 5.103 on (the message under object.message), from peer
// 1000 + n asking for "card <n>".
std::string messageNew(int n) {
    return R"({"type":"message_new","object":{"message":{"text":"card )" + std::to_string(n) +
           R"(","peer_id":)" + std::to_string(1000 + n) + R"(},"client_info":{}},"group_id":)" +
           std::to_string(GROUP) + R"(,"event_id":"lp-)" + std::to_string(n) + R"(","v":"5.199"})";
}

// The same of an API before 5.103: the message is the object itself, and there is no event_id.
std::string messageNewBefore5103(int n) {
    return R"({"type":"message_new","object":{"peer_id":)" + std::to_string(1000 + n) +
           R"(,"text":"card )" + std::to_string(n) + R"("},"group_id":)" + std::to_string(GROUP) +
           "}";
}

// The lines of `text` that hold `part`.
std::size_t linesWith(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        count += std::string_view(text).substr(at, end - at).find(part) != std::string_view::npos;
        at = end + 1;
    }
    return count;
}

class LongPollBot : public testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_PRIVATE_NETWORK();
        redis_.emplace(testsupport::BOT_REDIS_PORT);
    }

    void TearDown() override {
        bots_.clear();
        vk_.Close();  // before the proxy goes: its threads may wait in an a_check
    }

    // Instance `i`: Long Poll, no callback listener, its admin listener on its own port,
    // Scryfall's and VK's pace lifted.
    void start(int i, std::vector<std::string> more = {}) {
        const auto admin = adminPort(i);
        std::vector<std::string> settings = {
            "CARDBOT_VK_EVENTS=longpoll",
            "CARDBOT_LISTEN=off",
            "CARDBOT_ADMIN_LISTEN=127.0.0.1:" + std::to_string(admin),
            "CARDBOT_LONGPOLL_WAIT=5",
            "CARDBOT_SCRYFALL_INTERVAL_MS=0",
            "CARDBOT_SCRYFALL_SEARCH_INTERVAL_MS=0",
            "CARDBOT_VK_RATE=1000",
        };
        settings.insert(settings.end(), more.begin(), more.end());
        auto bot = testsupport::E2eBotSettings(proxy_.Url(), std::move(settings));
        bot.Secret = "";  // Long Poll has no use for it
        bot.Confirmation = "";
        bot.Port = admin;  // the one listener there is
        bots_.resize(std::max<std::size_t>(bots_.size(), static_cast<std::size_t>(i) + 1));
        bots_[static_cast<std::size_t>(i)] = std::make_unique<testsupport::BotProcess>(bot);
    }

    // The first instance of a test, once it polls: VK hands a new poller the position after
    // what it holds, so only what comes from then on is read.
    void startPolling(std::vector<std::string> more = {}) {
        ASSERT_NO_FATAL_FAILURE(start(0, std::move(more)));
        ASSERT_TRUE(Eventually([&] { return !vk_.Checks().empty(); }, LONG)) << errors();
    }

    static std::uint16_t adminPort(int i) {
        return static_cast<std::uint16_t>(FIRST_ADMIN_PORT + i);
    }

    testsupport::BotProcess& bot(int i) { return *bots_[static_cast<std::size_t>(i)]; }

    // Kills instance `i` where it stands, as a crash would: nothing is released or written.
    void kill(int i) {
        bot(i).Child().Signal(SIGKILL);
        ASSERT_TRUE(bot(i).Child().Wait(10s)) << "still running";
    }

    double scraped(int i, std::string_view series) const {
        return testsupport::ScrapedValue(adminPort(i), series);
    }

    std::string readiness(int i) const {
        const auto reply = testsupport::Get(adminPort(i), "/readyz");
        return reply ? std::to_string(reply->Status) + " " + reply->Body : "no answer";
    }

    // The replies each peer got: the messages.send calls VK took.
    std::map<std::int64_t, int> repliesByPeer() const {
        std::lock_guard lock(mutex_);
        std::map<std::int64_t, int> out;
        for (const auto& send : sends_) ++out[std::stoll(testsupport::QueryValue(send, "peer_id"))];
        return out;
    }
    bool waitForReplies(std::size_t peers) const {
        return Eventually([&] { return repliesByPeer().size() >= peers; }, LONG);
    }
    // Each of peers 1000 + `from` ... 1000 + `to` got exactly one reply, and nobody else got any.
    void expectEachAnsweredOnce(int from, int to) const {
        const auto replies = repliesByPeer();
        EXPECT_EQ(replies.size(), static_cast<std::size_t>(to - from + 1));
        for (int n = from; n <= to; ++n) {
            const auto it = replies.find(1000 + n);
            EXPECT_TRUE(it != replies.end() && it->second == 1)
                << "peer " << 1000 + n << ": " << (it == replies.end() ? 0 : it->second);
        }
    }

    std::string message(std::int64_t peer) const {
        std::lock_guard lock(mutex_);
        for (const auto& send : sends_) {
            if (testsupport::QueryValue(send, "peer_id") == std::to_string(peer)) {
                return testsupport::QueryValue(send, "message");
            }
        }
        return "";
    }

    std::string kept() const {
        return testsupport::RedisCli(testsupport::BOT_REDIS_PORT)
            .Run({"GET", "cardbot:longpoll:" + std::to_string(GROUP) + ":ts"})
            .Text;
    }
    bool waitForKept(std::uint64_t ts) const {
        return Eventually([&] { return kept() == std::to_string(ts); }, LONG);
    }

    std::vector<Clock::time_point> methodCalls() const {
        std::lock_guard lock(mutex_);
        return methodCalls_;
    }

    std::string errors() const {
        std::string out;
        for (const auto& bot : bots_) {
            if (bot) out += bot->Errors();
        }
        return out;
    }

    Reply route(const RecordedRequest& r) {
        const std::string host = r.Header("Host");
        if (host == LONG_POLL_HOST) return vk_.Answer(r);
        if (host == VK_HOST) {
            if (r.Target.starts_with("/method/groups.getLongPollServer")) {
                {
                    std::lock_guard lock(mutex_);
                    methodCalls_.push_back(Clock::now());
                }
                return vk_.Answer(r);
            }
            std::lock_guard lock(mutex_);
            sends_.push_back(r.Target);
            return testsupport::VkAccepted();
        }
        if (host == STORE_HOST) {
            Reply page;
            page.Headers = {{"Content-Type", "text/html; charset=utf-8"}};
            page.Body = testsupport::ResultsPage(3, "Card");
            return page;
        }
        if (host == SCRYFALL_HOST) {
            std::string text = testsupport::QueryValue(r.Target, "fuzzy");
            if (!text.empty()) text[0] = static_cast<char>(std::toupper(text[0]));
            return Reply::Json(testsupport::CardJson(text));
        }
        return Reply::Text("not expected here", 502);
    }

    // VK's Long Poll for the tests' community, named as VK names its servers; its own listener
    // is not used, every request comes through the proxy.
    fakes::LongPollVk vk_{{.GroupId = GROUP,
                           .Token = "e2e-token",
                           .Server = "https://lp.vk.com/wh" + std::to_string(GROUP),
                           .Threads = 1}};
    mutable std::mutex mutex_;
    std::vector<std::string> sends_;
    std::vector<Clock::time_point> methodCalls_;
    // Enough threads for an a_check waiting from each instance and everything else beside.
    fakes::FakeProxy proxy_{{.TerminateTls = true, .Threads = 8},
                            [this](const RecordedRequest& r) { return route(r); }};
    std::optional<testsupport::RedisServer> redis_;
    std::vector<std::unique_ptr<testsupport::BotProcess>> bots_;  // last: they go first
};

// Events of both shapes are answered once each, as callbacks are; the position after them is
// kept in Redis; the instance polls and says so, and is ready. A stop lets the lease go, so
// that the next instance need not wait for it.
TEST_F(LongPollBot, AnswersEachEventAndStopsCleanly) {
    startPolling();
    EXPECT_TRUE(Eventually([&] { return readiness(0) == "200 ok"; }, LONG)) << readiness(0);
    EXPECT_EQ(scraped(0, "cardbot_longpoll_polling"), 1);
    vk_.Push(messageNew(1));
    vk_.Push(messageNewBefore5103(2));
    vk_.Push(messageNew(3));
    ASSERT_TRUE(waitForReplies(3)) << errors();
    ASSERT_TRUE(waitForKept(vk_.NextTs()));
    expectEachAnsweredOnce(1, 3);
    EXPECT_THAT(message(1001), HasSubstr("Оригинальное название: Card 1\n"));
    EXPECT_THAT(message(1002), HasSubstr("Оригинальное название: Card 2\n"));
    EXPECT_EQ(scraped(0, R"(cardbot_events_total{type="message_new",outcome="ok"})"), 3);
    EXPECT_EQ(scraped(0, "cardbot_longpoll_updates_total"), 3);

    bot(0).Child().Signal(SIGTERM);
    EXPECT_TRUE(testsupport::ExitedWith(bot(0).Child().Wait(20s), 0)) << errors();
    testsupport::RedisCli cli(testsupport::BOT_REDIS_PORT);
    EXPECT_EQ(cli.Run({"EXISTS", "cardbot:longpoll:4242:lease"}).Integer, 0) << "released";
    EXPECT_EQ(kept(), std::to_string(vk_.NextTs()));
    EXPECT_EQ(linesWith(errors(), "[cardbot-longpoll"), 0u) << errors();
    EXPECT_THAT(errors(), HasSubstr("callback listener off, admin listener 127.0.0.1:9181, "
                                    "intake longpoll"))
        << "the start line";
    EXPECT_EQ(linesWith(errors(), "failure"), 0u) << errors();
}

// With the durable queue, a Long Poll update takes the stream's road as a callback does: added
// to the stream before the position after it is kept, then read back and answered once.
TEST_F(LongPollBot, WithTheDurableQueueEachUpdateGoesThroughTheStream) {
    startPolling({"CARDBOT_QUEUE=redis"});
    for (int n = 1; n <= 3; ++n) vk_.Push(messageNew(n));
    ASSERT_TRUE(waitForReplies(3)) << errors();
    ASSERT_TRUE(waitForKept(vk_.NextTs()));
    expectEachAnsweredOnce(1, 3);
    EXPECT_EQ(scraped(0, R"(cardbot_queue_enqueued_total{result="queued"})"), 3);
    EXPECT_TRUE(Eventually(
        [&] { return scraped(0, R"(cardbot_queue_entries_total{outcome="handled"})") == 3; },
        LONG));
    EXPECT_EQ(scraped(0, R"(cardbot_events_total{type="message_new",outcome="ok"})"), 3);
    bot(0).Child().Signal(SIGTERM);
    EXPECT_TRUE(testsupport::ExitedWith(bot(0).Child().Wait(20s), 0)) << errors();
    EXPECT_EQ(linesWith(errors(), "failure"), 0u) << errors();
}

// VK's three failures through the binary: each is counted, and the events after it are
// answered; 2 and 3 bring a new key, 1 and 3 a note that events may be lost.
struct FailedCase {
    const char* Name;
    int Code;
    bool NewKey;
    bool Noted;
};

const FailedCase FAILED_CASES[] = {
    {"HistoryLost", 1, false, true},
    {"KeyExpired", 2, true, false},
    {"InformationLost", 3, true, true},
};

class Failed : public LongPollBot, public testing::WithParamInterface<FailedCase> {};

TEST_P(Failed, IsHandledAndTheNextEventsAnswered) {
    const auto& row = GetParam();
    startPolling();
    vk_.Push(messageNew(1));
    ASSERT_TRUE(waitForReplies(1)) << errors();
    ASSERT_TRUE(waitForKept(vk_.NextTs()));

    const std::string failed = "failed " + std::to_string(row.Code);
    vk_.FailNext(row.Code);
    ASSERT_TRUE(Eventually(
        [&] {
            for (const auto& check : vk_.Checks()) {
                if (check.Answer == failed) return true;
            }
            return false;
        },
        LONG));
    // With a new key the bot takes VK's position anew, and what came before it asked is
    // skipped, as VK means it to be: the next events come once it has asked.
    if (row.NewKey) {
        ASSERT_TRUE(Eventually([&] { return vk_.Keys().size() >= 2; }, LONG)) << errors();
    }
    vk_.Push(messageNew(2));
    vk_.Push(messageNew(3));
    ASSERT_TRUE(waitForReplies(3)) << errors();
    ASSERT_TRUE(waitForKept(vk_.NextTs())) << "the position VK gave after the failure";
    expectEachAnsweredOnce(1, 3);
    EXPECT_EQ(vk_.Keys().size(), row.NewKey ? 2u : 1u);
    const std::string series =
        "cardbot_longpoll_failed_total{code=\"" + std::to_string(row.Code) + "\"}";
    EXPECT_EQ(scraped(0, series), 1);
    EXPECT_EQ(bot(0).Errors().find(failed) != std::string::npos, row.Noted) << errors();
    EXPECT_EQ(readiness(0), "200 ok");
}

INSTANTIATE_TEST_SUITE_P(All, Failed, testing::ValuesIn(FAILED_CASES), testsupport::CaseName());

// A crash between two batches: the instance that starts next goes on from the position the
// dead one kept (once its lease has lapsed), so what came meanwhile is answered once and what
// was answered before is not answered again.
TEST_F(LongPollBot, AfterACrashTheNextInstanceGoesOnFromTheKeptPosition) {
    startPolling();
    for (int n = 1; n <= 3; ++n) vk_.Push(messageNew(n));
    ASSERT_TRUE(waitForReplies(3)) << errors();
    ASSERT_TRUE(waitForKept(vk_.NextTs()));
    kill(0);
    const std::string position = kept();
    for (int n = 4; n <= 6; ++n) vk_.Push(messageNew(n));

    start(0);
    ASSERT_TRUE(Eventually([&] { return repliesByPeer().size() >= 6; }, TAKEOVER)) << errors();
    ASSERT_TRUE(waitForKept(vk_.NextTs()));
    EXPECT_TRUE(Eventually([&] { return testsupport::SearchesInFlight(adminPort(0)) == 0; }, LONG));
    expectEachAnsweredOnce(1, 6);
    // The dead one's last a_check may have been answered too, into a closed connection.
    const auto keys = vk_.Keys();
    ASSERT_EQ(keys.size(), 2u) << "each instance asked for a key of its own";
    for (const auto& check : vk_.Checks()) {
        if (check.Key != keys[1]) continue;
        EXPECT_EQ(check.Ts, position) << "the new instance asks from the kept position first";
        break;
    }
}

// Two instances on one Redis: one polls, the other stands by, and both are ready. When the poller
// is killed, the other takes the lease once it lapses (30 s, which Redis shows) and goes on from
// the kept position: every event is answered once.
TEST_F(LongPollBot, TwoInstancesPollOneAtATimeAndTheOtherTakesOver) {
    startPolling();
    ASSERT_TRUE(Eventually([&] { return scraped(0, "cardbot_longpoll_polling") == 1; }, LONG))
        << errors();
    start(1);
    ASSERT_TRUE(Eventually([&] { return readiness(1) == "200 ok"; }, LONG)) << readiness(1);
    EXPECT_EQ(readiness(0), "200 ok");
    EXPECT_EQ(scraped(1, "cardbot_longpoll_polling"), 0);
    EXPECT_EQ(scraped(0, "cardbot_longpoll_lease_held"), 1);
    EXPECT_EQ(scraped(1, "cardbot_longpoll_lease_held"), 0);
    for (int n = 1; n <= 3; ++n) vk_.Push(messageNew(n));
    ASSERT_TRUE(waitForReplies(3)) << errors();
    ASSERT_TRUE(waitForKept(vk_.NextTs()));
    EXPECT_EQ(scraped(0, "cardbot_longpoll_updates_total"), 3);
    EXPECT_EQ(scraped(1, "cardbot_longpoll_updates_total"), 0) << "the one standing by reads none";
    EXPECT_EQ(vk_.Keys().size(), 1u) << "the one standing by asks VK for nothing";

    testsupport::RedisCli cli(testsupport::BOT_REDIS_PORT);
    const auto lease = cli.Run({"PTTL", "cardbot:longpoll:4242:lease"}).Integer;
    EXPECT_GT(lease, 0);
    EXPECT_LE(lease, 30'000) << "the takeover waits one lease at most";
    const auto killed = Clock::now();
    kill(0);
    for (int n = 4; n <= 6; ++n) vk_.Push(messageNew(n));
    ASSERT_TRUE(Eventually([&] { return repliesByPeer().size() >= 6; }, TAKEOVER)) << errors();
    const auto tookOver = std::chrono::duration<double>(Clock::now() - killed).count();
    RecordProperty("takeover_seconds", std::to_string(tookOver));
    EXPECT_EQ(scraped(1, "cardbot_longpoll_polling"), 1);
    EXPECT_EQ(scraped(1, "cardbot_longpoll_lease_held"), 1);
    EXPECT_EQ(scraped(1, "cardbot_longpoll_updates_total"), 3);
    EXPECT_TRUE(Eventually([&] { return testsupport::SearchesInFlight(adminPort(1)) == 0; }, LONG));
    expectEachAnsweredOnce(1, 6);
}

// A token VK refuses: the bot asks again after 1, 2, 4 ... s, says so once on standard error (in
// every mode), and /readyz answers 503 with the reason; once VK takes the token it polls, is
// ready and answers.
TEST_F(LongPollBot, ABadTokenBacksOffWithOneNoteAndIsNotReady) {
    vk_.SetToken("the-community-s-new-token");
    start(0, {"CARDBOT_MODE=release"});
    ASSERT_TRUE(Eventually([&] { return methodCalls().size() >= 3; }, LONG)) << errors();
    const auto calls = methodCalls();
    // A timer never fires early: each wait is at least its back-off, whatever the load.
    EXPECT_GE(calls[1] - calls[0], 900ms);
    EXPECT_GE(calls[2] - calls[1], 1900ms) << "the back-off doubles";
    EXPECT_EQ(readiness(0), "503 longpoll: VK refuses the token (error 5): check VK_TOKEN");
    EXPECT_EQ(scraped(0, R"(cardbot_not_ready{check="longpoll"})"), 1);
    EXPECT_TRUE(vk_.Checks().empty());
    const std::string noted = bot(0).Errors();
    EXPECT_EQ(linesWith(noted, "[cardbot-longpoll]"), 1u) << noted;
    EXPECT_THAT(noted, HasSubstr("[cardbot-longpoll] not polling: VK refuses the token"));
    EXPECT_THAT(noted, HasSubstr("error 5"));
    EXPECT_THAT(noted, testing::Not(HasSubstr("e2e-token")));

    vk_.SetToken("e2e-token");
    ASSERT_TRUE(Eventually([&] { return readiness(0) == "200 ok"; }, LONG)) << readiness(0);
    vk_.Push(messageNew(1));
    ASSERT_TRUE(waitForReplies(1)) << errors();
    expectEachAnsweredOnce(1, 1);
    EXPECT_THAT(bot(0).Errors(), HasSubstr("[cardbot-longpoll] polling again"));
    EXPECT_GE(scraped(0, R"(cardbot_longpoll_errors_total{reason="bad_token"})"), 3);
}

}  // namespace
