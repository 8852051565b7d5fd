// The server's life: start-up messages, binding, accept failures, background tasks, stopping
// and the quiet hook.
#include "platform/http_server/server.hpp"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http_server/server_test_peer.hpp"

#include "server_fixture.hpp"

namespace servertest {
namespace {

TEST_F(ServerTest, BackgroundTaskRunsOnTheConnectionsLoopAndStopWaitsForIt) {
    route("POST", "spawn", spawning(300ms));
    start();
    const auto reply = exchangeOnce(port, Request("POST", "/spawn", "{}"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Body, "spawned");
    EXPECT_EQ(http::ServerTestPeer::RunningTasks(*server), 1u);
    server->Stop();
    EXPECT_FALSE(server->Wait());
    EXPECT_TRUE(taskDone);
    EXPECT_EQ(http::ServerTestPeer::RunningTasks(*server), 0u);
    EXPECT_EQ(taskThread, handlerThread);
    EXPECT_THROW(Connection{port}, std::runtime_error) << "a stopped server accepts nothing";
}

// Waits `wait` on the loop it is started on, then notes that loop's thread in `thread`.
boost::asio::awaitable<void> noteThread(std::thread::id* thread, std::chrono::milliseconds wait) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
    *thread = std::this_thread::get_id();
}

// A service that reads events itself (an intake) is asked to end by the first stop, and the
// drain waits for it and for the tasks it starts on its way out, as it does for a request's;
// those tasks go to the loops in turn.
TEST_F(ServerTest, AStopAsksAServiceToEndAndWaitsForItAndItsTasks) {
    start(http::Mode::Test, 2);
    boost::asio::steady_timer asleep(server->ServiceExecutor(), 1h);
    std::atomic<bool> asked{false};
    std::atomic<bool> ended{false};
    std::vector<std::thread::id> ran(2);
    const auto serve = [](http::Server* owner, boost::asio::steady_timer* timer,
                          std::atomic<bool>* done,
                          std::vector<std::thread::id>* threads) -> boost::asio::awaitable<void> {
        co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        // The batch in hand, handed on at the stop: one task on each loop.
        for (auto& thread : *threads) owner->Spawn(noteThread(&thread, 300ms));
        *done = true;
    };
    const auto wake = [&asked, &asleep] {
        asked = true;
        boost::asio::post(asleep.get_executor(), [&asleep] { asleep.cancel(); });
    };
    server->SpawnService("the test's intake", serve(server.get(), &asleep, &ended, &ran), wake);
    ASSERT_TRUE(exchangeOnce(port, Request("POST", "/callback/message", "{}")));
    EXPECT_FALSE(asked);
    server->Stop();
    EXPECT_FALSE(server->Wait());
    EXPECT_TRUE(asked);
    EXPECT_TRUE(ended);
    EXPECT_EQ(http::ServerTestPeer::RunningTasks(*server), 0u) << "the drain waited for the tasks";
    ASSERT_NE(ran[0], std::thread::id());
    ASSERT_NE(ran[1], std::thread::id());
    EXPECT_NE(ran[0], ran[1]) << "the tasks went to the loops in turn";
}

// A service started once the stop has begun is asked to end at once: the drain cannot wait for
// one that nobody will stop.
TEST_F(ServerTest, AServiceStartedDuringTheDrainIsAskedToEndAtOnce) {
    route("POST", "spawn", spawning(500ms));
    start();
    ASSERT_TRUE(exchangeOnce(port, Request("POST", "/spawn", "{}")));
    server->Stop();
    ASSERT_TRUE(testsupport::Eventually([&] { return server->Draining(); }, 5s));
    boost::asio::steady_timer asleep(server->ServiceExecutor(), 1h);
    const auto serve = [](boost::asio::steady_timer* timer) -> boost::asio::awaitable<void> {
        co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    };
    std::atomic<bool> asked{false};
    const auto wake = [&asked, &asleep] {
        asked = true;
        boost::asio::post(asleep.get_executor(), [&asleep] { asleep.cancel(); });
    };
    server->SpawnService("a late intake", serve(&asleep), wake);
    EXPECT_FALSE(server->Wait());
    EXPECT_TRUE(asked);
    EXPECT_TRUE(taskDone);
}

// Start is once only: a second call, also after a stop, is the caller's mistake, refused with an
// error of its own (not one that reads as a network failure), and the server goes on as it was.
TEST_F(ServerTest, SecondStartIsRefused) {
    start();
    const auto again = server->Start(0);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), boost::asio::error::already_started);
    EXPECT_TRUE(exchangeOnce(port, Request("POST", "/callback/message", "{}")));
    server->Stop();
    EXPECT_FALSE(server->Wait());
    const auto afterStop = server->Start(0);
    ASSERT_FALSE(afterStop);
    EXPECT_EQ(afterStop.error(), boost::asio::error::already_started);
}

