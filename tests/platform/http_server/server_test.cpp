#include "platform/http_server/server.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/loopback_http.hpp"
#include "support/named_case.hpp"

namespace {

using namespace std::chrono_literals;
namespace http = platform::http;
using testsupport::Connection;
using testsupport::Request;

// A server on a free loopback port with its outputs captured, and handlers that tests steer.
class ServerTest : public testing::Test {
protected:
    void start(http::Mode mode = http::Mode::Test, std::size_t threads = 2,
               std::chrono::milliseconds stopTimeout = 10s) {
        http::ServerOptions options;
        options.Mode = mode;
        options.LogFd = log.Fd();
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
            c.WriteText(200, "text/plain; charset=utf-8",
                        "handled " + std::string(c.Path()) + " ?" + std::string(c.Query()));
        });
        server->Handle("POST", "fail", "test::fail", [](http::Exchange& c) {
            if (c.Header("X-Fix") == "400") c.FixStatus(400);
            throw std::runtime_error("the handler failed on purpose");
        });
        server->Handle("GET", "big", "test::big", [](http::Exchange& c) {
            c.WriteText(200, "application/octet-stream", std::string(64u << 20, 'x'));
        });
        server->Handle("POST", "status", "test::status", [](http::Exchange& c) {
            const std::string_view how = c.Header("X-How");
            if (how == "nothing") return;
            c.FixStatus(400);
            if (how == "fix-only") return;
            c.WriteText(200, "text/plain; charset=utf-8", how == "html" ? "<html></html>" : "ok");
            if (how == "twice") c.WriteText(201, "text/html", " more");
        });
        server->Handle("POST", "spawn", "test::spawn", [this](http::Exchange& c) {
            handlerThread = std::this_thread::get_id();
            c.Spawn(
                task(c.Header("X-Task") == "forever" ? 1h : 300ms, c.Header("X-Task") == "throw"));
            c.WriteText(200, "text/plain", "spawned");
        });
        auto bound = server->Start(0);
        ASSERT_TRUE(bound) << bound.error().message();
        port = *bound;
    }

    boost::asio::awaitable<void> task(std::chrono::milliseconds wait, bool fail) {
        taskThread = std::this_thread::get_id();
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
        co_await timer.async_wait(boost::asio::use_awaitable);
        if (fail) throw std::runtime_error("the task failed on purpose");
        taskDone = true;
    }

    testsupport::Capture log;
    testsupport::Capture err;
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
};

std::optional<testsupport::Reply> exchangeOnce(std::uint16_t port, const std::string& request,
                                               bool head = false) {
    Connection c(port);
    c.Send(request);
    return c.Read(head);
}

struct RouteCase {
    const char* Name;
    std::string_view Method;
    std::string_view Target;
    unsigned Status;
    std::string_view Body;      // expected body
    std::string_view Location;  // expected Location, "" for none
};

const RouteCase ROUTE_CASES[] = {
    {"Exact", "POST", "/callback/message", 200, "handled /callback/message ?", ""},
    {"QueryPassedAsSent", "POST", "/callback/message?x=%zz&y", 200,
     "handled /callback/message ?x=%zz&y", ""},
    {"RunsOfSlashesAndDot", "POST", "//callback/./message", 200, "handled /callback/message ?", ""},
    {"DotDot", "POST", "/x/../callback/message", 200, "handled /callback/message ?", ""},
    {"DotDotAboveRoot", "POST", "/../../callback/message", 200, "handled /callback/message ?", ""},
    {"PercentEncodedLetter", "POST", "/callback/%6Dessage", 200, "handled /callback/message ?", ""},
    {"PercentEncodedSlash", "POST", "/callback%2Fmessage", 200, "handled /callback/message ?", ""},
    {"AbsoluteForm", "POST", "http://bot.example/callback/message", 200,
     "handled /callback/message ?", ""},
    {"OtherLetterCase", "POST", "/Callback/Message", 404, "404 page not found", ""},
    {"OtherMethod", "GET", "/callback/message", 404, "404 page not found", ""},
    {"MethodIsCaseSensitive", "post", "/callback/message", 404, "404 page not found", ""},
    {"Put", "PUT", "/callback/message", 404, "404 page not found", ""},
    {"Root", "POST", "/", 404, "404 page not found", ""},
    {"Prefix", "POST", "/callback", 404, "404 page not found", ""},
    {"TrailingSlash", "POST", "/callback/message/", 307, "", "/callback/message"},
    {"TrailingSlashQueryKept", "POST", "/callback/message/?a=1", 307, "", "/callback/message?a=1"},
    {"TrailingSlashEmptyQuery", "POST", "/callback/message/?", 307, "", "/callback/message"},
    // The Location is the route's own path: "//callback/message" would name another host.
    {"TrailingSlashUncleanPath", "POST", "//callback//message/", 307, "", "/callback/message"},
    {"TrailingSlashOtherMethod", "GET", "/callback/message/?a=1", 404, "404 page not found", ""},
    {"BadPercentEncoding", "POST", "/callback/%zz", 400,
     "400 bad request: malformed percent-encoding", ""},
    {"TruncatedPercentEncoding", "POST", "/callback/message%", 400,
     "400 bad request: malformed percent-encoding", ""},
};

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
    EXPECT_EQ(calls.load(), rc.Status == 200 ? 1 : 0);
    if (rc.Status == 404) {
        EXPECT_EQ(reply->Header("Content-Type"), "text/plain");
    }
    if (rc.Status == 307) {
        EXPECT_FALSE(reply->Header("Content-Type"));
    }
}

