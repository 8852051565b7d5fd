#pragma once
// A request's answer, made without its connection: the reply to a request read whole (or refused
// on reading), and that reply as the bytes of one write. Plain synchronous code, run by each
// connection (connection.hpp) and by its tests on their own.

#include <optional>
#include <string>
#include <string_view>

#include "platform/http_server/access_log.hpp"
#include "platform/http_server/exchange.hpp"
#include "platform/http_server/loop.hpp"
#include "platform/http_server/path.hpp"
#include "platform/http_server/router.hpp"

namespace platform::http::detail {

// What the connections of one listener serve: its routes, its request log (none for the admin
// listener, whose scrapes and probes would fill it), what exchanges reach of the server (mode,
// error output, task counts), where its figures are counted, and the bounds. All belong to the
// server, which outlives every connection; the routes are only read once serving has started.
struct Site {
    const Router& Routes;
    const RequestLog* Log;  // null: requests are not logged
    ServerShared& Shared;
    const ListenerMetrics& Metrics;
    const Timeouts& Bounds;
    // Whether a connection may serve further requests after an answer (the admin listener's
    // close after each: a scraper or a health check asks once in a while, and a connection kept
    // for it would only hold one of the listener's few places).
    bool KeepAlive = true;
    // Whether, at the listener's cap, the oldest connection waiting for its peer is closed to let
    // a new one in (listener.hpp) rather than the new one waiting until a connection closes.
    bool MakeRoomAtCap = false;
};

// The memory in which Respond percent-decodes and cleans a request's path: one per connection,
// reused by each of its requests, so that answering one costs no allocation once it has grown.
struct PathBuffers {
    std::string Decoded;
    std::string Clean;
};

// Why a request read (at least its head) is refused before any handler sees it.
enum class Refusal {
    None,
    TooLarge,    // its body is over MAX_BODY: 413
    BadFraming,  // a Transfer-Encoding whose body length cannot be trusted: 400, then close
    NoRoom,      // its body outgrew what the loop's bodies may hold at once (body.hpp): 503
};

// The Retry-After of a body refused for want of room: the bodies holding it end within their
// time-out, usually far sooner.
inline constexpr std::string_view NO_ROOM_RETRY_AFTER = "5";

// A reply of the server's own, not a handler's: `status` with the plain text `body`, fixed.
void SetPlainReply(OutgoingResponse& response, unsigned status, std::string_view body);

// The answer to a request read whole (or refused), in `response` (reset first): 413, 400 or 503
// (with Retry-After) for a refusal, 400 for a malformed percent-escape in its path, else the
// route's handler on an Exchange (inside the failure recovery: an escaped exception is reported and
// answers 500, or leaves a status fixed before), a 307 to the route whose path differs only by a
// trailing "/" (the query kept), or 404. `target` is SplitTarget of the request's target. Plain
// synchronous code: a handler's waiting work goes to a background task on `executor`. The handler's
// exchange is made in `exchange` (emptied first), where it outlives the call: when the handler
// deferred its answer (Exchange::Defer), the caller runs the deferred task (RunDeferred) before it
// sends what `response` then holds, and empties `exchange` after it.
void Respond(const Site& site, Executor executor, const IncomingRequest& request,
             const TargetParts& target, Refusal refusal, PathBuffers& paths,
             OutgoingResponse& response, std::optional<Exchange>& exchange);

// Runs the answer that the handler of `exchange` deferred, if any, inside the failure recovery
// (an escaped exception is reported and the exchange ends with 500 unless its status was fixed).
// The caller owns the exchange and awaits this directly.
Task<> RunDeferred(Exchange& exchange, const ServerShared& shared);

// The whole of `response` as HTTP/1.1 bytes in `out` (replaced), for one write: status line,
// Content-Type (sniffed from a body that has none), Location, the handler's own headers, Date,
// Content-Length, Connection when it differs from the default of the request's `version` (10 or
// 11), then the body unless it answers a HEAD request.
void Serialize(std::string& out, const OutgoingResponse& response, unsigned version, bool keepAlive,
               bool headRequest);

}  // namespace platform::http::detail
