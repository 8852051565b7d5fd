#include "platform/http_server/server.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "answer_cases.hpp"
#include "platform/http_server/admin.hpp"
#include "platform/http_server/connection.hpp"
#include "platform/http_server/metrics.hpp"
#include "platform/metrics/registry.hpp"
#include "support/loopback_http.hpp"
#include "support/named_case.hpp"

namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
using testsupport::Connection;
using testsupport::Request;

// A server on a free loopback port with its outputs captured. Every server has the echo route,
// POST /callback/message; a test adds the small handlers of the behaviour it looks at.
class ServerTest : public testing::Test {
protected:
    // The server's threads go first: its loops may still be running a handler or hook that uses
    // the members below, `server` itself included (a connection accepted as the test ended). A
    // second Stop ends at once; Wait joins.
    void TearDown() override {
        if (!server) return;
        server->Stop();
        server->Stop();
        server->Wait();
        server.reset();
    }

    // Registers a route on the next start(), after the echo route.
    void route(std::string method, std::string path, http::Handler handler) {
        routes.push_back({std::move(method), std::move(path), std::move(handler)});
    }

    void start(http::Mode mode = http::Mode::Test, std::size_t threads = 2,
               std::chrono::milliseconds stopTimeout = 10s) {
        http::ServerOptions options = tuned;
        options.Mode = mode;
        options.LogFd = logFd >= 0 ? logFd : log.Fd();
        options.ErrorFd = err.Fd();
        options.Threads = threads;
        options.HandleSignals = false;
        options.RaiseFileLimit = false;
        options.StopTimeout = stopTimeout;
        options.OnQuiet = onQuiet;
        options.QuietPeriod = quietPeriod;
        server = std::make_unique<http::Server>(options);
        server->Handle("POST", "callback/message", "test::echo", [this](http::Exchange& c) {
            ++calls;
            {
                std::lock_guard lock(mutex);
                bodies.emplace_back(c.Body());
            }
            c.WriteText(200, "text/plain; charset=utf-8", answercases::EchoText(c));
        });
        for (auto& r : routes) server->Handle(r.Method, r.Path, "test::" + r.Path, r.Handle);
        if (options.Admin) http::AddAdminRoutes(*server, checks);
        auto bound = server->Start(listenOn);
        ASSERT_TRUE(bound) << bound.error().message();
        port = *bound;
    }

    // A handler that starts a background task, which waits `wait`, then throws when `fail`,
    // and answers "spawned".
    http::Handler spawning(std::chrono::milliseconds wait, bool fail = false) {
        return [this, wait, fail](http::Exchange& c) {
            handlerThread = std::this_thread::get_id();
            c.Spawn(task(wait, fail));
            c.WriteText(200, "text/plain", "spawned");
        };
    }

    boost::asio::awaitable<void> task(std::chrono::milliseconds wait, bool fail) {
        taskThread = std::this_thread::get_id();
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
        co_await timer.async_wait(boost::asio::use_awaitable);
        if (fail) throw std::runtime_error("the task failed on purpose");
        taskDone = true;
    }

    struct ExtraRoute {
        std::string Method;
        std::string Path;
        http::Handler Handle;
    };

    testsupport::Capture log;
    testsupport::Capture err;
    std::vector<ExtraRoute> routes;  // set before start()
    std::unique_ptr<http::Server> server;
    std::uint16_t port = 0;
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::vector<std::string> bodies;
    std::atomic<bool> taskDone{false};
    std::thread::id handlerThread;
    std::thread::id taskThread;
    std::function<void()> onQuiet;  // set before start()
    std::chrono::milliseconds quietPeriod{1000};
    // Set before start(): the options beyond the ones start() sets itself, the address, the
    // log's descriptor (-1: the capture), and what the two readiness checks, "redis" and
    // "vk", say (with tuned.Admin).
    http::ServerOptions tuned;
    http::ListenAddress listenOn{"", 0};
    int logFd = -1;
    std::mutex readinessMutex;
    std::string redisReadiness;
    std::string vkReadiness;
    void setReadiness(std::string redis, std::string vk) {
        std::lock_guard lock(readinessMutex);
        redisReadiness = std::move(redis);
        vkReadiness = std::move(vk);
    }
    http::ReadinessChecks checks = [this] {
        http::ReadinessChecks made;
        made.Add("redis", [this] {
            std::lock_guard lock(readinessMutex);
            return redisReadiness;
        });
        made.Add("vk", [this] {
            std::lock_guard lock(readinessMutex);
            return vkReadiness;
        });
        return made;
    }();
};

std::optional<testsupport::Reply> exchangeOnce(std::uint16_t port, const std::string& request,
                                               bool head = false) {
    Connection c(port);
    c.Send(request);
    return c.Read(head);
}

