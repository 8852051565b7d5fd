#include "platform/http_server/connection.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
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

// What the requests of one connection share, in its coroutine's frame: the socket, the peer's
// address, what the connection keeps from one request to the next, and its deadline in its loop's
// list. The steps below take it by reference from the coroutine, which owns it and awaits them
// directly. Its deadline moves with the request: the head's while it waits for one, none while it
// answers, the idle one between requests; the sweep of its loop ends the connection when one
// passes.
struct Connection {
    Connection(Socket socket, std::string peerHost, Loop& loop, const Site& site)
        : Sock(std::move(socket)),
          PeerHost(std::move(peerHost)),
          Home(loop),
          Serves(site),
          Watch(loop, Sock, site.Metrics, Memory) {
        deadline().Wait(Phase::Header, now() + site.Bounds.Header);
        Arena.ChargeBodiesTo(&loop.Bodies);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Deadline& deadline() noexcept { return Watch.Node; }
    const Timeouts& bounds() const noexcept { return Serves.Bounds; }

    Socket Sock;
    const std::string PeerHost;  // the host of the peer's address, for the request log
    Loop& Home;
    const Site& Serves;
    // Reused by every request of the connection, so that a request costs no allocation here
    // once they have grown; given back when one request grew them past KEPT_BUFFER_BYTES.
    ConnectionMemory Memory;
    RequestArena Arena;  // the request's parser and fields, for one request at a time
    std::string Lost;    // why the last reply was lost, for the request log; empty: it was not
    // The handler's exchange while its deferred answer runs; empty otherwise.
    std::optional<Exchange> Handled;
    Watched Watch;  // last: it points at the socket and the memory
};

// --- send: what every step that answers uses -------------------------------------------------

bool mustWait(const error_code& ec) noexcept {
    return ec == asio::error::would_block || ec == asio::error::try_again;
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

// Sends `rest`, what the socket did not take at once, asynchronously within the send deadline.
// Gives the bytes of it sent. The caller owns the connection and the data, and awaits this
// directly.
Task<std::pair<error_code, std::size_t>> sendRest(Connection& c, std::string_view rest) {
    Deadline& deadline = c.deadline();
    deadline.Wait(Phase::Send, now() + c.bounds().Io);
    auto [ec, n] = co_await asio::async_write(c.Sock, asio::buffer(rest), AS_TUPLE);
    deadline.Waiting = Phase::Busy;
    co_return std::pair{deadline.Expired ? error_code(asio::error::timed_out) : ec, n};
}

// Sends all of `data`: at once when the socket takes it, else the rest asynchronously (sendRest).
// The caller owns the connection and the data, and awaits this directly.
Task<std::pair<error_code, std::size_t>> sendAll(Connection& c, std::string_view data) {
    error_code ec;
    std::size_t sent = sendNow(c.Sock, data, ec);
    if (mustWait(ec)) {
        auto [rest, n] = co_await sendRest(c, data.substr(sent));
        ec = rest;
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
// Counted as answered before it is sent, as every answer is. The caller owns the connection and
// awaits this directly.
Task<> refuseMalformed(Connection& c, const error_code& ec) {
    if (!isHttpError(ec) || ec == beast::http::error::end_of_stream ||
        ec == beast::http::error::partial_message) {
        co_return;  // the peer closed, the connection failed or timed out: nobody to answer
    }
    const bool tooLong = ec == beast::http::error::header_limit;
    OutgoingResponse response;
    SetPlainReply(response, tooLong ? 431 : 400,
                  tooLong ? "431 request header fields too large" : "400 bad request");
    c.Serves.Metrics.Answered(response.Status);
    std::string out;
    Serialize(out, response, 11, false, false);
    c.deadline().Waiting = Phase::Busy;
    auto [wec, n] = co_await sendAll(c, out);
    if (!wec) co_await closeGracefully(c.Sock);
}

// --- the steps of one request: read, answer, send, log ---------------------------------------

bool isComplete(const Parser& parser, bool whole) {
    return whole ? parser.is_done() : parser.is_header_done();
}

// Feeds what the connection has buffered to `parser` until the head (or, with `whole`, the whole
// request) is complete or the buffer holds no more: parsing from the buffer directly costs no
// trip through the loop when the request is there already, the usual case for a body. Gives the
// parser's failure.
error_code parseBuffered(beast::flat_buffer& buffer, Parser& parser, bool whole) {
    while (buffer.size() > 0 && !isComplete(parser, whole)) {
        error_code ec;
        const std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == beast::http::error::need_more) break;
        if (ec) return ec;
        if (used == 0) break;
    }
    return {};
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

// Why a head read whole is refused before its body is read, if it is.
Refusal refusalOf(const Parser& parser) {
    if (badFraming(parser, parser.get())) return Refusal::BadFraming;
    if (parser.content_length() && *parser.content_length() > MAX_BODY) return Refusal::TooLarge;
    return Refusal::None;
}

// Why a body whose reading failed with `ec` is refused, if it is: a chunked one over MAX_BODY as
// it came, or one that outgrew what its loop's bodies may hold at once (body.hpp). None: the
// failure is the connection's, not the body's.
Refusal refusalOfBody(const error_code& ec) {
    if (ec == beast::http::error::body_limit) return Refusal::TooLarge;
    if (ec == beast::http::error::buffer_overflow) {
        CountBodyRefusal();
        return Refusal::NoRoom;
    }
    return Refusal::None;
}

bool wantsContinue(const IncomingRequest& request) {
    return request.version() == 11 &&
           beast::iequals(request[beast::http::field::expect], "100-continue");
}

// Read: the request's head, then its body unless the head is refused (a body over MAX_BODY, or a
// length it cannot trust) or the body is as it comes (refusalOfBody). Gives the refusal (None for
// a request read whole), or nothing when the
// connection ends instead: the peer closed, failed or was too slow, or a malformed request got
// its answer. Parses what is buffered first and reads more as needed. A wait for the body starts
// the body's deadline; the first byte after an idle wait starts the head's. Both parts in one
// coroutine frame, so that a request costs none beyond it. The caller owns the connection and the
// parser, and awaits this directly.
Task<std::optional<Refusal>> readWhole(Connection& c, Parser& parser) {
    beast::flat_buffer& buffer = c.Memory.Buffer;
    Deadline& deadline = c.deadline();
    parser.header_limit(HEADER_LIMIT);
    parser.body_limit(boost::none);  // Content-Length is checked first, before any body
    Refusal refusal = Refusal::None;
    for (int part = 0; part < 2; ++part) {  // the head, then the body
        const bool whole = part == 1;
        if (whole) {
            refusal = refusalOf(parser);
            if (refusal != Refusal::None || parser.is_done()) break;
            if (wantsContinue(parser.get())) {
                static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [ec, n] = co_await sendAll(c, CONTINUE);
                if (ec) co_return std::nullopt;
            }
            parser.body_limit(MAX_BODY);  // bounds a chunked body while it is read
        }
        error_code ec;
        while (!(ec = parseBuffered(buffer, parser, whole))) {
            // Before the request counts as complete: a sweep that found the deadline passed while
            // the last read's completion was already queued cancelled nothing, and a request
            // served then would go on with a deadline that no sweep looks at again.
            if (deadline.Expired) {
                ec = asio::error::timed_out;
                break;
            }
            if (isComplete(parser, whole)) break;
            if (whole && deadline.Waiting == Phase::Busy) {
                deadline.Wait(Phase::Body, now() + c.bounds().Io);
            }
            const std::size_t room =
                std::clamp<std::size_t>(buffer.capacity() - buffer.size(), 1536, 65536);
            auto [readEc, n] = co_await c.Sock.async_read_some(buffer.prepare(room), AS_TUPLE);
            if (readEc == asio::error::eof) {
                ec = parser.got_some() ? beast::http::error::partial_message
                                       : beast::http::error::end_of_stream;
                break;
            }
            if ((ec = readEc)) break;
            buffer.commit(n);
            if (deadline.Waiting == Phase::Idle) {
                deadline.Wait(Phase::Header, now() + c.bounds().Header);
            }
        }
        deadline.Waiting = Phase::Busy;
        if (const Refusal cut = whole ? refusalOfBody(ec) : Refusal::None; cut != Refusal::None) {
            refusal = cut;
        } else if (ec) {
            co_await refuseMalformed(c, ec);
            co_return std::nullopt;
        }
    }
    co_return refusal;
}

// What answering a request decided, for the steps after it.
struct Answer {
    std::chrono::steady_clock::time_point Started;  // when the chain began
    TargetParts Target;
    bool KeepAlive = false;
};

// The reply as the chain left it, serialized into the connection's memory for one write. Counted
// as answered here, when its status is decided and before a byte of it is sent: a scrape that
// comes after the reply has arrived must find it (the 413s among them, which the callback's
// figures read from here). While the server drains, no reply keeps its connection: a balancer in
// front sends the peer's next request to another instance.
void finishAnswer(Connection& c, const IncomingRequest& request, Answer& answer) {
    c.Handled.reset();
    if (answer.KeepAlive && c.Serves.Shared.Draining.load(std::memory_order_relaxed)) {
        answer.KeepAlive = false;
    }
    const OutgoingResponse& response = c.Memory.Response;
    c.Serves.Metrics.Answered(response.Status);
    Serialize(c.Memory.Out, response, request.version(), answer.KeepAlive,
              request.method() == beast::http::verb::head);
}

// Answer: the chain, from the request read whole (or refused) to its reply, finished at once
// unless the handler deferred it (then the caller runs it, RunDeferred, and finishes it).
Answer answerRequest(Connection& c, const IncomingRequest& request, Refusal refusal) {
    Answer answer{now(), SplitTarget(request.target()),
                  refusal == Refusal::None && request.keep_alive() && c.Serves.KeepAlive};
    Respond(c.Serves, c.Home.Context.get_executor(), request, answer.Target, refusal,
            c.Memory.Paths, c.Memory.Response, c.Handled);
    if (!c.Handled || !c.Handled->Deferred()) finishAnswer(c, request, answer);
    return answer;
}

// Send, when the reply could not be sent whole: a reply lost (the peer went, or did not take it in
// time) is noted for the request log, and reported when the peer went; another failure is reported
// and, when nothing was sent yet, answered with 500 instead (still counted as its first answer).
// The caller owns the connection and awaits this directly.
Task<> afterFailedSend(Connection& c, const IncomingRequest& request, const error_code& ec,
                       std::size_t written) {
    const ServerShared& shared = c.Serves.Shared;
    if (IsConnectionLost(ec)) {
        c.Lost = ec.message();
        ReportLostReply(*shared.Notes, shared.Mode, c.Lost, request.base());
    } else if (ec == asio::error::timed_out) {
        c.Lost = "the peer did not take the reply in time";
    } else {
        ReportFailure(*shared.Notes, shared.Mode, "writing the reply: " + ec.message(),
                      request.base());
        if (written == 0) {
            OutgoingResponse& response = c.Memory.Response;
            response.reset();
            response.Status = 500;
            Serialize(c.Memory.Out, response, request.version(), false, false);
            co_await sendAll(c, c.Memory.Out);
        }
    }
}

// Log: one line as the request ends, with the line of a lost reply after it.
void logRequest(const Connection& c, const IncomingRequest& request, const Answer& answer,
                std::chrono::steady_clock::time_point ended) {
    if (c.Serves.Log == nullptr) return;
    const std::string_view client =
        ClientAddress(request["X-Forwarded-For"], request["X-Real-Ip"], c.PeerHost);
    c.Serves.Log->Write(c.Home.Index, LogEntry{c.Memory.Response.Status, ended - answer.Started,
                                               client, request.method_string(), answer.Target.Path,
                                               answer.Target.Query, c.Lost});
}

// After a reply that keeps the connection: what one request grew is given back, and the next
// request's head is buffered already (pipelined) or waited for.
void awaitNext(Connection& c, std::chrono::steady_clock::time_point ended) {
    c.Memory.Trim();
    if (c.Memory.Buffer.size() > 0) {
        c.deadline().Wait(Phase::Header, ended + c.bounds().Header);
    } else {
        c.deadline().Wait(Phase::Idle, ended + c.bounds().Idle);
    }
}

// Counts the connection's end, on the loop and at its gate (which may let the accept loop go on);
// reports an exception that escaped its coroutine (a fault of the server itself). Not called for
// a frame that its loop destroys unfinished.
struct ConnectionDone {
    Loop* Home;
    Gate* Entry;
    notes::Sink* Notes;  // the server's, which outlives its loops
    void operator()(const std::exception_ptr& failure) const {
        Home->CountConnectionEvent();
        Entry->Closed();
        if (failure) ReportTaskFailure(*Notes, FailureText(failure), "a connection");
    }
};

// The connection's coroutine: each request passes read, answer, send and log in turn. The steps
// that usually complete at once (parsing what is buffered, a reply that fits the socket's buffer)
// cost no coroutine frame, so a request costs none beyond its read.
Task<> serveConnection(Socket socket, std::string peerHost, Loop* loop, const Site* site) {
    Connection c(std::move(socket), std::move(peerHost), *loop, *site);
    const Executor executor = loop->Context.get_executor();
    for (unsigned served = 1;; ++served) {
        if (served % REQUESTS_PER_TURN == 0) co_await asio::post(executor, USE_AWAITABLE);

        c.Arena.reset();  // the previous request's parser is gone, with all it took
        const ArenaAllocator<char> allocator(c.Arena);
        Parser parser(std::piecewise_construct, std::make_tuple(allocator),
                      std::make_tuple(allocator));
        const std::optional<Refusal> refusal = co_await readWhole(c, parser);
        if (!refusal) co_return;
        const IncomingRequest& request = parser.get();

        Answer answer = answerRequest(c, request, *refusal);
        // A deferred answer costs a coroutine of its own; every other request, nothing here.
        if (c.Handled) {
            co_await RunDeferred(*c.Handled, c.Serves.Shared);
            finishAnswer(c, request, answer);
        }

        // sendAll's steps, taken here: the reply nearly always fits the socket's buffer, and a
        // request then costs no coroutine frame for sending it.
        error_code sendEc;
        std::size_t written = sendNow(c.Sock, c.Memory.Out, sendEc);
        if (mustWait(sendEc)) {
            auto [rest, n] = co_await sendRest(c, std::string_view(c.Memory.Out).substr(written));
            sendEc = rest;
            written += n;
        }
        const auto ended = now();
        c.Lost.clear();
        if (sendEc) co_await afterFailedSend(c, request, sendEc, written);

        c.Serves.Metrics.Took(ended - answer.Started);
        logRequest(c, request, answer, ended);

        if (sendEc) co_return;
        if (answer.KeepAlive) {
            awaitNext(c, ended);
        } else if (*refusal != Refusal::None) {
            co_await closeGracefully(c.Sock);  // the refused rest is drained before the close
            co_return;
        } else {
            error_code ignored;
            c.Sock.shutdown(Socket::shutdown_send, ignored);
            co_return;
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

std::size_t RetainedBytes(const Loop& loop) noexcept {
    std::size_t bytes = 0;
    const Deadline& sentinel = loop.Connections;
    for (const Deadline* d = sentinel.Next; d != &sentinel; d = d->Next) {
        bytes += d->Memory->Retained();
    }
    return bytes;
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
                   ConnectionDone{&loop, &gate, site.Shared.Notes});
}

}  // namespace platform::http::detail
