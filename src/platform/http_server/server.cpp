#include "platform/http_server/server.hpp"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http_server/access_log.hpp"
#include "platform/http_server/connection.hpp"
#include "platform/http_server/listener.hpp"
#include "platform/http_server/loop.hpp"
#include "platform/http_server/output.hpp"
#include "platform/sigpipe.hpp"

namespace platform::http {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t CHAIN_LENGTH = 3;  // request log, recovery, the route's handler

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

// The server's lifecycle, one state for all of it (`state`, under `mutex`):
//
//        binding failed
//        +------+
//        v      |   Start              Stop, first signal
//       Idle ---+-----------> Serving --------------------> Draining
//                                |                            |  tasks done or StopTimeout
//                                | accept failure,            |  passed; second Stop or
//                                | ~Server                    |  signal; accept failure;
//                                v                            v  ~Server
//                             Stopped <-----------------------+
//                                |
//                                | Wait (joins the threads)
//                                v
//                             Joined
//
// Idle: routes are added; Start only from here (else already_started). Serving: the loops run
// and accept. Draining: the acceptors are closed, connections go on, the background tasks are
// waited for. Stopped: the loops and the control loop are told to stop; Wait may join them.
// Joined: nothing runs any more. Start moves to Serving on the caller's thread; every later
// move is made on the control thread, except the last, made by Wait.
enum class State { Idle, Serving, Draining, Stopped, Joined };

}  // namespace

struct Server::Impl {
    explicit Impl(ServerOptions opts)
        : options(opts),
          log(opts.LogFd, RequestLog::WantsColour(opts.LogFd)),
          listener(site, [this](const error_code& ec) { acceptFailed(ec); }) {
        shared.Mode = opts.Mode;
        shared.ErrorFd = opts.ErrorFd;
    }

    bool debug() const noexcept { return options.Mode == Mode::Debug; }
    void note(std::string_view text) const { WriteNote(options.ErrorFd, text); }

    State current() const {
        std::lock_guard lock(mutex);
        return state;
    }
    void moveTo(State next) {
        {
            std::lock_guard lock(mutex);
            state = next;
        }
        changed.notify_all();
    }

    void beginStop();
    void pollDrain();
    void checkQuiet();
    void finish();
    void acceptFailed(const error_code& ec);

    ServerOptions options;
    detail::ServerShared shared;  // outlives the loops, whose frames count tasks in it
    Router router;
    RequestLog log;
    const detail::Site site{router, log, shared};
    std::vector<std::unique_ptr<detail::Loop>> loops;
    detail::Listener listener;  // after the loops: its acceptors go before them
    std::vector<std::thread> threads;

    // The control loop (its own thread): signals, stopping. Its I/O objects come after it.
    asio::io_context control{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> controlGuard;
    std::optional<asio::signal_set> signals;
    std::optional<asio::steady_timer> drainTimer;
    std::optional<asio::steady_timer> quietTimer;  // only with options.OnQuiet
    // Control thread only.
    std::uint64_t lastActivity = 0;  // connections opened and closed, tasks started
    bool active = false;             // activity seen since the last call of OnQuiet
    std::chrono::steady_clock::time_point drainDeadline;
    error_code failure;  // written before the move to Stopped, read after

    mutable std::mutex mutex;
    std::condition_variable changed;
    State state = State::Idle;
};

void Server::Impl::beginStop() {
    switch (current()) {
        case State::Serving:
            break;
        case State::Draining:  // a second request to stop ends at once
            finish();
            return;
        default:
            return;
    }
    moveTo(State::Draining);
    listener.Close();
    drainDeadline = std::chrono::steady_clock::now() + options.StopTimeout;
    pollDrain();
}

// Stopping waits for the background tasks by polling their count: only while stopping, and
// every 10 ms is far below the time a task takes.
void Server::Impl::pollDrain() {
    if (current() != State::Draining) return;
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
    if (current() != State::Serving) return;
    std::uint64_t activity = shared.Spawned.load(std::memory_order_relaxed);
    for (const auto& loop : loops)
        activity += loop->ConnectionEvents.load(std::memory_order_relaxed);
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
    const State now = current();
    if (now != State::Serving && now != State::Draining) return;
    for (auto& loop : loops) {
        loop->Guard.reset();
        loop->Context.stop();
    }
    error_code ignored;
    if (signals) signals->cancel(ignored);
    drainTimer->cancel();
    if (quietTimer) quietTimer->cancel();
    controlGuard.reset();
    control.stop();
    moveTo(State::Stopped);
}

// On the loop whose acceptor failed; the note is written already.
void Server::Impl::acceptFailed(const error_code& ec) {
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
    const State now = impl_->current();
    if (now != State::Idle && now != State::Joined) {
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
    if (impl.current() != State::Idle) return error_code(asio::error::already_started);
    if (impl.options.RaiseFileLimit) raiseFileLimit();
    IgnoreSigpipe();

    const std::size_t loops = impl.options.Threads == 0 ? usableCpus() : impl.options.Threads;
    for (std::size_t i = 0; i < loops; ++i) impl.loops.push_back(std::make_unique<detail::Loop>());
    auto bound = impl.listener.Bind(impl.loops, port);
    if (!bound) {
        impl.loops.clear();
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
    impl.listener.Start();
    impl.moveTo(State::Serving);
    impl.threads.emplace_back([&impl] { impl.control.run(); });
    for (auto& loop : impl.loops) {
        impl.threads.emplace_back([l = loop.get()] { l->Context.run(); });
    }
    return *bound;
}

boost::system::error_code Server::Wait() {
    Impl& impl = *impl_;
    std::unique_lock lock(impl.mutex);
    if (impl.state == State::Idle) return {};
    impl.changed.wait(lock, [&] { return impl.state >= State::Stopped; });
    if (impl.state == State::Stopped) {
        impl.state = State::Joined;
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