// Some rows of each decision over the wire; respond_test.cpp runs them all without a socket.
using answercases::RouteCase;

class Routing : public ServerTest, public testing::WithParamInterface<RouteCase> {};

TEST_P(Routing, Answers) {
    start();
    const RouteCase& rc = GetParam();
    const auto reply = exchangeOnce(port, Request(rc.Method, rc.Target, "{}"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, rc.Status);
    EXPECT_EQ(reply->Body, rc.Body);
    EXPECT_EQ(reply->Header("Content-Length"), std::to_string(rc.Body.size()));
    EXPECT_EQ(reply->Header("Location").value_or(""), rc.Location);
    EXPECT_EQ(reply->Header("Content-Type"), rc.ContentType);
    EXPECT_EQ(calls.load(), rc.Status == 200 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Wire, Routing,
                         testing::ValuesIn(answercases::WireRows(answercases::ROUTE_CASES)),
                         testsupport::CaseName());

TEST_F(ServerTest, HeadGetsNotFoundWithoutBody) {
    start();
    const auto reply = exchangeOnce(port, Request("HEAD", "/callback/message"), true);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 404u);
    EXPECT_EQ(reply->Header("Content-Length"), "18");
    EXPECT_EQ(reply->Body, "");
}

TEST_F(ServerTest, LogsOneLinePerRequestWithClientAddress) {
    start();
    // A line is written as its request ends, after the reply: each is awaited before the next
    // request, which another thread may serve.
    std::size_t expected = 0;
    const auto send = [&](const std::string& request) {
        exchangeOnce(port, request);
        log.WaitForLines(++expected);
    };
    send(Request("POST", "/callback/message?x=1", "{}",
                 {"X-Forwarded-For:  203.0.113.7 , 10.0.0.1"}));
    send(Request("POST", "/callback/message", "{}",
                 {"X-Forwarded-For: ", "X-Real-Ip:  198.51.100.2 "}));
    send(Request("GET", "/nope"));
    send(Request("POST", "/callback/message/?a=1"));
    {
        Connection v6(port, true);
        v6.Send(Request("POST", "/callback/message", "{}"));
        ASSERT_TRUE(v6.Read());
    }
    const auto lines = log.WaitForLines(5);
    ASSERT_EQ(lines.size(), 5u) << log.Text();
    const auto matches = [](const std::string& line, const std::string& status,
                            const std::string& client, const std::string& method,
                            const std::string& path) {
        const std::regex pattern(R"(\[cardbot-http\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| )" + status +
                                 R"( \| +[0-9.]+(ns|us|ms|s) \| )" + client + R"( +\| )" + method +
                                 R"( +\| )" + path);
        return std::regex_match(line, pattern);
    };
    EXPECT_TRUE(matches(lines[0], "200", R"(203\.0\.113\.7)", "POST", R"(/callback/message\?x=1)"))
        << lines[0];
    EXPECT_TRUE(matches(lines[1], "200", R"(198\.51\.100\.2)", "POST", "/callback/message"))
        << lines[1];
    EXPECT_TRUE(matches(lines[2], "404", R"(127\.0\.0\.1)", "GET", "/nope")) << lines[2];
    EXPECT_TRUE(matches(lines[3], "307", R"(127\.0\.0\.1)", "POST", R"(/callback/message/\?a=1)"))
        << lines[3];
    EXPECT_TRUE(matches(lines[4], "200", "::1", "POST", "/callback/message")) << lines[4];
    EXPECT_EQ(log.Text().find('\x1b'), std::string::npos) << "no colours when not a terminal";
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
    start();
    Connection c(port);
    // Three requests in one send: answered in order on the same connection.
    c.Send(Request("POST", "/callback/message?n=1", "a") + Request("GET", "/nope") +
           Request("POST", "/callback/message?n=3", "ccc"));
    const auto r1 = c.Read();
    const auto r2 = c.Read();
    const auto r3 = c.Read();
    ASSERT_TRUE(r1 && r2 && r3);
    EXPECT_EQ(r1->Body, "handled /callback/message ?n=1");
    EXPECT_EQ(r2->Status, 404u);
    EXPECT_EQ(r3->Body, "handled /callback/message ?n=3");
    c.Send(Request("POST", "/callback/message?n=4", "dddd"));
    const auto r4 = c.Read();
    ASSERT_TRUE(r4);
    EXPECT_EQ(r4->Body, "handled /callback/message ?n=4");
    EXPECT_EQ(bodies, (std::vector<std::string>{"a", "ccc", "dddd"}));
    EXPECT_FALSE(r4->Header("Connection"));

    c.Send(Request("POST", "/callback/message", "e", {"Connection: close"}));
    const auto last = c.Read();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->Header("Connection"), "close");
    EXPECT_TRUE(c.EndsWithNothingMore());
}

