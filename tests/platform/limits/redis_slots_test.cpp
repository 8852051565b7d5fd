#include "platform/limits/redis_slots.hpp"

#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/limits/limiter.hpp"
#include "platform/metrics/registry.hpp"
#include "platform/redis/client.hpp"
#include "support/captured_notes.hpp"
#include "support/loopback_http.hpp"
#include "support/named_case.hpp"
#include "support/redis_server.hpp"
#include "support/run.hpp"
#include "support/turn_log.hpp"

namespace {

namespace asio = boost::asio;
using platform::limits::Limiter;
using platform::limits::LimitSet;
using platform::limits::Place;
using platform::limits::RedisSlots;
using platform::limits::RedisSlotsOptions;
using platform::limits::SlotClaim;
using testsupport::RedisServer;
using Clock = std::chrono::steady_clock;
using Turn = platform::Result<Clock::time_point>;
using namespace std::chrono_literals;

constexpr auto EVERY = 150ms;   // "scryfall": every turn
constexpr auto SEARCH = 400ms;  // "scryfall-search": the turns of searches as well
// Turns of two instances may stand closer than an interval by this much: a slot reaches the
// instance that reserved it late by the answer's way back from Redis and by its loop's delay in
// waking up for it, while the next instance's slot may reach that one on time. On an idle
// machine that stayed under a millisecond; with one debug suite running beside these tests it
// reached 4 ms, with three 15 ms, and on two cores busy with a whole sanitizer run beside it
// over 30 ms. A slot given twice, or instances that do not share, put turns together, far
// closer than this; the intervals are long enough to leave that much room.
constexpr auto TOLERANCE = 90ms;

platform::redis::Options at(std::uint16_t port) {
    platform::redis::Options options;
    options.Host = "127.0.0.1";
    options.Port = port;
    options.MaxBackoff = 200ms;  // a restarted server is found again soon
    return options;
}

// One bot process as far as its limits go: its own loop (run by a thread of its own while it
// has work), its own connections to Redis, its own source and limiter, and its standard error.
struct Instance {
    explicit Instance(std::uint16_t port, RedisSlotsOptions options = {})
        : Redis(std::make_shared<platform::redis::Client>(at(port))),
          Slots(std::make_shared<RedisSlots>(Redis, withNotes(options))),
          Limits({{"scryfall", EVERY}, {"scryfall-search", SEARCH}}, Slots),
          Card(Limits.Select({"scryfall"}).value()),
          Search(Limits.Select({"scryfall", "scryfall-search"}).value()) {}

    RedisSlotsOptions withNotes(RedisSlotsOptions options) {
        options.Notes = &Notes.Sink();
        return options;
    }

    testsupport::CapturedNotes Notes;  // first: commands still under way end with the loop
    asio::io_context Context;
    std::shared_ptr<const platform::redis::Client> Redis;
    std::shared_ptr<RedisSlots> Slots;
    Limiter Limits;
    LimitSet Card;
    LimitSet Search;
};

struct Given {
    int Instance;
    bool Search;
    Clock::time_point At;
};

// The turns given on any thread, sorted by time.
class Log : public testsupport::TurnLog<Given> {
public:
    void add(int instance, bool search, const Turn& turn) {
        ASSERT_TRUE(turn) << "instance " << instance << ": " << turn.error().message();
        Add({instance, search, *turn});
    }

    std::vector<int> instances() const {
        std::vector<int> out;
        for (const auto& turn : Turns()) out.push_back(turn.Instance);
        return out;
    }
};

void expectSpaced(const std::vector<Given>& turns, Clock::duration least) {
    for (std::size_t i = 1; i < turns.size(); ++i) {
        EXPECT_GE(turns[i].At - turns[i - 1].At, least)
            << "instances " << turns[i - 1].Instance << " and " << turns[i].Instance << ", turns "
            << i - 1 << " and " << i;
    }
}

asio::awaitable<void> takeTurns(Instance& instance, int id, bool search, Log& log, int turns) {
    for (int i = 0; i < turns; ++i) {
        log.add(id, search,
                co_await instance.Limits.Take(search ? instance.Search : instance.Card));
    }
}

// Tasks of several instances, each instance's on its own loop and thread, as separate processes
// would run them; returns once every task has ended.
class Together {
public:
    void add(Instance& instance, asio::awaitable<void> task) {
        work_[&instance].push_back(std::move(task));
    }

