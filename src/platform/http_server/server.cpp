#include "platform/http_server/server.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/http_server/access_log.hpp"
#include "platform/http_server/connection.hpp"
#include "platform/http_server/deadlines.hpp"
#include "platform/http_server/listener.hpp"
#include "platform/http_server/loop.hpp"
#include "platform/http_server/metrics.hpp"
#include "platform/http_server/output.hpp"
#include "platform/http_server/recover.hpp"
#include "platform/http_server/server_test_peer.hpp"
#include "platform/http_server/stop_signals.hpp"
#include "platform/http_server/tasks.hpp"
#include "platform/notes/sink.hpp"
#include "platform/sigpipe.hpp"
#include "platform/text/numbers.hpp"

namespace platform::http {

using text::AppendDecimal;

namespace asio = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

std::string ListenAddress::Text() const {
    std::string text;
    if (Host.find(':') != std::string::npos) {
        text.append("[").append(Host).append("]");
    } else {
        text.append(Host);
    }
    text.push_back(':');
    AppendDecimal(text, Port);
    return text;
}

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

void nameThread(const char* name) noexcept { ::pthread_setname_np(::pthread_self(), name); }

// The server's lifecycle, one state for all of it (`state`, under `mutex`):
//
//        binding failed
//        +------+
//        v      |   Start              Stop, first signal
//       Idle ---+-----------> Serving --------------------> Draining
//                                |                            |  tasks done or StopTimeout
//                                | accept failure,            |  passed; second Stop;
//                                | ~Server                    |  accept failure; ~Server
//                                v                            v
//                             Stopped <-----------------------+
//                                |
//                                | Wait (joins the threads, flushes the request log)
//                                v
//                             Joined
//
// Idle: routes are added; Start only from here (else already_started). Serving: the loops run
// and accept. Draining: the public acceptors are closed, the connections that wait for their
// next request are closed, the others go on but each answer closes its connection, the admin
// listener still answers (its readiness check says the server drains), the background tasks are
// waited for. Stopped: the loops and the control loop are told to stop; Wait may join them. Joined:
// nothing runs any more. Start moves to Serving on the caller's thread; every later move is made
// on the control thread, except the last, made by Wait. A second signal is not a move: it ends
// the process from the signal handler.
enum class State { Idle, Serving, Draining, Stopped, Joined };

}  // namespace

struct Server::Impl {
    explicit Impl(ServerOptions opts)
        : options(std::move(opts)),
          ownNotes(options.Notes != nullptr
                       ? nullptr
                       : std::make_unique<notes::Sink>(notes::SinkOptions{.Fd = options.ErrorFd})),
          notes(options.Notes != nullptr ? *options.Notes : *ownNotes),
          bounds{options.HeaderTimeout, options.IdleTimeout, options.IoTimeout},
          // Connections close after each answer: no idle wait to bound.
          adminBounds{options.AdminHeaderTimeout, options.AdminHeaderTimeout, ADMIN_IO_TIMEOUT},
          log(options.LogFd, RequestLog::WantsColour(options.LogFd)),
          publicSite{router, &log, shared, detail::PublicMetrics(), bounds},
          // Admin requests are not in the request log: a scraper and a health checker would
          // fill it with a line every few seconds each.
          adminSite{adminRouter,           nullptr, shared, detail::AdminMetrics(), adminBounds,
                    /*KeepAlive=*/false,
                    /*MakeRoomAtCap=*/true},
          bodyMemory(std::max(options.BodyMemory, BODY_MEMORY_LEAST)),
          listener(publicSite, [this](const error_code& ec) { acceptFailed(ec); }),
          admin(adminSite, [this](const error_code& ec) { acceptFailed(ec); }),
          signals(control, [this](int signal) {
              noteCause({StopCause::Kind::Signal, signal, {}});
              beginStop();
          }) {
        shared.Mode = options.Mode;
        shared.Notes = &notes;
        if (options.OnStop) stops.push_back(std::move(options.OnStop));
    }

    bool debug() const noexcept { return options.Mode == Mode::Debug; }
    // A start-up message, or a failure to start: written at once (notes::Sink::WriteNow).
    void note(std::string_view text) const { notes.WriteNow(SERVER_NOTES, text); }

