// The probe behind /readyz against a real redis-server whose cache pool is held by blocked
// commands: Redis answering is told apart from the pool having no connection to spare.
#include "caching/readiness.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/errors.hpp"
#include "support/loopback_http.hpp"
#include "support/redis_client.hpp"
#include "support/redis_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The number after `prefix` in a section of the server's INFO; -1 when it is not there.
long long infoField(testsupport::RedisCli& cli, const std::string& section,
                    const std::string& prefix) {
    const std::string text = cli.Run({"INFO", section}).Text;
    const auto at = text.find(prefix);
    if (at == std::string::npos) return -1;
    return std::stoll(text.substr(at + prefix.size()));
}

// The PINGs the server has answered so far ("cmdstat_ping:calls=N,...": none before the first).
long long pings(testsupport::RedisCli& cli) {
    return std::max(0LL, infoField(cli, "commandstats", "cmdstat_ping:calls="));
}

// An event loop as the server's: one io_context on a thread of its own, with the probe and the
// cache's commands on it, as the bot has them.
class ReadinessTest : public testing::Test {
protected:
    void TearDown() override {
        release();
        context_.stop();
        if (loop_.joinable()) loop_.join();
    }

    // The cache's client: `connections` per loop, each command waiting `poolWait` for one.
    void start(std::size_t connections, std::chrono::milliseconds poolWait) {
        platform::redis::Options options;
        options.MaxConnections = connections;
        options.PoolTimeout = poolWait;
        options.ReadTimeout = 60s;  // the blocked commands wait for the test, not for the client
        commands_ = testsupport::LoopbackClient(server_.Port(), options);
        probe_.emplace(commands_, 500ms);
        asio::co_spawn(context_, probe_->Run(), [](std::exception_ptr) {});
        loop_ = std::thread([this] { context_.run(); });
        ASSERT_TRUE(testsupport::Eventually([&] { return probe_->Readiness().empty(); }, 10s))
            << probe_->Readiness();
    }

    // Holds `n` of the cache's connections with commands that block until release(), and returns
    // once the server has them all blocked.
    void holdConnections(long long n) {
        for (long long i = 0; i < n; ++i) command({"BLPOP", "held", "0"});
        ASSERT_TRUE(testsupport::Eventually(
            [&] { return infoField(cli_, "clients", "blocked_clients:") == n; }, 10s));
    }

    // A command of the cache, on the loop; its outcome lands in `done` (1 ok, 2 failed).
    void command(std::vector<std::string> args, std::atomic<int>* done = nullptr) {
        auto task = testsupport::Execute(commands_, std::move(args));
        asio::co_spawn(context_, std::move(task),
                       [done](std::exception_ptr, platform::Result<platform::redis::Reply> r) {
                           if (done != nullptr) *done = r ? 1 : 2;
                       });
    }

    void release() {
        if (server_.Running()) cli_.Run({"LPUSH", "held", "a", "b", "c", "d"});
    }

    testsupport::RedisServer server_;
    testsupport::RedisCli cli_{server_.Port()};
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_{context_.get_executor()};
    std::shared_ptr<const platform::redis::Client> commands_;
    std::optional<caching::RedisProbe> probe_;
    std::thread loop_;
};

// Every connection of the cache's pool held, and a command queued for one: the probe's PING
// waited in the same queue, so /readyz said Redis was away while it answered every command.
TEST_F(ReadinessTest, PingsGoOnWhileThePoolIsHeld) {
    start(2, 60s);
    holdConnections(2);
    std::atomic<int> queued{0};
    command({"GET", "k"}, &queued);
    const long long before = pings(cli_);
    EXPECT_TRUE(testsupport::Eventually([&] { return pings(cli_) >= before + 2; }, 15s))
        << "no PING reached Redis while the pool was held";
    EXPECT_TRUE(testsupport::Eventually([&] { return probe_->Readiness().empty(); }, 5s))
        << probe_->Readiness();
    EXPECT_EQ(probe_->PoolReadiness(), "") << "nothing has failed for want of a connection yet";
    EXPECT_EQ(queued.load(), 0);
    release();
    EXPECT_TRUE(testsupport::Eventually([&] { return queued.load() == 1; }, 10s));
}

// A command that finds no connection free within the pool's wait is the pool's reason, not
// Redis's: Redis answers the probe all along. The reason lapses with its window.
TEST_F(ReadinessTest, ACommandWithNoFreeConnectionIsThePoolsReason) {
    start(1, 200ms);
    holdConnections(1);
    std::atomic<int> starved{0};
    command({"GET", "k"}, &starved);
    ASSERT_TRUE(testsupport::Eventually([&] { return starved.load() != 0; }, 10s));
    EXPECT_EQ(starved.load(), 2);
    const std::string reason = probe_->PoolReadiness();
    EXPECT_NE(reason.find("saturated"), std::string::npos) << reason;
    EXPECT_NE(reason.find("within 200 ms"), std::string::npos) << reason;
    EXPECT_TRUE(testsupport::Eventually([&] { return probe_->Readiness().empty(); }, 5s))
        << probe_->Readiness();
    release();
    EXPECT_TRUE(testsupport::Eventually([&] { return probe_->PoolReadiness().empty(); }, 10s));
}

}  // namespace
