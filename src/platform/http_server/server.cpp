#include "platform/http_server/server.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "platform/http_server/access_log.hpp"
#include "platform/http_server/clock.hpp"
#include "platform/http_server/output.hpp"
#include "platform/http_server/path.hpp"
#include "platform/http_server/recover.hpp"
#include "platform/http_server/sniff.hpp"
#include "platform/sigpipe.hpp"

// g++ 12 takes the coroutine frames' own operator delete (asio's awaitable frames recycle
// their memory) for a mismatch with their operator new, depending on what it inlines: a false
// -Wmismatched-new-delete, silenced for this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

namespace {

// Every coroutine of the server runs on one loop's io_context: its executor type is named, not
// type-erased, which spares a conversion and an indirect call on every operation.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <class T = void>
using Task = asio::awaitable<T, Executor>;
constexpr auto USE_AWAITABLE = asio::use_awaitable_t<Executor>{};
constexpr auto AS_TUPLE = asio::as_tuple(asio::use_awaitable_t<Executor>{});
using Parser = beast::http::request_parser<Body, ArenaAllocator<char>>;

constexpr std::uint32_t HEADER_LIMIT = 64u << 10;  // request line and headers, in bytes
constexpr int BACKLOG = 4096;                      // the kernel caps it at net.core.somaxconn
// Connections taken from the backlog in one go before the loop lets their coroutines start.
constexpr std::size_t ACCEPT_BATCH = 64;
constexpr auto FIRST_ACCEPT_PAUSE = 5ms;
constexpr auto LAST_ACCEPT_PAUSE = 1000ms;
// After a reply that closes the connection early (413, 400), the rest of the request is read
// and dropped for a while, so that closing with unread data does not reset the connection
// before the peer has read the reply.
constexpr auto LINGER_TIME = 1000ms;
constexpr std::size_t LINGER_BYTES = 4u << 20;
constexpr std::size_t CHAIN_LENGTH = 3;  // request log, recovery, the route's handler
// Pipelined requests are parsed from the buffer and answered without waiting: after this many
// in a row the connection lets the loop's other work run.
constexpr unsigned REQUESTS_PER_TURN = 32;

constexpr std::string_view NOT_FOUND_BODY = "404 page not found";

std::size_t usableCpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

void raiseFileLimit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Accept failures that concern one connection or a passing shortage; any other ends serving.
bool isTemporaryAcceptFailure(const error_code& ec) noexcept {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case ECONNRESET:
        case EINTR:
        case EPERM:  // a firewall rule refused the connection
        case ETIMEDOUT:
        // errors pending on the new connection, which accept(2) passes on (see its manual)
        case EPROTO:
        case ENOPROTOOPT:
        case ENETDOWN:
        case ENONET:
        case EHOSTDOWN:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

bool isHttpError(const error_code& ec) noexcept {
    return ec.category() == beast::http::make_error_code(beast::http::error::bad_method).category();
}

std::string hostOf(const tcp::endpoint& peer) {
    const auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// The whole response in one buffer, for one write.
void serialize(std::string& out, const detail::Response& response, unsigned version, bool keepAlive,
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
    if (contentType.empty() && !response.Body.empty())
        contentType = SniffContentType(response.Body);
    if (!contentType.empty()) out.append("Content-Type: "sv).append(contentType).append("\r\n"sv);
    if (!response.Location.empty())
        out.append("Location: "sv).append(response.Location).append("\r\n"sv);
    out.append("Date: "sv).append(HttpDate()).append("\r\n"sv);
    out.append("Content-Length: "sv);
    AppendDecimal(out, response.Body.size());
    out.append("\r\n"sv);
    if (!keepAlive) {
        out.append("Connection: close\r\n"sv);
    } else if (version == 10) {
        out.append("Connection: keep-alive\r\n"sv);
    }
    out.append("\r\n"sv);
    if (!headRequest) out.append(response.Body);
}

void setPlainReply(detail::Response& response, unsigned status, std::string_view body) {
    response.Status = status;
    response.Fixed = true;
    response.ContentType = "text/plain";
    response.Body = body;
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

// Sends all of `data`: at once when the socket takes it, else the rest asynchronously. The
// caller owns the socket and the data, and awaits this directly.
Task<std::pair<error_code, std::size_t>> sendAll(Socket& socket, std::string_view data) {
    error_code ec;
    std::size_t sent = sendNow(socket, data, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [rest, n] = co_await asio::async_write(
            socket, asio::buffer(data.data() + sent, data.size() - sent), AS_TUPLE);
        ec = rest;
        sent += n;
    }
    co_return std::pair{ec, sent};
}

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

}  // namespace

struct Worker;

struct Server::Impl {
    explicit Impl(ServerOptions opts)
        : options(opts), log(opts.LogFd, RequestLog::WantsColour(opts.LogFd)) {
        shared.Mode = opts.Mode;
        shared.ErrorFd = opts.ErrorFd;
    }

    bool debug() const noexcept { return options.Mode == Mode::Debug; }
    void note(std::string_view text) const {
        std::string line(SERVER_TAG);
        line.append(" "sv).append(text).append("\n"sv);
        WriteWhole(options.ErrorFd, line);
    }

    Result<std::uint16_t> bindAll(std::uint16_t port);
    void beginStop();
    void pollDrain();
    void checkQuiet();
    void finish();
    void acceptFailed(const error_code& ec);

    ServerOptions options;
    detail::ServerShared shared;  // outlives the workers, whose frames count tasks in it
    Router router;
    RequestLog log;
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;

    // The control loop (its own thread): signals, stopping. Its I/O objects come after it.
    asio::io_context control{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> controlGuard;
    std::optional<asio::signal_set> signals;
    std::optional<asio::steady_timer> drainTimer;
    std::optional<asio::steady_timer> quietTimer;  // only with options.OnQuiet
    // Control thread only.
    bool stopping = false;
    std::uint64_t lastActivity = 0;  // connections opened and closed, tasks started
    bool active = false;             // activity seen since the last call of OnQuiet
    bool finishing = false;
    std::chrono::steady_clock::time_point drainDeadline;
    error_code failure;  // written before `finished` is set, read after

    std::mutex mutex;
    std::condition_variable changed;
    bool started = false;
    bool finished = false;
    bool joined = false;
};

// One event loop with its thread's acceptor. Coroutines on the loop hold a Worker*: the
// worker outlives its loop's frames (its io_context is destroyed first, below).
struct Worker {
    explicit Worker(Server::Impl& s) : server(s) {}
    Server::Impl& server;
    asio::io_context context{1};
    // I/O objects of `context` are declared after it, so that they go before it.
    std::optional<Acceptor> acceptor;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    // Connections opened and closed: written by this loop's thread alone, read by the control
    // thread to tell when the server has turned quiet.
    std::atomic<std::uint64_t> connectionEvents{0};
    void countConnectionEvent() noexcept {
        connectionEvents.store(connectionEvents.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
    }
};

namespace {

// Counts the connection's end; reports an exception that escaped its coroutine (a fault of
// the server itself).
struct ConnectionDone {
    Worker* Loop;
    void operator()(const std::exception_ptr& failure) const {
        Loop->countConnectionEvent();
        if (failure)
            ReportTaskFailure(Loop->server.options.ErrorFd, FailureText(failure), "a connection");
    }
};

// The route's handler inside the failure recovery: an escaped exception is reported and the
// exchange ends with 500 (refused, and noted in debug mode, when the status was fixed).
void runHandler(const Route& route, Exchange& exchange, const Server::Impl& server) {
    try {
        route.Handle(exchange);
    } catch (...) {
        ReportFailure(server.options.ErrorFd, server.options.Mode,
                      FailureText(std::current_exception()), exchange.Head());
        exchange.FixStatus(500);
    }
}

// Answers a request whose head could not be read, when an answer helps, and ends the connection.
Task<> refuseMalformed(Socket& socket, const error_code& ec) {
    if (!isHttpError(ec) || ec == beast::http::error::end_of_stream ||
        ec == beast::http::error::partial_message) {
        co_return;  // the peer closed or the connection failed: nobody to answer
    }
    const bool tooLong = ec == beast::http::error::header_limit;
    detail::Response response;
    setPlainReply(response, tooLong ? 431 : 400,
                  tooLong ? "431 request header fields too large" : "400 bad request");
    std::string out;
    serialize(out, response, 11, false, false);
    auto [wec, n] = co_await sendAll(socket, out);
    if (!wec) co_await closeGracefully(socket);
}

// Feeds what the connection has buffered to `parser`, reading more as needed, until the header
// (or, with `whole`, the whole request) is complete. Parsing from the buffer directly costs no
// trip through the loop when the request is there already, the usual case for a body. The
// caller owns the socket, the buffer and the parser, and awaits this directly.
Task<error_code> readRequest(Socket& socket, beast::flat_buffer& buffer, Parser& parser,
                             bool whole) {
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
        if (complete()) co_return error_code{};
        const std::size_t room =
            std::clamp<std::size_t>(buffer.capacity() - buffer.size(), 1536, 65536);
        auto [ec, n] = co_await socket.async_read_some(buffer.prepare(room), AS_TUPLE);
        if (ec == asio::error::eof) {
            co_return parser.got_some() ? beast::http::error::partial_message
                                        : beast::http::error::end_of_stream;
        }
        if (ec) co_return ec;
        buffer.commit(n);
    }
}

Task<> serveConnection(Socket socket, std::string peerHost, Worker* worker) {
    Server::Impl& server = worker->server;
    const Executor executor = worker->context.get_executor();
    beast::flat_buffer buffer;
    // Reused by every request of the connection, so that a request costs no allocation here
    // once they have grown.
    RequestArena arena;
    detail::Response response;
    std::string decodedPath;
    std::string cleanPath;
    std::string out;
    std::string lost;
    for (unsigned served = 1;; ++served) {
        if (served % REQUESTS_PER_TURN == 0) co_await asio::post(executor, USE_AWAITABLE);
        arena.reset();  // the previous request's parser is gone, with all it took
        const ArenaAllocator<char> allocator(arena);
        Parser parser(std::piecewise_construct, std::make_tuple(allocator),
                      std::make_tuple(allocator));
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(boost::none);  // Content-Length is checked below, before any body
        const error_code headEc = co_await readRequest(socket, buffer, parser, false);
        if (headEc) {
            co_await refuseMalformed(socket, headEc);
            co_return;
        }
        IncomingRequest& request = parser.get();

        bool tooLarge = parser.content_length() && *parser.content_length() > MAX_BODY;
        if (!tooLarge && !parser.is_done()) {
            if (request.version() == 11 &&
                beast::iequals(request[beast::http::field::expect], "100-continue")) {
                static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [ec, n] = co_await sendAll(socket, CONTINUE);
                if (ec) co_return;
            }
            parser.body_limit(MAX_BODY);  // bounds a chunked body while it is read
            const error_code bodyEc = co_await readRequest(socket, buffer, parser, true);
            if (bodyEc == beast::http::error::body_limit) {
                tooLarge = true;
            } else if (bodyEc) {
                co_await refuseMalformed(socket, bodyEc);
                co_return;
            }
        }

        // The chain: from the request read whole to its reply sent.
        const auto started = std::chrono::steady_clock::now();
        const std::string_view method = request.method_string();
        const TargetParts target = SplitTarget(request.target());
        const bool keepAlive = !tooLarge && request.keep_alive();
        response.reset();
        if (tooLarge) {
            setPlainReply(response, 413, "413 request body too large");
        } else if (!PercentDecode(target.Path, decodedPath)) {
            setPlainReply(response, 400, "400 bad request: malformed percent-encoding");
        } else {
            CleanPath(decodedPath, cleanPath);
            if (const Route* route = server.router.Find(method, cleanPath)) {
                Exchange exchange(request, cleanPath, target.Query, response, executor,
                                  server.shared);
                runHandler(*route, exchange, server);
            } else if (const Route* near = server.router.FindTrailingSlash(method, cleanPath)) {
                response.Status = 307;
                response.Location = near->Path;
                if (!target.Query.empty()) response.Location.append("?"sv).append(target.Query);
            } else {
                setPlainReply(response, 404, NOT_FOUND_BODY);
            }
        }

        serialize(out, response, request.version(), keepAlive,
                  request.method() == beast::http::verb::head);
        // sendAll's first step, taken here: the reply nearly always fits the socket's buffer,
        // and a request then costs no coroutine frame for sending it.
        error_code writeEc;
        std::size_t written = sendNow(socket, out, writeEc);
        if (writeEc == asio::error::would_block || writeEc == asio::error::try_again) {
            auto [restEc, restSent] =
                co_await sendAll(socket, std::string_view(out).substr(written));
            writeEc = restEc;
            written += restSent;
        }
        const auto elapsed = std::chrono::steady_clock::now() - started;
        lost.clear();
        if (writeEc && IsConnectionLost(writeEc)) {
            lost = writeEc.message();
            ReportLostReply(server.options.ErrorFd, lost, request.base());
        } else if (writeEc) {
            ReportFailure(server.options.ErrorFd, server.options.Mode,
                          "writing the reply: " + writeEc.message(), request.base());
            if (written == 0) {
                response.reset();
                response.Status = 500;
                serialize(out, response, request.version(), false, false);
                co_await sendAll(socket, out);
            }
        }
        const std::string_view client =
            ClientAddress(request["X-Forwarded-For"], request["X-Real-Ip"], peerHost);
        server.log.Write(
            LogEntry{response.Status, elapsed, client, method, target.Path, target.Query, lost});
        if (writeEc) co_return;
        if (!keepAlive) {
            if (tooLarge) {
                co_await closeGracefully(socket);
            } else {
                error_code ignored;
                socket.shutdown(Socket::shutdown_send, ignored);
            }
            co_return;
        }
    }
}
void startConnection(Worker* worker, Socket socket, const tcp::endpoint& peer) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);  // for sendNow; asynchronous operations are unaffected
    worker->countConnectionEvent();
    asio::co_spawn(worker->context, serveConnection(std::move(socket), hostOf(peer), worker),
                   ConnectionDone{worker});
}

// Takes every connection waiting in the backlog at each wake-up (non-blocking accepts until
// the backlog is empty), so that a burst of new connections is admitted at once rather than
// one per turn of the loop.
Task<> acceptLoop(Worker* worker) {
    Acceptor& acceptor = *worker->acceptor;
    acceptor.non_blocking(true);
    Timer timer(worker->context.get_executor());
    std::chrono::milliseconds pause{0};
    std::size_t batch = 0;
    for (;;) {
        Socket socket(worker->context.get_executor());
        tcp::endpoint peer;
        error_code ec;
        acceptor.accept(socket, peer, ec);
        if (!ec) {
            pause = 0ms;
            startConnection(worker, std::move(socket), peer);
            if (++batch == ACCEPT_BATCH) {
                batch = 0;
                co_await asio::post(worker->context.get_executor(), USE_AWAITABLE);
            }
            continue;
        }
        batch = 0;
        if (!acceptor.is_open()) co_return;  // closed by a stop
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [waitEc] = co_await acceptor.async_wait(Acceptor::wait_read, AS_TUPLE);
            if (!acceptor.is_open()) co_return;
            if (waitEc) {
                worker->server.acceptFailed(waitEc);
                co_return;
            }
            continue;
        }
        if (isTemporaryAcceptFailure(ec)) {
            pause = pause == 0ms ? FIRST_ACCEPT_PAUSE : std::min(pause * 2, LAST_ACCEPT_PAUSE);
            worker->server.note("accept failed: " + ec.message() + "; retrying in " +
                                std::to_string(pause.count()) + "ms");
            timer.expires_after(pause);
            co_await timer.async_wait(AS_TUPLE);
            continue;
        }
        worker->server.acceptFailed(ec);
        co_return;
    }
}

struct AcceptLoopDone {
    int ErrorFd;
    void operator()(const std::exception_ptr& failure) const {
        if (failure) ReportTaskFailure(ErrorFd, FailureText(failure), "the accept loop");
    }
};

error_code setReusePort(Acceptor& acceptor) {
    const int on = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        return {errno, boost::system::system_category()};
    }
    return {};
}

}  // namespace