    State current() const {
        std::lock_guard lock(mutex);
        return state;
    }
    // Keeps the first cause only.
    void noteCause(StopCause cause) {
        std::lock_guard lock(mutex);
        if (stopCause.What == StopCause::Kind::None) stopCause = std::move(cause);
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
    void noteListening(const std::optional<ListenAddress>& bound,
                       const detail::FileBudget& files) const;

    ServerOptions options;
    // Where notes go: options.Notes, or a sink of the server's own, which outlives everything
    // below that writes to it.
    const std::unique_ptr<notes::Sink> ownNotes;
    notes::Sink& notes;
    detail::ServerShared shared;  // outlives the loops, whose frames count tasks in it
    Router router;
    Router adminRouter;
    const detail::Timeouts bounds;
    const detail::Timeouts adminBounds;
    RequestLog log;  // its writer thread ends in Wait, after the loops that write to it
    const detail::Site publicSite;
    const detail::Site adminSite;
    detail::BodyMemory bodyMemory;  // before the loops, whose bodies hold parts of it
    std::vector<std::unique_ptr<detail::Loop>> loops;
    // The admin listener's loop, alone (none without an admin listener); not among `loops`, so
    // that neither the callback's figures nor the quiet check count its connections.
    std::vector<std::unique_ptr<detail::Loop>> adminLoops;
    detail::Listener listener;  // after the loops: their acceptors go before them
    detail::Listener admin;
    std::vector<std::thread> threads;
    std::uint16_t adminPort = 0;
    std::size_t cap = 0;

    // The control loop (its own thread): signals, stopping. Its I/O objects come after it.
    asio::io_context control{1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> controlGuard;
    detail::StopSignals signals;
    std::optional<asio::steady_timer> drainTimer;
    std::optional<asio::steady_timer> quietTimer;  // only with options.OnQuiet
    // Control thread only.
    std::uint64_t lastActivity = 0;  // connections opened and closed, tasks started
    bool active = false;             // activity seen since the last call of OnQuiet
    std::chrono::steady_clock::time_point drainDeadline;
    error_code failure;  // written before the move to Stopped, read after
    // The services that a stop lets finish (SpawnService with a stop), still running.
    std::atomic<std::size_t> services{0};
    // Which loop Spawn starts its next task on.
    std::atomic<std::size_t> nextLoop{0};

    mutable std::mutex mutex;
    std::condition_variable changed;
    State state = State::Idle;
    StopCause stopCause;  // under mutex
    // Under `mutex`: the stop hooks, until the first stop takes them: options.OnStop, then how to
    // ask each of those services to end.
    std::vector<std::function<void()>> stops;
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
    shared.Draining.store(true, std::memory_order_relaxed);
    listener.Close();
    for (auto& loop : loops) asio::post(loop->Context, [l = loop.get()] { detail::CloseIdle(*l); });
    // OnStop first, then the services' stops in the order they started. A service that
    // SpawnService starts from here on sees the drain and stops itself.
    std::vector<std::function<void()>> asked;
    {
        std::lock_guard lock(mutex);
        asked.swap(stops);
    }
    for (const auto& stop : asked) stop();
    drainDeadline = std::chrono::steady_clock::now() + options.StopTimeout;
    pollDrain();
}

// Stopping waits for the background tasks and the services asked to end by polling their
// counts: only while stopping, and every 10 ms is far below the time a task takes.
void Server::Impl::pollDrain() {
    if (current() != State::Draining) return;
    const bool done = shared.Tasks.load(std::memory_order_acquire) == 0 &&
                      services.load(std::memory_order_acquire) == 0;
    if (done || std::chrono::steady_clock::now() >= drainDeadline) {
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
    for (auto* group : {&loops, &adminLoops}) {
        for (auto& loop : *group) {
            loop->Guard.reset();
            loop->Context.stop();
        }
    }
    signals.Cancel();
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
        noteCause({StopCause::Kind::AcceptFailure, 0, ec});
        finish();
    });
}

// The debug-mode notes of a start: the connection cap and how it was reached, the listeners.
void Server::Impl::noteListening(const std::optional<ListenAddress>& bound,
                                 const detail::FileBudget& files) const {
    if (bound) {
        std::string capNote = "at most " + std::to_string(cap) + " connections at once";
        if (options.MaxConnections == 0) {
            capNote += " (RLIMIT_NOFILE " + std::to_string(files.Limit) + ", " +
                       std::to_string(files.Reserved) +
                       " kept for outbound requests, Redis and the admin listener)";
        }
        note(capNote);
    }
    if (options.Admin) {
        std::string routes;
        for (const Route& route : adminRouter.Routes()) {
            routes.append(routes.empty() ? "" : ", ")
                .append(route.Method)
                .append(" ")
                .append(route.Path);
        }
        note("admin listener on " + ListenAddress{options.Admin->Host, adminPort}.Text() + " (" +
             (routes.empty() ? std::string("no routes") : routes) + ")");
    }
    const std::string loopCount = std::to_string(loops.size()) + " event loops";
    if (bound) {
        note("listening for HTTP on " + bound->Text() + " (" + loopCount + ")");
    } else {
        note("no public listener (" + loopCount + ")");
    }
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
    if (impl_->debug()) {
        impl_->note(
            "warning: server created with the request log and the failure recovery attached to "
            "every route and to the not-found answer");
        impl_->note(std::string("warning: running in debug mode; set ") + MODE_VARIABLE +
                    "=release (or test) in production to drop these messages");
    }
}

Server::~Server() { Halt(); }

void Server::Halt() {
    const State now = impl_->current();
    if (now != State::Idle && now != State::Joined) {
        impl_->noteCause({StopCause::Kind::Requested, 0, {}});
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

void Server::HandleAdmin(std::string method, std::string_view relativePath, std::string handlerName,
                         Handler handler) {
    impl_->adminRouter.Add(std::move(method), relativePath, std::move(handlerName),
                           std::move(handler));
}

Result<std::uint16_t> Server::Start(const std::optional<ListenAddress>& address) {
    Impl& impl = *impl_;
    if (impl.current() != State::Idle) return error_code(asio::error::already_started);
    if (impl.options.RaiseFileLimit) raiseFileLimit();
    IgnoreSigpipe();

    const std::size_t loops = impl.options.Threads == 0 ? usableCpus() : impl.options.Threads;
    for (std::size_t i = 0; i < loops; ++i) {
        impl.loops.push_back(std::make_unique<detail::Loop>(i));
        impl.loops.back()->Bodies.Attach(&impl.bodyMemory);
    }
    const detail::FileBudget files = detail::PublicShareOfFiles(loops);
    impl.cap = impl.options.MaxConnections != 0 ? impl.options.MaxConnections : files.Cap;
    Result<std::uint16_t> bound = std::uint16_t{0};
    if (address) bound = impl.listener.Bind(impl.loops, *address, impl.cap);
    if (!bound) {
        impl.loops.clear();
        impl.note("cannot listen on " + address->Text() + ": " + bound.error().message());
        return bound.error();
    }
    if (impl.options.Admin) {
        impl.adminLoops.push_back(std::make_unique<detail::Loop>(loops));
        impl.adminLoops.back()->Bodies.Attach(&impl.bodyMemory);
        auto adminBound =
            impl.admin.Bind(impl.adminLoops, *impl.options.Admin, ADMIN_MAX_CONNECTIONS);
        if (!adminBound) {
            impl.listener.Unbind();
            impl.adminLoops.clear();
            impl.loops.clear();
            impl.note("cannot listen on " + impl.options.Admin->Text() +
                      " (admin): " + adminBound.error().message());
            return adminBound.error();
        }
        impl.adminPort = *adminBound;
    }
    if (impl.debug()) {
        std::optional<ListenAddress> shown;
        if (address) shown = ListenAddress{address->Host, *bound};
        impl.noteListening(shown, files);
    }

    impl.log.Start(loops, impl.options.LogQueueBytes);
    const auto period = detail::SweepPeriod(impl.bounds);
    for (auto& loop : impl.loops) {
        asio::co_spawn(loop->Context, detail::SweepDeadlines(loop.get(), period),
                       ReportEscaped{&impl.notes, "the deadline sweep"});
    }
    for (auto& loop : impl.adminLoops) {
        asio::co_spawn(loop->Context,
                       detail::SweepDeadlines(loop.get(), detail::SweepPeriod(impl.adminBounds)),
                       ReportEscaped{&impl.notes, "the deadline sweep"});
    }
    impl.drainTimer.emplace(impl.control);
    if (impl.options.OnQuiet) {
        impl.quietTimer.emplace(impl.control, impl.options.QuietPeriod);
        impl.quietTimer->async_wait([&impl](const error_code& ec) {
            if (!ec) impl.checkQuiet();
        });
    }
    impl.controlGuard.emplace(impl.control.get_executor());
    if (impl.options.HandleSignals && !impl.signals.Take()) {
        impl.note("cannot take SIGTERM and SIGINT: " +
                  error_code(errno, boost::system::system_category()).message());
    }
    impl.listener.Start();
    impl.admin.Start();
    impl.moveTo(State::Serving);
    impl.threads.emplace_back([&impl] {
        nameThread("http-control");
        impl.control.run();
    });
    for (auto& loop : impl.loops) {
        impl.threads.emplace_back([l = loop.get()] {
            nameThread("http-loop");
            l->Context.run();
        });
    }
    for (auto& loop : impl.adminLoops) {
        impl.threads.emplace_back([l = loop.get()] {
            nameThread("http-admin");
            l->Context.run();
        });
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
        // Every writer of the log has stopped: what it holds goes out now, and so do the notes
        // of the loops (the sink may be the process's, which others still write to).
        impl.log.Finish(LOG_FLUSH_TIMEOUT);
        impl.notes.Flush(notes::FLUSH_TIMEOUT);
    }
    return impl.failure;
}

boost::system::error_code Server::Serve(const std::optional<ListenAddress>& address) {
    auto bound = Start(address);
    if (!bound) return bound.error();
    return Wait();
}

void Server::Stop() {
    asio::post(impl_->control, [impl = impl_.get()] {
        if (impl->current() == State::Serving) impl->noteCause({StopCause::Kind::Requested, 0, {}});
        impl->beginStop();
    });
}

StopCause Server::Stopped() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stopCause;
}

bool Server::Draining() const noexcept {
    const State now = impl_->current();
    return now != State::Idle && now != State::Serving;
}

std::uint64_t Server::AnsweredOnPublicListener(unsigned status) const noexcept {
    return detail::PublicMetrics().AnsweredWith(status);
}

void Server::SpawnService(std::string name, boost::asio::awaitable<void> task,
                          std::function<void()> stop) {
    Impl& impl = *impl_;
    if (impl.loops.empty()) return;
    const auto executor = impl.loops.front()->Context.get_executor();
    if (!stop) {
        asio::co_spawn(executor, std::move(task), ReportEscaped{&impl.notes, std::move(name)});
        return;
    }
    detail::TaskTicket ticket(impl.services);  // counted before a drain could miss it
    asio::co_spawn(executor, std::move(task),
                   detail::ServiceDone{std::move(ticket), {&impl.notes, std::move(name)}});
    bool now = false;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.state == State::Serving) {
            impl.stops.push_back(std::move(stop));
        } else {
            now = true;  // the stop has begun, or is over
        }
    }
    if (now) asio::post(impl.control, std::move(stop));
}

