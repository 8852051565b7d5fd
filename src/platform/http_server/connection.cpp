#include "platform/http_server/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/http_server/metrics.hpp"
#include "platform/http_server/recover.hpp"
#include "platform/http_server/server.hpp"

// g++ 12 takes the coroutine frames' own operator delete (asio's awaitable frames recycle
// their memory) for a mismatch with their operator new, depending on what it inlines: a false
// -Wmismatched-new-delete, silenced for this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace platform::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

namespace {

using Parser = beast::http::request_parser<Body, ArenaAllocator<char>>;

constexpr std::uint32_t HEADER_LIMIT = 64u << 10;  // request line and headers, in bytes
// After a reply that closes the connection early (413, 400), the rest of the request is read
// and dropped for a while, so that closing with unread data does not reset the connection
// before the peer has read the reply.
constexpr auto LINGER_TIME = 1000ms;
constexpr std::size_t LINGER_BYTES = 4u << 20;
// Pipelined requests are parsed from the buffer and answered without waiting: after this many
// in a row the connection lets the loop's other work run.
constexpr unsigned REQUESTS_PER_TURN = 32;

bool isHttpError(const error_code& ec) noexcept {
    return ec.category() == beast::http::make_error_code(beast::http::error::bad_method).category();
}

// The peer's IP address as the request log shows it: an IPv4 peer of the dual-stack acceptor
// without its "::ffff:" mapping.
std::string ipText(const tcp::endpoint& peer) {
    const auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// The connection's deadline in its loop's list for as long as its frame lives (also when the loop
// destroys the frame unfinished: the list's sentinel outlives every frame of the loop).
class Watched {
public:
    Watched(Loop& loop, Socket& socket, const ListenerMetrics& metrics,
            const ConnectionMemory& memory) noexcept {
        Node.Peer = &socket;
        Node.Metrics = &metrics;
        Node.Memory = &memory;
        Deadline& sentinel = loop.Connections;
        Node.Prev = sentinel.Prev;
        Node.Next = &sentinel;
        sentinel.Prev->Next = &Node;
        sentinel.Prev = &Node;
    }
    ~Watched() {
        Node.Prev->Next = Node.Next;
        Node.Next->Prev = Node.Prev;
    }
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    Deadline Node;
};

std::chrono::steady_clock::time_point now() noexcept { return std::chrono::steady_clock::now(); }

// --- the steps of one request: read, respond, send, log ------------------------------------

// Feeds what the connection has buffered to `parser`, reading more as needed, until the header
// (or, with `whole`, the whole request) is complete. Parsing from the buffer directly costs no
// trip through the loop when the request is there already, the usual case for a body. A wait for
// the body starts the body's deadline; the first byte after an idle wait starts the head's. The
// caller owns the socket, the buffer, the parser and the deadline, and awaits this directly.
Task<error_code> readRequest(Socket& socket, beast::flat_buffer& buffer, Parser& parser, bool whole,
                             Deadline& deadline, const Timeouts& bounds) {
    const auto complete = [&] { return whole ? parser.is_done() : parser.is_header_done(); };
    for (;;) {
        while (buffer.size() > 0 && !complete()) {
            error_code ec;
            const std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == beast::http::error::need_more) break;
            if (ec) co_return ec;
            if (used == 0) break;
        }
        // Before the request counts as complete: a sweep that found the deadline passed while
        // the last read's completion was already queued cancelled nothing, and a request served
        // then would go on with a deadline that no sweep looks at again.
        if (deadline.Expired) co_return asio::error::timed_out;
        if (complete()) co_return error_code{};
        if (whole && deadline.Waiting == Phase::Busy) deadline.Wait(Phase::Body, now() + bounds.Io);
        const std::size_t room =
            std::clamp<std::size_t>(buffer.capacity() - buffer.size(), 1536, 65536);
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(room), AS_TUPLE);
        if (ec == asio::error::eof) {
            co_return parser.got_some() ? beast::http::error::partial_message
                                        : beast::http::error::end_of_stream;
        }
        if (ec) co_return ec;
        buffer.commit(n);
        if (deadline.Waiting == Phase::Idle) deadline.Wait(Phase::Header, now() + bounds.Header);
    }
}

