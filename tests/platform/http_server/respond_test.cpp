/*
 * Feeds raw request bytes through the server's own Respond and Serialize with no socket, then
 * reads the produced bytes back with Beast's response parser and compares status, headers, body
 * and notes with what is expected. RespondTest holds the router, arena, parser, path buffers and
 * response that successive answers share, so state left over from one request would show in the
 * next. A test adds its routes first and then calls answer(), which does the whole round trip.
 * Tables drive the routing, status and header suites. ConnectionMemory and Serialize are also
 * exercised directly, without the fixture.
 */
#include "platform/http_server/connection.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "answer_cases.hpp"
#include "platform/http_server/metrics.hpp"
#include "platform/http_server/server.hpp"
#include "support/captured_notes.hpp"
#include "support/loopback_http.hpp"
#include "support/named_case.hpp"

namespace {

namespace http = platform::http;
using answercases::RouteCase;
using answercases::StatusCase;
using testsupport::PrintTo;
using testsupport::Request;

// A response as a client reads it, from bytes that Serialize made.
testsupport::Reply parseReply(const std::string& bytes, bool head) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    // Without eager, put() would stop after the head and leave the body unread, and the is_done()
    // check below would fail.
    parser.eager(true);
    // A reply to HEAD announces a length but carries no body. Skipping ends the message at the
    // blank line; otherwise the parser would wait for bytes that never come, such as 18 of them
    // for "404 page not found".
    if (head) parser.skip(true);
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(bytes), ec);
    EXPECT_FALSE(ec) << ec.message() << "\n" << bytes;
    EXPECT_TRUE(parser.is_done()) << bytes;
    // This also catches a body wrongly sent in reply to HEAD: the parser stops after the head, so
    // used would fall short of the size.
    EXPECT_EQ(used, bytes.size()) << "nothing after the response: " << bytes;
    testsupport::Reply reply;
    reply.Status = parser.get().result_int();
    for (const auto& field : parser.get()) {
        // Names and values are copied because the field's views point into the parser, which is
        // gone when this function returns. The order and the spelling of names are kept, and
        // ResponseHeaders compares both.
        reply.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    reply.Body = parser.get().body();
    return reply;
}

// Respond and Serialize as a connection runs them, without the connection: each request is
// parsed from its bytes into the arena, answered, and its response read back.
class RespondTest : public testing::Test {
protected:
    using Parser = boost::beast::http::request_parser<http::Body, http::ArenaAllocator<char>>;

    explicit RespondTest(http::Mode mode = http::Mode::Test) {
        shared_.Mode = mode;
        shared_.Notes = &err.Sink();
        // The route is registered without a leading slash but requested as /callback/message. It
        // counts its runs, so a test can tell a request refused before the handler from one the
        // handler answered.
        router_.Add("POST", "callback/message", "test::echo", [this](http::Exchange& c) {
            ++calls;
            c.WriteText(200, "text/plain; charset=utf-8", answercases::EchoText(c));
        });
    }

    // Call this before the answer() that needs the route. Handlers added here do not change calls,
    // which counts the echo route alone.
    void route(std::string method, std::string_view path, http::Handler handler) {
        router_.Add(std::move(method), path, "test", std::move(handler));
    }