TEST_F(ServerTest, StopGivesUpOnTasksAfterItsBound) {
    route("POST", "spawn", spawning(1h));
    start(http::Mode::Test, 2, 200ms);
    ASSERT_TRUE(exchangeOnce(port, Request("POST", "/spawn", "{}")));
    EXPECT_EQ(http::ServerTestPeer::RunningTasks(*server), 1u);
    server->Stop();
    EXPECT_FALSE(server->Wait());
    EXPECT_FALSE(taskDone);
}

TEST_F(ServerTest, SecondStopEndsAtOnce) {
    route("POST", "spawn", spawning(1h));
    start();  // a stop bound of 10 s that the second stop cuts short
    ASSERT_TRUE(exchangeOnce(port, Request("POST", "/spawn", "{}")));
    server->Stop();
    server->Stop();
    EXPECT_FALSE(server->Wait());
    EXPECT_FALSE(taskDone);
}

TEST_F(ServerTest, TaskFailureIsReported) {
    route("POST", "spawn", spawning(300ms, true));
    start();
    ASSERT_TRUE(exchangeOnce(port, Request("POST", "/spawn", "{}")));
    ASSERT_TRUE(err.WaitFor("stack:"));
    EXPECT_NE(err.Text().find("failure in a background task: the task failed on purpose"),
              std::string::npos)
        << err.Text();
    EXPECT_TRUE(exchangeOnce(port, Request("POST", "/callback/message", "{}")));
}

// The quiet hook (where the bot hands freed memory back) comes once activity has ended and its
// tasks have finished: not at start, not while a task runs, not again while nothing happens.
TEST_F(ServerTest, QuietHookRunsOnceActivityAndTasksAreOver) {
    std::atomic<int> quietCalls{0};
    std::atomic<bool> duringTask{false};
    std::atomic<bool> afterTask{false};
    quietPeriod = 20ms;
    onQuiet = [&] {
        ++quietCalls;
        if (http::ServerTestPeer::RunningTasks(*server) != 0) duringTask = true;
        if (taskDone) afterTask = true;
    };
    route("POST", "spawn", spawning(300ms));
    start();
    std::this_thread::sleep_for(10 * quietPeriod);
    EXPECT_EQ(quietCalls, 0) << "no activity yet";

    ASSERT_TRUE(exchangeOnce(port, Request("POST", "/spawn", "{}")));  // a task of 300 ms
    testsupport::Eventually([&] { return afterTask.load(); }, 10s, 5ms);
    EXPECT_TRUE(afterTask);
    EXPECT_FALSE(duringTask);

    std::this_thread::sleep_for(10 * quietPeriod);  // lets a late connection event settle
    const int settled = quietCalls;
    std::this_thread::sleep_for(10 * quietPeriod);
    EXPECT_EQ(quietCalls, settled) << "idle: nothing more to hand back";

    ASSERT_TRUE(exchangeOnce(port, Request("POST", "/callback/message", "{}")));
    testsupport::Eventually([&] { return quietCalls != settled; }, 10s, 5ms);
    EXPECT_GT(quietCalls, settled) << "a connection opened and closed is activity too";
}

struct StartupCase {
    const char* Name;
    http::Mode Mode;
    bool Messages;
};

