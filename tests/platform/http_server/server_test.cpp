// What the server answers over loopback: routing, keep-alive and pipelining, the body bound,
// malformed and smuggled requests, the recovery's 500 and the statuses a handler chooses.
#include "platform/http_server/server.hpp"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "server_fixture.hpp"

namespace servertest {
namespace {

// Some rows of each decision over the wire; respond_test.cpp runs them all without a socket.
using answercases::RouteCase;

// Each RouteCase row becomes one test with its own fixture, so the handler count in calls starts
// afresh for every row.
class Routing : public ServerTest, public testing::WithParamInterface<RouteCase> {};

TEST_P(Routing, Answers) {
    start();
    const RouteCase& rc = GetParam();
    const auto reply = exchangeOnce(port, Request(rc.Method, rc.Target, "{}"));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, rc.Status);
    EXPECT_EQ(reply->Body, rc.Body);
    EXPECT_EQ(reply->Header("Content-Length"), std::to_string(rc.Body.size()));
    // A missing Location and an empty one compare alike here, so rows that expect no redirect can
    // leave the field empty.
    EXPECT_EQ(reply->Header("Location").value_or(""), rc.Location);
    EXPECT_EQ(reply->Header("Content-Type"), rc.ContentType);
    // Ties the status to the handler: a row answered 200 must have run it exactly once, and any
    // other status must come from the server without running it.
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
    // A reply to HEAD announces the length its body would have had, 18 bytes, yet sends none of
    // them. A client that waited for those bytes would hang or swallow the start of the next
    // reply.
    EXPECT_EQ(reply->Header("Content-Length"), "18");
    EXPECT_EQ(reply->Body, "");
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
    start();
    Connection c(port);
    // Three requests in one send: answered in order on the same connection.
    c.Send(Request("POST", "/callback/message?n=1", "a") + Request("GET", "/nope") +
           Request("POST", "/callback/message?n=3", "ccc"));
    // The replies are read in the order of the requests. The 404 in the middle shows that an
    // unrouted request neither closes the connection nor disturbs the one queued behind it.
    const auto r1 = c.Read();
    const auto r2 = c.Read();
    const auto r3 = c.Read();
    ASSERT_TRUE(r1 && r2 && r3);
    // The handler echoes the query, so n=1 and n=3 tell which request a reply belongs to; swapped
    // answers would fail here although both are 200.
    EXPECT_EQ(r1->Body, "handled /callback/message ?n=1");
    EXPECT_EQ(r2->Status, 404u);
    EXPECT_EQ(r3->Body, "handled /callback/message ?n=3");
    c.Send(Request("POST", "/callback/message?n=4", "dddd"));
    const auto r4 = c.Read();
    ASSERT_TRUE(r4);
    EXPECT_EQ(r4->Body, "handled /callback/message ?n=4");
    // GET /nope leaves no entry because it never reached the handler. The bodies differ in length,
    // so a framing error that moved bytes from one request into the next would show.
    EXPECT_EQ(bodies, (std::vector<std::string>{"a", "ccc", "dddd"}));
    // HTTP/1.1 connections persist by default, so a reply that keeps one open has no Connection
    // header. Only the explicit close below brings one.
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
        // HTTP/1.0 has the opposite default: without a keep-alive request the server must say
        // close and then do it. The inner scope ends this connection before the second half opens
        // its own.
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
    // The header alone would only be a promise; a second reply on the same connection proves that
    // it was kept open.
    EXPECT_TRUE(c.Read());
}

TEST_F(ServerTest, ExpectContinue) {
    start();
    Connection c(port);
    const std::string body(2000, 'b');
    c.Send(
        "POST /callback/message HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\n"
        "Content-Length: 2000\r\n\r\n");
    // The body is held back until the interim reply arrives, so a server that waited for the body
    // first would stall here. The interim reply is exactly 25 bytes, and reading no more leaves
    // the final reply intact for Read below.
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
    // The first thing read must be the 413 itself. An interim 100 before it would be an invitation
    // to send a body that is going to be refused.
    const auto refused = c.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Status, 413u);
    // Still 1 from the accepted request above: the refused one did not reach the handler.
    EXPECT_EQ(calls.load(), 1);
}

