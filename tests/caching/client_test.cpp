#include "caching/client.hpp"

#include <chrono>
#include <latch>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "support/fake_redis.hpp"
#include "support/optional_text.hpp"
#include "support/redis_server.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using caching::GetClient;
using platform::Errc;
using platform::Result;
using testsupport::Completes;
using testsupport::RunTask;

caching::CacheClient loopbackCache(std::uint16_t port) {
    platform::redis::Options options;
    options.Host = "127.0.0.1";
    options.Port = port;
    return caching::MakeClient(std::move(options));
}

// The cache of the test's server: made per test, as the bot makes its own.
class CacheClient : public testing::Test {
protected:
    void use(std::uint16_t port) { cache_ = loopbackCache(port); }

    asio::awaitable<void> set(std::string key, std::string value) {
        co_await cache_.Set(std::move(key), std::move(value));
    }
    asio::awaitable<Result<std::optional<std::string>>> get(std::string key) {
        co_return co_await cache_.Get(std::move(key));
    }

    asio::io_context context_;
    caching::CacheClient cache_;
};

// Results on both sides of a comparison: optional's own operator== would take a result for its
// value.
using Read = Result<std::optional<std::string>>;

TEST_F(CacheClient, WritesForADayAndReadsBack) {
    testsupport::RedisServer server;
    use(server.Port());
    const std::string key = "Delver of Secrets | Insectile Aberration";
    const std::string value = R"([{"Name":"x","Price":1.5,"Link":"/l","Edition":"E"}])";
    RunTask(context_, set(key, value));

    testsupport::RedisCli cli(server.Port());
    EXPECT_EQ(cli.Run({"GET", key}).Text, value);  // the key exactly as given
    const auto ttl = cli.Run({"PTTL", key}).Integer;
    EXPECT_GT(ttl, 86'399'000);
    EXPECT_LE(ttl, 86'400'000);
    // Some time off the clock first, so that a read that set the expiry again would show.
    std::this_thread::sleep_for(20ms);
    const auto before = cli.Run({"PTTL", key}).Integer;
    EXPECT_EQ(RunTask(context_, get(key)), Read(value));
    EXPECT_LE(cli.Run({"PTTL", key}).Integer, before) << "a read extended the entry";
}

TEST_F(CacheClient, MissesAndForeignTypes) {
    testsupport::RedisServer server;
    use(server.Port());
    testsupport::RedisCli cli(server.Port());
    cli.Run({"RPUSH", "Lightning Bolt", "x"});

    EXPECT_EQ(RunTask(context_, get("Nothing Here")), Read(std::nullopt));
    EXPECT_EQ(RunTask(context_, get("Lightning Bolt")), Errc::Redis);
    // The write replaces a key of another type with a string.
    RunTask(context_, set("Lightning Bolt", "[]"));
    EXPECT_EQ(cli.Run({"TYPE", "Lightning Bolt"}).Text, "string");
    EXPECT_EQ(RunTask(context_, get("Lightning Bolt")), Read("[]"));
}

TEST_F(CacheClient, ExactCommandsOnTheWireAndNothingBefore) {
    testsupport::FakeRedis peer(context_.get_executor(), "$2\r\n[]\r\n");
    use(peer.Port());
    testsupport::RunFor(context_, 50ms);
    EXPECT_EQ(peer.Accepted(), 0u);

    RunTask(context_, set("k", "v"));
    EXPECT_EQ(RunTask(context_, get("k")), Read("[]"));
    ASSERT_EQ(peer.Accepted(), 1u);
    EXPECT_EQ(peer.Received(0),
              "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nex\r\n$5\r\n86400\r\n"
              "*2\r\n$3\r\nget\r\n$1\r\nk\r\n");
}

TEST_F(CacheClient, UnreachableServerIsAFailureNotAnException) {
    use(testsupport::FreePort());
    EXPECT_EQ(RunTask(context_, get("k")), Errc::Transport);
    EXPECT_TRUE(RunTask(context_, Completes(set("k", "v"))));  // the failure is dropped
}

// The shared client runs with a read time-out (3 s by the settings): a server that never
// answers costs a Get that long, not a hang.
TEST_F(CacheClient, SilentServerTimesOut) {
    testsupport::FakeRedis peer(context_.get_executor(), "");
    use(peer.Port());
    EXPECT_EQ(RunTask(context_, get("k"), 10s), Errc::Timeout);
}

// The process-wide client, for callers that are handed none: made once, with the address
// configured before, also when the first calls come from many threads at once. The one test of
// the process that makes it.
TEST(SharedCacheClient, ConcurrentFirstUseMakesOneClientWithTheConfiguredAddress) {
    testsupport::RedisServer server;
    caching::Configure("127.0.0.1", server.Port());
    constexpr int THREADS = 16;
    std::latch start(THREADS);
    std::vector<const caching::CacheClient*> seen(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
        threads.emplace_back([&start, &seen, i] {
            start.arrive_and_wait();
            seen[static_cast<std::size_t>(i)] = &GetClient();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1u);
    ASSERT_NE(seen[0]->storage, nullptr);
    EXPECT_EQ(seen[0]->Expiration, std::chrono::nanoseconds(86'400'000'000'000));
    asio::io_context context;
    RunTask(context, seen[0]->Set("k", "v"));
    EXPECT_EQ(testsupport::RedisCli(server.Port()).Run({"GET", "k"}).Text, "v");
}

}  // namespace