    void run() {
        std::vector<std::thread> threads;
        std::mutex mutex;
        std::vector<std::string> failures;
        for (auto& [instance, tasks] : work_) {
            threads.emplace_back(
                [&, context = &instance->Context, mine = std::move(tasks)]() mutable {
                    try {
                        testsupport::RunTasks(*context, std::move(mine));
                    } catch (const std::exception& e) {
                        std::lock_guard lock(mutex);
                        failures.emplace_back(e.what());
                    }
                });
        }
        for (auto& thread : threads) thread.join();
        work_.clear();
        for (const auto& failure : failures) ADD_FAILURE() << failure;
    }

private:
    std::map<Instance*, std::vector<asio::awaitable<void>>> work_;
};

// cardbot_limit_fallbacks_total{limit="<limit>"} as a scrape shows it.
std::uint64_t fallbacks(const std::string& limit) {
    const std::string page = platform::metrics::Scrape();
    const std::string series = "cardbot_limit_fallbacks_total{limit=\"" + limit + "\"} ";
    const auto at = page.find(series);
    return at == std::string::npos ? 0 : std::stoull(page.substr(at + series.size()));
}

// Three instances on one Redis, each with a caller of card lookups (the first limit) and one of
// searches (both limits) running at once: together they keep each limit's spacing, all from
// Redis.
TEST(RedisSlotsTest, InstancesKeepEachLimitsSpacingTogether) {
    RedisServer server;
    constexpr int INSTANCES = 3;
    constexpr int CARDS = 4;
    constexpr int SEARCHES = 3;
    std::vector<std::unique_ptr<Instance>> instances;
    Log log;
    Together together;
    for (int i = 0; i < INSTANCES; ++i) {
        instances.push_back(std::make_unique<Instance>(server.Port()));
        together.add(*instances.back(), takeTurns(*instances.back(), i, false, log, CARDS));
        together.add(*instances.back(), takeTurns(*instances.back(), i, true, log, SEARCHES));
    }
    const auto before = fallbacks("scryfall") + fallbacks("scryfall-search");
    together.run();

    const auto turns = log.Turns();
    ASSERT_EQ(turns.size(), static_cast<std::size_t>(INSTANCES * (CARDS + SEARCHES)));
    expectSpaced(turns, EVERY - TOLERANCE);  // every turn needs the first limit
    expectSpaced(log.Turns([](const Given& turn) { return turn.Search; }), SEARCH - TOLERANCE);
    EXPECT_EQ(fallbacks("scryfall") + fallbacks("scryfall-search"), before);
    for (const auto& instance : instances) EXPECT_EQ(instance->Notes.Text(), "");
}

// "calls" of `command` in INFO commandstats.
long long calls(testsupport::RedisCli& cli, const std::string& command) {
    const std::string stats = cli.Run({"INFO", "commandstats"}).Text;
    const std::string field = "cmdstat_" + command + ":calls=";
    const auto at = stats.find(field);
    return at == std::string::npos ? 0 : std::stoll(stats.substr(at + field.size()));
}

// The script goes to the server once, and again when the server has lost it; every limit's key
// expires soon after its next free slot.
TEST(RedisSlotsTest, SendsTheScriptOnceAndAgainAfterAFlush) {
    RedisServer server;
    testsupport::RedisCli cli(server.Port());
    Instance instance(server.Port());
    const auto before = fallbacks("scryfall");
    Log log;
    testsupport::RunTask(instance.Context, takeTurns(instance, 0, true, log, 3));
    EXPECT_EQ(calls(cli, "eval"), 1);  // after the first turn's NOSCRIPT
    EXPECT_EQ(calls(cli, "evalsha"), 3);

    cli.Run({"SCRIPT", "FLUSH"});
    testsupport::RunTask(instance.Context, takeTurns(instance, 0, true, log, 2));
    EXPECT_EQ(calls(cli, "eval"), 2);
    EXPECT_EQ(calls(cli, "evalsha"), 5);
    EXPECT_EQ(fallbacks("scryfall"), before);
    expectSpaced(log.Turns(), SEARCH);  // one instance: its own spacing holds exactly

    // A second past the next free slot, which is at most an interval away.
    for (const std::string limit : {"scryfall", "scryfall-search"}) {
        const auto ttl = cli.Run({"PTTL", "cardbot:limit:" + limit});
        EXPECT_GT(ttl.Integer, 0) << limit;
        EXPECT_LE(ttl.Integer, 1000 + SEARCH.count()) << limit;
    }
}

// How far the limit's next free slot lies ahead of the server's now, in milliseconds.
long long aheadInRedis(testsupport::RedisCli& cli, const std::string& limit) {
    const auto ahead = cli.Run(
        {"EVAL",
         "local t = redis.call('TIME') "
         "return math.floor(((tonumber(redis.call('GET', KEYS[1])) or 0) - t[1] * 1e6 - t[2]) / "
         "1000)",
         "1", "cardbot:limit:" + limit});
    return ahead.Type == REDIS_REPLY_INTEGER ? ahead.Integer : 0;
}

// A 429 on one instance: it holds the limit and sends again ahead of its own queue. The hold
// travels to Redis with that resend's reservation, and the other instance's turns reserved
// after it wait it out too.
asio::awaitable<void> refusedOnce(Instance& instance, Log& log, Clock::duration hold,
                                  Clock::time_point& heldAt) {
    log.add(0, false, co_await instance.Limits.Take(instance.Card));
    heldAt = Clock::now();
    instance.Limits.Hold(instance.Card, hold);
    log.add(0, false, co_await instance.Limits.Take(instance.Card, Place::Ahead));
}

TEST(RedisSlotsTest, AHoldOnOneInstanceHoldsTheOthers) {
    constexpr auto HOLD = 600ms;
    RedisServer server;
    testsupport::RedisCli cli(server.Port());
    Instance refused(server.Port());
    Instance other(server.Port());
    Log log;
    Clock::time_point heldAt;
    std::thread first(
        [&] { testsupport::RunTask(refused.Context, refusedOnce(refused, log, HOLD, heldAt)); });
    // Otherwise the other instance might reserve before the hold has arrived, and go.
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return aheadInRedis(cli, "scryfall") > HOLD.count() / 2; }, 10s, 1ms));
    Together together;
    together.add(other, takeTurns(other, 1, false, log, 2));
    together.run();
    first.join();

    const auto turns = log.Turns();
    ASSERT_EQ(log.instances(), (std::vector<int>{0, 0, 1, 1}));
    EXPECT_GE(turns[1].At - heldAt, HOLD);
    EXPECT_GE(turns[2].At - heldAt, HOLD - TOLERANCE);
    expectSpaced(turns, EVERY - TOLERANCE);
}

