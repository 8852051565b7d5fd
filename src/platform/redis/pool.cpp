#include "platform/redis/pool.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/awaitable.hpp"

namespace platform::redis::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

// Enough for a typical cached price list in one read; longer replies take several.
constexpr std::size_t READ_CHUNK = 16 * 1024;

// True when an idle connection can no longer carry a command: the server closed it (a restart,
// its own idle timeout) or sent bytes that nobody asked for. One non-blocking peek.
bool unusable(tcp::socket& socket) {
    char byte = 0;
    const auto n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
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

// Resolves (unless the host is numeric) and connects to the addresses in the order given, all
// within ConnectTimeout. The caller owns `connection` and awaits this call directly.
asio::awaitable<Result<void>> dial(Connection& connection, const Settings& settings) {
    const auto deadline = Clock::now() + settings.Opts.ConnectTimeout;
    std::vector<tcp::endpoint> endpoints;
    if (settings.Address) {
        endpoints.emplace_back(*settings.Address, settings.Opts.Port);
    } else {
        auto resolved = co_await resolve(settings, deadline);
        if (!resolved) co_return resolved.error();
        endpoints = std::move(*resolved);
    }
    connection.Timer.expires_at(deadline);
    auto outcome = co_await (asio::async_connect(connection.Socket, endpoints, AS_TUPLE) ||
                             connection.Timer.async_wait(AS_TUPLE));
    if (outcome.index() == 1) co_return Errc::Timeout;
    if (std::get<0>(std::get<0>(outcome))) co_return Errc::Transport;
    co_return Result<void>{};
}

}  // namespace

Connection::Connection(const asio::any_io_executor& executor)
    : Socket(executor), Timer(executor), Buffer(READ_CHUNK) {}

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
    if (!waiter.Granted) co_return Errc::Timeout;
    co_return Lease(self, std::move(waiter.Given));
}

asio::awaitable<Result<void>> SubPool::Connect(Lease& lease) {
    auto self = shared_from_this();
    if (backingOff()) co_return Errc::Transport;
    auto connection = std::make_unique<Connection>(executor_);
    const auto dialed = co_await dial(*connection, *settings_);
    if (!dialed) {
        const auto& o = settings_->Opts;
        backoff_ = backoff_ == Clock::duration::zero()
                       ? Clock::duration(o.MinBackoff)
                       : std::min<Clock::duration>(backoff_ * 2, o.MaxBackoff);
        backoffUntil_ = Clock::now() + backoff_;
        co_return dialed.error();
    }
    backoff_ = Clock::duration::zero();
    tune(connection->Socket, settings_->Opts.KeepAlive);
    lease.Attach(std::move(connection));
    co_return Result<void>{};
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

bool SubPool::backingOff() const {
    return backoff_ != Clock::duration::zero() && Clock::now() < backoffUntil_;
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