TEST_F(ServerTest, Http10ClosesUnlessKeepAliveAsked) {
    start();
    {
        Connection c(port);
        c.Send("POST /callback/message HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
        const auto reply = c.Read();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Status, 200u);
        EXPECT_EQ(reply->Header("Connection"), "close");
        EXPECT_TRUE(c.EndsWithNothingMore());
    }
    Connection c(port);
    const std::string request =
        "POST /callback/message HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n";
    c.Send(request);
    const auto first = c.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Header("Connection"), "keep-alive");
    c.Send(request);
    EXPECT_TRUE(c.Read());
}

TEST_F(ServerTest, ExpectContinue) {
    start();
    Connection c(port);
    const std::string body(2000, 'b');
    c.Send(
        "POST /callback/message HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
        "Content-Length: 2000\r\n\r\n");
    EXPECT_EQ(c.ReadRaw(25), "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send(body);
    const auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 200u);
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0], body);

    // A body over the bound is refused at once, without inviting it.
    c.Send(
        "POST /callback/message HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
        "Content-Length: " +
        std::to_string(http::MAX_BODY + 1) + "\r\n\r\n");
    const auto refused = c.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Status, 413u);
    EXPECT_EQ(calls.load(), 1);
}

std::string chunked(std::size_t size) {
    std::string out =
        "POST /callback/message HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    constexpr std::size_t chunk = 64 * 1024;
    for (std::size_t sent = 0; sent < size;) {
        const std::size_t n = std::min(chunk, size - sent);
        char head[32];
        std::snprintf(head, sizeof head, "%zx\r\n", n);
        out.append(head).append(n, 'c').append("\r\n");
        sent += n;
    }
    return out + "0\r\n\r\n";
}

struct BodyCase {
    const char* Name;
    std::string Request;
    unsigned Status;
};

const BodyCase BODY_CASES[] = {
    {"LengthAtTheBound", Request("POST", "/callback/message", std::string(http::MAX_BODY, 'a')),
     200},
    {"LengthOverTheBound",
     "POST /callback/message HTTP/1.1\r\nHost: t\r\nContent-Length: " +
         std::to_string(http::MAX_BODY + 1) + "\r\n\r\n",
     413},
    {"ChunkedAtTheBound", chunked(http::MAX_BODY), 200},
    {"ChunkedOverTheBound", chunked(http::MAX_BODY + 1), 413},
    {"OverTheBoundOnAnyPath", "GET /nope HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n",
     413},
};

class BodyBound : public ServerTest, public testing::WithParamInterface<BodyCase> {};

TEST_P(BodyBound, Answers) {
    start();
    Connection c(port);
    c.Send(GetParam().Request);
    const auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, GetParam().Status);
    if (GetParam().Status == 200) {
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_EQ(bodies[0].size(), http::MAX_BODY);
    } else {
        EXPECT_EQ(calls.load(), 0) << "a refused body starts nothing";
        EXPECT_EQ(reply->Header("Connection"), "close");
        EXPECT_TRUE(c.EndsWithNothingMore());
        const auto lines = log.WaitForLines(1);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("| 413 |"), std::string::npos) << lines[0];
    }
}

INSTANTIATE_TEST_SUITE_P(All, BodyBound, testing::ValuesIn(BODY_CASES), testsupport::CaseName());

