#include "platform/limits/pacer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using platform::limits::Pacer;
using testsupport::Rethrow;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto INTERVAL = 30ms;

// The pacer's own timer runs on a thread of its own, as in the bot, where it is one loop's.
class PacerTest : public testing::Test {
protected:
    PacerTest() : thread_([this] { timerContext_.run(); }) {}
    ~PacerTest() override {
        work_.reset();
        thread_.join();
    }

    asio::io_context timerContext_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{timerContext_.get_executor()};
    std::thread thread_;
};

struct Taken {
    int Caller;
    Clock::time_point At;
};

struct Log {
    std::mutex Mutex;
    std::vector<Taken> Turns;
};

asio::awaitable<void> waitTurns(Pacer& pacer, Log& log, int caller, int turns) {
    for (int i = 0; i < turns; ++i) {
        // The stamp of the turn, not a clock read after it: a thread preempted in between would
        // make honest spacing look short.
        const auto at = co_await pacer.Wait();
        std::lock_guard lock(log.Mutex);
        log.Turns.push_back({caller, at});
    }
}

// Callers on several loops at once: every two turns, whoever took them, are an interval apart.
TEST_F(PacerTest, SpacesTurnsAcrossLoops) {
    Pacer pacer(timerContext_.get_executor(), INTERVAL);
    Log log;
    constexpr int LOOPS = 3;
    constexpr int TURNS = 4;
    std::vector<std::unique_ptr<asio::io_context>> loops;
    std::vector<std::thread> threads;
    for (int i = 0; i < LOOPS; ++i) {
        loops.push_back(std::make_unique<asio::io_context>());
        asio::co_spawn(*loops.back(), waitTurns(pacer, log, i, TURNS), Rethrow);
        threads.emplace_back([&context = *loops.back()] { context.run_for(20s); });
    }
    for (auto& thread : threads) thread.join();

    ASSERT_EQ(log.Turns.size(), static_cast<std::size_t>(LOOPS * TURNS));
    std::sort(log.Turns.begin(), log.Turns.end(),
              [](const Taken& a, const Taken& b) { return a.At < b.At; });
    for (std::size_t i = 1; i < log.Turns.size(); ++i) {
        EXPECT_GE(log.Turns[i].At - log.Turns[i - 1].At, INTERVAL) << "turn " << i;
    }
}

// Waits that queue up get their turns in the order they began, none dropped.
TEST_F(PacerTest, GivesTurnsInArrivalOrder) {
    Pacer pacer(timerContext_.get_executor(), 5ms);
    Log log;
    asio::io_context loop;
    constexpr int CALLERS = 12;
    // co_spawn starts the callers in this order, so this is the order in which they wait.
    for (int i = 0; i < CALLERS; ++i) asio::co_spawn(loop, waitTurns(pacer, log, i, 1), Rethrow);
    loop.run_for(20s);
    ASSERT_EQ(log.Turns.size(), static_cast<std::size_t>(CALLERS));
    for (int i = 0; i < CALLERS; ++i) EXPECT_EQ(log.Turns[static_cast<std::size_t>(i)].Caller, i);
}

// A pacer that goes away lets its queue go instead of leaving callers stuck.
TEST_F(PacerTest, ReleasesQueuedWaitsWhenDestroyed) {
    Log log;
    asio::io_context loop;
    {
        Pacer pacer(timerContext_.get_executor(), 1h);
        for (int i = 0; i < 3; ++i) asio::co_spawn(loop, waitTurns(pacer, log, i, 1), Rethrow);
        loop.run_for(50ms);  // the first goes at once, the others queue for an hour
        EXPECT_EQ(log.Turns.size(), 1u);
    }
    loop.restart();
    loop.run_for(20s);
    EXPECT_EQ(log.Turns.size(), 3u);
}

}  // namespace
