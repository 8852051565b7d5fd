#pragma once
// Requests and the answers the server gives them, as tables that two tests run: respond_test.cpp
// runs every row through Respond and Serialize without a socket, and server_test.cpp sends the
// rows marked Wire over loopback, so that the socketless rows are known to stand for what a
// client receives.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_server/exchange.hpp"
#include "platform/http_server/mode.hpp"
#include "support/named_case.hpp"

namespace answercases {

namespace http = platform::http;
using testsupport::PrintTo;  // rows print as their names

// What the echo route, POST /callback/message, writes: the path and query its handler saw.
inline std::string EchoText(const http::Exchange& c) {
    return "handled " + std::string(c.Path()) + " ?" + std::string(c.Query());
}

// Routing, path cleaning, the body bound and percent-decoding, with only the echo route
// registered.
struct RouteCase {
    const char* Name;
    std::string_view Method;
    std::string_view Target;
    bool TooLarge;  // the body was over MAX_BODY (over the wire: BodyBound in server_test.cpp)
    unsigned Status;
    std::string_view Body;                        // expected body
    std::string_view Location;                    // expected Location, "" for none
    std::optional<std::string_view> ContentType;  // expected Content-Type
    bool Wire;                                    // also sent over loopback
};

inline constexpr std::string_view ECHO_TYPE = "text/plain; charset=utf-8";
inline constexpr std::string_view PLAIN = "text/plain";
inline constexpr std::string_view NOT_FOUND = "404 page not found";
inline constexpr std::string_view BAD_ESCAPE = "400 bad request: malformed percent-encoding";
inline constexpr std::string_view TOO_LARGE = "413 request body too large";

inline const RouteCase ROUTE_CASES[] = {
    {"Exact", "POST", "/callback/message", false, 200, "handled /callback/message ?", "", ECHO_TYPE,
     true},
    {"QueryPassedAsSent", "POST", "/callback/message?x=%zz&y", false, 200,
     "handled /callback/message ?x=%zz&y", "", ECHO_TYPE, false},
    {"RunsOfSlashesAndDot", "POST", "//callback/./message", false, 200,
     "handled /callback/message ?", "", ECHO_TYPE, false},
    {"DotDot", "POST", "/x/../callback/message", false, 200, "handled /callback/message ?", "",
     ECHO_TYPE, true},
    {"DotDotAboveRoot", "POST", "/../../callback/message", false, 200,
     "handled /callback/message ?", "", ECHO_TYPE, false},
    {"PercentEncodedLetter", "POST", "/callback/%6Dessage", false, 200,
     "handled /callback/message ?", "", ECHO_TYPE, false},
    {"PercentEncodedSlash", "POST", "/callback%2Fmessage", false, 200,
     "handled /callback/message ?", "", ECHO_TYPE, false},
    {"AbsoluteForm", "POST", "http://bot.example/callback/message", false, 200,
     "handled /callback/message ?", "", ECHO_TYPE, false},
    {"OtherLetterCase", "POST", "/Callback/Message", false, 404, NOT_FOUND, "", PLAIN, false},
    {"OtherMethod", "GET", "/callback/message", false, 404, NOT_FOUND, "", PLAIN, true},
    {"MethodIsCaseSensitive", "post", "/callback/message", false, 404, NOT_FOUND, "", PLAIN, false},
    {"Put", "PUT", "/callback/message", false, 404, NOT_FOUND, "", PLAIN, false},
    {"Root", "POST", "/", false, 404, NOT_FOUND, "", PLAIN, false},
    {"Prefix", "POST", "/callback", false, 404, NOT_FOUND, "", PLAIN, false},
    {"TrailingSlash", "POST", "/callback/message/", false, 307, "", "/callback/message",
     std::nullopt, false},
    {"TrailingSlashQueryKept", "POST", "/callback/message/?a=1", false, 307, "",
     "/callback/message?a=1", std::nullopt, true},
    {"TrailingSlashEmptyQuery", "POST", "/callback/message/?", false, 307, "", "/callback/message",
     std::nullopt, false},
    // The Location is the route's own path: "//callback/message" would name another host.
    {"TrailingSlashUncleanPath", "POST", "//callback//message/", false, 307, "",
     "/callback/message", std::nullopt, false},
    {"TrailingSlashOtherMethod", "GET", "/callback/message/?a=1", false, 404, NOT_FOUND, "", PLAIN,
     false},
    {"BadPercentEncoding", "POST", "/callback/%zz", false, 400, BAD_ESCAPE, "", PLAIN, true},
    {"TruncatedPercentEncoding", "POST", "/callback/message%", false, 400, BAD_ESCAPE, "", PLAIN,
     false},
    // The bound comes before everything else: no handler, no decoding, whatever the path.
    {"BodyTooLarge", "POST", "/callback/message", true, 413, TOO_LARGE, "", PLAIN, false},
    {"BodyTooLargeOnAnyPath", "GET", "/nope", true, 413, TOO_LARGE, "", PLAIN, false},
    {"BodyTooLargeBeforeDecoding", "POST", "/callback/%zz", true, 413, TOO_LARGE, "", PLAIN, false},
};

// What a handler's writes make of the response (POST /status, a handler per row): the status
// fixed before a write, content sniffing of a body written without a type, appending writes,
// the recovery's 500, and the note of a refused status change in debug mode.
struct StatusCase {
    const char* Name;
    void (*Handle)(http::Exchange&);
    http::Mode Mode;
    unsigned Status;
    std::optional<std::string_view> ContentType;
    std::string_view Body;
    std::string_view Note;  // on the error output; "" for none
    bool Wire;
};

inline const StatusCase STATUS_CASES[] = {
    {"NothingWritten", [](http::Exchange&) {}, http::Mode::Debug, 200, std::nullopt, "", "", false},
    {"FixedWithoutBody", [](http::Exchange& c) { c.FixStatus(400); }, http::Mode::Debug, 400,
     std::nullopt, "", "", false},
    // The callback endpoint's 400-with-body answer: a decoding failure fixed 400 first.
    {"WriteUnderFixedStatusIsSniffed",
     [](http::Exchange& c) {
         c.FixStatus(400);
         c.WriteText(200, "text/plain; charset=utf-8", "ok");
     },
     http::Mode::Debug, 400, "text/plain; charset=utf-8", "ok", "the change to 200 is refused",
     true},
    {"SniffedHtml",
     [](http::Exchange& c) {
         c.FixStatus(400);
         c.WriteText(200, "text/plain; charset=utf-8", "<html></html>");
     },
     http::Mode::Debug, 400, "text/html; charset=utf-8", "<html></html>",
     "the change to 200 is refused", false},
    {"NotNotedInRelease",
     [](http::Exchange& c) {
         c.FixStatus(400);
         c.WriteText(200, "text/plain; charset=utf-8", "ok");
     },
     http::Mode::Release, 400, "text/plain; charset=utf-8", "ok", "", false},
    {"SecondWriteAppends",
     [](http::Exchange& c) {
         c.FixStatus(400);
         c.WriteText(200, "text/plain; charset=utf-8", "ok");
         c.WriteText(201, "text/html", " more");
     },
     http::Mode::Test, 400, "text/plain; charset=utf-8", "ok more", "", false},
    {"FirstWriteSetsStatusAndType",
     [](http::Exchange& c) {
         c.WriteText(201, "application/json", "{}");
         c.WriteText(202, "text/html", "[]");
     },
     http::Mode::Debug, 201, "application/json", "{}[]", "the change to 202 is refused", false},
    {"ThrowAnswers500", [](http::Exchange&) { throw std::runtime_error("on purpose"); },
     http::Mode::Test, 500, std::nullopt, "", "", false},
    {"ThrowAfterFixedStatusKeepsIt",
     [](http::Exchange& c) {
         c.FixStatus(400);
         throw std::runtime_error("on purpose");
     },
     http::Mode::Debug, 400, std::nullopt, "", "the change to 500 is refused", false},
};

template <class Case, std::size_t N>
std::vector<Case> WireRows(const Case (&table)[N]) {
    std::vector<Case> rows;
    for (const Case& row : table) {
        if (row.Wire) rows.push_back(row);
    }
    return rows;
}

}  // namespace answercases