// Builds a whole chunked request whose decoded body is size bytes of 'c'. Unlike Content-Length,
// this framing announces no total, so the server can find a body over the bound only by counting
// as it reads.
std::string chunked(std::size_t size) {
    std::string out =
        "POST /callback/message HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    constexpr std::size_t chunk = 64 * 1024;
    for (std::size_t sent = 0; sent < size;) {
        // The last chunk takes the remainder: a size of 65537 gives one chunk headed 10000
        // (hexadecimal for 65536) and one headed 1. Since the loop runs only while bytes remain, n
        // is never 0; a zero chunk in the middle would end the body early.
        const std::size_t n = std::min(chunk, size - sent);
        char head[32];
        std::snprintf(head, sizeof head, "%zx\r\n", n);
        out.append(head).append(n, 'c').append("\r\n");
        sent += n;
    }
    // The zero-length chunk and the empty line after it end the body. Without them the server
    // would go on waiting for more.
    return out + "0\r\n\r\n";
}

struct BodyCase {
    const char* Name;
    std::string Request;
    unsigned Status;
};

// Both framings are tried with exactly MAX_BODY bytes and with one more, so an off-by-one in
// either shows. The rows with an excessive Content-Length send no body at all: the header alone
// must bring the 413. The last row names an unrouted path and still expects 413, not 404, so the
// bound is checked before routing.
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
    // The counter is compared with this earlier reading, so the check below needs no assumption
    // about where it starts.
    const std::uint64_t refused = server->AnsweredOnPublicListener(413);
    Connection c(port);
    c.Send(GetParam().Request);
    const auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, GetParam().Status);
    // Counted before the reply went out: a scrape that follows the reply sees it (the events
    // family reads its too_large count from here).
    EXPECT_EQ(server->AnsweredOnPublicListener(413), refused + (GetParam().Status == 413 ? 1 : 0));
    if (GetParam().Status == 200) {
        ASSERT_EQ(bodies.size(), 1u);
        EXPECT_EQ(bodies[0].size(), http::MAX_BODY);
    } else {
        EXPECT_EQ(calls.load(), 0) << "a refused body starts nothing";
        // What is left of a refused body would otherwise be read as the next request, so the
        // connection cannot be reused.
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
        // Each case needs its own connection, because a refusal ends the one it came on.
        Connection c(port);
        c.Send(request);
        const auto reply = c.Read();
        // The cut keeps the 70,000-byte header out of the failure message.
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
    // Recognisable values are planted in the body and in two headers, so that the checks below can
    // tell what the report hides from what it shows.
    c.Send(Request("POST", "/fail", R"({"secret":"BODY-SECRET"})",
                   {"Authorization: Bearer TOKEN-VALUE", "X-Other: visible"}));
    const auto reply = c.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 500u);
    // The text of the exception goes to the report, not to the client.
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
    // A credential header keeps its name but its value becomes an asterisk, while X-Other is
    // printed as sent. The request body must not appear at all.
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
    // Rows without a note rule out only the refusal message; other output on err does not fail
    // them.
    if (sc.Note.empty()) {
        EXPECT_EQ(err.Text().find("is refused"), std::string::npos) << err.Text();
    } else {
        EXPECT_NE(err.Text().find(sc.Note), std::string::npos) << err.Text();
    }
}

INSTANTIATE_TEST_SUITE_P(Wire, Status,
                         testing::ValuesIn(answercases::WireRows(answercases::STATUS_CASES)),
                         testsupport::CaseName());

// --- request smuggling ----------------------------------------------------------------------

// A body whose length cannot be trusted (RFC 9112, 6.3) is answered 400 and the connection is
// closed, so that a request hidden in it, as a peer in front framed it, is never served. Before,
// "xchunked" with a Content-Length was framed by the length, answered, and the connection went
// on to serve what followed.
struct FramingCase {
    const char* Name;
    std::string Head;  // the framing headers
};

// The rows pair unknown, misplaced, repeated and empty codings with or without a length, and give
// the two conflicting headers in both orders, so the answer cannot depend on which comes first.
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
    // After the headers come two bytes, {}, and then a complete GET /hidden. A server that trusted
    // Content-Length: 2 would stop after the braces and take the rest for a new request, which
    // would raise hidden and send a second reply.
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
    // The chunked body is well formed and keep-alive is asked for, so the refusal and the close
    // can only come from using chunked in HTTP/1.0. The request that follows would raise calls if
    // it were served.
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
    // A status fixed without a body still announces length 0, so the client knows where the reply
    // ends, and carries no Content-Type.
    EXPECT_EQ(reply->Header("Content-Length"), "0");
    EXPECT_FALSE(reply->Header("Content-Type"));
    EXPECT_EQ(reply->Body, "");
}

}  // namespace
}  // namespace servertest
