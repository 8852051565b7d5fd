#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <sys/un.h>

#include <boost/asio/awaitable.hpp>

#include "platform/errors.hpp"
#include "platform/redis/reply.hpp"

namespace platform::redis {

// The longest socket path a sockaddr_un holds with its terminating NUL (107 bytes on Linux);
// Asio throws beyond it.
inline constexpr std::size_t MAX_SOCKET_PATH = sizeof(sockaddr_un{}.sun_path) - 1;

// How a connection reaches the server.
enum class Transport {
    Tcp,  // plain TCP to Host:Port
    // TLS 1.2 or later over TCP to Host:Port. The server's certificate must chain to a trusted CA
    // (OpenSSL's default store, which SSL_CERT_FILE and SSL_CERT_DIR replace part by part when
    // set, as for the HTTP client) and name Host (a DNS name, or an IP address for a literal).
    Tls,
    Unix,  // the unix-domain stream socket at Path
};

// Where the server is and how the pool treats it. The defaults are the cache's settings: the
// address of ParseUrl("redis://localhost:6379/0").
struct Options {
    Transport Kind = Transport::Tcp;
    std::string Host = "localhost";  // Tcp and Tls: a name (resolved off the loop, each address
                                     // tried in order) or a numeric IPv4 / IPv6 address
    std::uint16_t Port = 6379;
    std::string Path;  // Unix: the socket's path, at most MAX_SOCKET_PATH bytes
    // Sent on every new connection before the command that needed it, when Password is not
    // empty: "AUTH <Password>", or "AUTH <User> <Password>" when User is not empty (an ACL user).
    std::string User;
    std::string Password;
    // "SELECT <Database>" after AUTH on every new connection when not 0.
    std::uint32_t Database = 0;
    // Resolving, connecting and the TLS handshake together; AUTH and SELECT then have the write
    // and read time-outs of any command.
    std::chrono::milliseconds ConnectTimeout{5'000};
    std::chrono::seconds KeepAlive{300};  // TCP_KEEPIDLE and TCP_KEEPINTVL of every connection
    std::chrono::milliseconds WriteTimeout{3'000};  // sending one command
    std::chrono::milliseconds ReadTimeout{3'000};   // receiving its whole reply
    // Per io_context: with the server's one io_context per logical processor, 10 here makes the
    // 10 connections per logical processor of the whole process.
    std::size_t MaxConnections = 10;
    std::chrono::milliseconds PoolTimeout{4'000};    // waiting for a connection to come free
    std::chrono::milliseconds IdleTimeout{300'000};  // an idle connection is closed after it
    // After a failed connect, commands that need a new connection fail at once for a back-off
    // that starts here and doubles with each further failure up to MaxBackoff; a successful
    // connect ends it, on the loop that made it and on every other loop of the same Client. A dead
    // server then costs one failed connect per back-off period, not one per command, and once
    // it is back no loop goes on failing for the rest of its period.
    std::chrono::milliseconds MinBackoff{100};
    std::chrono::milliseconds MaxBackoff{3'200};

    bool operator==(const Options&) const = default;
};

namespace detail {
struct Settings;
}

// A pool of connections (TCP, TLS or a unix socket) to one Redis server, speaking RESP2 with
// hiredis's formatter and reader. Creating it opens nothing; connections are opened on demand.
// A new connection first sends AUTH and SELECT when the options ask for them, each awaited;
// then the command that needed it (never PING or HELLO). A failure of either, or an error reply
// to either, fails that command and closes the connection, and counts as a failed connect for
// the back-off; with neither asked for, the first thing sent is the command.
//
// Each io_context that issues commands has its own sub-pool (up to MaxConnections), so a
// connection's socket is only ever used from the context that opened it and the hot path takes
// no lock. The precondition that comes with it: such an io_context is run by one thread at a
// time (the server's model: one io_context per core, each run by its own thread). A sub-pool
// belongs to its io_context and is destroyed with it; destroying the Client leaves each
// sub-pool's connections to close when they idle out or when their io_context goes.
//
// One command borrows one connection for its write and its reply and is tried once. A
// connection on which the write or the reply failed or timed out is closed; one that got an
// error reply or nil goes back to the pool. An idle connection whose server hung up is noticed
// (a non-blocking peek of the socket: for TLS, any record that arrived unasked, a close_notify
// most likely) and dropped before it is used. While a sub-pool holds idle connections,
// its sweep timer keeps its io_context's run() from returning; tests use run_for.
class Client {
public:
    // Opens nothing. For Tls it reads the trusted CAs now (SSL_CERT_FILE and SSL_CERT_DIR
    // included), so they are fixed for the client's life.
    explicit Client(Options options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends one command, its arguments byte for byte (copied before this returns, so they need
    // not outlive the call), and gives the reply; a nil reply is a Reply of Kind::Nil (GET of an
    // absent key, SET NX of a key that exists: an answer, not a failure). Errors: Transport
    // (resolving, connecting, the TLS handshake or its certificate check, sending or receiving
    // failed; back-off after a failed connect), Timeout (connect, write, read, or no connection
    // came free in time), Parse (the reply is not RESP), Redis (an error reply, also to AUTH or
    // SELECT). Must be awaited on an executor of an io_context.
    // (No braced-list overload: g++ 12 rejects a braced list inside a co_await expression, so
    // callers build the arguments on the line before.)
    boost::asio::awaitable<Result<Reply>> Execute(std::span<const std::string_view> args) const;

    // When a command last failed with Timeout for want of a free connection (it waited
    // PoolTimeout in a sub-pool's queue: the pool is saturated, whether or not the server
    // answers); none yet. Safe from any thread.
    std::optional<std::chrono::steady_clock::time_point> LastPoolTimeout() const noexcept;

    const Options& Config() const noexcept;  // as given: for another client of the same server

private:
    std::shared_ptr<const detail::Settings> settings_;
};

}  // namespace platform::redis