INSTANTIATE_TEST_SUITE_P(All, Routing, testing::ValuesIn(ROUTE_CASES), testsupport::CaseName());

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

TEST_F(ServerTest, RecoveryInReleaseModeLeavesHeadersOut) {
    start(http::Mode::Release);
    const auto reply = exchangeOnce(port, Request("POST", "/fail", "{}", {"X-Other: hidden"}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 500u);
    ASSERT_TRUE(err.WaitFor("stack:"));
    EXPECT_EQ(err.Text().find("X-Other"), std::string::npos) << err.Text();
}

TEST_F(ServerTest, FailureAfterAFixedStatusKeepsIt) {
    start(http::Mode::Debug);
    const auto reply = exchangeOnce(port, Request("POST", "/fail", "{}", {"X-Fix: 400"}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 400u);
    EXPECT_TRUE(err.WaitFor("the change to 500 is refused"));
}

struct StatusCase {
    const char* Name;
    std::string_view How;
    http::Mode Mode;
    unsigned Status;
    std::optional<std::string_view> ContentType;
    std::string_view Body;
    bool Noted;  // the refused change is noted on the error output
};

const StatusCase STATUS_CASES[] = {
    {"NothingWritten", "nothing", http::Mode::Debug, 200, std::nullopt, "", false},
    {"FixedWithoutBody", "fix-only", http::Mode::Debug, 400, std::nullopt, "", false},
    {"WriteUnderFixedStatusIsSniffed", "ok", http::Mode::Debug, 400, "text/plain; charset=utf-8",
     "ok", true},
    {"SniffedHtml", "html", http::Mode::Debug, 400, "text/html; charset=utf-8", "<html></html>",
     true},
    {"NotNotedInRelease", "ok", http::Mode::Release, 400, "text/plain; charset=utf-8", "ok", false},
    {"SecondWriteAppends", "twice", http::Mode::Test, 400, "text/plain; charset=utf-8", "ok more",
     false},
};

class Status : public ServerTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(Status, Answers) {
    const StatusCase& sc = GetParam();
    start(sc.Mode);
    const auto reply =
        exchangeOnce(port, Request("POST", "/status", "{}", {"X-How: " + std::string(sc.How)}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, sc.Status);
    EXPECT_EQ(reply->Header("Content-Type"), sc.ContentType);
    EXPECT_EQ(reply->Body, sc.Body);
    EXPECT_EQ(reply->Header("Content-Length"), std::to_string(sc.Body.size()));
    log.WaitForLines(1);  // the chain has finished
    EXPECT_EQ(err.Text().find("is refused") != std::string::npos, sc.Noted) << err.Text();
}

INSTANTIATE_TEST_SUITE_P(All, Status, testing::ValuesIn(STATUS_CASES), testsupport::CaseName());

// A peer that resets the connection while a large reply is being written: the reply is lost,
// reported with the request only, listed after its request's log line, and the server goes on.
TEST_F(ServerTest, LostReplyIsReportedAndListed) {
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

TEST_F(ServerTest, StopGivesUpOnTasksAfterItsBound) {
    start(http::Mode::Test, 2, 200ms);
    ASSERT_TRUE(exchangeOnce(port, Request("POST", "/spawn", "{}", {"X-Task: forever"})));
    EXPECT_EQ(server->RunningTasks(), 1u);
    server->Stop();
    EXPECT_FALSE(server->Wait());
    EXPECT_FALSE(taskDone);
}

TEST_F(ServerTest, SecondStopEndsAtOnce) {
    start();  // a stop bound of 10 s that the second stop cuts short
    ASSERT_TRUE(exchangeOnce(port, Request("POST", "/spawn", "{}", {"X-Task: forever"})));
    server->Stop();
    server->Stop();
    EXPECT_FALSE(server->Wait());
    EXPECT_FALSE(taskDone);
}

TEST_F(ServerTest, TaskFailureIsReported) {
    start();
    ASSERT_TRUE(exchangeOnce(port, Request("POST", "/spawn", "{}", {"X-Task: throw"})));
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
    ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 16);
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
