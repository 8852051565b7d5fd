// The Long Poll intake against a fake VK Long Poll over real TLS and a real redis-server: each
// poller runs on an event loop of its own thread, as in the bot, and hands its updates to a
// record. VK's wait is short (1 s), and so are the bounds a test is about (a lease of 2 s, a
// slack of 1 s); every wait of the tests is for an event with a generous bound, never for a span
// of time.
#include "vk/long_poll.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/long_poll_vk.hpp"
#include "fakes/test_ca.hpp"
#include "platform/http_client/client.hpp"
#include "platform/redis/client.hpp"
#include "support/captured_notes.hpp"
#include "support/loopback_http.hpp"
#include "support/metrics_page.hpp"
#include "support/named_case.hpp"
#include "support/read_file.hpp"
#include "support/redis_client.hpp"
#include "support/redis_server.hpp"
#include "support/run.hpp"
#include "vk/handlers.hpp"
#include "vk/handlers_internal.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testsupport::Eventually;
using testsupport::MetricValue;
using testsupport::PrintTo;
using vk::LongPollStatus;

constexpr auto LONG = 20s;  // the bound of every wait for something the pollers do

// A message_new update as VK's Long Poll sends it, of API 5.103 on (object.message), with
// blanks and an escape of its own, so that only the exact bytes compare equal.
std::string messageNew(int n) {
    return "{\"group_id\":1, \"type\":\"message_new\",\"event_id\":\"e" + std::to_string(n) +
           "\",\"v\":\"5.199\",\"object\":{\"message\":{\"peer_id\":" + std::to_string(1000 + n) +
           ",\"text\":\"card \\u2116" + std::to_string(n) + "\"},\"client_info\":{}}}";
}

std::vector<std::string> messages(int from, int to) {
    std::vector<std::string> out;
    for (int n = from; n <= to; ++n) out.push_back(messageNew(n));
    return out;
}

// One poller on an event loop of its own thread, with an HTTP client of its own, as one
// instance of the bot has. The handoff records what it is given; when `busyEvery` is set, every
// such call answers Busy first, as a bot at its bound does.
class Poller {
public:
    Poller(vk::LongPollOptions options, int busyEvery = 0)
        : busyEvery_(busyEvery), poller_(context_.get_executor(), prepared(std::move(options))) {
        asio::co_spawn(context_, poller_.Run(), [this](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
            std::lock_guard lock(mutex_);
            ended_ = true;
        });
        Thaw();
    }
    ~Poller() {
        if (thread_.joinable()) Stop();
    }
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // Stops the poller and waits for Run to end.
    void Stop() {
        poller_.Stop();
        EXPECT_TRUE(Eventually([this] { return ended(); }, LONG));
        Freeze();
    }
    // The poller's loop stops where it is, as a process that was killed or frozen: nothing is
    // released or written. What it had asked for arrives and waits for Thaw.
    void Freeze() {
        context_.stop();
        thread_.join();
    }
    void Thaw() {
        context_.restart();
        thread_ = std::thread([this] { context_.run(); });
    }

    std::vector<std::string> Handed() const {
        std::lock_guard lock(mutex_);
        return handed_;
    }
    bool WaitForHanded(std::size_t count) const {
        return Eventually([&] { return Handed().size() >= count; }, LONG);
    }
    bool WaitForStatus(LongPollStatus status) const {
        return Eventually([&] { return poller_.Status() == status; }, LONG);
    }
    LongPollStatus Status() const { return poller_.Status(); }

private:
    static asio::awaitable<vk::Handed> hand(Poller* self, std::string update) {
        std::lock_guard lock(self->mutex_);
        if (self->busyEvery_ > 0 && ++self->calls_ % self->busyEvery_ == 0) {
            co_return vk::Handed::Busy;
        }
        self->handed_.push_back(std::move(update));
        co_return vk::Handed::Taken;
    }
    vk::LongPollOptions prepared(vk::LongPollOptions options) {
        options.Http = &http_;
        options.Handoff = [this](std::string update) { return hand(this, std::move(update)); };
        return options;
    }
    bool ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