    // Takes one whole request in raw, since put() is called once and the parser must then be done.
    // The refusal is handed to Respond as given, so a test can have a well-formed request treated
    // as too large or badly framed.
    testsupport::Reply answer(const std::string& raw,
                              http::detail::Refusal refusal = http::detail::Refusal::None) {
        // The parser goes before the arena is reset, because its header fields and body are
        // allocated from that arena and must not be destroyed after their memory has been given
        // back.
        parser_.reset();
        arena_.reset();
        const http::ArenaAllocator<char> allocator(arena_);
        // Beast's piecewise form takes the arguments of the body first and those of the header
        // fields second; both get the arena's allocator.
        parser_.emplace(std::piecewise_construct, std::make_tuple(allocator),
                        std::make_tuple(allocator));
        parser_->eager(true);
        boost::beast::error_code ec;
        parser_->put(boost::asio::buffer(raw), ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_TRUE(parser_->is_done());
        // Only a reference into parser_, so the parser has to stay as it is until Serialize has
        // taken the version and keep-alive from it.
        const http::IncomingRequest& request = parser_->get();
        std::optional<http::Exchange> exchange;
        // Neither response nor paths_ is cleared here between calls.
        // NothingCarriesOverToTheNextRequest depends on that: clearing them here would hide what
        // an earlier request left behind.
        http::detail::Respond(site_, context_.get_executor(), request,
                              http::SplitTarget(request.target()), refusal, paths_, response,
                              exchange);
        std::string out;
        const bool head = request.method() == boost::beast::http::verb::head;
        http::detail::Serialize(out, response, request.version(), request.keep_alive(), head);
        return parseReply(out, head);
    }

    // Declared first and so destroyed last: shared_ keeps a pointer to its sink.
    testsupport::CapturedNotes err;
    int calls = 0;
    http::detail::OutgoingResponse response;

private:
    // router_, shared_ and bounds_ must stay above site_, whose initialiser uses them, as members
    // are built in the order of declaration.
    http::Router router_;
    http::detail::ServerShared shared_;
    const http::detail::Timeouts bounds_{http::HEADER_TIMEOUT, http::IDLE_TIMEOUT,
                                         http::IO_TIMEOUT};
    // Respond does not log; the connection does.
    const http::detail::Site site_{router_, nullptr, shared_, http::detail::PublicMetrics(),
                                   bounds_};
    boost::asio::io_context context_;  // never run: these handlers start no task
    // Must stay above parser_, so that the parser is destroyed while the arena it allocates from
    // still exists.
    http::RequestArena arena_;
    std::optional<Parser> parser_;
    http::detail::PathBuffers paths_;
};

class RespondRouting : public RespondTest, public testing::WithParamInterface<RouteCase> {};

TEST_P(RespondRouting, Answers) {
    const RouteCase& rc = GetParam();
    // The body stays "{}" even in the too-large rows; the refusal argument alone makes the
    // difference.
    const auto reply =
        answer(Request(rc.Method, rc.Target, "{}"),
               rc.TooLarge ? http::detail::Refusal::TooLarge : http::detail::Refusal::None);
    EXPECT_EQ(reply.Status, rc.Status);
    EXPECT_EQ(reply.Body, rc.Body);
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(rc.Body.size()));
    // A missing Location reads as "", so rows without a redirect leave theirs empty.
    EXPECT_EQ(reply.Header("Location").value_or(""), rc.Location);
    EXPECT_EQ(reply.Header("Content-Type"), rc.ContentType);
    // In this table a 200 comes from the echo route alone, which must run exactly once; for any
    // other status it must not run at all.
    EXPECT_EQ(calls, rc.Status == 200 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(All, RespondRouting, testing::ValuesIn(answercases::ROUTE_CASES),
                         testsupport::CaseName());

// One answer after another reuses the connection's response and path buffers: nothing of the
// previous request (a Location, a body, a content type, a fixed status) may leak into the next.
TEST_F(RespondTest, NothingCarriesOverToTheNextRequest) {
    route("POST", "status", [](http::Exchange& c) { c.FixStatus(400); });
    // The trailing slash turns this into a redirect, so a Location has been written before the
    // requests that follow.
    EXPECT_EQ(answer(Request("POST", "/callback/message/?a=1")).Status, 307u);
    EXPECT_EQ(answer(Request("GET", "/nope")).Body, "404 page not found");
    EXPECT_EQ(answer(Request("POST", "/status")).Status, 400u);
    // The dot segments are resolved before routing: /x/../callback/message is served as
    // /callback/message, directly and without a redirect, and the query b arrives unchanged.
    const auto reply = answer(Request("POST", "/x/../callback/message?b"));
    EXPECT_EQ(reply.Status, 200u);
    EXPECT_EQ(reply.Body, "handled /callback/message ?b");
    EXPECT_FALSE(reply.Header("Location"));
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
}

class RespondStatus : public RespondTest, public testing::WithParamInterface<StatusCase> {
protected:
    // GetParam() can be used in the constructor because GoogleTest sets the parameter before it
    // creates the fixture.
    RespondStatus() : RespondTest(GetParam().Mode) {}
};

TEST_P(RespondStatus, Answers) {
    const StatusCase& sc = GetParam();
    route("POST", "status", sc.Handle);
    const auto reply = answer(Request("POST", "/status", "{}"));
    EXPECT_EQ(reply.Status, sc.Status);
    EXPECT_EQ(reply.Header("Content-Type"), sc.ContentType);
    EXPECT_EQ(reply.Body, sc.Body);
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(sc.Body.size()));
    const std::string text = err.Text();
    if (sc.Note.empty()) {
        // An empty Note rules out only a refusal; other text in the notes is accepted.
        EXPECT_EQ(text.find("is refused"), std::string::npos) << text;
    } else {
        EXPECT_NE(text.find(sc.Note), std::string::npos) << text;
    }
}

INSTANTIATE_TEST_SUITE_P(All, RespondStatus, testing::ValuesIn(answercases::STATUS_CASES),
                         testsupport::CaseName());

// A request whose body length cannot be trusted is refused before any handler, whatever its path.
TEST_F(RespondTest, BadFramingIsRefusedBeforeTheHandler) {
    // The bytes themselves are framed correctly, as answer() requires, and the path has a route.
    // Without the refusal this request would get 200 and raise calls to 1.
    const auto reply =
        answer(Request("POST", "/callback/message", "{}"), http::detail::Refusal::BadFraming);
    EXPECT_EQ(reply.Status, 400u);
    EXPECT_EQ(reply.Body, "400 bad request: transfer-encoding");
    EXPECT_EQ(calls, 0);
}

// Headers of the handler's choice (AddHeader): sent after the server's own; refused once the
// status is fixed, for the server's own names, and for bytes that would break the head.
struct HeaderCase {
    const char* Name;
    // A plain function pointer, so the lambdas below can capture nothing. Their own checks of what
    // AddHeader returns run while answer() is running.
    void (*Handle)(http::Exchange&);
    unsigned Status;
    std::vector<std::pair<std::string, std::string>> Want;  // the headers after Location
    std::string_view Note;                                  // "" for none
};
using testsupport::PrintTo;

const HeaderCase HEADER_CASES[] = {
    // The overload answer of the callback endpoint.
    {"RetryAfterWith503",
     [](http::Exchange& c) {
         // The header has to come before FixStatus; RefusedOnceFixed shows the opposite order
         // failing.
         EXPECT_TRUE(c.AddHeader("Retry-After", "60"));
         c.FixStatus(503);
     },
     503,
     {{"Retry-After", "60"}},
     ""},
    {"SeveralInOrder",
     [](http::Exchange& c) {
         EXPECT_TRUE(c.AddHeader("X-A", "1"));
         // A tab inside a value is allowed, and the lower-case name is sent as it was given.
         EXPECT_TRUE(c.AddHeader("x-b", "two\twords"));
         c.WriteText(200, "text/plain", "ok");
     },
     200,
     {{"X-A", "1"}, {"x-b", "two\twords"}},
     ""},
    {"RefusedOnceFixed",
     [](http::Exchange& c) {
         c.FixStatus(503);
         EXPECT_FALSE(c.AddHeader("Retry-After", "60"));
     },
     503,
     {},
     "the header Retry-After is refused"},
    {"ServerOwnNamesRefused",
     [](http::Exchange& c) {
         // The lower-case spelling shows that the server's own names are matched without regard to
         // case. These refusals leave no note, and a handler that sets no status still gives 200.
         EXPECT_FALSE(c.AddHeader("content-length", "5"));
         EXPECT_FALSE(c.AddHeader("Connection", "close"));
         EXPECT_FALSE(c.AddHeader("Transfer-Encoding", "chunked"));
         EXPECT_FALSE(c.AddHeader("Date", "x"));
     },
     200,
     {},
     ""},
    {"InjectionRefused",
     [](http::Exchange& c) {
         // A line break in the value or the name would start a header line of its own; a space or
         // an empty string is not a valid header name.
         EXPECT_FALSE(c.AddHeader("X-A", "1\r\nX-Injected: 2"));
         EXPECT_FALSE(c.AddHeader("X-A\r\nX-B", "1"));
         EXPECT_FALSE(c.AddHeader("X A", "1"));
         EXPECT_FALSE(c.AddHeader("", "1"));
     },
     200,
     {},
     ""},
};

class ResponseHeaders : public RespondTest, public testing::WithParamInterface<HeaderCase> {
protected:
    ResponseHeaders() : RespondTest(http::Mode::Debug) {}
};

TEST_P(ResponseHeaders, Sent) {
    route("POST", "headers", GetParam().Handle);
    const auto reply = answer(Request("POST", "/headers", "{}"));
    EXPECT_EQ(reply.Status, GetParam().Status);
    std::vector<std::pair<std::string, std::string>> extra;
    for (const auto& header : reply.Headers) {
        // Drops only what the server writes itself, by exact spelling. A Connection, an injected
        // header or a lower-case content-length would stay in extra and fail the comparison.
        if (header.first != "Content-Type" && header.first != "Date" &&
            header.first != "Content-Length") {
            extra.push_back(header);
        }
    }
    EXPECT_EQ(extra, GetParam().Want);
    if (GetParam().Note.empty()) {
        // Stricter than in RespondStatus: with no Note expected, nothing at all may have been
        // written.
        EXPECT_EQ(err.Text(), "");
    } else {
        EXPECT_NE(err.Text().find(GetParam().Note), std::string::npos) << err.Text();
    }
    // Nothing of them carries over to the next request of the connection.
    const auto next = answer(Request("POST", "/callback/message", "{}"));
    EXPECT_FALSE(next.Header("Retry-After"));
    EXPECT_FALSE(next.Header("X-A"));
}

INSTANTIATE_TEST_SUITE_P(All, ResponseHeaders, testing::ValuesIn(HEADER_CASES),
                         testsupport::CaseName());

// What one request with a 64 KiB path grows (the path buffers, the Location of its redirect, the
// output) is given back before the next, and what an ordinary request needs is kept.
TEST(ConnectionMemory, TrimGivesBackWhatALargeRequestGrew) {
    http::detail::ConnectionMemory memory;
    // 65,537 bytes with the slash. Five buffers each get a copy, so more than 327,685 bytes must
    // be counted before the trim.
    const std::string longPath = "/" + std::string(64u << 10, 'p');
    memory.Paths.Decoded.assign(longPath);
    memory.Paths.Clean.assign(longPath);
    memory.Response.Location.assign(longPath);
    memory.Out.assign(longPath);
    memory.Buffer.commit(boost::asio::buffer_copy(memory.Buffer.prepare(longPath.size()),
                                                  boost::asio::buffer(longPath)));
    // Consuming 65,527 bytes from the front leaves 10 readable, which Trim must preserve while it
    // shrinks the storage around them.
    memory.Buffer.consume(memory.Buffer.size() - 10);  // a pipelined request's first bytes
    EXPECT_GT(memory.Retained(), 5 * longPath.size());
    memory.Trim();
    // The limit is for all the buffers together, not for each one.
    EXPECT_LT(memory.Retained(), 2 * http::detail::KEPT_BUFFER_BYTES);
    EXPECT_EQ(memory.Buffer.size(), 10u) << "the unparsed bytes stay";

    memory.Out.assign(std::string(1000, 'o'));  // an ordinary reply
    // The capacity is recorded because a string may reserve more than the 1000 bytes it holds; the
    // second Trim must leave it exactly as it was.
    const std::size_t ordinary = memory.Out.capacity();
    memory.Trim();
    EXPECT_EQ(memory.Out.capacity(), ordinary) << "an ordinary request keeps its buffers";
}

// The recovery's report of an exception from a handler in release mode: the failure, the request
// line and the stack where it was caught, and no header.
class RespondRelease : public RespondTest {
protected:
    RespondRelease() : RespondTest(http::Mode::Release) {}
};

TEST_F(RespondRelease, RecoveryLeavesHeadersOut) {
    // The exception does not leave Respond, so answer() returns normally with a 500 and an empty
    // body; the reason appears only in the notes.
    route("POST", "fail", [](http::Exchange&) { throw std::runtime_error("failed on purpose"); });
    const auto reply = answer(Request("POST", "/fail", "{}", {"X-Other: hidden"}));
    EXPECT_EQ(reply.Status, 500u);
    EXPECT_EQ(reply.Body, "");
    const std::string report = err.Text();
    EXPECT_NE(report.find("failure in a request: failed on purpose\n  POST /fail HTTP/1.1\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("  stack: where the failure was caught, not where it was thrown\n"),
              std::string::npos)
        << report;
    EXPECT_EQ(report.find("X-Other"), std::string::npos) << report;
}

struct SerializeCase {
    const char* Name;
    unsigned Status;
    std::string_view ContentType;
    std::string_view Location;
    std::string_view Body;
    // In Beast's form: 11 is HTTP/1.1 and 10 is HTTP/1.0.
    unsigned Version;
    bool KeepAlive;
    bool Head;
    std::string_view Want;     // with "<date>" for the Date header's value
    // Raw lines, each with its own "\r\n", placed before Date as they stand.
    std::string_view Headers;  // the handler's own lines
};

// Connection is written only where the choice differs from the version's default: "close" in 1.1,
// "keep-alive" in 1.0. Content-Length is there even for an empty body or a reply to HEAD, and a
// missing type is filled in only when there is a body.
const SerializeCase SERIALIZE_CASES[] = {
    {"KeepAliveIsTheDefaultIn11", 200, "text/plain", "", "ok", 11, true, false,
     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 2\r\n\r\nok",
     ""},
    {"Close", 200, "text/plain", "", "ok", 11, false, false,
     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 2\r\n"
     "Connection: close\r\n\r\nok",
     ""},
    {"KeepAliveSaidIn10", 200, "text/plain", "", "ok", 10, true, false,
     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nDate: <date>\r\nContent-Length: 2\r\n"
     "Connection: keep-alive\r\n\r\nok",
     ""},
    {"HeadHasTheLengthButNoBody", 404, "text/plain", "", "404 page not found", 11, true, true,
     "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
     "Content-Length: 18\r\n\r\n",
     ""},
    {"RedirectHasNoType", 307, "", "/callback/message?a=1", "", 11, true, false,
     "HTTP/1.1 307 Temporary Redirect\r\nLocation: /callback/message?a=1\r\nDate: <date>\r\n"
     "Content-Length: 0\r\n\r\n",
     ""},
    {"BodyWithoutTypeIsSniffed", 400, "", "", "ok", 11, true, false,
     "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nDate: <date>\r\n"
     "Content-Length: 2\r\n\r\nok",
     ""},
    {"EmptyBodyHasNoType", 200, "", "", "", 11, true, false,
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\n\r\n", ""},
    {"HandlerHeadersAfterLocation", 503, "", "", "", 11, true, false,
     "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 60\r\nDate: <date>\r\n"
     "Content-Length: 0\r\n\r\n",
     "Retry-After: 60\r\n"},
};

class Serialized : public testing::TestWithParam<SerializeCase> {};

TEST_P(Serialized, Bytes) {
    const SerializeCase& sc = GetParam();
    http::detail::OutgoingResponse response;
    response.Status = sc.Status;
    response.ContentType = sc.ContentType;
    response.Location = sc.Location;
    response.Body = sc.Body;
    response.Headers = sc.Headers;
    std::string out;
    http::detail::Serialize(out, response, sc.Version, sc.KeepAlive, sc.Head);
    const auto date = out.find("Date: ");
    // Stops the test here, since npos + 6 would wrap round to 5 and the code below would cut out
    // the wrong text.
    ASSERT_NE(date, std::string::npos) << out;
    const auto end = out.find("\r\n", date);
    const std::string value = out.substr(date + 6, end - date - 6);
    // An HTTP date has a fixed width: weekday, day, month, year, time and GMT come to 29
    // characters. It is checked before the placeholder replaces it, after which the whole output
    // can be compared byte for byte.
    EXPECT_TRUE(value.ends_with(" GMT") && value.size() == 29) << value;
    out.replace(date + 6, end - date - 6, "<date>");
    EXPECT_EQ(out, sc.Want);
}

INSTANTIATE_TEST_SUITE_P(All, Serialized, testing::ValuesIn(SERIALIZE_CASES),
                         testsupport::CaseName());

}  // namespace
