#pragma once
// One of the server's event loops, the concrete types that every coroutine of the server uses on
// it, and what a loop keeps of its connections: their deadlines (for the sweep, deadlines.hpp) and
// each listener's count of them (for its cap, listener.hpp). Internal to the server (server.hpp is
// its public face).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http_server/body.hpp"

namespace platform::http::detail {

// Every coroutine of the server runs on one loop's io_context: its executor type is named, not
// type-erased, which spares a conversion and an indirect call on every operation.
using Executor = boost::asio::io_context::executor_type;
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, Executor>;
using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, Executor>;
using Timer = boost::asio::basic_waitable_timer<
    std::chrono::steady_clock, boost::asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <class T = void>
using Task = boost::asio::awaitable<T, Executor>;
// The executor-typed spellings of platform/awaitable.hpp's tokens, under the same names.
inline constexpr auto USE_AWAITABLE = boost::asio::use_awaitable_t<Executor>{};
inline constexpr auto AS_TUPLE = boost::asio::as_tuple(boost::asio::use_awaitable_t<Executor>{});

struct ListenerMetrics;   // metrics.hpp
struct ConnectionMemory;  // connection.hpp

// The bounds of ServerOptions, as every connection of the server reads them.
struct Timeouts {
    std::chrono::steady_clock::duration Header;
    std::chrono::steady_clock::duration Idle;
    std::chrono::steady_clock::duration Io;
};

// What a connection waits for, as the sweep sees it: Busy has no deadline (the request is being
// answered, or the connection lingers on its own timer); the others end the connection once
// their deadline has passed.
enum class Phase : std::uint8_t { Busy, Header, Idle, Body, Send };

// One connection's deadline, in its coroutine's frame, linked into its loop's list for as long as
// the connection lives. Read and written by the loop's thread alone. The list is circular through
// the loop's sentinel, and each node unlinks itself when its frame goes (also when the loop
// destroys frames it never finished), so the list holds live connections only.
struct Deadline {
    Deadline* Prev = this;
    Deadline* Next = this;
    Phase Waiting = Phase::Busy;
    bool Expired = false;  // set by the sweep, which has cancelled the socket's operations; the
                           // connection ends at its next step, whatever completed meanwhile
    std::chrono::steady_clock::time_point At{};
    Socket* Peer = nullptr;                    // the connection's, in the same frame
    const ListenerMetrics* Metrics = nullptr;  // where its time-out is counted
    const ConnectionMemory* Memory = nullptr;  // what it keeps between requests, in the same frame

    void Wait(Phase phase, std::chrono::steady_clock::time_point at) noexcept {
        Waiting = phase;
        At = at;
    }
};

// One loop's share of a listener's connections, and the listener's accept loop on it while it
// waits at the cap. Belongs to the listener, on the loop's thread; `Open` is also read by scrapes.
struct Gate {
    std::atomic<std::size_t> Open{0};
    std::size_t Cap = SIZE_MAX;
    Timer* Paused =
        nullptr;  // the accept loop's wait at the cap (in its frame), cancelled to resume

    bool Full() const noexcept { return Open.load(std::memory_order_relaxed) >= Cap; }
    void Opened() noexcept {
        Open.store(Open.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    void Closed() noexcept {
        Open.store(Open.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        if (Paused != nullptr) Paused->cancel();
    }
};

// An io_context run by one thread of the server, with the connections it serves and their
// background tasks. Coroutines on it hold a Loop*: the loop outlives its frames, which go with
// its io_context. The members the frames touch as they go (the deadline list, the body budget) are
// declared before the io_context, so they are destroyed after it. The server owns its loops; what
// binds to one (an acceptor, a listener's gate) is destroyed before it.
struct Loop {
    explicit Loop(std::size_t index) noexcept : Index(index) {}
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    const std::size_t Index;  // 0 ..: this loop's producer slot in the request log's queue
    Deadline Connections;     // the sentinel of the list of this loop's connections
    BodyBudget Bodies;        // what its requests' bodies hold of the server's BodyMemory
    boost::asio::io_context Context{1};
    boost::asio::executor_work_guard<Executor> Guard{Context.get_executor()};
    // Connections opened and closed: written by this loop's thread alone, read by the server's
    // control thread to tell when the server has turned quiet.
    std::atomic<std::uint64_t> ConnectionEvents{0};

    void CountConnectionEvent() noexcept {
        ConnectionEvents.store(ConnectionEvents.load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
    }
};

}  // namespace platform::http::detail
