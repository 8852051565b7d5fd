#include "platform/redis/client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/redis/commands.hpp"
#include "support/fake_redis.hpp"
#include "support/named_case.hpp"
#include "support/optional_text.hpp"
#include "support/redis_client.hpp"
#include "support/redis_server.hpp"
#include "support/run.hpp"

namespace platform::redis {
// How gtest shows a reply in a failure message.
std::ostream& operator<<(std::ostream& out, const Reply& reply) {
    out << "{kind " << static_cast<int>(reply.Type) << ", " << testing::PrintToString(reply.Text)
        << ", " << reply.Integer;
    for (const auto& element : reply.Elements) out << ", " << element;
    return out << "}";
}
}  // namespace platform::redis

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Errc;
using platform::Result;
using platform::redis::Client;
using platform::redis::Options;
using platform::redis::Reply;
using testsupport::Connections;
using testsupport::Execute;
using testsupport::LoopbackClient;
using testsupport::RunTask;
using testsupport::RunTasks;
using Args = std::vector<std::string>;
using Kind = Reply::Kind;

Reply text(Kind kind, std::string value) { return {kind, std::move(value), 0, {}}; }
Reply integer(long long value) { return {Kind::Integer, "", value, {}}; }

class RedisClient : public testing::Test {
protected:
    testsupport::RedisServer server_;
    asio::io_context context_;
};

// A run of commands on one client, each with the answer it must give. The connection's id is
// the same at the end: error replies and nils leave the connection in use.
TEST_F(RedisClient, RepliesOfEveryKindOnOneConnection) {
    const auto client = LoopbackClient(server_.Port());
    const auto idBefore = RunTask(context_, Execute(client, {"CLIENT", "ID"}));
    ASSERT_TRUE(idBefore.has_value()) << idBefore.error().message();

    std::string binary;  // every byte value, CR LF and NUL among them: arguments are length-framed
    for (int c = 0; c < 256; ++c) binary += static_cast<char>(c);
    struct Step {
        Args Command;
        Result<Reply> Want;
    };
    const std::vector<Step> steps = {
        {{"SET", "k", "v"}, text(Kind::Status, "OK")},
        {{"GET", "k"}, text(Kind::String, "v")},
        {{"SET", "a\r\nb", binary}, text(Kind::Status, "OK")},
        {{"GET", "a\r\nb"}, text(Kind::String, binary)},
        {{"SET", "empty", ""}, text(Kind::Status, "OK")},
        {{"GET", "empty"}, text(Kind::String, "")},
        {{"INCR", "n"}, integer(1)},
        {{"MGET", "k", "missing"}, Reply{Kind::Array, "", 0, {text(Kind::String, "v"), Reply{}}}},
        {{"GET", "missing"}, Reply{}},  // nil: an answer, not a failure
        {{"RPUSH", "list", "x"}, integer(1)},
        {{"GET", "list"}, Errc::Redis},  // WRONGTYPE
        {{"NO-SUCH-COMMAND"}, Errc::Redis},
    };
    for (const auto& step : steps) {
        const auto got = RunTask(context_, Execute(client, step.Command));
        EXPECT_EQ(got, step.Want) << step.Command[0] << " "
                                  << (step.Command.size() > 1 ? step.Command[1] : "");
    }
    EXPECT_EQ(RunTask(context_, Execute(client, {"CLIENT", "ID"})), idBefore);
}

asio::awaitable<Result<std::optional<std::string>>> get(std::shared_ptr<const Client> client,
                                                        std::string key) {
    co_return co_await platform::redis::Get(*client, std::move(key));
}

asio::awaitable<Result<bool>> setIfAbsent(std::shared_ptr<const Client> client, std::string key,
                                          std::string value) {
    co_return co_await platform::redis::SetIfAbsent(*client, std::move(key), std::move(value), 60s);
}

