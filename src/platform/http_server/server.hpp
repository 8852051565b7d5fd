#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "platform/errors.hpp"
#include "platform/http_server/exchange.hpp"
#include "platform/http_server/mode.hpp"
#include "platform/http_server/router.hpp"

namespace platform::notes {
class Sink;
}

namespace platform::http {

// Requests with a body above this many bytes get 413 and reach no handler.
inline constexpr std::size_t MAX_BODY = 1u << 20;

// The bounds on a connection that keep idle or slow peers from holding the bot's descriptors
// (ServerOptions takes them; the README lists them). All are checked by one sweep per event loop
// about once a second (SWEEP_PERIOD), so that no request arms or cancels a timer of its own; a
// connection is closed, without an answer, at most one sweep after its deadline.
//   HEADER_TIMEOUT  30 s to receive a request's head: from the connection's start, from the first
//                   byte after an idle wait, or from the end of the previous request when the next
//                   one is already buffered (pipelining).
//   IDLE_TIMEOUT    75 s for a keep-alive connection to start its next request (nginx's default).
//   IO_TIMEOUT      60 s to receive a request's body, and 60 s to send a reply that the socket
//                   did not take at once (nginx's client_body_timeout and send_timeout), each
//                   counted from when the wait began.
inline constexpr std::chrono::milliseconds HEADER_TIMEOUT{30'000};
inline constexpr std::chrono::milliseconds IDLE_TIMEOUT{75'000};
inline constexpr std::chrono::milliseconds IO_TIMEOUT{60'000};
inline constexpr std::chrono::milliseconds SWEEP_PERIOD{1'000};

// The admin listener's bounds, shorter: what asks there (a scraper, a health check with a time-out
// of a few seconds, a load balancer) sends its request at once and reads the answer at once, and
// a connection that does not must not hold one of its places for long.
//   ADMIN_HEADER_TIMEOUT  2 s to receive the request's head from the connection's start.
//   ADMIN_IO_TIMEOUT      10 s to receive a body, or to send the answer (a metrics page), as
//                         Prometheus's default scrape time-out.
inline constexpr std::chrono::milliseconds ADMIN_HEADER_TIMEOUT{2'000};
inline constexpr std::chrono::milliseconds ADMIN_IO_TIMEOUT{10'000};

// The memory that request bodies may hold reserved at once, over all event loops: 256 bodies of
// the largest size (at least BODY_MEMORY_LEAST, so that one of them fits). A body takes memory
// as its bytes arrive (body.hpp), so holding this much costs a peer half as many bytes sent,
// again within each body's time-out. Bodies over SMALL_BODY (16 KiB) may hold three quarters of
// it; a body that would need more is answered 503 with Retry-After and its connection closed,
// and the answers of everything else go on.
inline constexpr std::size_t BODY_MEMORY = 256 * MAX_BODY;
inline constexpr std::size_t BODY_MEMORY_LEAST = 2 * MAX_BODY;

// The descriptors that the inbound cap leaves to everything else. With MaxConnections 0, the
// public listener takes at most RLIMIT_NOFILE (after RaiseFileLimit) less this reserve, or half of
// RLIMIT_NOFILE when the limit is below twice the reserve. The reserve is what the process needs
// besides its inbound connections when all of them are busy:
//   RESERVED_FDS           512: the shared HTTP client (64 transfers per host to VK, Scryfall and
//                          the store, and curl's cache of 256 idle connections), its resolver
//                          threads, the standard streams, the control loop and the signal pipe.
//   RESERVED_FDS_PER_LOOP  16: per event loop its epoll, eventfd and timerfd, its two acceptors,
//                          and its Redis sub-pool of 10 connections.
//   ADMIN_MAX_CONNECTIONS  64: the admin listener's own cap, kept apart so that a flood of the
//                          public port never locks out a scrape or a health check.
// When accepting reaches the cap it stops until a connection closes (as nginx does at
// worker_connections); the connections waiting meanwhile stay in the kernel's backlog. The cap is
// shared out over the event loops (each loop's share is the cap divided by the loops, rounded up),
// as nginx's is per worker.
inline constexpr std::size_t RESERVED_FDS = 512;
inline constexpr std::size_t RESERVED_FDS_PER_LOOP = 16;
inline constexpr std::size_t ADMIN_MAX_CONNECTIONS = 64;

// The request log's queue: each event loop's lines wait in a ring of this many bytes (about 2,000
// lines) for the log's writer thread; when a ring is full (a standard output that takes nothing)
// further lines are dropped and counted, and the count is written once the output takes lines
// again. When serving ends, what is still queued gets LOG_FLUSH_TIMEOUT to be written.
inline constexpr std::size_t LOG_QUEUE_BYTES = 256u << 10;
inline constexpr std::chrono::milliseconds LOG_FLUSH_TIMEOUT{1'000};

// An address to listen on: a numeric IPv4 or IPv6 address and a TCP port. An empty Host is every
// local address (IPv6 with IPv4 mapped, or IPv4 alone on a host without IPv6); so is "::".
struct ListenAddress {
    std::string Host;
    std::uint16_t Port = 80;

    // ":80", "127.0.0.1:8080", "[::1]:8080": the form CARDBOT_LISTEN takes, and the messages show.
    std::string Text() const;
    bool operator==(const ListenAddress&) const = default;
};

// Why a server stopped serving.
struct StopCause {
    enum class Kind {
        None,           // it has not stopped (or never started)
        Requested,      // Server::Stop, or the server's destruction
        Signal,         // SIGTERM or SIGINT (Signal says which)
        AcceptFailure,  // accepting failed in a way that does not pass (Failure says how)
    };
    Kind What = Kind::None;
    int Signal = 0;
    boost::system::error_code Failure;
};

struct ServerOptions {
    ::platform::http::Mode Mode = ::platform::http::Mode::Debug;
    int LogFd = 1;  // the request log
    // Where start-up messages, notes and failure reports go: the process's sink, which outlives
    // the server. None: a sink of the server's own on ErrorFd.
    notes::Sink* Notes = nullptr;
    int ErrorFd = 2;
    // Event loops, each with its own thread and acceptor; 0: one per CPU this process may use.
    std::size_t Threads = 0;
    // The first SIGTERM or SIGINT stops as Stop does; from then on either signal ends the process
    // at once (_exit(0), from the signal handler, whatever is still running).
    bool HandleSignals = true;
    bool RaiseFileLimit = true;  // at Start, the soft RLIMIT_NOFILE is raised to the hard one
    // How long a stop waits for the background tasks already started.
    std::chrono::milliseconds StopTimeout{10'000};
    // Called on the server's control thread when a stop begins (Stop, or the first signal),
    // before the drain waits: where the application turns new work away and starts what the
    // drain must wait for besides (SpawnTask). Must not throw.
    std::function<void()> OnStop;
    // Called on the server's own control thread (never on a loop) each time the server has
    // turned quiet after activity: no connection opened or closed and no background task
    // started for a whole QuietPeriod, and no task running. Must not throw.
    std::function<void()> OnQuiet;
    std::chrono::milliseconds QuietPeriod{1000};
    // The connection bounds (see HEADER_TIMEOUT above); tests shorten them.
    std::chrono::milliseconds HeaderTimeout = HEADER_TIMEOUT;
    std::chrono::milliseconds IdleTimeout = IDLE_TIMEOUT;
    std::chrono::milliseconds IoTimeout = IO_TIMEOUT;
    // Inbound connections of the public listener at once, for the whole process; 0: derived from
    // RLIMIT_NOFILE (see RESERVED_FDS above).
    std::size_t MaxConnections = 0;
    std::size_t LogQueueBytes = LOG_QUEUE_BYTES;  // per event loop
    // Request bodies' memory at once (see BODY_MEMORY above).
    std::size_t BodyMemory = BODY_MEMORY;
    // The admin listener's address (its routes: HandleAdmin, admin.hpp); none: no admin
    // listener. It is a second listener of the same server with routes of its own, not a server
    // of its own: it then shares the server's lifecycle, so a readiness check sees the drain as
    // it happens, the listener stays open while the server drains and goes with the loops, and a
    // second server's signals are not needed for a request every few seconds. It runs on an
    // event loop of its own (one more thread), so that a scrape (which reads /proc) or a flood
    // of the admin port never stalls a callback, and a busy callback loop never delays a health
    // check or the probe behind it (SpawnAdminService). It is never in the request log, has a cap
    // of its own (ADMIN_MAX_CONNECTIONS) at which the oldest connection waiting for its peer is
    // closed to let a new one in, its bounds above (ADMIN_HEADER_TIMEOUT), and it closes each
    // connection after its answer.
    std::optional<ListenAddress> Admin;
    std::chrono::milliseconds AdminHeaderTimeout = ADMIN_HEADER_TIMEOUT;  // tests shorten it
};

// The HTTP/1.1 server: plain HTTP, one event loop per thread, each with its own acceptor on the
// shared port (SO_REUSEPORT). Every connection is a coroutine that serves its requests one after
// another (keep-alive, pipelining). Each request passes the chain: request log, failure recovery,
// then the route's handler, a 307 for a path that differs from a route's only by a trailing "/",
// or 404. Connections are bounded in time and number (HEADER_TIMEOUT, RESERVED_FDS above).
// Starting also ignores SIGPIPE for the process (platform::IgnoreSigpipe): a reader of the log that
// went away, or a peer that closed, is then a failed write, not the end of the process.
// Its parts, one role each: connection.hpp (read, answer, send, log), respond.hpp (a request's
// reply and its bytes), deadlines.hpp (the sweep of the connections' deadlines), listener.hpp
// (the acceptors, the cap and accept back-off), loop.hpp (an event loop), access_log.hpp (the
// request log, written by a thread of its own), recover.hpp (failure reports) and output.hpp (the
// server's notes), both through the note sink (platform/notes), metrics.hpp (its counters),
// admin.hpp (the admin listener's routes), stop_signals.hpp (SIGTERM and SIGINT), server.cpp
// (start and stop) and server_test_peer.hpp (what only tests ask of it).
class Server {
public:
    // Writes the debug-mode warnings.
    explicit Server(ServerOptions options);
    ~Server();  // stops at once when still serving
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Registers a route of the public listener before Start; writes its start-up message in
    // debug mode.
    void Handle(std::string method, std::string_view relativePath, std::string handlerName,
                Handler handler);
    // Registers a route of the admin listener (ServerOptions::Admin) before Start.
    void HandleAdmin(std::string method, std::string_view relativePath, std::string handlerName,
                     Handler handler);

    // Binds every acceptor to `address` (port 0: a free port chosen by the system), and the admin
    // listener's to its own, and starts the threads. Gives the public port, or why binding failed
    // (written on the error output; nothing is started then, and Start may be called again). Once
    // only: a server that has started (and maybe stopped since) refuses with
    // asio::error::already_started and is left as it was. No address: no public listener (the
    // loops serve the admin listener and the tasks alone), and the port given is 0.
    Result<std::uint16_t> Start(const std::optional<ListenAddress>& address);
    Result<std::uint16_t> Start(std::uint16_t port) { return Start(ListenAddress{"", port}); }

    // Blocks until the server has stopped: after Stop or a signal, once the background tasks
    // have finished or StopTimeout has passed, or at once after an accept failure that is not
    // temporary, whose error it gives (it was written on the error output when it happened).
    // Then writes what the request log still holds (within LOG_FLUSH_TIMEOUT) and returns.
    boost::system::error_code Wait();

    // Start, then Wait.
    boost::system::error_code Serve(const std::optional<ListenAddress>& address);
    boost::system::error_code Serve(std::uint16_t port) { return Serve(ListenAddress{"", port}); }

    // Stops accepting on the public listener, asks the services started with a stop to end and
    // lets them and the background tasks finish (as a first signal does); a second call ends at
    // once. Safe from any thread, also from a handler.
    void Stop();

    // Ends serving at once, whatever still runs, as the destructor does, and returns once the
    // loops have stopped: what is left on them (the frames of unfinished tasks) goes with the
    // server. For an owner whose objects the loops' tasks use and that must go before the server.
    // Not from a loop thread.
    void Halt();

    // Whether a stop has begun (the server drains, or has stopped). Safe from any thread.
    bool Draining() const noexcept;

    // What began the stop: its first cause (an accept failure while draining does not replace
    // the signal that began the drain). Safe from any thread; Kind::None before.
    StopCause Stopped() const;

    // How many requests the public listener has answered with `status` (one of the statuses the
    // metrics page counts one by one, else those of every other status): for figures of the
    // application's own that a status alone tells, such as bodies refused with 413 before any
    // handler saw them. Safe from any thread.
    std::uint64_t AnsweredOnPublicListener(unsigned status) const noexcept;

    // The port the admin listener got at Start (0 without one, or before Start): for what tells
    // an operator, or a test, where it listens.
    std::uint16_t AdminPort() const noexcept;

    // Starts `task` on one of the event loops (ServiceExecutor), after Start: a task of the
    // process's lifetime (a health probe) that the server neither counts as a background task nor
    // waits for; it ends with the loops. An exception that escapes it is reported as a failure of
    // `name`. Before Start the task is dropped unstarted.
    // With a `stop`, a service that a stop must let finish (an intake that reads events itself):
    // the first stop calls `stop` (on the server's control thread, after OnStop, at once when the
    // stop has begun already) before it waits for the background tasks, and the drain then waits
    // for this task too, within StopTimeout. `stop` must not block, and may be called after the
    // task has ended.
    void SpawnService(std::string name, boost::asio::awaitable<void> task,
                      std::function<void()> stop = {});
    // The executor of the loop that SpawnService starts its tasks on, for the objects of a
    // service (its timers); after Start.
    boost::asio::any_io_executor ServiceExecutor() const;
    // Starts `task` on ServiceExecutor's loop as a background task, as Exchange::Spawn does: a stop
    // waits for it (within StopTimeout). For work of the application's own stop, started from
    // OnStop.
    void SpawnTask(std::string name, boost::asio::awaitable<void> task);
    // As SpawnService without a stop, on the admin listener's loop (SpawnService's without an
    // admin listener): for a probe whose findings the admin routes report, which a busy callback
    // loop must not delay.
    void SpawnAdminService(std::string name, boost::asio::awaitable<void> task);

    // Starts `task` as a background task, as Exchange::Spawn does for a request (counted, waited
    // for by a stop within StopTimeout, an escaped exception reported), on the event loops in
    // turn: for the tasks of events that no request brought. After Start, from any thread; the
    // task must own what it uses. Before Start it is dropped unstarted.
    void Spawn(boost::asio::awaitable<void> task);

private:
    friend class ServerTestPeer;  // server_test_peer.hpp
    struct Impl;  // in server.cpp: the lifecycle, its control loop, the loops and the listeners
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
