/*
 * Turns a request into a reply in stages that share one OutgoingResponse. Respond fills it from a
 * refusal, a handler, a redirect or a 404; RunDeferred completes it when the handler put its
 * answer off; Serialize then flattens it into bytes. The order matters, because Serialize takes
 * whatever the response holds at that moment. A failure in the handler or in the deferred task
 * ends the same way: ReportFailure, then FixStatus(500).
 */
#include "platform/http_server/respond.hpp"

#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/http/status.hpp>

#include "platform/http_server/clock.hpp"
#include "platform/http_server/recover.hpp"
#include "platform/http_server/sniff.hpp"
#include "platform/text/escape.hpp"
#include "platform/text/numbers.hpp"

namespace platform::http::detail {

using text::AppendDecimal;

namespace beast = boost::beast;
using namespace std::string_view_literals;

namespace {

constexpr std::string_view NOT_FOUND_BODY = "404 page not found";

// The route's handler inside the failure recovery: an escaped exception is reported and the
// exchange ends with 500 (refused, and noted in debug mode, when the status was fixed).
void runHandler(const Route& route, Exchange& exchange, const ServerShared& shared) {
    try {
        route.Handle(exchange);
    } catch (...) {
        ReportFailure(*shared.Notes, shared.Mode, FailureText(std::current_exception()),
                      exchange.Head());
        exchange.FixStatus(500);
    }
}

}  // namespace

// Location and Headers keep what they held, so Respond resets the response before it calls this.
void SetPlainReply(OutgoingResponse& response, unsigned status, std::string_view body) {
    response.Status = status;
    response.Fixed = true;
    response.ContentType = "text/plain";
    response.Body = body;
}

void Respond(const Site& site, Executor executor, const IncomingRequest& request,
             const TargetParts& target, Refusal refusal, PathBuffers& paths,
             OutgoingResponse& response, std::optional<Exchange>& exchange) {
    // Both are emptied ahead of the refusal checks, so an early return leaves no exchange of a
    // previous request for RunDeferred to find.
    exchange.reset();
    response.reset();
    if (refusal == Refusal::TooLarge) {
        SetPlainReply(response, 413, "413 request body too large");
        return;
    }
    if (refusal == Refusal::BadFraming) {
        SetPlainReply(response, 400, "400 bad request: transfer-encoding");
        return;
    }
    if (refusal == Refusal::NoRoom) {
        SetPlainReply(response, 503,
                      "503 service unavailable: request bodies at their memory bound");
        // Serialize copies Headers verbatim, so a line added here must bring its own CRLF.
        response.Headers.append("Retry-After: "sv).append(NO_ROOM_RETRY_AFTER).append("\r\n"sv);
        return;
    }
    // Decoding comes before cleaning so that escaped dots count as segments: "/a/%2e%2e/b" decodes
    // to "/a/../b" and is routed as "/b".
    if (!platform::text::PercentDecode(target.Path, paths.Decoded)) {
        SetPlainReply(response, 400, "400 bad request: malformed percent-encoding");
        return;
    }
    CleanPath(paths.Decoded, paths.Clean);
    const std::string_view method = request.method_string();
    if (const Route* route = site.Routes.Find(method, paths.Clean)) {
        exchange.emplace(request, paths.Clean, target.Query, response, executor, site.Shared);
        runHandler(*route, *exchange, site.Shared);
    } else if (const Route* near = site.Routes.FindTrailingSlash(method, paths.Clean)) {
        // 307 makes the client repeat the same method and body. With a route "/a", a request for
        // "/a/?x=1" gets the Location "/a?x=1".
        response.Status = 307;
        response.Location = near->Path;
        if (!target.Query.empty()) response.Location.append("?"sv).append(target.Query);
    } else {
        SetPlainReply(response, 404, NOT_FOUND_BODY);
    }
}

Task<> RunDeferred(Exchange& exchange, const ServerShared& shared) {
    auto deferred = exchange.TakeDeferred();
    if (!deferred) co_return;
    // as_tuple delivers an escaped exception as the value `failure` instead of throwing it here;
    // it is null when the task ended normally.
    auto [failure] = co_await boost::asio::co_spawn(exchange.Executor(), std::move(*deferred),
                                                    boost::asio::as_tuple(USE_AWAITABLE));
    if (failure) {
        ReportFailure(*shared.Notes, shared.Mode, FailureText(failure), exchange.Head());
        exchange.FixStatus(500);
    }
}

void Serialize(std::string& out, const OutgoingResponse& response, unsigned version, bool keepAlive,
               bool headRequest) {
    out.clear();
    out.append("HTTP/1.1 "sv);
    AppendDecimal(out, response.Status);
    out.push_back(' ');
    const auto reason =
        beast::http::obsolete_reason(static_cast<beast::http::status>(response.Status));
    out.append(reason.data(), reason.size());
    out.append("\r\n"sv);
    std::string_view contentType = response.ContentType;
    // An empty body is not sniffed, so without a type of its own it gets no Content-Type line.
    if (contentType.empty() && !response.Body.empty())
        contentType = SniffContentType(response.Body);
    if (!contentType.empty()) out.append("Content-Type: "sv).append(contentType).append("\r\n"sv);
    if (!response.Location.empty())
        out.append("Location: "sv).append(response.Location).append("\r\n"sv);
    out.append(response.Headers);
    out.append("Date: "sv).append(HttpDate()).append("\r\n"sv);
    out.append("Content-Length: "sv);
    // The length counts the body even when a HEAD request leaves it out below: HEAD on an unknown
    // path says 18, the size of NOT_FOUND_BODY.
    AppendDecimal(out, response.Body.size());
    out.append("\r\n"sv);
    // HTTP/1.1 connections persist by default and need no line when kept; HTTP/1.0 ones must be
    // told.
    if (!keepAlive) {
        out.append("Connection: close\r\n"sv);
    } else if (version == 10) {
        out.append("Connection: keep-alive\r\n"sv);
    }
    out.append("\r\n"sv);
    if (!headRequest) out.append(response.Body);
}

}  // namespace platform::http::detail