// Whether the head announces a body whose length cannot be trusted (RFC 9112, section 6.3): a
// Transfer-Encoding whose last coding is not "chunked" (Beast then frames the body by its
// Content-Length, or as empty, where a peer in front of this server may have read it otherwise,
// so the body could carry a request of its own), or any Transfer-Encoding in HTTP/1.0. Beast
// itself refuses chunked with a Content-Length and a repeated "chunked". One lookup of the field
// when the body is not chunked.
bool badFraming(const Parser& parser, const IncomingRequest& request) {
    if (parser.chunked()) return request.version() < 11;
    return request.find(beast::http::field::transfer_encoding) != request.end();
}

// Sends what the socket takes at once: a reply fits the socket's buffer as a rule, and then
// no trip through the loop is needed. Gives the bytes sent, and would_block when the rest must
// wait. The socket is in non-blocking mode (set when the connection starts).
std::size_t sendNow(Socket& socket, std::string_view data, error_code& ec) {
    ec.clear();
    std::size_t sent = 0;
    while (sent < data.size()) {
        sent += socket.write_some(asio::buffer(data.data() + sent, data.size() - sent), ec);
        if (ec) break;
    }
    return sent;
}

// Sends all of `data`: at once when the socket takes it, else the rest asynchronously, within the
// send deadline. The caller owns the socket, the data and the deadline, and awaits this directly.
Task<std::pair<error_code, std::size_t>> sendAll(Socket& socket, std::string_view data,
                                                 Deadline& deadline, const Timeouts& bounds) {
    error_code ec;
    std::size_t sent = sendNow(socket, data, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        deadline.Wait(Phase::Send, now() + bounds.Io);
        auto [rest, n] = co_await asio::async_write(
            socket, asio::buffer(data.data() + sent, data.size() - sent), AS_TUPLE);
        deadline.Waiting = Phase::Busy;
        ec = deadline.Expired ? error_code(asio::error::timed_out) : rest;
        sent += n;
    }
    co_return std::pair{ec, sent};
}

// --- how a connection ends ------------------------------------------------------------------

// Half-closes, then reads and drops what the peer still sends, for a bounded time and amount.
// The caller owns the socket and awaits this directly.
Task<> closeGracefully(Socket& socket) {
    error_code ignored;
    socket.shutdown(Socket::shutdown_send, ignored);
    Timer timer(socket.get_executor());
    timer.expires_after(LINGER_TIME);
    // Cancelled before this frame ends; a cancelled wait does not touch the socket.
    auto onTimeout = [&socket](const error_code& ec) {
        error_code cancelled;
        if (!ec) socket.cancel(cancelled);
    };
    timer.async_wait(onTimeout);
    std::array<char, 4096> sink{};
    std::size_t drained = 0;
    while (drained < LINGER_BYTES) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), AS_TUPLE);
        if (ec) break;
        drained += n;
    }
    timer.cancel();
    socket.close(ignored);
}

// Answers a request whose head could not be read, when an answer helps, and ends the connection.
// The caller owns the socket and the deadline, and awaits this directly.
Task<> refuseMalformed(Socket& socket, const error_code& ec, const Site& site, Deadline& deadline) {
    if (!isHttpError(ec) || ec == beast::http::error::end_of_stream ||
        ec == beast::http::error::partial_message) {
        co_return;  // the peer closed, the connection failed or timed out: nobody to answer
    }
    const bool tooLong = ec == beast::http::error::header_limit;
    OutgoingResponse response;
    SetPlainReply(response, tooLong ? 431 : 400,
                  tooLong ? "431 request header fields too large" : "400 bad request");
    site.Metrics.Answered(response.Status);
    std::string out;
    Serialize(out, response, 11, false, false);
    deadline.Waiting = Phase::Busy;
    auto [wec, n] = co_await sendAll(socket, out, deadline, site.Bounds);
    if (!wec) co_await closeGracefully(socket);
}