// Without Redis each source keeps the limit for its own process: the slots Redis gave it and
// the holds made meanwhile. A hold made while Redis is away reaches it, and so the other
// instances, with the first reservation once it is back. Intervals of seconds: the clock
// moving on never decides a slot here.
TEST(RedisSlotsTest, WithoutRedisItsOwnSlotsAndHoldsCountAndHoldsArriveLater) {
    RedisServer server;
    testsupport::CapturedNotes notes;
    asio::io_context context;
    RedisSlots mine(std::make_shared<platform::redis::Client>(at(server.Port())),
                    {.Notes = &notes.Sink()});
    RedisSlots theirs(std::make_shared<platform::redis::Client>(at(server.Port())),
                      {.Notes = &notes.Sink()});
    const auto reserve = [&](RedisSlots& slots, SlotClaim claim) {
        return testsupport::RunTask(context, slots.Reserve({claim}));
    };
    const SlotClaim send{"vk-send", 10s};

    const auto first = reserve(mine, send);
    const auto second = reserve(theirs, send);
    // From Redis: an interval apart, but for the two answers' ways back.
    EXPECT_GE(second - first, 10s - TOLERANCE);
    EXPECT_LE(second - first, 10s + TOLERANCE);

    server.Stop();
    const auto third = reserve(mine, send);
    EXPECT_EQ(third, first + 10s);  // not now: that slot was this process's too
    mine.Hold("vk-send", third + 60s);
    EXPECT_EQ(reserve(mine, send), third + 60s);

    server.Start();  // empty: what Redis knows now comes from the sources
    const SlotClaim other{"scryfall", 1ms};
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
            reserve(mine, other);
            return notes.Text().find("shared with the other instances again") != std::string::npos;
        },
        10s));
    // Never early; late by the time the hold took to reach Redis (a connect and a NOSCRIPT
    // included), which only a unit or a hold counted twice would make a second.
    const auto held = reserve(theirs, send);
    EXPECT_GE(held - third, 60s - TOLERANCE);
    EXPECT_LE(held - third, 61s);
}

struct Outage {
    const char* Name;
    void (*Begin)(RedisServer&);
    void (*End)(RedisServer&);
};
using testsupport::PrintTo;

// Paused, Redis keeps the connections and answers nothing (each turn's bound decides); stopped,
// every command fails at once.
const Outage OUTAGES[] = {
    {"Paused", [](RedisServer& server) { server.Pause(); },
     [](RedisServer& server) { server.Resume(); }},
    {"Stopped", [](RedisServer& server) { server.Stop(); },
     [](RedisServer& server) { server.Start(); }},
};

class RedisAway : public testing::TestWithParam<Outage> {};

// Turns one at a time until the instance has written its second note: shared again.
asio::awaitable<void> takeUntilShared(Instance& instance) {
    for (int i = 0; i < 300 && instance.Notes.Lines().size() < 2; ++i) {
        EXPECT_TRUE(co_await instance.Limits.Take(instance.Card));
    }
}

