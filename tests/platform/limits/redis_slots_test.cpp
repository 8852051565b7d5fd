#include "platform/limits/redis_slots.hpp"

#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <algorithm>
#include <atomic>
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/limits/limiter.hpp"
#include "platform/metrics/registry.hpp"
#include "platform/redis/client.hpp"
#include "support/captured_notes.hpp"
#include "support/fake_redis.hpp"
#include "support/loopback_http.hpp"
#include "support/named_case.hpp"
#include "support/redis_server.hpp"
#include "support/run.hpp"
#include "support/test_clock.hpp"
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
using testsupport::TestClock;
using Clock = std::chrono::steady_clock;
using Turn = platform::Result<Clock::time_point>;
using namespace std::chrono_literals;

// On the test clock: "scryfall" for every turn, "scryfall-search" for the turns of searches too.
// Long enough that Redis's own clock, which runs on meanwhile, moves by far less while the test
// runs (a few hundred milliseconds): two instances' turns may stand closer than an interval by
// what it moved between their reservations (see RedisSlots), bounded by the test's own time.
constexpr auto EVERY = 10s;
constexpr auto SEARCH = 40s;

// RedisSlots on `clock`, with a bound on Redis's answer that the clock is never moved to while
// an answer is awaited (HORIZON), and slots allowed as far ahead of Redis's clock as the test's
// turns go while that clock stands nearly still.
constexpr auto HORIZON = 30min;
RedisSlotsOptions onClock(const std::shared_ptr<TestClock>& clock) {
    return {.AnswerWithin = 1h, .Time = clock, .LongestHold = 1h};
}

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
    explicit Instance(std::uint16_t port, RedisSlotsOptions options = {},
                      Clock::duration every = EVERY, Clock::duration search = SEARCH)
        : Redis(std::make_shared<platform::redis::Client>(at(port))),
          Slots(std::make_shared<RedisSlots>(Redis, withNotes(options))),
          Limits({{"scryfall", every}, {"scryfall-search", search}}, Slots),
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

    // The same on the test clock, every instance's loop on this thread (see RunOnClock), which
    // moves only while no instance awaits an answer from Redis closer than `horizon`.
    void run(TestClock& clock, TestClock::duration horizon) {
        std::vector<asio::io_context*> contexts;
        std::size_t tasks = 0;
        std::size_t done = 0;
        for (auto& [instance, mine] : work_) {
            contexts.push_back(&instance->Context);
            for (auto& task : mine) {
                ++tasks;
                asio::co_spawn(instance->Context, std::move(task), [&done](std::exception_ptr e) {
                    ++done;
                    testsupport::Rethrow(e);
                });
            }
        }
        work_.clear();
        testsupport::RunOnClock(
            contexts, clock, [&] { return done == tasks; }, [] { return true; }, horizon);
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

// The test clock moved only while no instance awaited an answer from Redis (HORIZON), and
// Redis's clock by no more than the steady clock since `began`.
Clock::duration since(Clock::time_point began) { return Clock::now() - began; }

// Three instances on one Redis, each with a caller of card lookups (the first limit) and one of
// searches (both limits) running at once: together they keep each limit's spacing, all from
// Redis, each instance's own turns exactly, the turns of all of them but for what Redis's clock
// moved meanwhile.
TEST(RedisSlotsTest, InstancesKeepEachLimitsSpacingTogether) {
    RedisServer server;
    const auto clock = std::make_shared<TestClock>();
    constexpr int INSTANCES = 3;
    constexpr int CARDS = 4;
    constexpr int SEARCHES = 3;
    std::vector<std::unique_ptr<Instance>> instances;
    Log log;
    Together together;
    for (int i = 0; i < INSTANCES; ++i) {
        instances.push_back(std::make_unique<Instance>(server.Port(), onClock(clock)));
        together.add(*instances.back(), takeTurns(*instances.back(), i, false, log, CARDS));
        together.add(*instances.back(), takeTurns(*instances.back(), i, true, log, SEARCHES));
    }
    const auto before = fallbacks("scryfall") + fallbacks("scryfall-search");
    const auto began = Clock::now();
    together.run(*clock, HORIZON);
    const auto drift = since(began);

    const auto turns = log.Turns();
    ASSERT_EQ(turns.size(), static_cast<std::size_t>(INSTANCES * (CARDS + SEARCHES)));
    expectSpaced(turns, EVERY - drift);  // every turn needs the first limit
    expectSpaced(log.Turns([](const Given& turn) { return turn.Search; }), SEARCH - drift);
    for (int i = 0; i < INSTANCES; ++i) {
        expectSpaced(log.Turns([i](const Given& turn) { return turn.Instance == i; }), EVERY);
    }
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
// expires soon after its next free slot. On the steady clock, as the bot runs: its one instance
// keeps its own spacing exactly.
TEST(RedisSlotsTest, SendsTheScriptOnceAndAgainAfterAFlush) {
    constexpr auto SHORT_SEARCH = 400ms;
    RedisServer server;
    testsupport::RedisCli cli(server.Port());
    Instance instance(server.Port(), {}, 150ms, SHORT_SEARCH);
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
    expectSpaced(log.Turns(), SHORT_SEARCH);

    // A second past the next free slot, which is at most an interval away.
    for (const std::string limit : {"scryfall", "scryfall-search"}) {
        const auto ttl = cli.Run({"PTTL", "cardbot:limit:" + limit});
        EXPECT_GT(ttl.Integer, 0) << limit;
        EXPECT_LE(ttl.Integer, 1000 + SHORT_SEARCH.count()) << limit;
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
asio::awaitable<void> refusedOnce(Instance& instance, Log& log, Clock::duration hold) {
    log.add(0, false, co_await instance.Limits.Take(instance.Card));
    instance.Limits.Hold(instance.Card, hold);
    log.add(0, false, co_await instance.Limits.Take(instance.Card, Place::Ahead));
}

TEST(RedisSlotsTest, AHoldOnOneInstanceHoldsTheOthers) {
    constexpr auto HOLD = 60s;
    RedisServer server;
    const auto clock = std::make_shared<TestClock>();
    Instance refused(server.Port(), onClock(clock));
    Instance other(server.Port(), onClock(clock));
    Log log;
    bool held = false;
    // Before the resend's reservation, from whose Redis time the other's slots are counted.
    const auto began = Clock::now();
    asio::co_spawn(refused.Context, refusedOnce(refused, log, HOLD), [&held](std::exception_ptr e) {
        held = true;
        testsupport::Rethrow(e);
    });
    // Otherwise the other instance might reserve before the hold has arrived, and go: the resend
    // waits for its slot once Redis has had the hold.
    testsupport::RunOnClock(
        refused.Context, *clock, [&] { return clock->Next() == TestClock::START + HOLD; },
        [] { return false; });
    asio::co_spawn(other.Context, takeTurns(other, 1, false, log, 2), testsupport::Rethrow);
    testsupport::RunOnClock(
        {&refused.Context, &other.Context}, *clock, [&] { return held && log.Turns().size() == 4; },
        [] { return true; }, HORIZON);
    const auto drift = since(began);

    const auto turns = log.Turns();
    ASSERT_EQ(log.instances(), (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(turns[1].At, TestClock::START + HOLD);
    EXPECT_GE(turns[2].At, turns[1].At + EVERY - drift);
    expectSpaced(turns, EVERY - drift);
}

// Without Redis each source keeps the limit for its own process: the slots Redis gave it and
// the holds made meanwhile. A hold made while Redis is away reaches it, and so the other
// instances, with the first reservation once it is back. Changes of sharing at the first
// failure and the first answer, to see the latter in a note.
TEST(RedisSlotsTest, WithoutRedisItsOwnSlotsAndHoldsCountAndHoldsArriveLater) {
    RedisServer server;
    testsupport::CapturedNotes notes;
    const auto clock = std::make_shared<TestClock>();
    asio::io_context context;
    auto options = onClock(clock);
    options.Notes = &notes.Sink();
    options.FallAfter = 1;
    options.ShareAfter = 1;
    RedisSlots mine(std::make_shared<platform::redis::Client>(at(server.Port())), options);
    RedisSlots theirs(std::make_shared<platform::redis::Client>(at(server.Port())), options);
    const auto reserve = [&](RedisSlots& slots, SlotClaim claim) {
        return testsupport::RunTask(context, slots.Reserve({claim}));
    };
    const SlotClaim send{"vk-send", 10s};

    const auto began = Clock::now();
    const auto first = reserve(mine, send);
    EXPECT_EQ(first, TestClock::START);
    const auto second = reserve(theirs, send);
    // From Redis: an interval after the first, less what Redis's clock moved meanwhile.
    EXPECT_LE(second - first, 10s);
    EXPECT_GE(second - first, 10s - since(began));

    server.Stop();
    const auto third = reserve(mine, send);
    EXPECT_EQ(third, first + 10s);  // not now: that slot was this process's too
    mine.Hold("vk-send", third + 60s);
    EXPECT_EQ(reserve(mine, send), third + 60s);

    server.Start();  // empty: what Redis knows now comes from the sources
    const SlotClaim other{"scryfall", 1ms};
    // Until the pool's back-off (of the steady clock) is over.
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
            reserve(mine, other);
            return notes.Text().find("shared with the other instances again") != std::string::npos;
        },
        10s));
    // The hold reached Redis as a span from the test clock's now, which has stood still.
    const auto held = reserve(theirs, send);
    EXPECT_LE(held - third, 60s);
    EXPECT_GE(held - third, 60s - since(began));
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

// Turns one at a time until the instance has written its second note: shared again. As many as
// it takes for the pool's back-off to end (of the steady clock), which the test clock does not
// see; the run's bound ends a Redis that never answers again.
asio::awaitable<void> takeUntilShared(Instance& instance) {
    while (instance.Notes.Lines().size() < 2) {
        EXPECT_TRUE(co_await instance.Limits.Take(instance.Card));
    }
}

// While Redis is away the clock moves to every time a wait is armed for, the bounds on its
// answers included; otherwise never while an answer is awaited.
TEST_P(RedisAway, EachInstancePacesItselfUntilRedisIsBack) {
    constexpr int TURNS = 5;
    RedisServer server;
    const auto clock = std::make_shared<TestClock>();
    Instance a(server.Port(), onClock(clock));
    Instance b(server.Port(), onClock(clock));
    Log shared;
    Together together;
    together.add(a, takeTurns(a, 0, false, shared, 1));
    together.add(b, takeTurns(b, 1, false, shared, 1));
    together.run(*clock, HORIZON);  // both connected, and sharing

    GetParam().Begin(server);
    const auto before = fallbacks("scryfall");
    Log away;
    together.add(a, takeTurns(a, 0, false, away, TURNS));
    together.add(b, takeTurns(b, 1, false, away, TURNS));
    together.run(*clock, TestClock::duration::max());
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
    together.run(*clock, HORIZON);
    const auto back = fallbacks("scryfall");
    const auto began = Clock::now();
    Log again;
    together.add(a, takeTurns(a, 0, false, again, TURNS));
    together.add(b, takeTurns(b, 1, false, again, TURNS));
    together.run(*clock, HORIZON);
    expectSpaced(again.Turns(), EVERY - since(began));
    EXPECT_EQ(fallbacks("scryfall"), back);
    for (const Instance* instance : {&a, &b}) {
        const auto notes = instance->Notes.Lines();
        ASSERT_EQ(notes.size(), 2u) << instance->Notes.Text();
        EXPECT_NE(notes[1].find("shared with the other instances again"), std::string::npos)
            << notes[1];
    }
}

INSTANTIATE_TEST_SUITE_P(All, RedisAway, testing::ValuesIn(OUTAGES), testsupport::CaseName());

// One turn of the first limit on `instance` (logged as `id`), its loop run on the test clock
// until it is given; the time of the latest turn logged.
Clock::time_point oneTurn(Instance& instance, int id, Log& log, TestClock& clock) {
    asio::co_spawn(instance.Context, takeTurns(instance, id, false, log, 1), testsupport::Rethrow);
    const auto want = log.Turns().size() + 1;
    testsupport::RunOnClock(
        instance.Context, clock, [&] { return log.Turns().size() == want; }, [] { return true; },
        HORIZON);
    return log.Turns().back().At;
}

// Two instances on one Redis and the test clock, turn by turn.
struct TwoInstances {
    RedisServer Server;
    testsupport::RedisCli Cli{Server.Port()};
    std::shared_ptr<TestClock> Time = std::make_shared<TestClock>();
    Instance A{Server.Port(), onClock(Time)};
    Instance B{Server.Port(), onClock(Time)};
    Log Turns;
    Clock::time_point Began = Clock::now();  // Redis's clock has moved since by as much

    Clock::time_point turn(Instance& instance, int id) {
        return oneTurn(instance, id, Turns, *Time);
    }
};

// Redis may lose a limit's key (a restart, a flush) while an instance's own spacing still holds
// its next turn back: the slot that instance takes from Redis then starts at its own next free
// slot, so that the next instance's comes an interval after it, not beside it.
TEST(RedisSlotsTest, ALostKeyLeavesTheNextInstanceAnIntervalBehind) {
    TwoInstances two;
    two.turn(two.A, 0);
    two.Cli.Run({"FLUSHALL"});
    two.turn(two.A, 0);  // an interval after its first, by its own spacing
    two.turn(two.B, 1);
    const auto turns = two.Turns.Turns();
    ASSERT_EQ(turns.size(), 3u);
    EXPECT_EQ(turns[1].At, turns[0].At + EVERY);
    EXPECT_GE(turns[2].At, turns[1].At + EVERY - since(two.Began));
}

// The pace of a limit as Redis holds it for every instance, in nanoseconds; 0 when it holds
// none (the rule's).
Clock::duration paceInRedis(testsupport::RedisCli& cli, const std::string& limit) {
    const auto pace = cli.Run({"HGET", "cardbot:pace:" + limit, "pace"});
    return pace.Type == REDIS_REPLY_STRING ? std::chrono::microseconds(std::stoll(pace.Text))
                                           : Clock::duration::zero();
}

// The far end refuses a turn of one instance for coming too fast: the cut travels to Redis with
// that instance's next reservation, and the other instance, never refused, takes its turns at
// the cut pace from its first. Requests taken on the second ease the pace for both, as the
// first's own eases would have, to the same pace (Redis adds eases up as the process does), and
// back at the rule's Redis holds no pace any more.
TEST(RedisSlotsTest, ACutOnOneInstanceSlowsTheOthersAndTheirEasesEaseItForAll) {
    using platform::limits::EasedPace;
    using platform::limits::SlowerPace;
    TwoInstances two;
    Instance& a = two.A;
    Instance& b = two.B;
    const auto pace = [](Instance& instance) { return instance.Limits.Figures()[0].Pace; };

    const auto refused = two.turn(a, 0);
    a.Limits.Slow(a.Card, refused);
    const auto cut = SlowerPace(EVERY, EVERY);
    EXPECT_EQ(pace(a), cut);
    two.turn(a, 0);  // takes the cut to Redis
    // Redis keeps microseconds, rounded up.
    const auto shared = paceInRedis(two.Cli, "scryfall");
    EXPECT_GE(shared, cut);
    EXPECT_LT(shared, cut + 1us);
    const auto ttl = two.Cli.Run({"PTTL", "cardbot:pace:scryfall"}).Integer;
    EXPECT_GT(ttl, 0);
    EXPECT_LE(ttl, 3'600'000);

    EXPECT_EQ(pace(b), EVERY);
    const auto first = two.turn(b, 1);
    EXPECT_EQ(pace(b), shared);
    const auto second = two.turn(b, 1);
    EXPECT_GE(second - first, shared);
    const auto turns = two.Turns.Turns();
    EXPECT_GE(turns[2].At - turns[1].At, shared - since(two.Began));

    for (int i = 0; i < 100; ++i) b.Limits.Ease(b.Card);
    auto eased = shared;
    for (int i = 0; i < 100; ++i) eased = EasedPace(eased, EVERY);
    two.turn(b, 1);  // takes the eases to Redis
    const auto easedInRedis = paceInRedis(two.Cli, "scryfall");
    EXPECT_LT(easedInRedis, shared);
    EXPECT_LE(std::chrono::abs(easedInRedis - eased), 2us);
    two.turn(a, 0);
    EXPECT_EQ(pace(a), easedInRedis);

    for (int i = 0; i < 5000; ++i) a.Limits.Ease(a.Card);
    two.turn(a, 0);
    EXPECT_EQ(pace(a), EVERY);
    EXPECT_EQ(two.Cli.Run({"EXISTS", "cardbot:pace:scryfall"}).Integer, 0);
    two.turn(b, 1);
    EXPECT_EQ(pace(b), EVERY);
    EXPECT_EQ(a.Notes.Text() + b.Notes.Text(), "");
}

// A caller that gives up while its reservation waits for Redis says nothing about Redis: no
// note, no fallback counted, and its turn ends at once.
TEST(RedisSlotsTest, ACancelledTurnIsNoFallback) {
    RedisServer server;
    const auto clock = std::make_shared<TestClock>();
    Instance instance(server.Port(), onClock(clock));
    Log log;
    testsupport::RunTask(instance.Context, takeTurns(instance, 0, false, log, 1));
    server.Pause();
    const auto before = fallbacks("scryfall");

    asio::cancellation_signal signal;
    std::optional<Turn> result;
    asio::co_spawn(instance.Context, instance.Limits.Take(instance.Card),
                   asio::bind_cancellation_slot(
                       signal.slot(), [&](std::exception_ptr, Turn turn) { result = turn; }));
    // The reservation's bound is armed just before its command starts on the loop.
    testsupport::RunOnClock(
        instance.Context, *clock, [&] { return clock->Armed() == 1; }, [] { return false; });
    instance.Context.poll();
    ASSERT_FALSE(result);
    signal.emit(asio::cancellation_type::terminal);
    testsupport::RunOnClock(
        instance.Context, *clock, [&] { return result.has_value(); }, [] { return false; });

    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), asio::error::operation_aborted);
    EXPECT_EQ(fallbacks("scryfall"), before);
    EXPECT_EQ(instance.Notes.Text(), "");
}

// The server's clock stepped back an hour after a limit's slot was stored: that slot now lies
// an hour ahead. Waited for, it would stall every instance for the hour; it is stale, and the
// turn goes at once, shared, and stores the limit anew for the instances after it.
TEST(RedisSlotsTest, ASlotStoredBeforeTheServersClockSteppedBackIsStale) {
    RedisServer server;
    testsupport::RedisCli cli(server.Port());
    const auto stepBack = [&](const std::string& limit) {
        cli.Run({"EVAL",
                 "local t = redis.call('TIME') "
                 "redis.call('SET', KEYS[1], string.format('%d', t[1] * 1e6 + t[2] + 3600e6))",
                 "1", "cardbot:limit:" + limit});
        ASSERT_GT(aheadInRedis(cli, limit), 3599'000);
    };
    stepBack("scryfall");
    stepBack("scryfall-search");
    Instance a(server.Port(), {}, 150ms, 400ms);
    Instance b(server.Port(), {}, 150ms, 400ms);
    const auto before = fallbacks("scryfall");
    Log log;
    testsupport::RunTask(a.Context, takeTurns(a, 0, true, log, 1), 10s);
    testsupport::RunTask(b.Context, takeTurns(b, 1, true, log, 1), 10s);

    ASSERT_EQ(log.Turns().size(), 2u);
    EXPECT_LE(aheadInRedis(cli, "scryfall-search"), 2 * 400);
    EXPECT_EQ(fallbacks("scryfall"), before);
    EXPECT_EQ(a.Notes.Text() + b.Notes.Text(), "");
}

// A server that gives a slot further ahead than any can be (not the script's answer: a proxy or
// a fork that is not what it seems) is not waited for: the turn goes local at once, and turns
// stop being shared, with a note that says why.
TEST(RedisSlotsTest, AnAnswerFurtherAheadThanAnySlotCanBeIsRefused) {
    asio::io_context context;
    // An hour ahead, and the limit's pace, in µs.
    testsupport::FakeRedis far(context.get_executor(), "*2\r\n:3600000000\r\n:50000\r\n");
    testsupport::CapturedNotes notes;
    RedisSlots slots(std::make_shared<platform::redis::Client>(at(far.Port())),
                     {.Notes = &notes.Sink()});
    const auto before = fallbacks("vk-send");
    const auto asked = Clock::now();
    const auto slot = testsupport::RunTask(context, slots.Reserve({{"vk-send", 50ms}}), 10s);

    EXPECT_LT(slot - asked, 1min);
    EXPECT_EQ(fallbacks("vk-send"), before + 1);
    const auto lines = notes.Lines();
    ASSERT_EQ(lines.size(), 1u) << notes.Text();
    EXPECT_NE(lines[0].find("gave a slot 3600 s ahead"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("paces its own turns"), std::string::npos) << lines[0];
}

}  // namespace

namespace {

// One bot process under load: its loops (each on a thread of its own, as the server runs them)
// all taking turns of one limit as fast as it allows, through one Redis client as the bot's
// loops share the cache's.
class Busy {
public:
    static constexpr auto INTERVAL = 5ms;

    // As the bot's client backs off: up to 3.2 s.
    static platform::redis::Options backingOff(std::uint16_t port) {
        auto options = at(port);
        options.MaxBackoff = platform::redis::Options{}.MaxBackoff;
        return options;
    }

    Busy(std::uint16_t port, int loops)
        : slots_(std::make_shared<RedisSlots>(
              std::make_shared<platform::redis::Client>(backingOff(port)),
              // Only a Redis that is away makes a turn local here, not a slow answer.
              RedisSlotsOptions{.AnswerWithin = 5s, .Notes = &Notes.Sink()})),
          limits_({{"restart", INTERVAL}}, slots_),
          set_(limits_.Select({"restart"}).value()) {
        for (int i = 0; i < loops; ++i) {
            auto& loop = *loops_.emplace_back(std::make_unique<asio::io_context>());
            threads_.emplace_back([&loop, this, i] {
                try {
                    testsupport::RunTask(loop, takeUntilStopped(i), 60s);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }
            });
        }
    }
    ~Busy() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }

    std::uint64_t Turns() const { return turns_; }

    // First: it outlives the slots that write to it.
    testsupport::CapturedNotes Notes;

private:
    // Loop `i` pauses i times 17 ms between its turns, so that while Redis is away the loops'
    // back-offs from it drift apart, as those of a bot's loops do whose messages come at random.
    asio::awaitable<void> takeUntilStopped(int i) {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        while (!stop_) {
            EXPECT_TRUE(co_await limits_.Take(set_));
            ++turns_;
            pause.expires_after(i * 17ms);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }

    std::shared_ptr<RedisSlots> slots_;
    Limiter limits_;
    LimitSet set_;
    std::atomic<bool> stop_ = false;
    std::atomic<std::uint64_t> turns_ = 0;
    std::vector<std::unique_ptr<asio::io_context>> loops_;
    std::vector<std::thread> threads_;  // last: they stop before the rest goes
};

// Redis restarted while two instances of three loops each take turns: each says once that it
// paces its own turns and once that turns are shared again, and once it has, every turn is
// shared. Before, every loop backed off from Redis at its own pace, and turns (and notes)
// flipped between shared and local for as long as the slowest loop's back-off.
TEST(RedisSlotsTest, ARestartUnderLoadChangesSharingOnceEachWay) {
    RedisServer server;
    std::vector<std::unique_ptr<Busy>> instances;
    for (int i = 0; i < 2; ++i) instances.push_back(std::make_unique<Busy>(server.Port(), 3));
    const auto turns = [&] { return instances[0]->Turns() + instances[1]->Turns(); };
    const auto waitForTurns = [&](std::uint64_t more) {
        const auto want = turns() + more;
        return testsupport::Eventually([&] { return turns() >= want; }, 30s, 1ms);
    };
    ASSERT_TRUE(waitForTurns(20));

    server.Stop();
    const auto local = fallbacks("restart");
    ASSERT_TRUE(testsupport::Eventually([&] { return fallbacks("restart") >= local + 100; }, 30s));
    server.Start();
    for (const auto& instance : instances) {
        EXPECT_TRUE(instance->Notes.WaitFor("shared with the other instances again", 30s))
            << instance->Notes.Text();
    }
    // A turn that went local just before sharing again may still be counted: after these, none.
    ASSERT_TRUE(waitForTurns(20));
    const auto shared = fallbacks("restart");
    ASSERT_TRUE(waitForTurns(300));
    EXPECT_EQ(fallbacks("restart"), shared);
    for (const auto& instance : instances) {
        const auto notes = instance->Notes.Lines();
        ASSERT_EQ(notes.size(), 2u) << instance->Notes.Text();
        EXPECT_NE(notes[0].find("paces its own turns"), std::string::npos) << notes[0];
        EXPECT_NE(notes[1].find("shared with the other instances again"), std::string::npos)
            << notes[1];
    }
}

}  // namespace