// Counts the connection's end, on the loop and at its gate (which may let the accept loop go on);
// reports an exception that escaped its coroutine (a fault of the server itself). Not called for
// a frame that its loop destroys unfinished.
struct ConnectionDone {
    Loop* Home;
    Gate* Entry;
    int ErrorFd;
    void operator()(const std::exception_ptr& failure) const {
        Home->CountConnectionEvent();
        Entry->Closed();
        if (failure) ReportTaskFailure(ErrorFd, FailureText(failure), "a connection");
    }
};

// The connection's coroutine. Each request passes read, Respond, send and log in turn; the
// steps that usually complete at once (parsing what is buffered, a reply that fits the socket's
// buffer) cost no coroutine frame, so a request costs none beyond its read. Its deadline moves
// with it: the head's while it waits for one, none while it answers, the idle one between
// requests; the sweep of its loop ends it when one passes.
Task<> serveConnection(Socket socket, std::string peerHost, Loop* loop, const Site* site) {
    const Executor executor = loop->Context.get_executor();
    const ServerShared& shared = site->Shared;
    const Timeouts& bounds = site->Bounds;
    // Reused by every request of the connection, so that a request costs no allocation here
    // once they have grown; given back when one request grew them past KEPT_BUFFER_BYTES.
    ConnectionMemory memory;
    beast::flat_buffer& buffer = memory.Buffer;
    OutgoingResponse& response = memory.Response;
    std::string& out = memory.Out;
    RequestArena arena;
    std::optional<Exchange> exchange;  // the handler's, while its deferred answer runs
    std::string lost;
    Watched watched(*loop, socket, site->Metrics, memory);
    Deadline& deadline = watched.Node;
    deadline.Wait(Phase::Header, now() + bounds.Header);
    for (unsigned served = 1;; ++served) {
        if (served % REQUESTS_PER_TURN == 0) co_await asio::post(executor, USE_AWAITABLE);

        // Read: the head, then (unless it announces too much, or a length it cannot trust) the
        // body.
        arena.reset();  // the previous request's parser is gone, with all it took
        const ArenaAllocator<char> allocator(arena);
        Parser parser(std::piecewise_construct, std::make_tuple(allocator),
                      std::make_tuple(allocator));
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(boost::none);  // Content-Length is checked below, before any body
        const error_code headEc =
            co_await readRequest(socket, buffer, parser, false, deadline, bounds);
        if (headEc) {
            co_await refuseMalformed(socket, headEc, *site, deadline);
            co_return;
        }
        deadline.Waiting = Phase::Busy;
        IncomingRequest& request = parser.get();

        Refusal refusal = Refusal::None;
        if (badFraming(parser, request)) {
            refusal = Refusal::BadFraming;
        } else if (parser.content_length() && *parser.content_length() > MAX_BODY) {
            refusal = Refusal::TooLarge;
        }
        if (refusal == Refusal::None && !parser.is_done()) {
            if (request.version() == 11 &&
                beast::iequals(request[beast::http::field::expect], "100-continue")) {
                static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [ec, n] = co_await sendAll(socket, CONTINUE, deadline, bounds);
                if (ec) co_return;
            }
            parser.body_limit(MAX_BODY);  // bounds a chunked body while it is read
            const error_code bodyEc =
                co_await readRequest(socket, buffer, parser, true, deadline, bounds);
            deadline.Waiting = Phase::Busy;
            if (bodyEc == beast::http::error::body_limit) {
                refusal = Refusal::TooLarge;
            } else if (bodyEc) {
                co_await refuseMalformed(socket, bodyEc, *site, deadline);
                co_return;
            }
        }

        // Respond: the chain, from the request read whole to its reply sent.
        const auto started = now();
        const TargetParts target = SplitTarget(request.target());
        const bool keepAlive = refusal == Refusal::None && request.keep_alive();
        Respond(*site, executor, request, target, refusal, memory.Paths, response, exchange);
        // A deferred answer costs its coroutine; every other request, nothing here.
        if (exchange && exchange->Deferred()) co_await RunDeferred(*exchange, shared);
        exchange.reset();
        Serialize(out, response, request.version(), keepAlive,
                  request.method() == beast::http::verb::head);

        // Send: sendAll's first step, taken here: the reply nearly always fits the socket's
        // buffer, and a request then costs no coroutine frame for sending it.
        error_code writeEc;
        std::size_t written = sendNow(socket, out, writeEc);
        if (writeEc == asio::error::would_block || writeEc == asio::error::try_again) {
            auto [restEc, restSent] =
                co_await sendAll(socket, std::string_view(out).substr(written), deadline, bounds);
            writeEc = restEc;
            written += restSent;
        }
        const auto ended = now();
        lost.clear();
        if (writeEc && IsConnectionLost(writeEc)) {
            lost = writeEc.message();
            ReportLostReply(shared.ErrorFd, lost, request.base());
        } else if (writeEc == asio::error::timed_out) {
            lost = "the peer did not take the reply in time";
        } else if (writeEc) {
            ReportFailure(shared.ErrorFd, shared.Mode, "writing the reply: " + writeEc.message(),
                          request.base());
            if (written == 0) {
                response.reset();
                response.Status = 500;
                Serialize(out, response, request.version(), false, false);
                co_await sendAll(socket, out, deadline, bounds);
            }
        }

        // Log: one line as the request ends, with the line of a lost reply after it.
        site->Metrics.Answered(response.Status);
        if (site->Log != nullptr) {
            const std::string_view client =
                ClientAddress(request["X-Forwarded-For"], request["X-Real-Ip"], peerHost);
            site->Log->Write(loop->Index,
                             LogEntry{response.Status, ended - started, client,
                                      request.method_string(), target.Path, target.Query, lost});
        }

        if (writeEc) co_return;
        if (!keepAlive) {
            if (refusal != Refusal::None) {
                co_await closeGracefully(socket);
            } else {
                error_code ignored;
                socket.shutdown(Socket::shutdown_send, ignored);
            }
            co_return;
        }
        memory.Trim();
        // The next request's head is buffered already (pipelined), or is waited for.
        if (buffer.size() > 0) {
            deadline.Wait(Phase::Header, ended + bounds.Header);
        } else {
            deadline.Wait(Phase::Idle, ended + bounds.Idle);
        }
    }
}

}  // namespace