TEST_P(RedisAway, EachInstancePacesItselfUntilRedisIsBack) {
    constexpr int TURNS = 5;
    RedisServer server;
    Instance a(server.Port());
    Instance b(server.Port());
    Log shared;
    Together together;
    together.add(a, takeTurns(a, 0, false, shared, 1));
    together.add(b, takeTurns(b, 1, false, shared, 1));
    together.run();  // both connected, and sharing

    GetParam().Begin(server);
    const auto before = fallbacks("scryfall");
    Log away;
    together.add(a, takeTurns(a, 0, false, away, TURNS));
    together.add(b, takeTurns(b, 1, false, away, TURNS));
    together.run();
    ASSERT_EQ(away.Turns().size(), 2u * TURNS);
    // Each its own spacing, exactly; the two together not.
    expectSpaced(away.Turns([](const Given& turn) { return turn.Instance == 0; }), EVERY);
    expectSpaced(away.Turns([](const Given& turn) { return turn.Instance == 1; }), EVERY);
    EXPECT_EQ(fallbacks("scryfall") - before, 2u * TURNS);
    for (const Instance* instance : {&a, &b}) {
        const auto notes = instance->Notes.Lines();
        ASSERT_EQ(notes.size(), 1u) << instance->Notes.Text();
        EXPECT_NE(notes[0].find("paces its own turns"), std::string::npos) << notes[0];
    }

    GetParam().End(server);
    together.add(a, takeUntilShared(a));
    together.add(b, takeUntilShared(b));
    together.run();
    const auto back = fallbacks("scryfall");
    Log again;
    together.add(a, takeTurns(a, 0, false, again, TURNS));
    together.add(b, takeTurns(b, 1, false, again, TURNS));
    together.run();
    expectSpaced(again.Turns(), EVERY - TOLERANCE);
    EXPECT_EQ(fallbacks("scryfall"), back);
    for (const Instance* instance : {&a, &b}) {
        const auto notes = instance->Notes.Lines();
        ASSERT_EQ(notes.size(), 2u) << instance->Notes.Text();
        EXPECT_NE(notes[1].find("shared with the other instances again"), std::string::npos)
            << notes[1];
    }
}

INSTANTIATE_TEST_SUITE_P(All, RedisAway, testing::ValuesIn(OUTAGES), testsupport::CaseName());

// Redis may lose a limit's key (a restart, a flush) while an instance's own spacing still holds
// its next turn back: the slot that instance takes from Redis then starts at its own next free
// slot, so that the next instance's comes an interval after it, not beside it.
TEST(RedisSlotsTest, ALostKeyLeavesTheNextInstanceAnIntervalBehind) {
    RedisServer server;
    testsupport::RedisCli cli(server.Port());
    Instance a(server.Port());
    Instance b(server.Port());
    Log log;
    testsupport::RunTask(a.Context, takeTurns(a, 0, false, log, 1));
    cli.Run({"FLUSHALL"});
    testsupport::RunTask(a.Context, takeTurns(a, 0, false, log, 1));  // an interval after its first
    testsupport::RunTask(b.Context, takeTurns(b, 1, false, log, 1));
    ASSERT_EQ(log.Turns().size(), 3u);
    expectSpaced(log.Turns(), EVERY - TOLERANCE);
}

// A caller that gives up while its reservation waits for Redis says nothing about Redis: no
// note, no fallback counted, and its turn ends at once.
TEST(RedisSlotsTest, ACancelledTurnIsNoFallback) {
    RedisServer server;
    Instance instance(server.Port(), {.AnswerWithin = 20s});
    Log log;
    testsupport::RunTask(instance.Context, takeTurns(instance, 0, false, log, 1));
    server.Pause();
    const auto before = fallbacks("scryfall");

    asio::cancellation_signal signal;
    std::optional<Turn> result;
    asio::co_spawn(instance.Context, instance.Limits.Take(instance.Card),
                   asio::bind_cancellation_slot(
                       signal.slot(), [&](std::exception_ptr, Turn turn) { result = turn; }));
    // Long enough for the command to be on its way.
    testsupport::RunFor(instance.Context, 20ms);
    ASSERT_FALSE(result);
    signal.emit(asio::cancellation_type::terminal);
    instance.Context.restart();
    while (!result && instance.Context.run_one_for(10s) > 0) {
    }

    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), asio::error::operation_aborted);
    EXPECT_EQ(fallbacks("scryfall"), before);
    EXPECT_EQ(instance.Notes.Text(), "");
}

}  // namespace
