#include "platform/http_server/listener.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "platform/http_server/metrics.hpp"
#include "platform/http_server/output.hpp"
#include "platform/http_server/recover.hpp"

// g++ 12 takes the coroutine frames' own operator delete (asio's awaitable frames recycle
// their memory) for a mismatch with their operator new, depending on what it inlines: a false
// -Wmismatched-new-delete, silenced for this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace platform::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

FileBudget PublicShareOfFiles(std::size_t loops) noexcept {
    rlimit limit{};
    const std::size_t files =
        ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY
            ? std::size_t{1} << 20  // Linux's own ceiling (fs.nr_open) by default
            : static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t reserve =
        RESERVED_FDS + RESERVED_FDS_PER_LOOP * loops + ADMIN_MAX_CONNECTIONS;
    return {files, std::min(files, reserve), files >= 2 * reserve ? files - reserve : files / 2};
}

// One loop's acceptor and what its accept loop reaches; the listener owns it, and its loop
// outlives it (the accept loop's frame goes with the loop).
struct Listener::LoopAcceptor {
    LoopAcceptor(Loop& loop, const Site& site, const FailureHook& onFailure, std::size_t cap)
        : Home(loop), Serves(site), OnFailure(onFailure), Accepting(loop.Context.get_executor()) {
        Entry.Cap = cap;
        RegisterGate(Entry, site.Metrics);
    }
    ~LoopAcceptor() { UnregisterGate(Entry); }
    LoopAcceptor(const LoopAcceptor&) = delete;
    LoopAcceptor& operator=(const LoopAcceptor&) = delete;

    Loop& Home;
    const Site& Serves;
    const FailureHook& OnFailure;  // the listener's
    Acceptor Accepting;
    Gate Entry;  // this loop's connections of the listener
};

namespace {

constexpr int BACKLOG = 4096;  // the kernel caps it at net.core.somaxconn
// Connections taken from the backlog in one go before the loop lets their coroutines start.
constexpr std::size_t ACCEPT_BATCH = 64;
constexpr auto FIRST_ACCEPT_PAUSE = 5ms;
constexpr auto LAST_ACCEPT_PAUSE = 1000ms;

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

void acceptFailed(const Listener::LoopAcceptor& at, const error_code& ec) {
    const auto compose = [&](std::string& note, std::uint64_t) {
        note.append("accept failed: ").append(ec.message()).append("; serving ends");
    };
    at.Serves.Shared.Notes->Note(SERVER_NOTES, ACCEPT_ENDED_KEY, compose);
    at.OnFailure(ec);
}

// A temporary failure, retried after `pause`.
void noteRetry(const Listener::LoopAcceptor& at, const error_code& ec,
               std::chrono::milliseconds pause) {
    const auto compose = [&](std::string& note, std::uint64_t heldBack) {
        note.append("accept failed: ")
            .append(ec.message())
            .append("; retrying in ")
            .append(std::to_string(pause.count()))
            .append("ms");
        notes::AppendHeldBack(note, heldBack);
    };
    at.Serves.Shared.Notes->Note(SERVER_NOTES, pause.count(), compose);
}

// Takes every connection waiting in the backlog at each wake-up (non-blocking accepts until
// the backlog is empty), so that a burst of new connections is admitted at once rather than
// one per turn of the loop. At the cap it waits, without accepting, for a connection to close;
// the kernel keeps the new ones in the backlog meanwhile.
Task<> acceptLoop(Listener::LoopAcceptor* at) {
    Acceptor& acceptor = at->Accepting;
    Gate& gate = at->Entry;
    const Executor executor = at->Home.Context.get_executor();
    acceptor.non_blocking(true);
    Timer timer(executor);
    std::chrono::milliseconds pause{0};
    std::size_t batch = 0;
    for (;;) {
        if (gate.Full()) {
            at->Serves.Metrics.Paused.Add();
            Timer resume(executor, Timer::time_point::max());
            gate.Paused = &resume;
            co_await resume.async_wait(AS_TUPLE);  // cancelled by a close, or by Close
            gate.Paused = nullptr;
            if (!acceptor.is_open()) co_return;
            continue;
        }
        Socket socket(executor);
        tcp::endpoint peer;
        error_code ec;
        acceptor.accept(socket, peer, ec);
        if (!ec) {
            pause = 0ms;
            StartConnection(at->Home, at->Serves, gate, std::move(socket), peer);
            if (++batch == ACCEPT_BATCH) {
                batch = 0;
                co_await asio::post(executor, USE_AWAITABLE);
            }
            continue;
        }
        batch = 0;
        if (!acceptor.is_open()) co_return;  // closed by a stop
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [waitEc] = co_await acceptor.async_wait(Acceptor::wait_read, AS_TUPLE);
            if (!acceptor.is_open()) co_return;
            if (waitEc) {
                acceptFailed(*at, waitEc);
                co_return;
            }
            continue;
        }
        if (isTemporaryAcceptFailure(ec)) {
            pause = pause == 0ms ? FIRST_ACCEPT_PAUSE : std::min(pause * 2, LAST_ACCEPT_PAUSE);
            noteRetry(*at, ec, pause);
            timer.expires_after(pause);
            co_await timer.async_wait(AS_TUPLE);
            continue;
        }
        acceptFailed(*at, ec);
        co_return;
    }
}

