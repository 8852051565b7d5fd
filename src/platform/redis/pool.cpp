#include "platform/redis/pool.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/awaitable.hpp"
#include "platform/metrics/registry.hpp"

namespace platform::redis::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

// Enough for a typical cached price list in one read; longer replies take several.
constexpr std::size_t READ_CHUNK = 16 * 1024;

// Made at start, like the commands' series, so that it is on the page before the first.
const metrics::Counter poolTimeouts(
    "cardbot_redis_pool_timeouts_total",
    "Redis commands that found no connection of the pool free within its wait.");

template <Transport kind>
constexpr std::size_t INDEX = static_cast<std::size_t>(kind);
static_assert(std::is_same_v<std::variant_alternative_t<INDEX<Transport::Tcp>, Stream>, TcpStream>);
static_assert(std::is_same_v<std::variant_alternative_t<INDEX<Transport::Tls>, Stream>, TlsStream>);
static_assert(
    std::is_same_v<std::variant_alternative_t<INDEX<Transport::Unix>, Stream>, UnixStream>);

Stream makeStream(const asio::any_io_executor& executor, const Settings& settings) {
    switch (settings.Opts.Kind) {
        case Transport::Tls:
            return Stream(std::in_place_index<INDEX<Transport::Tls>>, executor, *settings.Tls);
        case Transport::Unix:
            return Stream(std::in_place_index<INDEX<Transport::Unix>>, executor);
        case Transport::Tcp:
            break;
    }
    return Stream(std::in_place_index<INDEX<Transport::Tcp>>, executor);
}

// True when an idle connection can no longer carry a command: the server closed it (a restart,
// its own idle timeout) or sent bytes that nobody asked for. One non-blocking peek of the socket.
// Under TLS the peek sees records: one that arrived after the last reply is most likely the
// close_notify of a hang-up; a rarer post-handshake message (a key update) costs only a new
// connection. The session tickets a TLS 1.3 server sends after the handshake come before the
// first reply, whose read consumes them. Plaintext that OpenSSL decrypted and nobody read is a
// reply nobody asked for. (Ciphertext that Asio's engine read ahead stays out of sight; a Redis
// server sends nothing unasked outside pub/sub, which this client does not speak.)
bool unusable(Stream& stream) {
    if (auto* tls = std::get_if<TlsStream>(&stream);
        tls && ::SSL_pending(tls->native_handle()) > 0) {
        return true;
    }
    const int fd = std::visit([](auto& s) { return s.lowest_layer().native_handle(); }, stream);
    char byte = 0;
    const auto n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    return true;
}

// No Nagle delay for the one write of each command; keep-alive probes after KeepAlive of silence
// and then every KeepAlive. Options the system refuses are left at its defaults.
void tune(tcp::socket& socket, std::chrono::seconds keepAlive) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int seconds = static_cast<int>(keepAlive.count());
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// A name lookup runs on Asio's resolver thread, where getaddrinfo cannot be interrupted. The
// lookup therefore owns its state, so that the command can leave at its deadline while the
// lookup finishes on its own.
struct Lookup {
    explicit Lookup(const asio::any_io_executor& executor) : Resolver(executor), Wake(executor) {}

    tcp::resolver Resolver;
    asio::steady_timer Wake;  // cancelled when the lookup ends; expires at the deadline
    bool Done = false;
    boost::system::error_code Error;
    tcp::resolver::results_type Results;
};

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const Settings& settings,
                                                            Clock::time_point deadline) {
    auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor);
    lookup->Wake.expires_at(deadline);
    auto onResolved = [lookup](const boost::system::error_code& ec,
                               tcp::resolver::results_type results) {
        lookup->Done = true;
        lookup->Error = ec;
        lookup->Results = std::move(results);
        lookup->Wake.cancel();
    };
    lookup->Resolver.async_resolve(settings.Opts.Host, settings.PortText, std::move(onResolved));
    co_await lookup->Wake.async_wait(AS_TUPLE);
    if (!lookup->Done) {
        lookup->Resolver.cancel();
        co_return Errc::Timeout;
    }
    if (lookup->Error || lookup->Results.empty()) co_return Errc::Transport;
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : lookup->Results) endpoints.push_back(entry.endpoint());
    co_return endpoints;
}

