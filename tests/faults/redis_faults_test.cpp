// Redis misbehaving under the price cache: away at start, stopped in the middle of a run and
// back, slower than the read time-out, and overrun by more misses than the pool has
// connections. Every message is still answered with the store's offers; once Redis is back the
// bot reconnects after its back-off and caches again.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "app/clients.hpp"
#include "config/settings.hpp"
#include "faults/dialogue.hpp"
#include "support/fake_redis.hpp"
#include "support/named_case.hpp"
#include "support/redis_server.hpp"
#include "support/run.hpp"

namespace faults {
namespace {

using testsupport::PrintTo;
using testsupport::RedisCli;

// The number in a line "key:value" of an INFO reply.
long long infoField(const std::string& info, const std::string& key) {
    const auto at = info.find(key + ":");
    if (at == std::string::npos) return -1;
    return std::stoll(info.substr(at + key.size() + 1));
}

class RedisFault : public Dialogue {
protected:
    // Asks about `name` until its list is in Redis, each ask answered with the store's offers:
    // once the pool's back-off (3.2 s at the longest) has passed, the next ask connects again.
    // The bound is for a pool that never does, far beyond that on the slowest machine.
    void askUntilCached(const vk::Services& services, const std::string& name) {
        RedisCli cli(redis_.Port());
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (std::int64_t peer = 5000; std::chrono::steady_clock::now() < deadline; ++peer) {
            const std::vector<Ask> ask{{peer, name}};
            runAll(services, ask, 10s);
            expectReplies(ask, mailbox_.Take());
            if (cli.Run({"EXISTS", name}).Integer == 1) break;
            testsupport::RunFor(context_, 50ms);
        }
        ASSERT_EQ(cli.Run({"EXISTS", name}).Integer, 1) << "not cached again in time";
        EXPECT_GT(cli.Run({"TTL", name}).Integer, 86000);
        // And now answered from the cache, without the store.
        const auto before = store_.RequestCount();
        const std::vector<Ask> again{{4999, name}};
        runAll(services, again, 5s);
        expectReplies(again, mailbox_.Take());
        EXPECT_EQ(store_.RequestCount(), before);
    }