    const int busyEvery_;
    mutable std::mutex mutex_;
    std::vector<std::string> handed_;
    int calls_ = 0;
    bool ended_ = false;
    asio::io_context context_;
    // After the loop, before it goes: a request the poller abandoned still comes back to the
    // loop, and the client's end waits for that.
    platform::http::Client http_;
    vk::LongPoll poller_;
    std::thread thread_;
};

// A Redis client that tries again soon after its server comes back.
platform::redis::Options quickRedis() {
    platform::redis::Options options;
    options.MinBackoff = 20ms;
    options.MaxBackoff = 100ms;
    return options;
}

class LongPollTest : public testing::Test {
protected:
    // The options of every poller here: the fake's origin and token, short bounds, notes
    // captured; Redis when `shared`.
    vk::LongPollOptions options(bool shared = true) {
        return {.Http = nullptr,
                .Redis = shared ? redisClient_.get() : nullptr,
                .Api = vk_.Origin(),
                .Token = "long-poll-token",
                .GroupId = 1,
                .ApiVersion = "5.199",
                .Handoff = nullptr,
                .Wait = 1s,
                .Slack = 10s,
                .Lease = 30s,
                .MinBackoff = 20ms,
                .MaxBackoff = 100ms,
                .BusyPause = 5ms,
                .Notes = &notes_.Sink()};
    }

    std::string kept() { return redisCli_.Run({"GET", "cardbot:longpoll:1:ts"}).Text; }
    std::size_t notesWith(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& line : notes_.Lines()) n += line.find(text) != std::string::npos;
        return n;
    }
    bool waitForChecks(std::size_t count) const {
        return Eventually([&] { return vk_.Checks().size() >= count; }, LONG);
    }

    const std::string caFile_ = fakes::TrustTestCa();  // first: the client below reads it
    testsupport::RedisServer redis_;
    testsupport::RedisCli redisCli_{redis_.Port()};
    std::shared_ptr<const platform::redis::Client> redisClient_ =
        testsupport::LoopbackClient(redis_.Port(), quickRedis());
    fakes::LongPollVk vk_;
    testsupport::CapturedNotes notes_;
};

class HandsOver : public LongPollTest, public testing::WithParamInterface<bool> {};

// Every update reaches the handoff once, in VK's order, byte for byte, through batches of
// every size, events that wait for a poll and events that come while one waits, and a bot that
// is busy now and then (the update waits and is handed again); each decodes on the callback's
// road. With Redis the position after the last batch is kept there; without, nothing is.
TEST_P(HandsOver, EachUpdateOnceInOrder) {
    const bool shared = GetParam();
    const char* updates = "cardbot_longpoll_updates_total";
    const double updatesBefore = MetricValue(updates);
    Poller poller(options(shared), 4);
    ASSERT_TRUE(waitForChecks(1));
    for (const auto& event : messages(1, 3)) vk_.Push(event);
    ASSERT_TRUE(poller.WaitForHanded(3));
    vk_.Push(messageNew(4));
    ASSERT_TRUE(poller.WaitForHanded(4));
    const auto rest = messages(5, 260);  // more than one batch (VK's fake gives 100 at most)
    for (const auto& event : rest) vk_.Push(event);
    ASSERT_TRUE(poller.WaitForHanded(260));
    ASSERT_TRUE(Eventually([&] { return !shared || kept() == std::to_string(100 + 260); }, LONG));
    poller.Stop();

    EXPECT_THAT(poller.Handed(), ElementsAreArray(messages(1, 260)));
    EXPECT_EQ(MetricValue(updates), updatesBefore + 260) << "each counted once, Busy or not";
    for (const auto& update : poller.Handed()) {
        const auto decoded = vk::detail::decodeMessageRequest(update);
        ASSERT_TRUE(decoded.Fits) << update;
        EXPECT_EQ(decoded.Request.Type, "message_new");
    }
    const auto decoded = vk::detail::decodeMessageRequest(poller.Handed()[6]);
    EXPECT_EQ(decoded.Request.Object.UserId, 1007);
    EXPECT_EQ(decoded.Request.Object.Body, "card \u21167");
    EXPECT_EQ(decoded.Request.EventId, "e7");
    EXPECT_EQ(redisCli_.Run({"DBSIZE"}).Integer, shared ? 1 : 0) << "the lease was released";
    EXPECT_EQ(vk_.MethodCalls(), 1u);
    EXPECT_TRUE(notes_.Lines().empty()) << notes_.Text();
}