TEST_F(ServerTest, MalformedRequestsAreRefused) {
    start();
    const std::pair<std::string, unsigned> cases[] = {
        {"GARBAGE\r\n\r\n", 400},
        {"POST /callback/message HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX-Big: " + std::string(70'000, 'h') + "\r\n\r\n", 431},
    };
    for (const auto& [request, status] : cases) {
        Connection c(port);
        c.Send(request);
        const auto reply = c.Read();
        ASSERT_TRUE(reply) << request.substr(0, 40);
        EXPECT_EQ(reply->Status, status);
        EXPECT_TRUE(c.EndsWithNothingMore());
    }
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(ServerTest, RecoveryAnswers500AndTheConnectionGoesOn) {
    route("POST", "fail",
          [](http::Exchange&) { throw std::runtime_error("the handler failed on purpose"); });
    start(http::Mode::Debug);
    Connection c(port);
    c.Send(Request("POST", "/fail", R"({"secret":"BODY-SECRET"})",
                   {"Authorization: Bearer TOKEN-VALUE", "X-Other: visible"}));
    const auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 500u);
    EXPECT_EQ(reply->Body, "");
    // The same connection serves the next request.
    c.Send(Request("POST", "/callback/message", "{}"));
    const auto next = c.Read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->Status, 200u);

    ASSERT_TRUE(err.WaitFor("stack:"));
    const std::string report = err.Text();
    EXPECT_TRUE(std::regex_search(
        report, std::regex(R"(\[cardbot-recovery\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d failure in a )"
                           R"(request: the handler failed on purpose)")))
        << report;
    EXPECT_NE(report.find("  POST /fail HTTP/1.1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  Authorization: *\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  X-Other: visible\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("TOKEN-VALUE"), std::string::npos) << report;
    EXPECT_EQ(report.find("BODY-SECRET"), std::string::npos) << report;
    EXPECT_NE(report.find("#0 "), std::string::npos) << report;
    const auto lines = log.WaitForLines(2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("| 500 |"), std::string::npos);
}

// The 400-with-body answer over the wire; respond_test.cpp runs every row without a socket.
using answercases::StatusCase;

class Status : public ServerTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(Status, Answers) {
    const StatusCase& sc = GetParam();
    route("POST", "status", sc.Handle);
    start(sc.Mode);
    const auto reply = exchangeOnce(port, Request("POST", "/status", "{}"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, sc.Status);
    EXPECT_EQ(reply->Header("Content-Type"), sc.ContentType);
    EXPECT_EQ(reply->Body, sc.Body);
    EXPECT_EQ(reply->Header("Content-Length"), std::to_string(sc.Body.size()));
    log.WaitForLines(1);  // the chain has finished
    if (sc.Note.empty()) {
        EXPECT_EQ(err.Text().find("is refused"), std::string::npos) << err.Text();
    } else {
        EXPECT_NE(err.Text().find(sc.Note), std::string::npos) << err.Text();
    }
}

INSTANTIATE_TEST_SUITE_P(Wire, Status,
                         testing::ValuesIn(answercases::WireRows(answercases::STATUS_CASES)),
                         testsupport::CaseName());

// A peer that resets the connection while a large reply is being written: the reply is lost,
// reported with the request only, listed after its request's log line, and the server goes on.
TEST_F(ServerTest, LostReplyIsReportedAndListed) {
    route("GET", "big", [](http::Exchange& c) {
        c.WriteText(200, "application/octet-stream", std::string(64u << 20, 'x'));
    });
    start(http::Mode::Debug);
    {
        Connection c(port);
        c.Send(Request("GET", "/big", "", {"Authorization: Basic c2VjcmV0"}));
        c.ReadRaw(1000);  // the reply has begun
        const linger reset{1, 0};
        ::setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    const auto lines = log.WaitForLines(2);
    ASSERT_EQ(lines.size(), 2u) << log.Text();
    EXPECT_NE(lines[0].find("| 200 |"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("| /big"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[cardbot-http] reply lost: ")) << lines[1];
    ASSERT_TRUE(err.WaitFor("reply lost"));
    const std::string report = err.Text();
    EXPECT_NE(report.find("[cardbot-recovery] reply lost: "), std::string::npos) << report;
    EXPECT_NE(report.find("  GET /big HTTP/1.1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  Authorization: *\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("c2VjcmV0"), std::string::npos) << report;
    EXPECT_EQ(report.find("stack:"), std::string::npos) << "only the failure and the request";
    EXPECT_TRUE(exchangeOnce(port, Request("POST", "/callback/message", "{}")));
}

TEST_F(ServerTest, BackgroundTaskRunsOnTheConnectionsLoopAndStopWaitsForIt) {
    route("POST", "spawn", spawning(300ms));
    start();
    const auto reply = exchangeOnce(port, Request("POST", "/spawn", "{}"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Body, "spawned");
    EXPECT_EQ(server->RunningTasks(), 1u);
    server->Stop();
    EXPECT_FALSE(server->Wait());
    EXPECT_TRUE(taskDone);
    EXPECT_EQ(server->RunningTasks(), 0u);
    EXPECT_EQ(taskThread, handlerThread);
    EXPECT_THROW(Connection{port}, std::runtime_error) << "a stopped server accepts nothing";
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
    EXPECT_EQ(server->RunningTasks(), 1u);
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
        if (server->RunningTasks() != 0) duringTask = true;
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

// A burst of connections at once, spread over the loops by SO_REUSEPORT: every one is served.
TEST_F(ServerTest, BurstOfConnections) {
    start(http::Mode::Test, 4);
    constexpr int n = 300;
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < n; ++i) connections.push_back(std::make_unique<Connection>(port));
    for (auto& c : connections) c->Send(Request("POST", "/callback/message", "{}"));
    int answered = 0;
    for (auto& c : connections) {
        const auto reply = c->Read();
        answered += reply && reply->Status == 200 ? 1 : 0;
    }
    EXPECT_EQ(answered, n);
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

// --- connections that cannot starve the server ----------------------------------------------

// A request with a 60 KiB path (or a 60 KiB query that the echo route writes back) grows its
// connection's read buffer, path buffers, response and output to that size; before the fix they
// stayed so for the connection's life, about 200 KB per idle connection. Once answered, what the
// connections keep is back to a few KiB each.
TEST_F(ServerTest, LongRequestsLeaveIdleConnectionsSmall) {
    start(http::Mode::Test, 2);
    constexpr std::size_t CONNECTIONS = 40;
    const std::string longPath = "/" + std::string(60u << 10, 'p');
    std::vector<std::unique_ptr<Connection>> connections;
    for (std::size_t i = 0; i < CONNECTIONS; ++i) {
        auto& c = connections.emplace_back(std::make_unique<Connection>(port));
        c->Send(i % 2 == 0 ? Request("GET", longPath)
                           : Request("POST", "/callback/message?" + longPath.substr(1)));
        const auto reply = c->Read();
        ASSERT_TRUE(reply) << "connection " << i << ": " << err.Text();
        EXPECT_EQ(reply->Status, i % 2 == 0 ? 404u : 200u);
    }
    const std::size_t retained = server->RetainedConnectionBytes();
    EXPECT_LT(retained, CONNECTIONS * 3 * http::detail::KEPT_BUFFER_BYTES)
        << retained / CONNECTIONS << " bytes per idle connection";
    // The connections still serve, with what they kept.
    for (auto& c : connections) {
        c->Send(Request("POST", "/callback/message", "{}"));
        EXPECT_TRUE(c->Read());
    }
}

// At the cap (here 3 connections on one loop) the server stops accepting: a fourth connection
// is completed by the kernel but not served until one of the three closes.
TEST_F(ServerTest, AtTheCapAConnectionWaitsUntilOneCloses) {
    tuned.MaxConnections = 3;
    start(http::Mode::Test, 1);
    EXPECT_EQ(server->ConnectionCap(), 3u);
    const auto& metrics = http::detail::PublicMetrics();
    const std::uint64_t pausedBefore = metrics.Paused.Value();
    std::vector<std::unique_ptr<Connection>> held;
    for (int i = 0; i < 3; ++i) {
        auto& c = held.emplace_back(std::make_unique<Connection>(port));
        c->Send(Request("POST", "/callback/message", "{}"));
        ASSERT_TRUE(c->Read());
    }
    Connection waiting(port);
    waiting.Send(Request("POST", "/callback/message?waiting", "{}"));
    EXPECT_FALSE(waiting.Read(false, 500ms)) << "served beyond the cap";
    EXPECT_GT(metrics.Paused.Value(), pausedBefore);
    held.pop_back();  // one closes
    const auto reply = waiting.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Body, "handled /callback/message ?waiting");
    // The cap still holds for the next one.
    Connection fifth(port);
    fifth.Send(Request("POST", "/callback/message", "{}"));
    EXPECT_FALSE(fifth.Read(false, 300ms));
}

// Without a cap given, the public listener keeps a reserve of descriptors for the rest of the
// process (outbound requests, Redis, the admin listener).
TEST_F(ServerTest, TheCapKeepsAReserveOfDescriptors) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    start(http::Mode::Test, 2);
    const std::size_t files = limit.rlim_cur;
    const std::size_t reserve =
        http::RESERVED_FDS + 2 * http::RESERVED_FDS_PER_LOOP + http::ADMIN_MAX_CONNECTIONS;
    EXPECT_EQ(server->ConnectionCap(), files >= 2 * reserve ? files - reserve : files / 2);
}

// The bounds, shortened: what a peer that is too slow in each phase gets (the connection ends
// with nothing sent), and the time-out it counts as.
struct SlowPeerCase {
    const char* Name;
    std::string Sent;    // then nothing more
    bool AnsweredFirst;  // one reply comes before the connection ends
    std::size_t Kind;    // in ListenerMetrics::Timeouts: header, idle, body
};

const SlowPeerCase SLOW_PEER_CASES[] = {
    {"SilentFromTheStart", "", false, 0},
    {"HeadNeverEnds", "POST /callback/message HTTP/1.1\r\nHost: t\r\n", false, 0},
    {"IdleAfterARequest", Request("POST", "/callback/message", "{}"), true, 1},
    {"NextHeadNeverEnds", Request("POST", "/callback/message", "{}") + "POST /callback", true, 0},
    {"BodyNeverEnds",
     "POST /callback/message HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{\"a\":", false, 2},
};

class SlowPeer : public ServerTest, public testing::WithParamInterface<SlowPeerCase> {};

TEST_P(SlowPeer, IsCutOff) {
    tuned.HeaderTimeout = 300ms;
    tuned.IdleTimeout = 400ms;
    tuned.IoTimeout = 300ms;
    start();
    const auto& counter = http::detail::PublicMetrics().Timeouts[GetParam().Kind];
    const std::uint64_t before = counter.Value();
    Connection c(port);
    if (!GetParam().Sent.empty()) c.Send(GetParam().Sent);
    if (GetParam().AnsweredFirst) {
        EXPECT_TRUE(c.Read());
    }
    EXPECT_TRUE(c.EndsWithNothingMore(5s));
    EXPECT_TRUE(testsupport::Eventually([&] { return counter.Value() > before; }, 2s));
}

INSTANTIATE_TEST_SUITE_P(All, SlowPeer, testing::ValuesIn(SLOW_PEER_CASES),
                         testsupport::CaseName());

// The idle bound is not the head's: a keep-alive connection that waits longer than the head's
// bound between requests, but less than the idle bound, is still served; so is one that keeps
// sending requests for longer than either bound.
TEST_F(ServerTest, BoundsApplyPerPhase) {
    tuned.HeaderTimeout = 200ms;
    tuned.IdleTimeout = 1500ms;
    start();
    Connection c(port);
    c.Send(Request("POST", "/callback/message", "{}"));
    ASSERT_TRUE(c.Read());
    std::this_thread::sleep_for(600ms);  // three head bounds, within the idle one
    c.Send(Request("POST", "/callback/message", "{}"));
    ASSERT_TRUE(c.Read());
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(100ms);
        c.Send(Request("POST", "/callback/message", "{}"));
        ASSERT_TRUE(c.Read()) << "request " << i;
    }
}

// A peer that stops reading a large reply: the send bound ends it, listed as a lost reply.
TEST_F(ServerTest, AReplyNotTakenIsCutOff) {
    route("GET", "big", [](http::Exchange& c) {
        c.WriteText(200, "application/octet-stream", std::string(64u << 20, 'x'));
    });
    tuned.IoTimeout = 300ms;
    start();
    Connection c(port);
    c.Send(Request("GET", "/big"));
    const auto lines = log.WaitForLines(2, 10s);
    ASSERT_EQ(lines.size(), 2u) << log.Text();
    EXPECT_NE(lines[0].find("| 200 |"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "[cardbot-http] reply lost: the peer did not take the reply in time");
}

// --- request smuggling ----------------------------------------------------------------------

// A body whose length cannot be trusted (RFC 9112, 6.3) is answered 400 and the connection is
// closed, so that a request hidden in it, as a peer in front framed it, is never served. Before,
// "xchunked" with a Content-Length was framed by the length, answered, and the connection went
// on to serve what followed.
struct FramingCase {
    const char* Name;
    std::string Head;  // the framing headers
};

const FramingCase FRAMING_CASES[] = {
    {"UnknownCodingWithLength", "Transfer-Encoding: xchunked\r\nContent-Length: 2\r\n"},
    {"UnknownCodingAlone", "Transfer-Encoding: xchunked\r\n"},
    {"ChunkedNotLast", "Transfer-Encoding: chunked, identity\r\n"},
    {"ChunkedTwice", "Transfer-Encoding: chunked, chunked\r\n"},
    {"EmptyCoding", "Transfer-Encoding: \r\n"},
    {"LengthThenChunked", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n"},
    {"ChunkedThenLength", "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n"},
};

class Smuggling : public ServerTest, public testing::WithParamInterface<FramingCase> {};

TEST_P(Smuggling, TheHiddenRequestIsNotServed) {
    std::atomic<int> hidden{0};
    route("GET", "hidden", [&hidden](http::Exchange& c) {
        ++hidden;
        c.WriteText(200, "text/plain", "hidden");
    });
    start();
    Connection c(port);
    c.Send("POST /callback/message HTTP/1.1\r\nHost: t\r\n" + GetParam().Head + "\r\n{}" +
           Request("GET", "/hidden"));
    const auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 400u);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(c.EndsWithNothingMore());
    EXPECT_EQ(hidden.load(), 0);
    EXPECT_EQ(calls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(All, Smuggling, testing::ValuesIn(FRAMING_CASES), testsupport::CaseName());

TEST_F(ServerTest, ChunkedInHttp10IsRefused) {
    start();
    Connection c(port);
    c.Send(
        "POST /callback/message HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: "
        "chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n" +
        Request("POST", "/callback/message", "{}"));
    const auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 400u);
    EXPECT_TRUE(c.EndsWithNothingMore());
    EXPECT_EQ(calls.load(), 0);
}

// --- the request log's output ---------------------------------------------------------------

// A standard output that nobody reads (a one-page pipe): the loops go on answering, lines that
// do not fit are dropped and counted, and once the reader reads again a line says how many;
// every request is either listed or counted.
TEST_F(ServerTest, AnOutputNobodyReadsStopsNothing) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    logFd = fds[1];
    tuned.LogQueueBytes = 4096;
    start(http::Mode::Test, 2);
    constexpr int REQUESTS = 400;
    {
        std::vector<std::unique_ptr<Connection>> connections;
        for (int i = 0; i < 4; ++i) connections.push_back(std::make_unique<Connection>(port));
        for (int i = 0; i < REQUESTS; ++i) {
            auto& c = *connections[static_cast<std::size_t>(i) % connections.size()];
            c.Send(Request("POST", "/callback/message", "{}"));
            ASSERT_TRUE(c.Read()) << "request " << i << " was not answered";
        }
    }
    // Now the reader reads: the lines queued, then the count of the dropped ones.
    std::string text;
    const auto readSome = [&] {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) return;
        char buffer[65536];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
    };
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
            readSome();
            return text.find("lines dropped") != std::string::npos;
        },
        10s, 1ms))
        << text;
    server->Stop();
    std::thread reader([&] {
        for (;;) {
            char buffer[65536];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    });
    server->Wait();
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    std::size_t listed = 0;
    std::uint64_t dropped = 0;
    const std::regex note(R"(\| log: (\d+) lines dropped: the output did not take them in time)");
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a line cut short";
        const std::string line = text.substr(at, end - at);
        std::smatch m;
        if (std::regex_search(line, m, note)) {
            dropped += std::stoull(m[1].str());
        } else {
            EXPECT_NE(line.find("| 200 |"), std::string::npos) << line;
            ++listed;
        }
        at = end + 1;
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(listed + dropped, static_cast<std::size_t>(REQUESTS));
}

// --- answers of the handler's choosing ------------------------------------------------------

TEST_F(ServerTest, ServiceUnavailableWithRetryAfter) {
    route("POST", "busy", [](http::Exchange& c) {
        c.AddHeader("Retry-After", "60");
        c.FixStatus(503);
    });
    start();
    const auto reply = exchangeOnce(port, Request("POST", "/busy", "{}"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 503u);
    EXPECT_EQ(reply->Header("Retry-After"), "60");
    EXPECT_EQ(reply->Header("Content-Length"), "0");
    EXPECT_FALSE(reply->Header("Content-Type"));
    EXPECT_EQ(reply->Body, "");
}

// --- addresses and the admin listener -------------------------------------------------------

TEST(ListenAddressText, AsTheSettingIsWritten) {
    EXPECT_EQ((http::ListenAddress{"", 80}.Text()), ":80");
    EXPECT_EQ((http::ListenAddress{"127.0.0.1", 8080}.Text()), "127.0.0.1:8080");
    EXPECT_EQ((http::ListenAddress{"::1", 8080}.Text()), "[::1]:8080");
}

struct AddressCase {
    const char* Name;
    std::string Host;
    bool V4;  // a client on 127.0.0.1 reaches it
    bool V6;  // a client on ::1 reaches it
};

const AddressCase ADDRESS_CASES[] = {
    {"Everywhere", "", true, true},
    {"AllIpv6IsEverywhere", "::", true, true},
    {"Ipv4Loopback", "127.0.0.1", true, false},
    {"Ipv6Loopback", "::1", false, true},
};

class BoundAddress : public ServerTest, public testing::WithParamInterface<AddressCase> {};

TEST_P(BoundAddress, IsWhereItAnswers) {
    listenOn.Host = GetParam().Host;
    start();
    for (const bool v6 : {false, true}) {
        const bool want = v6 ? GetParam().V6 : GetParam().V4;
        bool answered = false;
        try {
            Connection c(port, v6);
            c.Send(Request("POST", "/callback/message", "{}"));
            answered = c.Read().has_value();
        } catch (const std::runtime_error&) {
            answered = false;  // refused
        }
        EXPECT_EQ(answered, want) << (v6 ? "::1" : "127.0.0.1");
    }
}

INSTANTIATE_TEST_SUITE_P(All, BoundAddress, testing::ValuesIn(ADDRESS_CASES),
                         testsupport::CaseName());

class AdminTest : public ServerTest {
protected:
    void SetUp() override { tuned.Admin = http::ListenAddress{"127.0.0.1", 0}; }

    std::optional<testsupport::Reply> admin(const std::string& path) {
        return exchangeOnce(server->AdminPort(), Request("GET", path));
    }
};

TEST_F(AdminTest, AnswersOnItsOwnAddressOnly) {
    start();
    ASSERT_NE(server->AdminPort(), 0);
    ASSERT_TRUE(exchangeOnce(port, Request("POST", "/callback/message", "{}")));
    log.WaitForLines(1);

    const auto metrics = admin("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->Status, 200u);
    EXPECT_EQ(metrics->Header("Content-Type"), std::string(platform::metrics::CONTENT_TYPE));
    EXPECT_TRUE(std::regex_search(
        metrics->Body,
        std::regex(R"(cardbot_http_requests_total\{listener="public",code="200"\} [1-9])")))
        << metrics->Body;
    EXPECT_NE(metrics->Body.find("cardbot_http_open_connections{listener=\"admin\"} 1"),
              std::string::npos)
        << "the scrape's own connection";
    // The callback's time, as VK waits for it, on the page; admin requests have their own.
    EXPECT_TRUE(std::regex_search(
        metrics->Body,
        std::regex(R"(cardbot_http_request_duration_seconds_count\{listener="public"\} [1-9])")))
        << metrics->Body;

    const auto health = admin("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->Status, 200u);
    EXPECT_EQ(health->Body, "ok");

    const auto ready = admin("/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->Status, 200u);
    EXPECT_EQ(ready->Body, "ok");

    // Every failing check has its line, named, in the order the checks were added; a check that
    // passes has none. The page says the same, check by check.
    platform::metrics::Scope scope;
    checks.Expose(scope);
    struct Step {
        const char* Redis;
        const char* Vk;
        unsigned Status;
        const char* Body;
        const char* Page;  // the two series of cardbot_not_ready, redis first
    };
    const Step steps[] = {
        {"no answer to PING within 1 s", "", 503, "redis: no answer to PING within 1 s",
         "cardbot_not_ready{check=\"redis\"} 1\ncardbot_not_ready{check=\"vk\"} 0\n"},
        {"no answer to PING yet", "VK_TOKEN is unset or empty", 503,
         "redis: no answer to PING yet\nvk: VK_TOKEN is unset or empty",
         "cardbot_not_ready{check=\"redis\"} 1\ncardbot_not_ready{check=\"vk\"} 1\n"},
        {"", "", 200, "ok",
         "cardbot_not_ready{check=\"redis\"} 0\ncardbot_not_ready{check=\"vk\"} 0\n"},
    };
    for (const Step& step : steps) {
        setReadiness(step.Redis, step.Vk);
        const auto answer = admin("/readyz");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Status, step.Status) << step.Body;
        EXPECT_EQ(answer->Body, step.Body);
        const auto page = admin("/metrics");
        ASSERT_TRUE(page);
        EXPECT_NE(page->Body.find(step.Page), std::string::npos) << step.Body << "\n" << page->Body;
    }

    // Not on the public port, whose answers stay as they are; and not in the request log.
    for (const char* path : {"/metrics", "/healthz", "/readyz"}) {
        const auto reply = exchangeOnce(port, Request("GET", path));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->Status, 404u) << path;
        EXPECT_EQ(reply->Body, "404 page not found") << path;
    }
    // The callback and the three 404s of the public port; none of the admin requests.
    const auto lines = log.WaitForLines(5, 500ms);
    ASSERT_EQ(lines.size(), 4u) << log.Text();
    for (std::size_t i = 1; i < 4; ++i) EXPECT_NE(lines[i].find("| 404 |"), std::string::npos);
}

// While the server drains, the public port is closed and the admin listener still answers:
// ready no longer, alive still.
TEST_F(AdminTest, DrainingIsNotReady) {
    route("POST", "spawn", spawning(1h));
    start(http::Mode::Test, 2, 30s);
    ASSERT_TRUE(exchangeOnce(port, Request("POST", "/spawn", "{}")));
    server->Stop();
    ASSERT_TRUE(testsupport::Eventually([&] { return server->Draining(); }, 2s));
    const auto ready = admin("/readyz");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->Status, 503u);
    EXPECT_EQ(ready->Body, http::NOT_READY_DRAINING);
    // A check failing meanwhile comes after the drain.
    setReadiness("", "VK_TOKEN is unset or empty");
    const auto both = admin("/readyz");
    ASSERT_TRUE(both);
    EXPECT_EQ(both->Body,
              std::string(http::NOT_READY_DRAINING) + "\nvk: VK_TOKEN is unset or empty");
    const auto health = admin("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->Status, 200u);
    const auto refused = [&] {
        try {
            Connection probe(port);
            return false;
        } catch (const std::runtime_error&) {
            return true;
        }
    };
    EXPECT_TRUE(testsupport::Eventually(refused, 2s)) << "the public port still accepts";
    server->Stop();  // the second ends at once
    EXPECT_FALSE(server->Wait());
}

TEST_F(AdminTest, ItsPortTakenIsAFailureToStart) {
    start();
    const std::uint16_t taken = server->AdminPort();
    http::ServerOptions options;
    options.Mode = http::Mode::Release;
    options.ErrorFd = err.Fd();
    options.HandleSignals = false;
    options.Admin = http::ListenAddress{"127.0.0.1", taken};
    http::Server second(options);
    const auto started = second.Start(0);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), boost::asio::error::address_in_use);
    EXPECT_NE(err.Text().find("cannot listen on 127.0.0.1:" + std::to_string(taken) +
                              " (admin): Address already in use"),
              std::string::npos)
        << err.Text();
}

}  // namespace