// What an operation raced against a connection's timer came to (`outcome`, the variant of
// `op || timer.async_wait(AS_TUPLE)`, the operation's error code first): Timeout when the timer
// won, Transport when the operation failed.
template <class Outcome>
Result<void> settled(const Outcome& outcome) {
    if (outcome.index() == 1) return Errc::Timeout;
    if (std::get<0>(std::get<0>(outcome))) return Errc::Transport;
    return {};
}

// Resolves (unless the host is numeric) and connects to the addresses in the order given, by
// `deadline`. The caller owns `socket` and `timer` and awaits this call directly.
asio::awaitable<Result<void>> dialTcp(tcp::socket& socket, asio::steady_timer& timer,
                                      const Settings& settings, Clock::time_point deadline) {
    std::vector<tcp::endpoint> endpoints;
    if (settings.Address) {
        endpoints.emplace_back(*settings.Address, settings.Opts.Port);
    } else {
        auto resolved = co_await resolve(settings, deadline);
        if (!resolved) co_return resolved.error();
        endpoints = std::move(*resolved);
    }
    timer.expires_at(deadline);
    const auto connected = settled(
        co_await (asio::async_connect(socket, endpoints, AS_TUPLE) || timer.async_wait(AS_TUPLE)));
    if (connected) tune(socket, settings.Opts.KeepAlive);
    co_return connected;
}

// SSL_set_tlsext_host_name without its macro's C cast.
bool sendServerName(SSL* ssl, const char* host) {
    return ::SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                      const_cast<char*>(host)) == 1;
}

// The client's side of the handshake, by `deadline`: SNI for a host name, and the certificate
// checked for the host name or the address literal (OpenSSL fails the handshake otherwise).
asio::awaitable<Result<void>> shakeHands(TlsStream& stream, asio::steady_timer& timer,
                                         const Settings& settings, Clock::time_point deadline) {
    SSL* ssl = stream.native_handle();
    const char* host = settings.Opts.Host.c_str();
    const bool named = settings.Address
                           ? ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), host) == 1
                           : sendServerName(ssl, host) && ::SSL_set1_host(ssl, host) == 1;
    if (!named) co_return Errc::Transport;
    timer.expires_at(deadline);
    co_return settled(co_await (stream.async_handshake(asio::ssl::stream_base::client, AS_TUPLE) ||
                                timer.async_wait(AS_TUPLE)));
}

asio::awaitable<Result<void>> dialUnix(UnixStream& socket, asio::steady_timer& timer,
                                       const std::string& path, Clock::time_point deadline) {
    if (path.size() > MAX_SOCKET_PATH) co_return Errc::Transport;
    timer.expires_at(deadline);
    co_return settled(co_await (socket.async_connect(UnixStream::endpoint_type(path), AS_TUPLE) ||
                                timer.async_wait(AS_TUPLE)));
}

// Connects the connection's stream, all within ConnectTimeout: resolving, connecting and for
// TLS the handshake. The caller owns `connection` and awaits this call directly.
asio::awaitable<Result<void>> dial(Connection& connection, const Settings& settings) {
    const auto deadline = Clock::now() + settings.Opts.ConnectTimeout;
    if (auto* local = std::get_if<UnixStream>(&connection.Socket)) {
        co_return co_await dialUnix(*local, connection.Timer, settings.Opts.Path, deadline);
    }
    if (auto* tls = std::get_if<TlsStream>(&connection.Socket)) {
        const auto dialed =
            co_await dialTcp(tls->next_layer(), connection.Timer, settings, deadline);
        if (!dialed) co_return dialed;
        co_return co_await shakeHands(*tls, connection.Timer, settings, deadline);
    }
    co_return co_await dialTcp(std::get<TcpStream>(connection.Socket), connection.Timer, settings,
                               deadline);
}