// GET's nil is an absent key and SET NX's nil a key that was there: answers, which callers must
// not mistake for a Redis that failed (and the other way round).
TEST_F(RedisClient, AnAbsentKeyAndAKeyAlreadyThereAreAnswers) {
    // Results on both sides: optional's own operator== would take a result for its value.
    using Read = Result<std::optional<std::string>>;
    const auto client = LoopbackClient(server_.Port());
    EXPECT_EQ(RunTask(context_, get(client, "k")), Read(std::nullopt));
    EXPECT_EQ(RunTask(context_, setIfAbsent(client, "k", "first")), true);
    EXPECT_EQ(RunTask(context_, setIfAbsent(client, "k", "second")), false);
    EXPECT_EQ(RunTask(context_, get(client, "k")), Read("first"));
    testsupport::RedisCli cli(server_.Port());
    const auto ttl = cli.Run({"TTL", "k"}).Integer;
    EXPECT_GT(ttl, 50);
    EXPECT_LE(ttl, 60);
    cli.Run({"RPUSH", "list", "x"});
    EXPECT_EQ(RunTask(context_, get(client, "list")), Errc::Redis);  // WRONGTYPE

    server_.Stop();
    EXPECT_EQ(RunTask(context_, get(client, "k")), Errc::Transport);
    EXPECT_EQ(RunTask(context_, setIfAbsent(client, "k", "x")), Errc::Transport);
}

TEST_F(RedisClient, HostNameTriesEachAddressInTurn) {
    // The server listens on 127.0.0.1 only; "localhost" may resolve to ::1 first.
    Options options;
    options.Host = "localhost";
    options.Port = server_.Port();
    const auto client = std::make_shared<const Client>(options);
    EXPECT_EQ(RunTask(context_, Execute(client, {"PING"})), text(Kind::Status, "PONG"));
}

TEST_F(RedisClient, IdleConnectionWhoseServerRestartedIsReplacedUnnoticed) {
    const auto client = LoopbackClient(server_.Port());
    ASSERT_TRUE(RunTask(context_, Execute(client, {"PING"})).has_value());
    server_.Stop();
    server_.Start();
    // One attempt only, so this works only because the dead idle connection is not used.
    EXPECT_EQ(RunTask(context_, Execute(client, {"PING"})), text(Kind::Status, "PONG"));
}

asio::awaitable<Result<Reply>> pingUntilAnswered(std::shared_ptr<const Client> client) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    Result<Reply> reply = Errc::Transport;
    for (int attempt = 0; attempt < 200 && !reply; ++attempt) {
        Args ping = {"PING"};  // not inside the co_await: g++ 12 miscompiles braced lists there
        reply = co_await Execute(client, std::move(ping));
        pause.expires_after(50ms);
        co_await pause.async_wait(asio::use_awaitable);
    }
    co_return reply;
}

TEST_F(RedisClient, StoppedServerFailsThenWorksAfterRestart) {
    const auto client = LoopbackClient(server_.Port());
    ASSERT_TRUE(RunTask(context_, Execute(client, {"SET", "k", "v"})).has_value());
    server_.Stop();
    EXPECT_EQ(RunTask(context_, Execute(client, {"GET", "k"})), Errc::Transport);
    EXPECT_EQ(RunTask(context_, Execute(client, {"GET", "k"})), Errc::Transport);
    server_.Start();
    EXPECT_EQ(RunTask(context_, pingUntilAnswered(client)), text(Kind::Status, "PONG"));
}

// More commands than connections: the later ones wait for a connection to come free.
TEST_F(RedisClient, FullPoolQueuesCommands) {
    Options options;
    options.MaxConnections = 2;
    const auto client = LoopbackClient(server_.Port(), options);
    std::vector<asio::awaitable<Result<Reply>>> tasks;
    tasks.push_back(Execute(client, {"BLPOP", "queue", "0.3"}));
    tasks.push_back(Execute(client, {"BLPOP", "queue", "0.3"}));
    for (int i = 0; i < 6; ++i) tasks.push_back(Execute(client, {"PING"}));
    const auto replies = RunTasks(context_, std::move(tasks));
    EXPECT_EQ(replies[0], Reply{});  // BLPOP's nil once its 0.3 s are over
    EXPECT_EQ(replies[1], Reply{});
    for (std::size_t i = 2; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i], text(Kind::Status, "PONG"));
    }
    EXPECT_EQ(Connections(server_.Port()), 2u + 1u);
}

TEST_F(RedisClient, FullPoolGivesUpAfterTheWaitBound) {
    Options options;
    options.MaxConnections = 1;
    options.PoolTimeout = 100ms;
    const auto client = LoopbackClient(server_.Port(), options);
    std::vector<asio::awaitable<Result<Reply>>> tasks;
    tasks.push_back(Execute(client, {"BLPOP", "queue", "1"}));
    tasks.push_back(Execute(client, {"PING"}));
    const auto replies = RunTasks(context_, std::move(tasks));
    EXPECT_EQ(replies[0], Reply{});
    EXPECT_EQ(replies[1], Errc::Timeout);
}