INSTANTIATE_TEST_SUITE_P(All, HandsOver, testing::Values(true, false),
                         [](const auto& row) { return row.param ? "Redis" : "Memory"; });

// Real events of both shapes, as VK's Long Poll and Callback API send them, reach the handoff
// with every byte, blanks and line breaks included, and decode as the callback decodes them.
TEST_F(LongPollTest, HandsOnRealEventsOfBothShapes) {
    if (testsupport::Fixtures().empty()) GTEST_SKIP() << "no ../shared/fixtures";
    const std::string older = testsupport::ReadFile(
        testsupport::Fixtures() + "/vk/message_new_pre5103_chat_2019-05_pastebin_emKubJ9V.json");
    const std::string newer = testsupport::ReadFile(
        testsupport::Fixtures() + "/vk/message_new_v5131_chat_2023_pastebin_US7ruUXf.json");
    ASSERT_FALSE(older.empty());
    ASSERT_FALSE(newer.empty());
    Poller poller(options());
    ASSERT_TRUE(waitForChecks(1));
    // Without the files' last line feed, which would stand between two updates of the array.
    const std::string first(older.substr(0, older.find_last_not_of('\n') + 1));
    const std::string second(newer.substr(0, newer.find_last_not_of('\n') + 1));
    vk_.Push(first);
    vk_.Push(second);
    ASSERT_TRUE(poller.WaitForHanded(2));
    poller.Stop();
    ASSERT_EQ(poller.Handed().size(), 2u);
    EXPECT_EQ(poller.Handed()[0], first);
    EXPECT_EQ(poller.Handed()[1], second);
    EXPECT_NE(second.find("\n        \"client_info\""), std::string::npos);
    const auto a = vk::detail::decodeMessageRequest(poller.Handed()[0]);
    EXPECT_EQ(a.Request.Object.Body, "Выводить стандартное");
    EXPECT_EQ(a.Request.Object.UserId, 2000000001);
    const auto b = vk::detail::decodeMessageRequest(poller.Handed()[1]);
    EXPECT_EQ(b.Request.Object.Body, "Ок");
    EXPECT_EQ(b.Request.EventId, "da1b15e9f6d0c3c8a0c937e048cdd3e2b43794d0");
}

// VK's three failures: 1 goes on from the position VK gives, with the same key; 2 asks for a
// new key and keeps the position; 3 asks for a new key and takes the position that comes with
// it. Each is counted; 1 and 3 (events may be lost) are noted. Events after it arrive once.
struct FailedCase {
    const char* Name;
    int Code;
    bool NewKey;
    bool PositionMoves;
    bool Noted;
};

const FailedCase FAILED_CASES[] = {
    {"HistoryLost", 1, false, true, true},
    {"KeyExpired", 2, true, false, false},
    {"InformationLost", 3, true, true, true},
};

class Failed : public LongPollTest, public testing::WithParamInterface<FailedCase> {};

