// What the server writes: the request log on its output, and its notes and failure reports
// through the note sink, neither of which may stop a loop when nobody reads them.
#include "platform/http_server/server.hpp"

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/http_server/recover.hpp"
#include "platform/notes/sink.hpp"
#include "server_fixture.hpp"
#include "support/stuck_pipe.hpp"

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

// A reply larger than the kernel takes at once (a socket's send buffer grows to tcp_wmem's
// maximum, and the peer's receive buffer is kept small): the server is still sending it when
// the peer, having read its first bytes, resets the connection, so the reply is lost every time.
const std::string& bigReply() {
    static const std::string body = [] {
        std::size_t sendBuffer = 64u << 20;  // when the maximum cannot be read
        if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "re")) {
            unsigned long least = 0, usual = 0, most = 0;
            if (std::fscanf(f, "%lu %lu %lu", &least, &usual, &most) == 3) sendBuffer = most;
            std::fclose(f);
        }
        return std::string(sendBuffer + (1u << 20), 'x');
    }();
    return body;
}

void answerBig(http::Exchange& c) { c.WriteText(200, "application/octet-stream", bigReply()); }

// Asks for /big with `headers`, reads the reply's first bytes and resets the connection. False
// when the reply did not begin (the server does not answer).
bool resetWhileAnswered(std::uint16_t port, const std::vector<std::string>& headers) {
    Connection c(Connection::Unconnected{});
    const int small = 4096;
    ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    c.Connect(port);
    c.Send(Request("GET", "/big", "", headers));
    const bool begun = c.ReadRaw(1000).size() == 1000;
    const linger reset{1, 0};
    ::setsockopt(c.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    return begun;
}

std::size_t lostReplies(const std::vector<std::string>& lines) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& l) {
        return l.starts_with("[cardbot-http] reply lost: ");
    }));
}

struct LostReplyCase {
    const char* Name;
    http::Mode Mode;
    bool Headers;  // the report shows the request's headers
};

const LostReplyCase LOST_REPLY_CASES[] = {
    {"HeadersInDebugMode", http::Mode::Debug, true},
    {"NoHeadersInReleaseMode", http::Mode::Release, false},
    {"NoHeadersInTestMode", http::Mode::Test, false},
};

class LostReply : public ServerTest, public testing::WithParamInterface<LostReplyCase> {};