std::size_t ConnectionMemory::Retained() const noexcept {
    return Buffer.capacity() + Paths.Decoded.capacity() + Paths.Clean.capacity() +
           Response.ContentType.capacity() + Response.Location.capacity() +
           Response.Headers.capacity() + Response.Body.capacity() + Out.capacity();
}

namespace {

void trim(std::string& s) noexcept {
    if (s.capacity() > KEPT_BUFFER_BYTES) {
        s.clear();
        s.shrink_to_fit();
    }
}

}  // namespace

void ConnectionMemory::Trim() noexcept {
    if (Buffer.capacity() > KEPT_BUFFER_BYTES) Buffer.shrink_to_fit();
    trim(Paths.Decoded);
    trim(Paths.Clean);
    trim(Response.Location);
    trim(Response.Headers);
    trim(Response.Body);
    trim(Out);
}

void StartConnection(Loop& loop, const Site& site, Gate& gate, Socket socket,
                     const tcp::endpoint& peer) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);  // for sendNow; asynchronous operations are unaffected
    loop.CountConnectionEvent();
    gate.Opened();
    site.Metrics.Accepted.Add();
    asio::co_spawn(loop.Context, serveConnection(std::move(socket), ipText(peer), &loop, &site),
                   ConnectionDone{&loop, &gate, site.Shared.ErrorFd});
}

}  // namespace platform::http::detail
