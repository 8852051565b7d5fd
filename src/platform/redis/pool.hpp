#pragma once

// The sub-pool of one io_context and the connections in it; used by client.cpp only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/errors.hpp"
#include "platform/redis/client.hpp"
#include "platform/redis/protocol.hpp"

namespace platform::redis::detail {

// What a Client fixes at construction, shared with its sub-pools (which may outlive it).
struct Settings {
    Options Opts;
    std::uint64_t Id = 0;                             // unique in the process, never reused
    std::optional<boost::asio::ip::address> Address;  // Opts.Host when it is numeric
    std::string PortText;                             // Opts.Port in decimal, for the resolver
    // Tls only: the trusted CAs and protocol floor, shared by every connection of every
    // sub-pool (OpenSSL makes streams from one context on several threads safely).
    std::shared_ptr<boost::asio::ssl::context> Tls;
    // AUTH and SELECT as the options ask for them, in that order; empty for neither.
    std::vector<FormattedCommand> Greeting;
    // Connects that succeeded, on any sub-pool: one that backs off since fewer ends its back-off,
    // the server being back. Written after construction, as the next one is.
    mutable std::atomic<std::uint64_t> Connects{0};
    // When a command last waited PoolTimeout on any sub-pool without a connection coming free
    // (steady-clock nanoseconds; 0: never): a pool too small for its load, apart from a server
    // that does not answer. Stored on that path alone, which is rare and already slow.
    mutable std::atomic<std::int64_t> LastPoolTimeout{0};
};

// The stream kinds in the order of Transport, so that a Connection's index is its Kind. A
// variant keeps the TCP path free of type-erased calls and allocations: each command dispatches
// once on the index to code compiled for its stream.
using TcpStream = boost::asio::ip::tcp::socket;
using TlsStream = boost::asio::ssl::stream<TcpStream>;
using UnixStream = boost::asio::local::stream_protocol::socket;
using Stream = std::variant<TcpStream, TlsStream, UnixStream>;

// One connection to the server. Its stream and timer belong to the io_context of the sub-pool
// that opened it.
struct Connection {
    Connection(const boost::asio::any_io_executor& executor, const Settings& settings);

    Stream Socket;
    boost::asio::steady_timer Timer;  // the deadline of the connect, write or read under way
    ReplyReader Reader;
    std::vector<char> Buffer;  // what one read may take; the reader copies it
    std::chrono::steady_clock::time_point LastUsed;
};

// One command's write and its reply on `connection`, each within its own time-out. On any
// failure the connection's state is unknown and the caller must close it. The caller owns
// `connection`, `command` and `options` and awaits this call directly.
boost::asio::awaitable<Result<Reply>> Exchange(Connection& connection, std::string_view command,
                                               const Options& options);

class SubPool;

// The right to one connection of a sub-pool: either a connection or, until Connect fills it, a
// free place for one. On destruction it gives both back; the connection is closed unless
// KeepOpen said that its last exchange completed.
class Lease {
public:
    Lease(std::shared_ptr<SubPool> pool, std::unique_ptr<Connection> connection);
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    Connection* Get() const noexcept { return connection_.get(); }
    void Attach(std::unique_ptr<Connection> connection) { connection_ = std::move(connection); }
    void KeepOpen() noexcept { keepOpen_ = true; }

private:
    std::shared_ptr<SubPool> pool_;  // null once moved from
    std::unique_ptr<Connection> connection_;
    bool keepOpen_ = false;
};

// The connections that one io_context's commands share. Used only from that context's one thread,
// so nothing in it is locked. Owned by the context (ContextPools in client.cpp) and by the
// coroutines that are using it.
class SubPool : public std::enable_shared_from_this<SubPool> {
public:
    SubPool(boost::asio::any_io_executor executor, std::shared_ptr<const Settings> settings);
    ~SubPool();
    SubPool(const SubPool&) = delete;
    SubPool& operator=(const SubPool&) = delete;

    // An idle connection, else a place for a new one, else waits up to PoolTimeout for either.
    // Transport while connects back off and no place is taken up; Timeout when the wait ends.
    boost::asio::awaitable<Result<Lease>> Acquire();

    // Opens a connection into a lease that holds none: connects (and for TLS shakes hands and
    // checks the certificate), then sends the greeting. Transport, Timeout, or Redis when the
    // server refused AUTH or SELECT; at once Transport while backing off. Every failure starts
    // or lengthens the back-off. The caller owns `lease` and awaits this call directly.
    boost::asio::awaitable<Result<void>> Connect(Lease& lease);

    // The io_context is going: every connection is closed and nothing is lent any more.
    void Close();

    const Settings& Config() const noexcept { return *settings_; }

private:
    friend class Lease;
    struct Waiter;

    void release(std::unique_ptr<Connection> connection, bool keepOpen);
    void poolTimedOut();
    void connectFailed();
    void dequeue(Waiter* waiter);
    bool backingOff();
    void armSweep();
    void sweep();

    boost::asio::any_io_executor executor_;
    std::shared_ptr<const Settings> settings_;
    std::vector<std::unique_ptr<Connection>> idle_;  // by LastUsed: the front is the oldest
    std::size_t open_ = 0;                           // connections idle, lent or being opened
    std::deque<Waiter*> waiters_;  // first come, first served; each lives in its Acquire frame
    std::optional<boost::asio::steady_timer> sweep_;  // reset by Close
    bool sweepArmed_ = false;
    std::chrono::steady_clock::duration backoff_{};  // zero: not backing off
    std::chrono::steady_clock::time_point backoffUntil_{};
    std::uint64_t connectsAtFailure_ = 0;  // Settings::Connects when the back-off was last set
    bool closed_ = false;
};

}  // namespace platform::redis::detail