    static bool holdsOffers(RedisCli& cli, const std::string& name) {
        return cli.Run({"GET", name}).Text.starts_with(R"([{"Name":"Card","Price":1,)");
    }
};

TEST_F(RedisFault, AbsentAtStartThenStarted) {
    redis_.Stop();
    const vk::Services services = this->services();
    const auto asks = Storm("down", 30);
    runAll(services, asks, 15s);
    expectReplies(asks, mailbox_.Take());
    EXPECT_EQ(store_.RequestCount(), asks.size());

    redis_.Start();
    askUntilCached(services, "card-up");
}

// Stopped while messages keep coming (some of them with a command on the wire), then started
// again: no message goes unanswered, and the bot caches again after its back-off. Twice, so
// that the second round shows the first left nothing behind. (Whether the storm's last messages
// are cached depends on whether the back-off that the outage began has passed before they are
// asked, which is for the machine's speed to say: the asks that follow wait for it.)
TEST_F(RedisFault, StoppedMidRunAndRestarted) {
    const vk::Services services = this->services();
    std::optional<Footprint> base;
    for (const char* round : {"first", "second"}) {
        SCOPED_TRACE(round);
        const auto asks = Storm(round, 90);
        std::vector<std::chrono::milliseconds> delays;
        for (std::size_t i = 0; i < asks.size(); ++i) delays.emplace_back(15 * i);
        // Beside the loop, which must go on serving while Redis goes and comes back: a third of
        // the replies out before, a third while it is away.
        const auto sent = mailbox_.Count();
        std::thread outage([this, sent, third = asks.size() / 3] {
            testsupport::Eventually([&] { return mailbox_.Count() >= sent + third; }, 20s, 1ms);
            redis_.Stop();
            testsupport::Eventually([&] { return mailbox_.Count() >= sent + 2 * third; }, 20s, 1ms);
            redis_.Start();
        });
        runAll(services, asks, 20s, delays);
        outage.join();
        expectReplies(asks, mailbox_.Take());
        askUntilCached(services, std::string("card-back-") + round);
        expectSettledToFirst(base);
    }
}

struct SlowCase {
    const char* Name;
    bool Fake;  // a peer that never answers, else the real server paused past the read time-out
};

const SlowCase SLOW_CASES[] = {{"PausedPastTheReadTimeout", false}, {"NeverAnswers", true}};

class SlowRedis : public RedisFault, public testing::WithParamInterface<SlowCase> {};

TEST_P(SlowRedis, IsAMissAndTheStoreAnswers) {
    std::optional<testsupport::FakeRedis> fake;
    std::optional<app::Clients> silent;  // the clients of a bot whose Redis is the fake
    if (GetParam().Fake) {
        fake.emplace(context_.get_executor(), "");
        config::Settings settings = this->settings();
        settings.Redis.Port = fake->Port();
        silent.emplace(settings, endpoints(), overrides());
    } else {
        // Longer than the 3 s read time-out of the read, shorter than it and the write together.
        RedisCli(redis_.Port()).Run({"CLIENT", "PAUSE", "3500"});
    }
    const vk::Services services = silent ? silent->Services() : this->services();
    const auto asks = Storm("slow", 8);
    // Each of the two commands is bounded by its 3 s time-out.
    runAll(services, asks, 10s);
    expectReplies(asks, mailbox_.Take());
    EXPECT_EQ(store_.RequestCount(), asks.size());

    if (fake) {
        // Every connection whose command timed out is closed, none kept for another command:
        // the read and the write of each message each had a new one. The fake, on this loop,
        // notices each close as the loop runs.
        const auto allClosed = [&] {
            for (std::size_t i = 0; i < fake->Accepted(); ++i) {
                if (!fake->ClosedByPeer(i)) return false;
            }
            return true;
        };
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        context_.restart();
        while (!allClosed() && context_.run_one_until(deadline) > 0) {
        }
        ASSERT_EQ(fake->Accepted(), 2 * asks.size());
        for (std::size_t i = 0; i < fake->Accepted(); ++i) EXPECT_TRUE(fake->ClosedByPeer(i)) << i;
    } else {
        // The writes came after the pause and went through on new connections.
        RedisCli cli(redis_.Port());
        for (const auto& ask : asks) EXPECT_TRUE(holdsOffers(cli, ask.Text)) << ask.Text;
        askUntilCached(services, asks.front().Text);
    }
}

INSTANTIATE_TEST_SUITE_P(All, SlowRedis, testing::ValuesIn(SLOW_CASES), testsupport::CaseName());

struct PoolCase {
    const char* Name;
    const char* Pause;  // milliseconds that the server holds every command
    bool AllCached;
};

// With the server paused, the pool's ten connections are taken by the first ten commands and
// every other command waits for one: briefly, or past the pool's 4 s wait, which makes it a miss.
const PoolCase POOL_CASES[] = {
    {"QueuedCommandsGetTheirTurn", "600", true},
    {"QueuedPastThePoolWaitAreMisses", "4500", false},
};

class FullPool : public RedisFault, public testing::WithParamInterface<PoolCase> {};

TEST_P(FullPool, EveryMessageIsAnswered) {
    const auto& row = GetParam();
    RedisCli cli(redis_.Port());
    const long long connectionsBefore =
        infoField(cli.Run({"INFO", "stats"}).Text, "total_connections_received");
    cli.Run({"CLIENT", "PAUSE", row.Pause});
    const vk::Services services = this->services();
    const auto asks = Storm("pool", 40);
    runAll(services, asks, 20s);
    expectReplies(asks, mailbox_.Take());
    EXPECT_EQ(store_.RequestCount(), asks.size());

    const long long opened =
        infoField(cli.Run({"INFO", "stats"}).Text, "total_connections_received") -
        connectionsBefore;
    if (row.AllCached) {
        // Nothing failed: the ten connections served all eighty commands.
        EXPECT_LE(opened, 10);
        for (const auto& ask : asks) EXPECT_TRUE(holdsOffers(cli, ask.Text)) << ask.Text;
    } else {
        // Timed-out connections are replaced, but never more than ten are open at once.
        EXPECT_LE(infoField(cli.Run({"INFO", "clients"}).Text, "connected_clients"), 11);
    }
    askUntilCached(services, "card-pool-after");
}

INSTANTIATE_TEST_SUITE_P(All, FullPool, testing::ValuesIn(POOL_CASES), testsupport::CaseName());

}  // namespace
}  // namespace faults