// Every acceptor binds the same port with SO_REUSEPORT, so that the kernel spreads new
// connections over the loops. For a fixed port, a probe without SO_REUSEPORT binds first: it
// fails when anyone listens there, even another process that set SO_REUSEPORT itself, which
// the acceptors alone would silently share the port with.
Result<std::uint16_t> Server::Impl::bindAll(std::uint16_t port) {
    error_code ec;
    asio::ip::address any = asio::ip::address_v6::any();
    {
        tcp::acceptor probe(control);
        probe.open(tcp::v6(), ec);
        if (ec) {
            any = asio::ip::address_v4::any();  // no IPv6 on this host
            ec.clear();
            probe.open(tcp::v4(), ec);
        }
        if (ec) return ec;
        if (any.is_v6()) probe.set_option(asio::ip::v6_only(false), ec);
        probe.set_option(asio::socket_base::reuse_address(true), ec);
        if (port != 0) {
            probe.bind(tcp::endpoint(any, port), ec);
            if (ec) return ec;
        }
    }
    for (auto& worker : workers) {
        auto& acceptor = worker->acceptor.emplace(worker->context.get_executor());
        acceptor.open(any.is_v6() ? tcp::v6() : tcp::v4(), ec);
        if (ec) return ec;
        if (any.is_v6()) acceptor.set_option(asio::ip::v6_only(false), ec);
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (ec) return ec;
        if ((ec = setReusePort(acceptor))) return ec;
        acceptor.bind(tcp::endpoint(any, port), ec);
        if (ec) return ec;
        acceptor.listen(BACKLOG, ec);
        if (ec) return ec;
        port = acceptor.local_endpoint().port();
    }
    return port;
}

