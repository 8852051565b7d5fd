#pragma once
// What a handler sees of one request and shapes of its response (Exchange), and the request and
// response types that the connection and the handler share.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

#include "platform/http_server/arena.hpp"
#include "platform/http_server/body.hpp"
#include "platform/http_server/mode.hpp"

namespace platform::notes {
class Sink;
}

namespace platform::http {

// A request's fields and body live in the connection's arena (arena.hpp) for one request; the
// body grows as it arrives (body.hpp).
using Fields = boost::beast::http::basic_fields<ArenaAllocator<char>>;
using Body = GrowingBody;
using IncomingRequest = boost::beast::http::request<Body, Fields>;
using RequestHead = boost::beast::http::request_header<Fields>;

namespace detail {

// What an exchange reaches of its server: owned by the server, which outlives every exchange
// and every background task (it waits for them when it stops, and destroys its event loops,
// with any task frames still in them, before this).
struct ServerShared {
    ::platform::http::Mode Mode = ::platform::http::Mode::Debug;
    notes::Sink* Notes = nullptr;  // the server's notes and failure reports; outlives the server
    std::atomic<std::size_t> Tasks{0};      // background tasks started and not yet finished
    std::atomic<std::uint64_t> Spawned{0};  // background tasks ever started
    // A stop has begun: from then on no reply keeps its connection.
    std::atomic<bool> Draining{false};
};

// The response as the handler chain leaves it, before it is serialized; the connection reuses
// it for its requests. (The HTTP client's Response is what comes back from another server.)
struct OutgoingResponse {
    unsigned Status = 200;
    // Status and headers are final, as if already sent: by FixStatus, or by the first write.
    bool Fixed = false;
    std::string ContentType;  // empty: none, or sniffed from a non-empty body when sent
    std::string Location;     // empty: no Location header
    std::string Headers;      // the handler's own header lines, each "Name: value\r\n"
    std::string Body;

    void reset() {
        Status = 200;
        Fixed = false;
        ContentType.clear();
        Location.clear();
        Headers.clear();
        Body.clear();
    }
};

}  // namespace detail

// One request and its response, as the server hands them to a handler. It lives for one call
// of the handler chain and belongs to the server; a background task must copy what it needs
// and never keep a reference to it.
class Exchange {
public:
    Exchange(const IncomingRequest& request, std::string_view path, std::string_view query,
             detail::OutgoingResponse& response, boost::asio::io_context::executor_type executor,
             detail::ServerShared& shared) noexcept
        : request_(request),
          path_(path),
          query_(query),
          response_(response),
          executor_(std::move(executor)),
          shared_(shared) {}
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // The request.
    std::string_view Method() const noexcept { return request_.method_string(); }
    std::string_view Target() const noexcept { return request_.target(); }  // as sent
    std::string_view Path() const noexcept { return path_; }    // cleaned and percent-decoded
    std::string_view Query() const noexcept { return query_; }  // as sent, without "?"
    // The first value of the header `name` (any letter case), or "" when absent.
    std::string_view Header(std::string_view name) const noexcept;
    const RequestHead& Head() const noexcept { return request_.base(); }
    std::string_view Body() const noexcept { return request_.body(); }

    // The response. Its status starts at 200 with nothing written; a chain that writes nothing
    // sends that status with an empty body.
    unsigned Status() const noexcept { return response_.Status; }
    bool StatusFixed() const noexcept { return response_.Fixed; }
    // Sets the status and makes it final at once: later changes are refused.
    void FixStatus(unsigned status) noexcept;
    // Records a failure against the request. It is kept with the exchange (Failures) and not
    // listed in the request log.
    void RecordFailure(std::string failure);
    const std::vector<std::string>& Failures() const noexcept { return failures_; }
    // Adds a header line to the response, sent after the server's own (a Retry-After with a
    // 503, say): before the status is fixed, like the status itself. Refused (false) once it is
    // fixed (noted in debug mode), for a name that is not an HTTP token or that the server writes
    // itself (Content-Type, Content-Length, Date, Connection, Location, Transfer-Encoding), and
    // for a value with a control byte other than a tab. Costs an append to a buffer that the
    // connection reuses.
    bool AddHeader(std::string_view name, std::string_view value);
    // Writes a reply. The first write sets the status and the content type and makes them
    // final; when the status was fixed before, the status stays (a change is noted on standard
    // error in debug mode) and the body's content type is sniffed when it is sent. A later
    // write appends to the body.
    void WriteText(unsigned status, std::string_view contentType, std::string_view body);

    // The executor of the connection's event loop, for work that outlives the exchange.
    boost::asio::any_io_executor Executor() const noexcept { return executor_; }
    // Starts `task` on Executor() as a background task that the server counts (a stop waits
    // for it, within a bound). An exception that escapes it is reported on standard error by
    // the server's recovery; nothing else happens to it. The task must own what it uses.
    void Spawn(boost::asio::awaitable<void> task);

    // Has the answer wait for `task`, for a handler that must hear from another service before
    // it can answer: the connection runs it on Executor() once the handler returns and sends the
    // reply when it ends, as the task leaves it (it writes through this exchange, which lives
    // until then, and bounds its own waits). An exception that escapes it is reported and
    // answers 500 unless the status was fixed. One per exchange: a second is refused (false).
    // A handler that can answer at once should: a deferred answer costs the connection a
    // coroutine of its own.
    bool Defer(boost::asio::awaitable<void> task);
    bool Deferred() const noexcept { return deferred_.has_value(); }
    // The task Defer was given, for the connection to run; none when the answer is not deferred.
    std::optional<boost::asio::awaitable<void>> TakeDeferred() noexcept;

private:
    void noteRefusedStatus(unsigned wanted) const;
    // Debug mode's note that `what` (printable) came after the status was fixed, and is refused.
    void noteRefused(std::string_view what) const;

    const IncomingRequest& request_;
    std::string_view path_;
    std::string_view query_;
    detail::OutgoingResponse& response_;
    boost::asio::io_context::executor_type executor_;
    detail::ServerShared& shared_;
    std::vector<std::string> failures_;
    std::optional<boost::asio::awaitable<void>> deferred_;
};

}  // namespace platform::http
