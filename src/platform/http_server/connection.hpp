#pragma once
// One accepted connection: it reads its requests one after another (keep-alive, pipelining),
// answers each with Respond, sends the answer and lists it in the request log. Internal to the
// server (server.hpp is its public face); Respond and Serialize are here for their tests too.

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "platform/http_server/access_log.hpp"
#include "platform/http_server/exchange.hpp"
#include "platform/http_server/loop.hpp"
#include "platform/http_server/path.hpp"
#include "platform/http_server/router.hpp"

namespace platform::http::detail {

// What the connections of one listener serve: its routes, the request log, and what exchanges
// reach of the server (mode, error output, task counts). All three belong to the server, which
// outlives every connection; the routes are only read once serving has started.
struct Site {
    const Router& Routes;
    const RequestLog& Log;
    ServerShared& Shared;
};

// The memory in which Respond percent-decodes and cleans a request's path: one per connection,
// reused by each of its requests, so that answering one costs no allocation once it has grown.
struct PathBuffers {
    std::string Decoded;
    std::string Clean;
};

// The answer to a request read whole, in `response` (reset first): 413 when its body was over
// MAX_BODY (`tooLarge`), 400 for a malformed percent-escape in its path, else the route's
// handler on an Exchange (inside the failure recovery: an escaped exception is reported and
// answers 500, or leaves a status fixed before), a 307 to the route whose path differs only by
// a trailing "/" (the query kept), or 404. `target` is SplitTarget of the request's target.
// Plain synchronous code: a handler's waiting work goes to a background task on `executor`.
void Respond(const Site& site, Executor executor, const IncomingRequest& request,
             const TargetParts& target, bool tooLarge, PathBuffers& paths,
             OutgoingResponse& response);

// The whole of `response` as HTTP/1.1 bytes in `out` (replaced), for one write: status line,
// Content-Type (sniffed from a body that has none), Location, Date, Content-Length, Connection
// when it differs from the default of the request's `version` (10 or 11), then the body unless
// it answers a HEAD request.
void Serialize(std::string& out, const OutgoingResponse& response, unsigned version, bool keepAlive,
               bool headRequest);

// Serves `socket`, accepted from `peer`, on `loop` until it ends. Counts the connection's start
// and end on the loop. `loop` and `site` outlive the connection.
void StartConnection(Loop& loop, const Site& site, Socket socket,
                     const boost::asio::ip::tcp::endpoint& peer);

}  // namespace platform::http::detail