void Server::Impl::beginStop() {
    if (finishing) return;
    if (stopping) {  // a second request to stop ends at once
        finish();
        return;
    }
    stopping = true;
    for (auto& worker : workers) {
        Worker* w = worker.get();
        asio::post(w->context, [w] {
            error_code ignored;
            if (w->acceptor) w->acceptor->close(ignored);
        });
    }
    drainDeadline = std::chrono::steady_clock::now() + options.StopTimeout;
    pollDrain();
}

// Stopping waits for the background tasks by polling their count: only while stopping, and
// every 10 ms is far below the time a task takes.
void Server::Impl::pollDrain() {
    if (finishing) return;
    if (shared.Tasks.load(std::memory_order_acquire) == 0 ||
        std::chrono::steady_clock::now() >= drainDeadline) {
        finish();
        return;
    }
    drainTimer->expires_after(10ms);
    drainTimer->async_wait([this](const error_code& ec) {
        if (!ec) pollDrain();
    });
}

// Polled once per QuietPeriod while serving: cheap (a few relaxed loads), and the hook it calls
// is meant for work that would disturb a busy server.
void Server::Impl::checkQuiet() {
    if (stopping) return;
    std::uint64_t activity = shared.Spawned.load(std::memory_order_relaxed);
    for (const auto& worker : workers)
        activity += worker->connectionEvents.load(std::memory_order_relaxed);
    if (activity != lastActivity) {
        lastActivity = activity;
        active = true;
    } else if (active && shared.Tasks.load(std::memory_order_acquire) == 0) {
        active = false;
        options.OnQuiet();
    }
    quietTimer->expires_after(options.QuietPeriod);
    quietTimer->async_wait([this](const error_code& ec) {
        if (!ec) checkQuiet();
    });
}

