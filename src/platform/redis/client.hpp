#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/errors.hpp"
#include "platform/redis/reply.hpp"

namespace platform::redis {

// Where the server is and how the pool treats it. The defaults are the cache's settings.
struct Options {
    std::string Host = "localhost";  // a name (resolved off the loop, each address tried in
                                     // order) or a numeric IPv4 / IPv6 address
    std::uint16_t Port = 6379;
    std::chrono::milliseconds ConnectTimeout{5'000};  // resolving and connecting together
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
    // connect ends it. A dead server then costs one failed connect per back-off period, not one
    // per command.
    std::chrono::milliseconds MinBackoff{100};
    std::chrono::milliseconds MaxBackoff{3'200};
};

namespace detail {
struct Settings;
}

// A pool of TCP connections to one Redis server, speaking RESP2 with hiredis's formatter and
// reader. Creating it opens nothing; connections are opened on demand and the first thing sent
// on each is the command that needed it (no AUTH, SELECT, PING or HELLO).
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
// (a non-blocking peek) and dropped before it is used. While a sub-pool holds idle connections,
// its sweep timer keeps its io_context's run() from returning; tests use run_for.
class Client {
public:
    explicit Client(Options options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends one command, its arguments byte for byte (copied before this returns, so they need
    // not outlive the call), and gives the reply. Errors: Transport (resolving, connecting,
    // sending or receiving failed; back-off after a failed connect), Timeout (connect, write,
    // read, or no connection came free in time), Parse (the reply is not RESP), Redis (an
    // error reply), NotFound (a nil reply). Must be awaited on an executor of an io_context.
    // (No braced-list overload: g++ 12 rejects a braced list inside a co_await expression, so
    // callers build the arguments on the line before.)
    boost::asio::awaitable<Result<Reply>> Execute(std::span<const std::string_view> args) const;

private:
    std::shared_ptr<const detail::Settings> settings_;
};

}  // namespace platform::redis