TEST_P(Failed, IsHandledAsVkSays) {
    const auto& row = GetParam();
    const std::string series =
        "cardbot_longpoll_failed_total{code=\"" + std::to_string(row.Code) + "\"}";
    const double countedBefore = MetricValue(series);
    Poller poller(options());
    ASSERT_TRUE(waitForChecks(1));
    const std::string failed = "failed " + std::to_string(row.Code);
    vk_.FailNext(row.Code);
    const auto answeredFailed = [&]() -> std::optional<std::size_t> {
        const auto checks = vk_.Checks();
        for (std::size_t i = 0; i < checks.size(); ++i) {
            if (checks[i].Answer == failed) return i;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(Eventually([&] { return answeredFailed().has_value(); }, LONG));
    const std::size_t at = *answeredFailed();
    ASSERT_TRUE(waitForChecks(at + 2));
    const auto checks = vk_.Checks();
    const auto keys = vk_.Keys();
    const fakes::LongPollVk::Check& before = checks[at];
    const fakes::LongPollVk::Check& after = checks[at + 1];
    EXPECT_EQ(keys.size(), row.NewKey ? 2u : 1u);
    EXPECT_EQ(after.Key, keys.back());
    EXPECT_EQ(after.Ts, row.PositionMoves ? std::to_string(vk_.NextTs()) : before.Ts);
    if (row.PositionMoves) {
        EXPECT_NE(after.Ts, before.Ts) << "the fake moved its position on";
    }

    vk_.Push(messageNew(1));
    ASSERT_TRUE(poller.WaitForHanded(1));
    ASSERT_TRUE(Eventually([&] { return kept() == std::to_string(vk_.NextTs()); }, LONG));
    poller.Stop();
    EXPECT_THAT(poller.Handed(), ElementsAreArray(messages(1, 1)));
    EXPECT_EQ(MetricValue(series), countedBefore + 1);
    EXPECT_EQ(notesWith(failed), row.Noted ? 1u : 0u) << notes_.Text();
}

INSTANTIATE_TEST_SUITE_P(All, Failed, testing::ValuesIn(FAILED_CASES), testsupport::CaseName());

// A new poller on the same Redis (the bot restarted) goes on from the position the last one
// kept: what came while none polled arrives once, what was handed before does not come again.
TEST_F(LongPollTest, ARestartGoesOnFromTheKeptPosition) {
    auto before = std::make_unique<Poller>(options());
    ASSERT_TRUE(waitForChecks(1));
    for (const auto& event : messages(1, 3)) vk_.Push(event);
    ASSERT_TRUE(before->WaitForHanded(3));
    ASSERT_TRUE(Eventually([&] { return kept() == "103"; }, LONG));
    before->Stop();
    EXPECT_THAT(before->Handed(), ElementsAreArray(messages(1, 3)));
    before.reset();

    for (const auto& event : messages(4, 6)) vk_.Push(event);
    Poller after(options());
    ASSERT_TRUE(after.WaitForHanded(3));
    ASSERT_TRUE(Eventually([&] { return kept() == "106"; }, LONG));
    vk_.Push(messageNew(7));
    ASSERT_TRUE(after.WaitForHanded(4));
    ASSERT_TRUE(Eventually([&] { return kept() == "107"; }, LONG));
    after.Stop();
    EXPECT_THAT(after.Handed(), ElementsAreArray(messages(4, 7)));
}

// Two instances on one Redis: one polls, the other stands by. When the poller's process stops
// where it is, without releasing anything (SIGKILL, or a frozen machine), the other takes the
// lease once it lapses and goes on from the kept position: every event arrives once. The old
// one, should it come back, hands on nothing that the other has and stands by.
TEST_F(LongPollTest, AnotherInstanceTakesOverWhenThePollerDies) {
    // A short lease, for a takeover soon after the freeze. The first one's a_checks wait longer
    // than any wait of the test, so that the one it is frozen in is still there for the next
    // batch.
    auto quick = options();
    quick.Lease = 2s;
    auto patient = quick;
    patient.Wait = 30s;
    Poller one(patient);
    ASSERT_TRUE(one.WaitForStatus(LongPollStatus::Polling));
    Poller other(quick);
    ASSERT_TRUE(other.WaitForStatus(LongPollStatus::Standby));
    for (const auto& event : messages(1, 2)) vk_.Push(event);
    ASSERT_TRUE(one.WaitForHanded(2));
    ASSERT_TRUE(Eventually([&] { return kept() == "102"; }, LONG));
    EXPECT_EQ(MetricValue("cardbot_longpoll_lease_held"), 1);

    // Frozen while its next a_check waits, which then gets the next batch: in hand, not handed.
    ASSERT_TRUE(Eventually(
        [&] {
            const auto checks = vk_.Checks();
            return !checks.empty() && checks.back().Ts == "102" && checks.back().Answer.empty();
        },
        LONG));
    one.Freeze();
    for (const auto& event : messages(3, 5)) vk_.Push(event);
    ASSERT_TRUE(other.WaitForHanded(3));
    EXPECT_EQ(other.Status(), LongPollStatus::Polling);
    EXPECT_THAT(other.Handed(), ElementsAreArray(messages(3, 5)));
    EXPECT_THAT(one.Handed(), ElementsAreArray(messages(1, 2)));

    one.Thaw();
    ASSERT_TRUE(one.WaitForStatus(LongPollStatus::Standby));
    vk_.Push(messageNew(6));
    ASSERT_TRUE(other.WaitForHanded(4));
    ASSERT_TRUE(Eventually([&] { return kept() == "106"; }, LONG));
    EXPECT_EQ(MetricValue("cardbot_longpoll_lease_held"), 1);
    one.Stop();
    other.Stop();
    EXPECT_THAT(one.Handed(), ElementsAreArray(messages(1, 2)));
    EXPECT_THAT(other.Handed(), ElementsAreArray(messages(3, 6)));
    const auto checks = vk_.Checks();
    EXPECT_EQ(std::count_if(checks.begin(), checks.end(),
                            [](const auto& check) {
                                return check.Ts == "102" && check.Answer.starts_with("updates ") &&
                                       check.Answer != "updates 0";
                            }),
              2)
        << "both had a batch from the kept position";
    EXPECT_EQ(notesWith("another instance holds the lease"), 1u) << notes_.Text();
}

// A token VK refuses: the poller tries again and again, backing off, says so once, and its
// status says why; once VK takes the token it polls, and says that too.
TEST_F(LongPollTest, ABadTokenBacksOffWithOneNote) {
    const std::string series = R"(cardbot_longpoll_errors_total{reason="bad_token"})";
    const double countedBefore = MetricValue(series);
    vk_.SetToken("another-token");
    Poller poller(options());
    ASSERT_TRUE(Eventually([&] { return MetricValue(series) >= countedBefore + 4; }, LONG));
    EXPECT_EQ(poller.Status(), LongPollStatus::BadToken);
    EXPECT_FALSE(vk::IsHealthy(poller.Status()));
    EXPECT_THAT(vk::Describe(poller.Status()), HasSubstr("VK_TOKEN"));
    ASSERT_EQ(notes_.Lines().size(), 1u) << notes_.Text();
    EXPECT_THAT(notes_.Lines()[0], HasSubstr("error 5"));
    EXPECT_THAT(notes_.Text(), testing::Not(HasSubstr("long-poll-token")));
    EXPECT_TRUE(vk_.Checks().empty());

    vk_.SetToken("long-poll-token");
    ASSERT_TRUE(waitForChecks(1));
    vk_.Push(messageNew(1));
    ASSERT_TRUE(poller.WaitForHanded(1));
    EXPECT_EQ(poller.Status(), LongPollStatus::Polling);
    poller.Stop();
    EXPECT_EQ(notes_.Lines().size(), 2u) << notes_.Text();
    EXPECT_EQ(notesWith("polling again"), 1u) << notes_.Text();
}

// An a_check that never comes back is abandoned after its wait and the slack, and sent again;
// the status says VK is slow until an answer comes.
TEST_F(LongPollTest, AHungWaitIsAbandonedAndSentAgain) {
    const std::string series = R"(cardbot_longpoll_errors_total{reason="timeout"})";
    const double countedBefore = MetricValue(series);
    vk_.Hang(true);
    auto impatient = options();
    impatient.Slack = 1s;
    Poller poller(impatient);
    ASSERT_TRUE(waitForChecks(3));
    EXPECT_EQ(poller.Status(), LongPollStatus::Timeout);
    EXPECT_GE(MetricValue(series), countedBefore + 2);
    EXPECT_EQ(vk_.MethodCalls(), 1u) << "the key is kept";
    EXPECT_EQ(notesWith("not polling"), 1u) << notes_.Text();

    vk_.Hang(false);
    vk_.Push(messageNew(1));
    ASSERT_TRUE(poller.WaitForHanded(1));
    EXPECT_EQ(poller.Status(), LongPollStatus::Polling);
    poller.Stop();
    EXPECT_THAT(poller.Handed(), ElementsAreArray(messages(1, 1)));
    for (const auto& check : vk_.Checks()) {
        if (check.Answer == "updates 1") {
            EXPECT_EQ(check.Ts, "100") << "the position was kept";
        }
    }
}

// Redis away: the lease cannot be taken, so the instance does not poll (another one might),
// and says why; once Redis answers, it takes the lease and polls.
TEST_F(LongPollTest, WithoutRedisNoInstancePollsUntilItAnswers) {
    redis_.Stop();
    Poller poller(options());
    ASSERT_TRUE(poller.WaitForStatus(LongPollStatus::Redis));
    EXPECT_TRUE(vk_.Checks().empty());
    EXPECT_EQ(vk_.MethodCalls(), 0u);

    redis_.Start();
    ASSERT_TRUE(waitForChecks(1));
    vk_.Push(messageNew(1));
    ASSERT_TRUE(poller.WaitForHanded(1));
    poller.Stop();
    EXPECT_EQ(notesWith("Redis does not answer"), 1u) << notes_.Text();
    EXPECT_EQ(notesWith("polling again"), 1u) << notes_.Text();
}

// The bot's handoff puts each update on the callback's road, the secret check aside: decoded in
// either shape, counted as the endpoint counts an event, a "message_new" admitted and its task
// started, or at the bound handed back as Busy without a task.
struct HandoffCase {
    const char* Name;
    std::string Update;
    std::optional<std::pair<std::int64_t, std::string>> Searched;  // the peer and the text
    std::string_view Counted;                                      // "type/outcome"
    std::size_t MaxPending = 10;
    vk::Handed Want = vk::Handed::Taken;
};

const HandoffCase HANDOFF_CASES[] = {
    {"MessageNew", messageNew(1), {{1001, "card \u21161"}}, "message_new/ok"},
    {"MessageNewBefore5103",
     R"({"type":"message_new","object":{"peer_id":7,"text":"Bolt"}})",
     {{7, "Bolt"}},
     "message_new/ok"},
    {"AnySecret",
     R"({"type":"message_new","secret":"whatever","object":{"peer_id":7,"text":"Bolt"}})",
     {{7, "Bolt"}},
     "message_new/ok"},
    {"AFieldOfAnotherType",
     R"({"type":"message_new","group_id":"1","object":{"peer_id":7,"text":"Bolt"}})",
     {{7, "Bolt"}},
     "message_new/bad_request"},
    {"AnotherType", R"({"type":"message_reply","object":{"peer_id":7,"text":"Bolt"}})",
     std::nullopt, "other/acknowledged"},
    {"NotAnEvent", "[1,", std::nullopt, "other/bad_request"},
    {"AtTheBound", messageNew(2), std::nullopt, "message_new/overloaded", 0, vk::Handed::Busy},
};

asio::awaitable<void> keepSearch(std::vector<vk::MessageRequest>* searched,
                                 vk::MessageRequest request) {
    searched->push_back(std::move(request));
    co_return;
}

class Handoff : public testing::TestWithParam<HandoffCase> {};

TEST_P(Handoff, TakesTheCallbacksRoad) {
    const auto& row = GetParam();
    const auto slash = row.Counted.find('/');
    const std::string series = "cardbot_events_total{type=\"" +
                               std::string(row.Counted.substr(0, slash)) + "\",outcome=\"" +
                               std::string(row.Counted.substr(slash + 1)) + "\"}";
    const double countedBefore = std::max(0.0, MetricValue(series));
    std::vector<vk::MessageRequest> searched;
    vk::Acceptance acceptance(nullptr, row.MaxPending, [&searched](vk::MessageRequest request) {
        return keepSearch(&searched, std::move(request));
    });
    asio::io_context context;
    auto handoff = vk::AcceptanceHandoff(acceptance, [&context](asio::awaitable<void> task) {
        asio::co_spawn(context, std::move(task), testsupport::Rethrow);
    });
    EXPECT_EQ(testsupport::RunTask(context, handoff(row.Update)), row.Want);
    context.restart();
    context.run_for(LONG);  // the event's task, started on the loop
    ASSERT_EQ(searched.size(), row.Searched ? 1u : 0u);
    if (row.Searched) {
        EXPECT_EQ(searched[0].Object.UserId, row.Searched->first);
        EXPECT_EQ(searched[0].Object.Body, row.Searched->second);
    }
    EXPECT_EQ(acceptance.SearchesInFlight(), 0u);
    EXPECT_EQ(MetricValue(series), countedBefore + 1);
}

INSTANTIATE_TEST_SUITE_P(All, Handoff, testing::ValuesIn(HANDOFF_CASES), testsupport::CaseName());

}  // namespace
