#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "platform/errors.hpp"
#include "platform/http_server/exchange.hpp"
#include "platform/http_server/mode.hpp"
#include "platform/http_server/router.hpp"

namespace platform::http {

// Requests with a body above this many bytes get 413 and reach no handler.
inline constexpr std::size_t MAX_BODY = 1u << 20;

struct ServerOptions {
    ::platform::http::Mode Mode = ::platform::http::Mode::Debug;
    int LogFd = 1;    // the request log
    int ErrorFd = 2;  // start-up messages, failure reports and notes
    // Event loops, each with its own thread and acceptor; 0: one per CPU this process may use.
    std::size_t Threads = 0;
    bool HandleSignals = true;   // the first SIGTERM or SIGINT stops, a second ends at once
    bool RaiseFileLimit = true;  // at Start, the soft RLIMIT_NOFILE is raised to the hard one
    // How long a stop waits for the background tasks already started.
    std::chrono::milliseconds StopTimeout{10'000};
    // Called on the server's own control thread (never on a loop) each time the server has
    // turned quiet after activity: no connection opened or closed and no background task
    // started for a whole QuietPeriod, and no task running. Must not throw.
    std::function<void()> OnQuiet;
    std::chrono::milliseconds QuietPeriod{1000};
};

// The HTTP/1.1 server: plain HTTP on every local address, one event loop per thread, each
// with its own acceptor on the shared port (SO_REUSEPORT). Every connection is a coroutine
// that serves its requests one after another (keep-alive, pipelining). Each request passes the
// chain: request log, failure recovery, then the route's handler, a 307 for a path that
// differs from a route's only by a trailing "/", or 404. No time-outs are set on connections.
// Starting also ignores SIGPIPE for the process (platform::IgnoreSigpipe): a reader of the log that
// went away, or a peer that closed, is then a failed write, not the end of the process.
// Its parts, one role each: connection.hpp (read, Respond, send, log), listener.hpp (the
// acceptors and accept back-off), loop.hpp (an event loop), and server.cpp (start and stop).
class Server {
public:
    // Writes the debug-mode warnings.
    explicit Server(ServerOptions options);
    ~Server();  // stops at once when still serving
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Registers a route before Start; writes its start-up message in debug mode.
    void Handle(std::string method, std::string_view relativePath, std::string handlerName,
                Handler handler);

    // Binds every acceptor to `port` (0: a free port chosen by the system) and starts the
    // threads. Gives the port listened on, or why binding failed (nothing is started then, and
    // Start may be called again). Once only: a server that has started (and maybe stopped
    // since) refuses with asio::error::already_started and is left as it was.
    Result<std::uint16_t> Start(std::uint16_t port);

    // Blocks until the server has stopped: after Stop or a signal, once the background tasks
    // have finished or StopTimeout has passed, or at once after an accept failure that is not
    // temporary, whose error it gives (it was written on the error output when it happened).
    boost::system::error_code Wait();

    // Start, then Wait. A failure to bind is written on the error output before it is given.
    boost::system::error_code Serve(std::uint16_t port);

    // Stops accepting and lets the background tasks finish (as a first signal does). Safe
    // from any thread, also from a handler.
    void Stop();

    std::size_t RunningTasks() const noexcept;

private:
    struct Impl;  // in server.cpp: the lifecycle, its control loop, the loops and the listener
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http