void Server::Impl::finish() {
    if (finishing) return;
    finishing = true;
    for (auto& worker : workers) {
        worker->guard.reset();
        worker->context.stop();
    }
    error_code ignored;
    if (signals) signals->cancel(ignored);
    drainTimer->cancel();
    if (quietTimer) quietTimer->cancel();
    controlGuard.reset();
    control.stop();
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    changed.notify_all();
}

void Server::Impl::acceptFailed(const error_code& ec) {
    note("accept failed: " + ec.message() + "; serving ends");
    asio::post(control, [this, ec] {
        if (!failure) failure = ec;
        finish();
    });
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(options)) {
    if (impl_->debug()) {
        impl_->note(
            "warning: server created with the request log and the failure recovery attached to "
            "every route and to the not-found answer");
        impl_->note(std::string("warning: running in debug mode; set ") + MODE_VARIABLE +
                    "=release (or test) in production to drop these messages");
    }
}

Server::~Server() {
    bool running = false;
    {
        std::lock_guard lock(impl_->mutex);
        running = impl_->started && !impl_->joined;
    }
    if (running) {
        asio::post(impl_->control, [impl = impl_.get()] { impl->finish(); });
        Wait();
    }
}

void Server::Handle(std::string method, std::string_view relativePath, std::string handlerName,
                    Handler handler) {
    const Route& route = impl_->router.Add(std::move(method), relativePath, std::move(handlerName),
                                           std::move(handler));
    if (!impl_->debug()) return;
    impl_->note("route " + route.Method + " " + route.Path + " -> " + route.HandlerName + " (" +
                std::to_string(CHAIN_LENGTH) + " handlers: request log, recovery, " +
                route.HandlerName + ")");
    if (route.Path.size() > 1) {
        const std::string other = route.Path.back() == '/'
                                      ? route.Path.substr(0, route.Path.size() - 1)
                                      : route.Path + "/";
        impl_->note("route " + route.Method + " " + other + " -> 307 redirect to " + route.Path +
                    " (trailing slash)");
    }
}