error_code setReusePort(Acceptor& acceptor) {
    const int on = 1;
    if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
        return {errno, boost::system::system_category()};
    }
    return {};
}

}  // namespace

Listener::Listener(const Site& site, FailureHook onFailure)
    : site_(site), onFailure_(std::move(onFailure)) {}

Listener::~Listener() = default;

// For a fixed port, a probe without SO_REUSEPORT binds first: it fails when anyone listens
// there, even another process that set SO_REUSEPORT itself, which the acceptors alone would
// silently share the port with.
Result<std::uint16_t> Listener::Bind(const std::vector<std::unique_ptr<Loop>>& loops,
                                     const ListenAddress& address, std::size_t cap) {
    acceptors_.clear();
    error_code ec;
    asio::ip::address host = asio::ip::address_v6::any();
    if (!address.Host.empty()) {
        host = asio::ip::make_address(address.Host, ec);
        if (ec) return ec;
    }
    // Every address: IPv6 with IPv4 mapped.
    const bool dualStack = host.is_v6() && host.is_unspecified();
    std::uint16_t port = address.Port;
    {
        Acceptor probe(loops.front()->Context.get_executor());
        probe.open(host.is_v6() ? tcp::v6() : tcp::v4(), ec);
        if (ec && dualStack) {
            host = asio::ip::address_v4::any();  // no IPv6 on this host
            ec.clear();
            probe.open(tcp::v4(), ec);
        }
        if (ec) return ec;
        if (dualStack && host.is_v6()) probe.set_option(asio::ip::v6_only(false), ec);
        probe.set_option(asio::socket_base::reuse_address(true), ec);
        if (port != 0) {
            probe.bind(tcp::endpoint(host, port), ec);
            if (ec) return ec;
        }
    }
    const auto bindOne = [&](Acceptor& acceptor) -> error_code {
        error_code failed;
        acceptor.open(host.is_v6() ? tcp::v6() : tcp::v4(), failed);
        if (failed) return failed;
        if (dualStack && host.is_v6()) acceptor.set_option(asio::ip::v6_only(false), failed);
        acceptor.set_option(asio::socket_base::reuse_address(true), failed);
        if (failed) return failed;
        if ((failed = setReusePort(acceptor))) return failed;
        acceptor.bind(tcp::endpoint(host, port), failed);
        if (failed) return failed;
        acceptor.listen(BACKLOG, failed);
        return failed;
    };
    const std::size_t share = cap / loops.size() + (cap % loops.size() != 0 ? 1 : 0);
    for (const auto& loop : loops) {
        auto& at = acceptors_.emplace_back(
            std::make_unique<LoopAcceptor>(*loop, site_, onFailure_, share));
        if ((ec = bindOne(at->Accepting))) {
            acceptors_.clear();
            return ec;
        }
        port = at->Accepting.local_endpoint().port();
    }
    return port;
}

void Listener::Start() {
    for (auto& at : acceptors_) {
        asio::co_spawn(at->Home.Context, acceptLoop(at.get()),
                       ReportEscaped{site_.Shared.Notes, "the accept loop"});
    }
}

void Listener::Unbind() noexcept { acceptors_.clear(); }

void Listener::Close() {
    for (auto& acceptor : acceptors_) {
        LoopAcceptor* at = acceptor.get();
        asio::post(at->Home.Context, [at] {
            error_code ignored;
            at->Accepting.close(ignored);
            if (at->Entry.Paused != nullptr) at->Entry.Paused->cancel();
        });
    }
}

}  // namespace platform::http::detail