// A peer that resets the connection while a reply is being written: the reply is lost, reported
// with the request only (its headers in debug mode alone: a peer sends whatever it likes there),
// listed after its request's log line, and the server goes on.
TEST_P(LostReply, IsReportedAndListed) {
    route("GET", "big", answerBig);
    start(GetParam().Mode);
    ASSERT_TRUE(resetWhileAnswered(port, {"Authorization: Basic c2VjcmV0", "X-Other: visible"}));
    const auto lines = log.WaitForLines(2);
    ASSERT_EQ(lines.size(), 2u) << log.Text();
    EXPECT_NE(lines[0].find("| 200 |"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("| /big"), std::string::npos) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[cardbot-http] reply lost: ")) << lines[1];
    const std::string text = err.Text();
    const std::string report = text.substr(std::min(text.find("[cardbot-recovery]"), text.size()));
    EXPECT_TRUE(report.starts_with("[cardbot-recovery] reply lost: ")) << text;
    EXPECT_NE(report.find("\n  GET /big HTTP/1.1\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("  X-Other: visible\n") != std::string::npos, GetParam().Headers)
        << report;
    EXPECT_EQ(report.find("  Authorization: *\n") != std::string::npos, GetParam().Headers)
        << report;
    EXPECT_EQ(report.find("c2VjcmV0"), std::string::npos) << report;
    EXPECT_EQ(report.find("stack:"), std::string::npos) << "only the failure and the request";
    EXPECT_TRUE(exchangeOnce(port, Request("POST", "/callback/message", "{}")));
}

INSTANTIATE_TEST_SUITE_P(All, LostReply, testing::ValuesIn(LOST_REPLY_CASES),
                         testsupport::CaseName());

// Plain requests on connections of their own, spread over the loops by SO_REUSEPORT: how many
// of `n` were answered within a generous bound (a loop that waits for standard error answers
// none of those it got).
int answeredOf(std::uint16_t port, int n) {
    int answered = 0;
    for (int i = 0; i < n; ++i) {
        Connection c(port);
        c.Send(Request("POST", "/callback/message", "{}"));
        const auto reply = c.Read(false, 2s);
        answered += reply && reply->Status == 200 ? 1 : 0;
    }
    return answered;
}

// Peers that reset their connections while their replies are sent, with 8 KB of headers each,
// against a standard error that nobody reads (a one-page pipe). Each reset is a report of a lost
// reply, which once showed the headers and was written by the loop itself: 400 of them stopped
// every loop. Now the reports go through the note sink, one per window; the loops go on
// answering; when more reports come than standard error takes (a new window for each here), the
// rest are dropped, counted, and a line says how many once standard error is read again.
TEST_F(ServerTest, PeersResettingTheirConnectionsStopNoLoopWhenNobodyReadsStandardError) {
    // Its read end is closed however the test ends: a write that waits for a reader then fails,
    // so that a loop stuck in one would let the server stop.
    testsupport::StuckPipe stderrPipe;
    testsupport::WindowClock clock;
    notes.emplace(platform::notes::SinkOptions{
        .Fd = stderrPipe.WriteFd(), .QueueBytes = 32u << 10, .Now = clock.Function()});
    route("GET", "big", answerBig);
    start(http::Mode::Debug, 2);  // debug mode: the reports show the headers, 8 KB each
    std::vector<std::string> headers;
    for (int i = 0; i < 8; ++i)
        headers.push_back("X-Filler-" + std::to_string(i) + ": " +
                          std::string(1000, 'a' + static_cast<char>(i)));

    constexpr std::size_t RESETS = 400;  // within one window
    for (std::size_t i = 0; i < RESETS; ++i) {
        ASSERT_TRUE(resetWhileAnswered(port, headers)) << "reset " << i << ": no reply begun";
    }
    ASSERT_EQ(lostReplies(log.WaitForLines(2 * RESETS, 60s)), RESETS) << "each reset lost a reply";
    EXPECT_EQ(answeredOf(port, 5), 5);

    // A window of its own for each: every one is reported, and the queue holds only a few.
    constexpr std::size_t MORE = 20;
    for (std::size_t i = 0; i < MORE; ++i) {
        clock.Advance(http::REPORTS.Window);
        ASSERT_TRUE(resetWhileAnswered(port, headers)) << "reset " << RESETS + i;
        // Its log line comes after its report: the next window opens only then.
        ASSERT_EQ(lostReplies(log.WaitForLines(2 * (RESETS + i + 1) + 5, 10s)), RESETS + i + 1);
    }
    EXPECT_EQ(answeredOf(port, 5), 5);
    EXPECT_GT(notes->Dropped(), 0u);

    // Standard error is read again: the reports queued, then the count of those dropped.
    ASSERT_TRUE(stderrPipe.ReadUntil("[cardbot-notes] ")) << stderrPipe.Text().substr(0, 2000);
    const std::string& text = stderrPipe.Text();
    std::smatch dropped;
    ASSERT_TRUE(std::regex_search(text, dropped,
                                  std::regex(R"(\[cardbot-notes\] (\d+) notes? )"
                                             R"(dropped: the error output did not )"
                                             R"(take them in time\n)")));
    const std::regex headline(R"(\n\[cardbot-recovery\] reply lost: [^\n]*)");
    std::vector<std::string> reports;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), headline);
         it != std::sregex_iterator(); ++it) {
        reports.push_back(it->str().substr(1));
    }
    // The first window's report, the first of each of the next windows until the queue was
    // full, and the count of the rest.
    ASSERT_GE(reports.size(), 2u) << text.substr(0, 2000);
    EXPECT_EQ(reports.size() + std::stoull(dropped[1].str()), 1 + MORE);
    EXPECT_EQ(std::stoull(dropped[1].str()), notes->Dropped());
    EXPECT_EQ(reports[0].find("more like it"), std::string::npos) << reports[0];
    EXPECT_TRUE(reports[1].ends_with("(and " + std::to_string(RESETS - 1) +
                                     " more like it since the last such note)"))
        << reports[1];
    EXPECT_NE(text.find("  X-Filler-7: hhhh"), std::string::npos) << "debug mode shows them";

    server->Stop();
    server->Stop();
    server->Wait();
    notes.reset();
    stderrPipe.CloseWriteEnd();
}

// --- the request log's output ---------------------------------------------------------------

// A standard output that nobody reads (a one-page pipe): the loops go on answering, lines that
// do not fit are dropped and counted, and once the reader reads again a line says how many;
// every request is either listed or counted.
TEST_F(ServerTest, AnOutputNobodyReadsStopsNothing) {
    testsupport::StuckPipe out;
    logFd = out.WriteFd();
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
    EXPECT_TRUE(out.ReadUntil("lines dropped")) << out.Text();
    server->Stop();
    std::thread reader([&] { out.ReadToEnd(); });
    server->Wait();
    out.CloseWriteEnd();
    reader.join();
    const std::string& text = out.Text();

    std::size_t listed = 0;
    std::uint64_t dropped = 0;
    const std::regex note(R"(\| log: (\d+) lines dropped: the output did not take them in time)");
    EXPECT_TRUE(text.ends_with('\n')) << "a line cut short";
    for (const std::string& line : testsupport::CompleteLines(text)) {
        std::smatch m;
        if (std::regex_search(line, m, note)) {
            dropped += std::stoull(m[1].str());
        } else {
            EXPECT_NE(line.find("| 200 |"), std::string::npos) << line;
            ++listed;
        }
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(listed + dropped, static_cast<std::size_t>(REQUESTS));
}

}  // namespace
}  // namespace servertest