const StartupCase STARTUP_CASES[] = {
    {"Debug", http::Mode::Debug, true},
    {"Release", http::Mode::Release, false},
    {"Test", http::Mode::Test, false},
};

class Startup : public ServerTest, public testing::WithParamInterface<StartupCase> {};

TEST_P(Startup, Messages) {
    start(GetParam().Mode);
    const std::string text = err.Text();
    if (!GetParam().Messages) {
        EXPECT_EQ(text, "");
        return;
    }
    const auto lines = err.Lines();
    ASSERT_GE(lines.size(), 4u) << text;
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with("[cardbot-http] ")) << line;
    EXPECT_NE(lines[0].find("request log"), std::string::npos);
    EXPECT_NE(lines[0].find("recovery"), std::string::npos);
    EXPECT_NE(lines[1].find("debug mode"), std::string::npos);
    EXPECT_NE(lines[1].find("CARDBOT_MODE=release"), std::string::npos);
    EXPECT_EQ(lines[2],
              "[cardbot-http] route POST /callback/message -> test::echo (3 handlers: request "
              "log, recovery, test::echo)");
    EXPECT_NE(lines[3].find("POST /callback/message/ -> 307"), std::string::npos) << lines[3];
    EXPECT_EQ(lines.back(),
              "[cardbot-http] listening for HTTP on :" + std::to_string(port) + " (2 event loops)");
}

INSTANTIATE_TEST_SUITE_P(All, Startup, testing::ValuesIn(STARTUP_CASES), testsupport::CaseName());

int listeningSocket(bool reusePort) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    if (reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 16) != 0) {
        throw std::runtime_error("listeningSocket: " + std::string(std::strerror(errno)));
    }
    return fd;
}

std::uint16_t portOf(int fd) {
    sockaddr_in6 addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin6_port);
}

// A port that someone listens on is refused, also when that listener set SO_REUSEPORT (which
// would otherwise let the server share the port with it silently).
TEST(ServerBind, PortInUseIsAFailure) {
    for (const bool reusePort : {false, true}) {
        const int taken = listeningSocket(reusePort);
        const std::uint16_t port = portOf(taken);
        testsupport::Capture err;
        http::ServerOptions options;
        options.Mode = http::Mode::Release;
        options.ErrorFd = err.Fd();
        options.Threads = 2;
        options.HandleSignals = false;
        http::Server server(options);
        const auto failure = server.Serve(port);
        EXPECT_EQ(failure, boost::asio::error::address_in_use) << failure.message();
        EXPECT_EQ(err.Text(), "[cardbot-http] cannot listen on :" + std::to_string(port) +
                                  ": Address already in use\n");
        // Nothing was started: the server may try again, here on a free port.
        EXPECT_TRUE(server.Start(0));
        ::close(taken);
    }
}

// Running out of descriptors makes accepting fail with EMFILE: retried with a doubling pause,
// each retry noted, until descriptors are free again.
TEST_F(ServerTest, AcceptRetriesTemporaryFailures) {
    start(http::Mode::Test, 1);
    // UndefinedBehaviorSanitizer checks a type it has not seen yet through a pipe, which needs
    // descriptors: the loop's paths (a request, a timer wait and its cancel) are run once first.
    ASSERT_TRUE(exchangeOnce(port, Request("POST", "/callback/message", "{}")));
    ASSERT_TRUE(exchangeOnce(port, "POST /x HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n"));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The client's descriptor is made first; then no descriptor is left, and the connection,
    // which the kernel completes into the backlog, cannot be accepted.
    Connection c(Connection::Unconnected{});
    const int lowest = ::dup(0);
    ::close(lowest);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    c.Connect(port);
    const bool noted = err.WaitFor("retrying in 20ms");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(noted) << err.Text();
    const std::string text = err.Text();
    const auto first =
        text.find("[cardbot-http] accept failed: Too many open files; retrying in 5ms\n");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_LT(first, text.find("retrying in 10ms"));
    EXPECT_LT(text.find("retrying in 10ms"), text.find("retrying in 20ms"));
    c.Send(Request("POST", "/callback/message", "{}"));
    const auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 200u);
}

}  // namespace
}  // namespace servertest