// Reads until the reader holds one whole reply. The caller owns `stream` and `connection` and
// awaits this directly.
template <class S>
asio::awaitable<Result<Reply>> readReply(S& stream, Connection& connection) {
    for (;;) {
        auto next = connection.Reader.Next();
        if (!next) co_return next.error();
        if (*next) co_return std::move(**next);
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(connection.Buffer), AS_TUPLE);
        if (ec) co_return Errc::Transport;  // the end of the stream included
        if (auto fed = connection.Reader.Feed({connection.Buffer.data(), n}); !fed) {
            co_return fed.error();
        }
    }
}

// Exchange on the connection's stream of type S; the caller owns everything and awaits this.
template <class S>
asio::awaitable<Result<Reply>> exchangeOn(S& stream, Connection& connection,
                                          std::string_view command, const Options& options) {
    connection.Timer.expires_after(options.WriteTimeout);
    const auto written =
        settled(co_await (asio::async_write(stream, asio::buffer(command), AS_TUPLE) ||
                          connection.Timer.async_wait(AS_TUPLE)));
    if (!written) co_return written.error();

    connection.Timer.expires_after(options.ReadTimeout);
    auto read = co_await (readReply(stream, connection) || connection.Timer.async_wait(AS_TUPLE));
    if (read.index() == 1) co_return Errc::Timeout;
    co_return std::move(std::get<0>(read));
}

}  // namespace

Connection::Connection(const asio::any_io_executor& executor, const Settings& settings)
    : Socket(makeStream(executor, settings)), Timer(executor), Buffer(READ_CHUNK) {}

asio::awaitable<Result<Reply>> Exchange(Connection& connection, std::string_view command,
                                        const Options& options) {
    // Not a coroutine itself: the frame that runs is exchangeOn's alone, as before streams
    // came in kinds.
    auto start = [&](auto& stream) { return exchangeOn(stream, connection, command, options); };
    return std::visit(start, connection.Socket);
}

Lease::Lease(std::shared_ptr<SubPool> pool, std::unique_ptr<Connection> connection)
    : pool_(std::move(pool)), connection_(std::move(connection)) {}

Lease::~Lease() {
    if (pool_) pool_->release(std::move(connection_), keepOpen_);
}

// A command waiting for a connection to come free. It lives in the frame of its Acquire and
// leaves the queue when that frame goes, however it goes.
struct SubPool::Waiter {
    explicit Waiter(SubPool& owner) : Pool(owner), Timer(owner.executor_) {}
    ~Waiter() {
        if (Queued) Pool.dequeue(this);
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    SubPool& Pool;             // outlives the waiter: Acquire's frame holds a reference to it
    asio::steady_timer Timer;  // the wait's deadline; cancelled when a connection is handed over
    std::unique_ptr<Connection> Given;  // what was handed over; null for a free place
    bool Queued = false;
    bool Granted = false;
};

SubPool::SubPool(asio::any_io_executor executor, std::shared_ptr<const Settings> settings)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      sweep_(std::in_place, executor_) {}

SubPool::~SubPool() = default;

asio::awaitable<Result<Lease>> SubPool::Acquire() {
    auto self = shared_from_this();
    while (!idle_.empty()) {
        // The most recently used first: the others then age and are swept.
        std::unique_ptr<Connection> connection = std::move(idle_.back());
        idle_.pop_back();
        if (unusable(connection->Socket)) {
            --open_;
            continue;
        }
        co_return Lease(self, std::move(connection));
    }
    if (closed_) co_return Errc::Transport;
    if (open_ < settings_->Opts.MaxConnections) {
        if (backingOff()) co_return Errc::Transport;
        ++open_;
        co_return Lease(self, nullptr);
    }
    Waiter waiter(*this);
    waiter.Timer.expires_after(settings_->Opts.PoolTimeout);
    waiters_.push_back(&waiter);
    waiter.Queued = true;
    co_await waiter.Timer.async_wait(AS_TUPLE);
    if (!waiter.Granted) {
        poolTimedOut();
        co_return Errc::Timeout;
    }
    co_return Lease(self, std::move(waiter.Given));
}

asio::awaitable<Result<void>> SubPool::Connect(Lease& lease) {
    auto self = shared_from_this();
    if (backingOff()) co_return Errc::Transport;
    auto connection = std::make_unique<Connection>(executor_, *settings_);
    if (const auto dialed = co_await dial(*connection, *settings_); !dialed) {
        connectFailed();
        co_return dialed.error();
    }
    // A refused password or database will be refused again: like a refused connect, it backs
    // off instead of costing the server an attempt per command.
    for (const auto& command : settings_->Greeting) {
        const auto reply = co_await Exchange(*connection, command.Bytes(), settings_->Opts);
        if (!reply) {
            connectFailed();
            co_return reply.error();
        }
        if (reply->Type == Reply::Kind::Error || !connection->Reader.Empty()) {
            connectFailed();
            co_return Errc::Redis;
        }
    }
    backoff_ = Clock::duration::zero();
    settings_->Connects.fetch_add(1, std::memory_order_relaxed);
    lease.Attach(std::move(connection));
    co_return Result<void>{};
}

void SubPool::poolTimedOut() {
    poolTimeouts.Add();
    settings_->LastPoolTimeout.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count(),
        std::memory_order_relaxed);
}