Result<std::uint16_t> Server::Start(std::uint16_t port) {
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.started) return make_error_code(Errc::Transport);
    }
    if (impl.options.RaiseFileLimit) raiseFileLimit();
    IgnoreSigpipe();

    const std::size_t loops = impl.options.Threads == 0 ? usableCpus() : impl.options.Threads;
    for (std::size_t i = 0; i < loops; ++i) impl.workers.push_back(std::make_unique<Worker>(impl));
    auto bound = impl.bindAll(port);
    if (!bound) {
        impl.workers.clear();
        return bound.error();
    }
    if (impl.debug()) {
        impl.note("listening for HTTP on :" + std::to_string(*bound) + " (" +
                  std::to_string(loops) + " event loops)");
    }

    impl.drainTimer.emplace(impl.control);
    if (impl.options.OnQuiet) {
        impl.quietTimer.emplace(impl.control, impl.options.QuietPeriod);
        impl.quietTimer->async_wait([&impl](const error_code& ec) {
            if (!ec) impl.checkQuiet();
        });
    }
    impl.controlGuard.emplace(impl.control.get_executor());
    if (impl.options.HandleSignals) {
        impl.signals.emplace(impl.control, SIGINT, SIGTERM);
        // Re-armed after each signal: the first stops gracefully, the second at once.
        struct OnSignal {
            Impl* Server;
            void operator()(const error_code& ec, int) const {
                if (ec) return;
                Server->beginStop();
                Server->signals->async_wait(*this);
            }
        };
        impl.signals->async_wait(OnSignal{&impl});
    }
    for (auto& worker : impl.workers) {
        asio::co_spawn(worker->context, acceptLoop(worker.get()),
                       AcceptLoopDone{impl.options.ErrorFd});
    }
    {
        std::lock_guard lock(impl.mutex);
        impl.started = true;
    }
    impl.threads.emplace_back([&impl] { impl.control.run(); });
    for (auto& worker : impl.workers) {
        impl.threads.emplace_back([w = worker.get()] { w->context.run(); });
    }
    return *bound;
}

boost::system::error_code Server::Wait() {
    Impl& impl = *impl_;
    std::unique_lock lock(impl.mutex);
    if (!impl.started) return {};
    impl.changed.wait(lock, [&] { return impl.finished; });
    if (!impl.joined) {
        impl.joined = true;
        lock.unlock();
        for (auto& thread : impl.threads) thread.join();
    }
    return impl.failure;
}

boost::system::error_code Server::Serve(std::uint16_t port) {
    auto bound = Start(port);
    if (!bound) {
        impl_->note("cannot listen on :" + std::to_string(port) + ": " + bound.error().message());
        return bound.error();
    }
    return Wait();
}

void Server::Stop() {
    asio::post(impl_->control, [impl = impl_.get()] { impl->beginStop(); });
}

std::size_t Server::RunningTasks() const noexcept {
    return impl_->shared.Tasks.load(std::memory_order_acquire);
}

}  // namespace platform::http