boost::asio::any_io_executor Server::ServiceExecutor() const {
    if (impl_->loops.empty()) return {};
    return impl_->loops.front()->Context.get_executor();
}

void Server::Spawn(boost::asio::awaitable<void> task) {
    Impl& impl = *impl_;
    if (impl.loops.empty()) return;
    const std::size_t next = impl.nextLoop.fetch_add(1, std::memory_order_relaxed);
    detail::SpawnBackground(impl.loops[next % impl.loops.size()]->Context.get_executor(),
                            impl.shared, std::move(task));
}

void Server::SpawnAdminService(std::string name, boost::asio::awaitable<void> task) {
    if (impl_->adminLoops.empty()) {
        SpawnService(std::move(name), std::move(task));
        return;
    }
    asio::co_spawn(impl_->adminLoops.front()->Context.get_executor(), std::move(task),
                   ReportEscaped{&impl_->notes, std::move(name)});
}

void Server::SpawnTask(std::string name, boost::asio::awaitable<void> task) {
    if (impl_->loops.empty()) return;
    detail::SpawnBackground(impl_->loops.front()->Context.get_executor(), impl_->shared,
                            std::move(task), std::move(name));
}

std::size_t ServerTestPeer::RunningTasks(const Server& server) noexcept {
    return server.impl_->shared.Tasks.load(std::memory_order_acquire);
}

std::uint16_t Server::AdminPort() const noexcept { return impl_->adminPort; }

std::size_t ServerTestPeer::ConnectionCap(const Server& server) noexcept {
    return server.impl_->cap;
}

std::size_t ServerTestPeer::RetainedConnectionBytes(const Server& server) {
    const Server::Impl& impl = *server.impl_;
    const State now = impl.current();
    if (now != State::Serving && now != State::Draining) return 0;
    std::vector<std::future<std::size_t>> answers;
    for (const auto& loop : impl.loops) {
        auto answer = std::make_shared<std::promise<std::size_t>>();
        answers.push_back(answer->get_future());
        asio::post(loop->Context,
                   [answer, l = loop.get()] { answer->set_value(detail::RetainedBytes(*l)); });
    }
    // A loop that stops meanwhile keeps the question queued, unanswered, until it is destroyed.
    std::size_t bytes = 0;
    for (auto& answer : answers) {
        if (answer.wait_for(std::chrono::seconds(1)) != std::future_status::ready) continue;
        try {
            bytes += answer.get();
        } catch (const std::future_error&) {
            // the loop went before it answered
        }
    }
    return bytes;
}

}  // namespace platform::http