void SubPool::connectFailed() {
    const auto& o = settings_->Opts;
    backoff_ = backoff_ == Clock::duration::zero()
                   ? Clock::duration(o.MinBackoff)
                   : std::min<Clock::duration>(backoff_ * 2, o.MaxBackoff);
    backoffUntil_ = Clock::now() + backoff_;
    connectsAtFailure_ = settings_->Connects.load(std::memory_order_relaxed);
}

void SubPool::Close() {
    closed_ = true;
    open_ -= idle_.size();
    idle_.clear();
    sweep_.reset();
    // The waiters' frames are destroyed with the context's queued work; they must not come back.
    for (Waiter* waiter : waiters_) waiter->Queued = false;
    waiters_.clear();
}

void SubPool::release(std::unique_ptr<Connection> connection, bool keepOpen) {
    if (!keepOpen || closed_) connection.reset();  // closes the socket
    if (closed_) {
        --open_;
        return;
    }
    if (!waiters_.empty()) {
        // The place passes on, with the connection when it stays open.
        Waiter* waiter = waiters_.front();
        waiters_.pop_front();
        waiter->Queued = false;
        waiter->Granted = true;
        waiter->Given = std::move(connection);
        waiter->Timer.cancel();
        return;
    }
    if (!connection) {
        --open_;
        return;
    }
    connection->LastUsed = Clock::now();
    idle_.push_back(std::move(connection));
    armSweep();
}

void SubPool::dequeue(Waiter* waiter) {
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), waiter));
}

bool SubPool::backingOff() {
    if (backoff_ == Clock::duration::zero()) return false;
    // Another loop has connected since this one failed: the server is back for all of them.
    if (settings_->Connects.load(std::memory_order_relaxed) != connectsAtFailure_) {
        backoff_ = Clock::duration::zero();
        return false;
    }
    return Clock::now() < backoffUntil_;
}

void SubPool::armSweep() {
    if (sweepArmed_ || idle_.empty() || !sweep_) return;
    sweepArmed_ = true;
    sweep_->expires_at(idle_.front()->LastUsed + settings_->Opts.IdleTimeout);
    auto onExpiry = [weak = weak_from_this()](const boost::system::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        if (auto pool = weak.lock()) pool->sweep();
    };
    sweep_->async_wait(std::move(onExpiry));
}

void SubPool::sweep() {
    sweepArmed_ = false;
    if (closed_) return;
    const auto cutoff = Clock::now() - settings_->Opts.IdleTimeout;
    const auto stale = std::find_if(idle_.begin(), idle_.end(),
                                    [cutoff](const auto& c) { return c->LastUsed > cutoff; });
    open_ -= static_cast<std::size_t>(stale - idle_.begin());
    idle_.erase(idle_.begin(), stale);
    armSweep();
}

}  // namespace platform::redis::detail