TEST_F(RedisClient, IdleConnectionsAreClosed) {
    Options options;
    options.IdleTimeout = 200ms;
    const auto client = LoopbackClient(server_.Port(), options);
    ASSERT_TRUE(RunTask(context_, Execute(client, {"PING"})).has_value());
    EXPECT_EQ(Connections(server_.Port()), 1u + 1u);
    testsupport::RunFor(context_, 600ms);
    EXPECT_EQ(Connections(server_.Port()), 1u);
}

asio::awaitable<bool> setThenGet(std::shared_ptr<const Client> client, std::string key) {
    Args set = {"SET", key, "value of " + key};
    Args get = {"GET", key};
    const auto stored = co_await Execute(client, std::move(set));
    const auto got = co_await Execute(client, std::move(get));
    co_return stored.has_value() && got.has_value() && got->Text == "value of " + key;
}

// One client shared by several threads, each running its own io_context (the server's model).
TEST_F(RedisClient, CommandsFromSeveralIoContextsAtOnce) {
    const auto client = LoopbackClient(server_.Port());
    constexpr int THREADS = 4;
    constexpr int TASKS = 40;
    std::vector<int> succeeded(THREADS, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&client, &succeeded, t] {
            asio::io_context context;
            std::vector<asio::awaitable<bool>> tasks;
            for (int i = 0; i < TASKS; ++i) {
                tasks.push_back(setThenGet(client, std::to_string(t) + ":" + std::to_string(i)));
            }
            const auto results = RunTasks(context, std::move(tasks));
            succeeded[static_cast<std::size_t>(t)] =
                static_cast<int>(std::count(results.begin(), results.end(), true));
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(succeeded[static_cast<std::size_t>(t)], TASKS);
    // Each context's connections are its own, at most MaxConnections of them; they stay open
    // until their context is destroyed, which has happened.
    EXPECT_EQ(Connections(server_.Port()), 1u);
}

// Peers that are not Redis servers: what each kind of answer does to the command and to the
// connection it came on.
struct AnswerCase {
    const char* Name;
    std::string Answer;
    Result<Reply> Want;
    bool Reused;
};

const AnswerCase ANSWER_CASES[] = {
    {"Status", "+OK\r\n", text(Kind::Status, "OK"), true},
    {"ErrorReply", "-ERR nope\r\n", Errc::Redis, true},
    {"Nil", "$-1\r\n", Reply{}, true},
    {"NotResp", "?what\r\n", Errc::Parse, false},
    {"MoreThanOneReply", "+OK\r\n+OK\r\n", text(Kind::Status, "OK"), false},
};

class PeerAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(PeerAnswer, DecidesReuse) {
    asio::io_context context;
    testsupport::FakeRedis peer(context.get_executor(), GetParam().Answer);
    const auto client = LoopbackClient(peer.Port());
    EXPECT_EQ(RunTask(context, Execute(client, {"PING"})), GetParam().Want);
    EXPECT_EQ(RunTask(context, Execute(client, {"PING"})), GetParam().Want);
    EXPECT_EQ(peer.Accepted(), GetParam().Reused ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(All, PeerAnswer, testing::ValuesIn(ANSWER_CASES), testsupport::CaseName());

TEST(RedisClientWire, NothingSentBeforeTheFirstCommandWhichGoesAsRespBulkStrings) {
    asio::io_context context;
    testsupport::FakeRedis peer(context.get_executor(), "+OK\r\n");
    const auto client = LoopbackClient(peer.Port());
    testsupport::RunFor(context, 50ms);
    EXPECT_EQ(peer.Accepted(), 0u);  // creating the client opens nothing
    ASSERT_TRUE(
        RunTask(context, Execute(client, {"set", "a\r\nb", std::string("\0", 1)})).has_value());
    ASSERT_EQ(peer.Accepted(), 1u);
    EXPECT_EQ(peer.Received(0), std::string("*3\r\n$3\r\nset\r\n$4\r\na\r\nb\r\n$1\r\n\0\r\n", 30));
}

TEST(RedisClientTimeouts, SilentServerTimesOutAndItsConnectionIsClosed) {
    asio::io_context context;
    testsupport::FakeRedis peer(context.get_executor(), "");
    Options options;
    options.ReadTimeout = 200ms;
    const auto client = LoopbackClient(peer.Port(), options);
    EXPECT_EQ(RunTask(context, Execute(client, {"GET", "k"})), Errc::Timeout);
    testsupport::RunFor(context, 100ms);
    ASSERT_EQ(peer.Accepted(), 1u);
    EXPECT_TRUE(peer.ClosedByPeer(0));
    EXPECT_EQ(RunTask(context, Execute(client, {"GET", "k"})), Errc::Timeout);
    EXPECT_EQ(peer.Accepted(), 2u);
}

asio::awaitable<void> acceptAndHold(asio::ip::tcp::acceptor& acceptor,
                                    asio::ip::tcp::socket& held) {
    held = co_await acceptor.async_accept(asio::use_awaitable);
}

// A peer that accepts and never reads: once the socket buffers are full the write stalls.
TEST(RedisClientTimeouts, StalledWriteTimesOut) {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket held(context);
    asio::co_spawn(context, acceptAndHold(acceptor, held), asio::detached);
    Options options;
    options.WriteTimeout = 200ms;
    const auto client = LoopbackClient(acceptor.local_endpoint().port(), options);
    const std::string huge(64 << 20, 'x');  // beyond what loopback buffers hold
    EXPECT_EQ(RunTask(context, Execute(client, {"SET", "k", huge})), Errc::Timeout);
}

// A listener whose accept queue is full drops further SYNs: the connect hangs until its bound.
TEST(RedisClientTimeouts, HangingConnectTimesOut) {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context);
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(loopback.protocol());
    acceptor.bind(loopback);
    acceptor.listen(0);
    // Connects that fill the queue, started and left pending (Asio's own connect would wait).
    std::vector<asio::ip::tcp::socket> queued;
    const auto target = acceptor.local_endpoint();
    for (int i = 0; i < 4; ++i) {
        queued.emplace_back(context, asio::ip::tcp::v4());
        queued.back().native_non_blocking(true);
        static_cast<void>(::connect(queued.back().native_handle(), target.data(),
                                    static_cast<socklen_t>(target.size())));  // EINPROGRESS
    }
    Options options;
    options.ConnectTimeout = 300ms;
    const auto client = LoopbackClient(acceptor.local_endpoint().port(), options);
    EXPECT_EQ(RunTask(context, Execute(client, {"PING"})), Errc::Timeout);
}

// After a refused connect, commands fail at once for the back-off period without trying to
// connect, even when the server has come up meanwhile.
TEST(RedisClientBackoff, RefusedConnectBacksOff) {
    asio::io_context context;
    asio::ip::tcp::acceptor reserved(context);  // bound, not yet listening: connects are refused
    const asio::ip::tcp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
    reserved.open(loopback.protocol());
    reserved.bind(loopback);
    Options options;
    options.MinBackoff = 60s;
    const auto client = LoopbackClient(reserved.local_endpoint().port(), options);
    EXPECT_EQ(RunTask(context, Execute(client, {"PING"})), Errc::Transport);
    reserved.listen();
    EXPECT_EQ(RunTask(context, Execute(client, {"PING"})), Errc::Transport);
    reserved.non_blocking(true);
    boost::system::error_code ec;
    reserved.accept(ec);
    EXPECT_EQ(ec, asio::error::would_block) << "the second command tried to connect";
}

}  // namespace

namespace {

// After a restart of Redis every loop of the bot backed off at its own pace: the first loop to
// connect again ends the back-off of all the others, which would otherwise fail their commands
// at once (and so pace turns alone, or miss the cache) for up to MaxBackoff more.
TEST(RedisClientBackoff, AConnectOnOneLoopEndsTheBackOffOfTheOthers) {
    testsupport::RedisServer server;
    Options options;
    options.MinBackoff = 60s;
    const auto client = LoopbackClient(server.Port(), options);
    asio::io_context first;
    asio::io_context backedOff;
    server.Stop();
    EXPECT_EQ(RunTask(backedOff, Execute(client, {"PING"})), Errc::Transport);
    server.Start();
    EXPECT_EQ(RunTask(backedOff, Execute(client, {"PING"})), Errc::Transport) << "backing off";
    EXPECT_EQ(RunTask(first, Execute(client, {"PING"})), text(Kind::Status, "PONG"));
    EXPECT_EQ(RunTask(backedOff, Execute(client, {"PING"})), text(Kind::Status, "PONG"));
}

}  // namespace
