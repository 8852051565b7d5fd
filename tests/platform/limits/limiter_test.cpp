#include "platform/limits/limiter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/limits/figures.hpp"
#include "platform/metrics/registry.hpp"
#include "support/loopback_http.hpp"
#include "support/named_case.hpp"
#include "support/run.hpp"
#include "support/test_clock.hpp"
#include "support/turn_log.hpp"

namespace {

namespace asio = boost::asio;
using platform::Errc;
using platform::limits::Limiter;
using platform::limits::LimitSet;
using platform::limits::LocalSlots;
using platform::limits::Place;
using platform::limits::SlotClaim;
using testsupport::PrintTo;
using testsupport::Rethrow;
using testsupport::RunOnClock;
using testsupport::TestClock;
using Clock = std::chrono::steady_clock;
using Turn = platform::Result<Clock::time_point>;
using namespace std::chrono_literals;

struct Given {
    int Caller;
    Clock::time_point At;
};

// The turns given, from any thread, in the order they were given.
class Log : public testsupport::TurnLog<Given> {
public:
    void add(int caller, const Turn& turn) {
        ASSERT_TRUE(turn) << "caller " << caller << ": " << turn.error().message();
        Add({caller, *turn});
    }

    std::vector<int> callers() const {
        std::vector<int> out;
        for (const auto& turn : Turns()) out.push_back(turn.Caller);
        return out;
    }
};

// Every two turns next to each other in time at least `interval` apart.
void expectSpaced(const std::vector<Given>& turns, Clock::duration interval) {
    for (std::size_t i = 1; i < turns.size(); ++i) {
        EXPECT_GE(turns[i].At - turns[i - 1].At, interval)
            << "callers " << turns[i - 1].Caller << " and " << turns[i].Caller;
    }
}

// The time the limiter gave, not a clock read after it: a thread preempted in between would
// make honest spacing look short.
asio::awaitable<void> takeTurns(Limiter& limiter, LimitSet limits, Log& log, int caller,
                                int turns) {
    for (int i = 0; i < turns; ++i) log.add(caller, co_await limiter.Take(limits));
}

// Runs `context` on this thread until `done` holds; false when it does not within 10 s.
template <class Condition>
bool runUntil(asio::io_context& context, Condition done) {
    const auto deadline = Clock::now() + 10s;
    context.restart();
    while (!done()) {
        if (context.run_one_until(deadline) == 0) return done();
    }
    return true;
}

constexpr int LOOPS = 3;
constexpr int TURNS = 4;

// TURNS turns for a caller on each of LOOPS loops, each loop run by a thread of its own, all at
// once; `meanwhile` runs on this thread until they are over.
void takeOnLoops(Limiter& limiter, LimitSet limits, Log& log,
                 const std::function<void()>& meanwhile = {}) {
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<std::thread> threads;
    for (int i = 0; i < LOOPS; ++i) {
        loops.push_back(std::make_unique<asio::io_context>());
        asio::co_spawn(*loops.back(), takeTurns(limiter, limits, log, i, TURNS), Rethrow);
        threads.emplace_back([&context = *loops.back()] { context.run_for(20s); });
    }
    if (meanwhile) meanwhile();
    for (auto& thread : threads) thread.join();
}

// Callers on several loops at once, each with a timer of its own: whoever took them, every two
// turns are an interval apart. On the steady clock, as the bot runs.
TEST(LimiterTest, SpacesTurnsAcrossLoops) {
    constexpr auto INTERVAL = 20ms;
    Limiter limiter({{"scryfall", INTERVAL}});
    Log log;
    takeOnLoops(limiter, limiter.Select({"scryfall"}).value(), log);

    const auto turns = log.Turns();
    ASSERT_EQ(turns.size(), static_cast<std::size_t>(LOOPS * TURNS));
    expectSpaced(turns, INTERVAL);
    EXPECT_EQ(limiter.Figures()[0].Turns, static_cast<std::uint64_t>(LOOPS * TURNS));
}

// The same on the test clock: whichever loop a turn went to, the turns fall exactly an interval
// apart, the first at once.
TEST(LimiterTest, GivesTurnsOnItsClockAnIntervalApartAcrossLoops) {
    constexpr auto INTERVAL = 20ms;
    const auto clock = std::make_shared<TestClock>();
    Limiter limiter({{"scryfall", INTERVAL}}, clock);
    Log log;
    takeOnLoops(limiter, limiter.Select({"scryfall"}).value(), log, [&] {
        // Only the turn next in line waits for a time; the others wait to be woken.
        testsupport::DriveClock(
            *clock, [&] { return log.Turns().size() == LOOPS * TURNS; },
            [&] { return clock->Armed() == 1; });
    });

    const auto turns = log.Turns();
    for (std::size_t i = 0; i < turns.size(); ++i) {
        EXPECT_EQ(turns[i].At, TestClock::START + static_cast<int>(i) * INTERVAL) << "turn " << i;
    }
}

// Card searches need both Scryfall limits, card lookups by number only the first: each limit
// keeps its own spacing, and since both kinds share "scryfall", they go in arrival order.
TEST(LimiterTest, TurnsNeedingSeveralLimitsKeepEachSpacingInArrivalOrder) {
    constexpr auto EVERY = 10ms;
    constexpr auto SEARCH = 40ms;
    const auto clock = std::make_shared<TestClock>();
    Limiter limiter({{"scryfall", EVERY}, {"scryfall-search", SEARCH}}, clock);
    const auto card = limiter.Select({"scryfall"}).value();
    const auto search = limiter.Select({"scryfall", "scryfall-search"}).value();
    Log log;
    asio::io_context loop;
    constexpr int CALLERS = 8;
    // co_spawn starts the callers in this order, so this is the order in which they queue.
    for (int i = 0; i < CALLERS; ++i) {
        asio::co_spawn(loop, takeTurns(limiter, i % 2 == 0 ? search : card, log, i, 1), Rethrow);
    }
    RunOnClock(loop, *clock, [&] { return log.Turns().size() == CALLERS; });

    EXPECT_EQ(log.callers(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    // A search waits for its own limit, a lookup behind it only an interval of the first.
    const std::vector<Clock::duration> want = {0ms, 10ms, 40ms, 50ms, 80ms, 90ms, 120ms, 130ms};
    const auto turns = log.Turns();
    for (std::size_t i = 0; i < turns.size(); ++i) {
        EXPECT_EQ(turns[i].At - TestClock::START, want[i]) << "caller " << turns[i].Caller;
    }

    const auto figures = limiter.Figures();
    ASSERT_EQ(figures.size(), 2u);
    EXPECT_EQ(figures[0].Name, "scryfall");
    EXPECT_EQ(figures[0].Turns, 8u);
    EXPECT_EQ(figures[1].Name, "scryfall-search");
    EXPECT_EQ(figures[1].Turns, 4u);  // the lookups by number never touched it
}

asio::awaitable<void> takeInto(Limiter& limiter, LimitSet limits, std::optional<Turn>& into) {
    into = co_await limiter.Take(limits);
}

// The next in line is due while its loop is busy (a slow page parse, say). The one behind it,
// on another loop, must go an interval after the slow one actually resumed and sent, not an
// interval after the moment its turn was due.
TEST(LimiterTest, SpacingHoldsWhereASlowLoopResumes) {
    constexpr auto INTERVAL = 40ms;
    const auto clock = std::make_shared<TestClock>();
    Limiter limiter({{"vk-send", INTERVAL}}, clock);
    const auto send = limiter.Select({"vk-send"}).value();
    asio::io_context first;
    asio::io_context slow;
    asio::io_context other;

    const auto opening = testsupport::RunTask(first, limiter.Take(send));
    ASSERT_TRUE(opening);
    EXPECT_EQ(*opening, TestClock::START);
    std::optional<Turn> late;
    std::optional<Turn> behind;
    asio::co_spawn(slow, takeInto(limiter, send, late), Rethrow);
    slow.poll();  // queued, and waiting for its time
    ASSERT_EQ(clock->Next(), TestClock::START + INTERVAL);
    asio::co_spawn(other, takeInto(limiter, send, behind), Rethrow);
    other.poll();
    // Its time passes, and more, while its loop does not run.
    clock->Advance(100ms);
    RunOnClock(slow, *clock, [&] { return late.has_value(); });
    RunOnClock(other, *clock, [&] { return behind.has_value(); });

    ASSERT_TRUE(late && *late);
    ASSERT_TRUE(behind && *behind);
    EXPECT_EQ(**late, TestClock::START + 100ms);
    EXPECT_EQ(**behind, **late + INTERVAL);
}

// A 429: the caller that had a turn holds the limit and sends again ahead of the others, who
// were queued before the hold and still wait it out.
asio::awaitable<void> refusedOnce(Limiter& limiter, LimitSet limits, Log& log,
                                  Clock::duration hold) {
    log.add(0, co_await limiter.Take(limits));
    // The answer takes a while: the others queue meanwhile.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    limiter.Hold(limits, hold);
    log.add(0, co_await limiter.Take(limits, Place::Ahead));
}

TEST(LimiterTest, HoldKeepsQueuedTurnsBackAndTheRefusedOneGoesFirst) {
    constexpr auto INTERVAL = 20ms;
    constexpr auto HOLD = 150ms;
    const auto clock = std::make_shared<TestClock>();
    Limiter limiter({{"scryfall", INTERVAL}}, clock);
    const auto scryfall = limiter.Select({"scryfall"}).value();
    Log log;
    asio::io_context loop;
    asio::co_spawn(loop, refusedOnce(limiter, scryfall, log, HOLD), Rethrow);
    for (int i = 1; i <= 3; ++i) {
        asio::co_spawn(loop, takeTurns(limiter, scryfall, log, i, 1), Rethrow);
    }
    RunOnClock(loop, *clock, [&] { return log.Turns().size() == 5; });

    ASSERT_EQ(log.callers(), (std::vector<int>{0, 0, 1, 2, 3}));
    // The hold came at the start: the resend at its end, everyone behind it an interval apart.
    const std::vector<Clock::duration> want = {0ms, 150ms, 170ms, 190ms, 210ms};
    const auto turns = log.Turns();
    for (std::size_t i = 0; i < turns.size(); ++i) {
        EXPECT_EQ(turns[i].At - TestClock::START, want[i]) << "turn " << i;
    }
}

// Turns waiting on their timers (one due in an hour, one behind it) end at once, with no turn,
// when the limiter goes; so the loop runs out of work instead of waiting for an hour.
TEST(LimiterTest, DestructionReleasesEveryWaitingTurn) {
    asio::io_context loop;
    auto limiter =
        std::make_unique<Limiter>(std::vector<platform::limits::LimitRule>{{"vk-send", 1h}});
    const auto send = limiter->Select({"vk-send"}).value();
    std::vector<std::optional<Turn>> results(3);
    for (auto& result : results) {
        asio::co_spawn(loop, limiter->Take(send),
                       [&result](std::exception_ptr, Turn turn) { result = std::move(turn); });
    }
    ASSERT_TRUE(runUntil(loop, [&] { return results[0] && limiter->Figures()[0].Queued == 2; }));
    EXPECT_EQ(limiter->Figures()[0].Turns, 1u);

    limiter.reset();
    loop.restart();
    loop.run_for(20s);
    ASSERT_TRUE(results[0] && *results[0]);
    for (std::size_t i = 1; i < results.size(); ++i) {
        ASSERT_TRUE(results[i].has_value()) << "turn " << i << " is still waiting";
        ASSERT_FALSE(*results[i]);
        EXPECT_EQ(results[i]->error(), asio::error::operation_aborted);
    }
}

// A caller that gives up leaves the queue, from its front or its middle: the one behind is not
// stuck behind a ticket nobody will take.
TEST(LimiterTest, ACancelledWaitLeavesTheQueue) {
    constexpr auto INTERVAL = 30ms;
    const auto clock = std::make_shared<TestClock>();
    Limiter limiter({{"scryfall", INTERVAL}}, clock);
    const auto scryfall = limiter.Select({"scryfall"}).value();
    asio::io_context loop;
    std::vector<std::optional<Turn>> results(4);
    std::vector<asio::cancellation_signal> signals(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        auto onDone = [&result = results[i]](std::exception_ptr, Turn turn) {
            result = std::move(turn);
        };
        asio::co_spawn(loop, limiter.Take(scryfall),
                       asio::bind_cancellation_slot(signals[i].slot(), std::move(onDone)));
    }
    ASSERT_TRUE(runUntil(loop, [&] { return results[0] && limiter.Figures()[0].Queued == 3; }));
    // From this thread, which is the loop's: nothing runs it meanwhile.
    signals[1].emit(asio::cancellation_type::terminal);  // next in line, on its timer
    signals[2].emit(asio::cancellation_type::terminal);  // behind it
    RunOnClock(loop, *clock, [&] { return results[1] && results[2] && results[3]; });

    ASSERT_TRUE(*results[0]);
    EXPECT_EQ(results[1]->error(), asio::error::operation_aborted);
    EXPECT_EQ(results[2]->error(), asio::error::operation_aborted);
    ASSERT_TRUE(*results[3]) << results[3]->error().message();
    // The slot the first of them had reserved goes unused: a gap, never a slot given twice.
    EXPECT_EQ(**results[3], TestClock::START + 2 * INTERVAL);
    const auto figures = limiter.Figures();
    EXPECT_EQ(figures[0].Turns, 2u);
    EXPECT_EQ(figures[0].Queued, 0u);
}

// Taking a turn leaves its caller's handling of cancellation as it was: Asio keeps that switch
// for a whole chain of coroutines, so a caller cancelled after its turn would otherwise go on
// into its request instead of stopping at its next co_await.
TEST(LimiterTest, ATurnLeavesTheCallersCancellationHandlingAsItWas) {
    const auto clock = std::make_shared<TestClock>();
    Limiter limiter({{"scryfall", 10ms}}, clock);
    const auto scryfall = limiter.Select({"scryfall"}).value();
    asio::io_context loop;
    std::optional<bool> throwsAfterTurn;
    std::optional<bool> stillOff;
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            EXPECT_TRUE(co_await limiter.Take(scryfall));  // the first: no wait
            EXPECT_TRUE(co_await limiter.Take(scryfall));  // a wait on the limiter's timer
            throwsAfterTurn = co_await asio::this_coro::throw_if_cancelled();
            co_await asio::this_coro::throw_if_cancelled(false);
            EXPECT_TRUE(co_await limiter.Take(scryfall));
            stillOff = !co_await asio::this_coro::throw_if_cancelled();
        },
        Rethrow);
    RunOnClock(loop, *clock, [&] { return stillOff.has_value(); });
    EXPECT_EQ(throwsAfterTurn, true);
    EXPECT_EQ(stillOff, true);
}

// The time waited is what the callers waited, from asking to their turn, summed.
TEST(LimiterTest, FiguresCountTurnsAndTheTimeWaited) {
    constexpr auto INTERVAL = 20ms;
    const auto clock = std::make_shared<TestClock>();
    Limiter limiter({{"vk-send", INTERVAL}, {"idle", 1s}}, clock);
    const auto send = limiter.Select({"vk-send"}).value();
    asio::io_context loop;
    Log log;
    for (int i = 0; i < 4; ++i) asio::co_spawn(loop, takeTurns(limiter, send, log, i, 1), Rethrow);
    RunOnClock(loop, *clock, [&] { return log.Turns().size() == 4; });

    const auto figures = limiter.Figures();
    EXPECT_EQ(figures[0].Turns, 4u);
    EXPECT_EQ(figures[0].Queued, 0u);
    // Asked together: 0 + 1 + 2 + 3 intervals.
    EXPECT_EQ(figures[0].Waited, 6 * INTERVAL);
    EXPECT_EQ(figures[1].Turns, 0u);
    EXPECT_EQ(figures[1].Waited, Clock::duration::zero());
}

TEST(LimiterTest, SelectsByNameAndNoLimitMeansNoWait) {
    Limiter limiter({{"scryfall", 1h}, {"vk-send", 1h}});
    EXPECT_TRUE(limiter.Select({"vk-send", "scryfall"}));
    const auto unknown = limiter.Select({"scryfall", "scryfall-search"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), Errc::NotFound);

    asio::io_context loop;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(testsupport::RunTask(loop, limiter.Take(LimitSet{})));
    EXPECT_EQ(limiter.Figures()[0].Turns, 0u);
}

struct PaceCase {
    const char* Name;
    Clock::duration Pace;
    Clock::duration Interval;  // the rule's
    std::uint64_t Eases;       // 0: one cut instead
    Clock::duration Want;
};

const PaceCase PACE_CASES[] = {
    {"ACutTakesAQuarterOffTheRate", 100ms, 100ms, 0, 133'333'334ns},
    {"ACutStartsFromTheRuleAtTheLeast", 0ms, 100ms, 0, 133'333'334ns},
    {"CutsStopAtASixteenthOfTheRate", 1500ms, 100ms, 0, 1600ms},
    {"AnEaseAddsAThousandthOfTheRulesRate", 200ms, 100ms, 1, 199'600'799ns},
    {"EasesStopAtTheRule", 200ms, 100ms, 5000, 100ms},
    {"AnUnpacedLimitStaysUnpacedWhenCut", 0ms, 0ms, 0, 0ms},
    {"AnUnpacedLimitStaysUnpacedWhenEased", 0ms, 0ms, 3, 0ms},
};

class Pace : public testing::TestWithParam<PaceCase> {};

TEST_P(Pace, AdaptsWithinItsBounds) {
    const auto& row = GetParam();
    const auto got = row.Eases == 0
                         ? platform::limits::SlowerPace(row.Pace, row.Interval)
                         : platform::limits::EasedPace(row.Pace, row.Interval, row.Eases);
    EXPECT_EQ(got, row.Want);
}

INSTANTIATE_TEST_SUITE_P(All, Pace, testing::ValuesIn(PACE_CASES), testsupport::CaseName());

// Between turns, the far end refuses one for coming too fast (VK's error 6), then one given
// before that cut (a request of the same burst answered later), then one after it; then
// requests are taken.
asio::awaitable<void> refusedAndEased(Limiter& limiter, LimitSet send, Log& log) {
    log.add(0, co_await limiter.Take(send));
    const auto before = co_await limiter.Take(send);
    log.add(1, before);
    limiter.Slow(send, *before);
    limiter.Slow(send, *before - 1ms);
    log.add(2, co_await limiter.Take(send));
    const auto after = co_await limiter.Take(send);
    log.add(3, after);
    limiter.Slow(send, *after);
    log.add(4, co_await limiter.Take(send));
    for (int i = 0; i < 10; ++i) limiter.Ease(send);
    log.add(5, co_await limiter.Take(send));
    for (int i = 0; i < 5000; ++i) limiter.Ease(send);
    log.add(6, co_await limiter.Take(send));
}

// A burst of refusals cuts the pace once; a refusal after the cut cuts it again; requests taken
// ease it back to the rule's, and no further. Each turn comes the pace of its moment after the
// one before.
TEST(LimiterTest, RefusalsSlowThePaceOnceABurstAndRequestsTakenEaseItBack) {
    using platform::limits::EasedPace;
    using platform::limits::SlowerPace;
    constexpr auto INTERVAL = 100ms;
    const auto clock = std::make_shared<TestClock>();
    Limiter limiter({{"vk-send", INTERVAL}}, clock);
    const auto send = limiter.Select({"vk-send"}).value();
    Log log;
    asio::io_context loop;
    asio::co_spawn(loop, refusedAndEased(limiter, send, log), Rethrow);
    RunOnClock(loop, *clock, [&] { return log.Turns().size() == 7; });

    const auto cut = SlowerPace(INTERVAL, INTERVAL);
    const auto twice = SlowerPace(cut, INTERVAL);
    auto eased = twice;
    for (int i = 0; i < 10; ++i) eased = EasedPace(eased, INTERVAL);
    ASSERT_GT(eased, INTERVAL);
    ASSERT_LT(eased, twice);
    const std::vector<Clock::duration> gaps = {INTERVAL, cut, cut, twice, eased, INTERVAL};
    const auto turns = log.Turns();
    for (std::size_t i = 1; i < turns.size(); ++i) {
        EXPECT_EQ(turns[i].At - turns[i - 1].At, gaps[i - 1]) << "turn " << i;
    }
    EXPECT_EQ(limiter.Figures()[0].Pace, INTERVAL);
}

asio::awaitable<void> beginInto(Limiter& limiter, LimitSet limits,
                                std::vector<Limiter::Turn>& into) {
    auto turn = co_await limiter.Begin(limits);
    EXPECT_TRUE(turn) << turn.error().message();
    if (turn) into.push_back(std::move(*turn));
}

// A Window of a second at 10 a second, ten requests under way: the eleventh turn waits for the
// first one's request to end, whatever the later ones do, and comes a second after that end; the
// twelfth waits for the second one's, and a second after it.
TEST(LimiterTest, AWindowWaitsForItsRequestsToEndAndASecondAfter) {
    constexpr auto INTERVAL = 100ms;
    const auto clock = std::make_shared<TestClock>();
    Limiter limiter({{"vk-send", INTERVAL, 1s}}, clock);
    const auto send = limiter.Select({"vk-send"}).value();
    asio::io_context loop;
    std::vector<Limiter::Turn> turns;
    for (int i = 0; i < 12; ++i) asio::co_spawn(loop, beginInto(limiter, send, turns), Rethrow);
    RunOnClock(loop, *clock, [&] { return turns.size() == 10 && clock->Armed() == 0; });
    for (std::size_t i = 0; i < turns.size(); ++i) {
        EXPECT_EQ(turns[i].At(), TestClock::START + static_cast<int>(i) * INTERVAL);
    }
    EXPECT_EQ(limiter.Figures()[0].UnderWay, 10u);

    clock->AdvanceTo(TestClock::START + 1100ms);
    turns[5].End();
    loop.restart();
    loop.poll();
    EXPECT_EQ(turns.size(), 10u) << "the first request is still under way";
    EXPECT_EQ(clock->Armed(), 0u) << "waiting for a request to end, not for a time";

    clock->AdvanceTo(TestClock::START + 1200ms);
    turns[0].End();
    turns[0].End();  // ends once
    RunOnClock(loop, *clock, [&] { return turns.size() == 11 && clock->Armed() == 0; });
    EXPECT_EQ(turns[10].At(), TestClock::START + 2200ms);

    turns[1].End();
    RunOnClock(loop, *clock, [&] { return turns.size() == 12; });
    EXPECT_EQ(turns[11].At(), TestClock::START + 3200ms);
    EXPECT_EQ(limiter.Figures()[0].UnderWay, 9u);  // of twelve, three have ended
}

asio::awaitable<void> dropAfter(Limiter& limiter, LimitSet limits, TestClock& clock,
                                Clock::duration held) {
    const auto turn = co_await limiter.Begin(limits);
    EXPECT_TRUE(turn);
    clock.Advance(held);
}

// A turn that goes without End ends then; Take's request counts as ended when it is given. So
// neither holds a Window for ever.
TEST(LimiterTest, ATurnEndsWhenItGoesAndTakeEndsItAtOnce) {
    constexpr auto INTERVAL = 100ms;
    const auto clock = std::make_shared<TestClock>();
    Limiter limiter({{"vk-send", INTERVAL, 1s}}, clock);
    const auto send = limiter.Select({"vk-send"}).value();
    asio::io_context loop;
    asio::co_spawn(loop, dropAfter(limiter, send, *clock, 950ms), Rethrow);
    Log log;
    asio::co_spawn(loop, takeTurns(limiter, send, log, 1, 10), Rethrow);
    RunOnClock(loop, *clock, [&] { return log.Turns().size() == 10; });

    const auto turns = log.Turns();
    // The first turn was the dropped one's, at the start, ended at 950 ms.
    for (std::size_t i = 0; i + 1 < turns.size(); ++i) {
        EXPECT_EQ(turns[i].At, TestClock::START + 950ms + static_cast<int>(i) * INTERVAL)
            << "turn " << i;
    }
    EXPECT_EQ(turns.back().At, TestClock::START + 1950ms);
    EXPECT_EQ(limiter.Figures()[0].UnderWay, 0u);
}

// The contract a shared source must keep as well: each limit's slots one interval apart, several
// limits reserved together at the first time all allow, and a hold that only ever lengthens.
TEST(LocalSlotsTest, HandsOutEachSlotOnceAcrossLimitsAndHolds) {
    LocalSlots slots(std::make_shared<TestClock>());
    asio::io_context context;
    const auto reserve = [&](std::vector<SlotClaim> claims) {
        return testsupport::RunTask(context, slots.Reserve(std::move(claims)));
    };
    const SlotClaim every{"scryfall", 10s};
    const SlotClaim search{"scryfall-search", 50s};

    const auto a = reserve({every});
    EXPECT_EQ(a, TestClock::START);  // a free limit: now
    const auto b = reserve({every});
    EXPECT_EQ(b, a + 10s);
    const auto c = reserve({every, search});
    EXPECT_EQ(c, b + 10s);  // the search limit was free: the other one decides
    EXPECT_EQ(reserve({search}), c + 50s);
    EXPECT_EQ(reserve({every, search}), c + 100s);  // now the search limit decides, for both
    EXPECT_EQ(reserve({every}), c + 110s);

    slots.Hold("scryfall", c + 300s);
    EXPECT_EQ(reserve({every}), c + 300s);
    slots.Hold("scryfall", c + 200s);  // ends sooner than the hold in force: no effect
    EXPECT_EQ(reserve({every}), c + 310s);
    slots.Hold("vk-send", c + 5s);  // a limit never reserved before
    EXPECT_EQ(reserve({{"vk-send", 1s}}), c + 5s);
}

}  // namespace

namespace {

TEST(LimiterFigures, ShowOnTheMetricsPage) {
    using namespace std::chrono_literals;
    platform::limits::Limiter limiter({{"test-figures", 1h}});
    platform::metrics::Scope scope;  // goes first: the page stops reading the limiter with it
    platform::limits::ExposeFigures(limiter, scope);
    boost::asio::io_context context;
    const auto set = limiter.Select({"test-figures"});
    ASSERT_TRUE(set);
    ASSERT_TRUE(testsupport::RunTask(context, limiter.Take(*set)));
    const std::string page = platform::metrics::Scrape();
    EXPECT_NE(page.find("cardbot_limit_turns_total{limit=\"test-figures\"} 1\n"), std::string::npos)
        << page;
    EXPECT_NE(page.find("cardbot_limit_queued{limit=\"test-figures\"} 0\n"), std::string::npos);
    EXPECT_NE(page.find("cardbot_limit_wait_seconds_total{limit=\"test-figures\"} "),
              std::string::npos);
    EXPECT_NE(page.find("cardbot_limit_pace_seconds{limit=\"test-figures\"} 3600\n"),
              std::string::npos);
}

}  // namespace
