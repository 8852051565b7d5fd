#pragma once
// One accepted connection: it reads its requests one after another (keep-alive, pipelining),
// answers each with Respond, sends the answer and lists it in the request log, within the bounds
// of its deadline (loop.hpp, deadlines.hpp). Internal to the server (server.hpp is its public
// face); Respond, Serialize and ConnectionMemory are here for their tests too.

#include <cstddef>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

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
};

// The memory in which Respond percent-decodes and cleans a request's path: one per connection,
// reused by each of its requests, so that answering one costs no allocation once it has grown.
struct PathBuffers {
    std::string Decoded;
    std::string Clean;
};

// A buffer of a connection that has grown beyond this many bytes (a request with a 64 KiB path
// or header) is given back after its request: ordinary requests stay well below it, so they keep
// their buffers and cost no allocation, and what an idle connection keeps stays small.
inline constexpr std::size_t KEPT_BUFFER_BYTES = 8192;

// What a connection keeps from one request to the next: the bytes read and not yet parsed, the
// path buffers, the response and its serialized bytes. In the connection's frame.
struct ConnectionMemory {
    boost::beast::flat_buffer Buffer;
    PathBuffers Paths;
    OutgoingResponse Response;
    std::string Out;

    // The bytes allocated for all of it.
    std::size_t Retained() const noexcept;
    // Gives back every buffer above KEPT_BUFFER_BYTES (the unparsed bytes are kept).
    void Trim() noexcept;
};

// Why a request read (at least its head) is refused before any handler sees it.
enum class Refusal {
    None,
    TooLarge,    // its body is over MAX_BODY: 413
    BadFraming,  // a Transfer-Encoding whose body length cannot be trusted: 400, then close
};

// The answer to a request read whole (or refused), in `response` (reset first): 413 or 400 for a
// refusal, 400 for a malformed percent-escape in its path, else the route's handler on an
// Exchange (inside the failure recovery: an escaped exception is reported and answers 500, or
// leaves a status fixed before), a 307 to the route whose path differs only by a trailing "/"
// (the query kept), or 404. `target` is SplitTarget of the request's target. Plain synchronous
// code: a handler's waiting work goes to a background task on `executor`.
void Respond(const Site& site, Executor executor, const IncomingRequest& request,
             const TargetParts& target, Refusal refusal, PathBuffers& paths,
             OutgoingResponse& response);

// The whole of `response` as HTTP/1.1 bytes in `out` (replaced), for one write: status line,
// Content-Type (sniffed from a body that has none), Location, the handler's own headers, Date,
// Content-Length, Connection when it differs from the default of the request's `version` (10 or
// 11), then the body unless it answers a HEAD request.
void Serialize(std::string& out, const OutgoingResponse& response, unsigned version, bool keepAlive,
               bool headRequest);

// Serves `socket`, accepted from `peer`, on `loop` until it ends; `gate` counts it as open until
// then. Counts the connection's start and end on the loop. `loop`, `site` and `gate` outlive the
// connection while the loop runs.
void StartConnection(Loop& loop, const Site& site, Gate& gate, Socket socket,
                     const boost::asio::ip::tcp::endpoint& peer);

}  // namespace platform::http::detail
