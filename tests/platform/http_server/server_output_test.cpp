// What the server writes: the request log on its output, and its notes and failure reports
// through the note sink, neither of which may stop a loop when nobody reads them.
#include "platform/http_server/server.hpp"

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "server_fixture.hpp"

namespace servertest {
namespace {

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

}  // namespace
}  // namespace servertest
