#pragma once
// One of the server's event loops, and the concrete types that every coroutine of the server
// uses on it. Internal to the server (server.hpp is its public face).

#include <atomic>
#include <chrono>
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

// An io_context run by one thread of the server, with the connections it serves and their
// background tasks. Coroutines on it hold a Loop*: the loop outlives its frames, which go with
// its io_context (declared first, so destroyed last). The server owns its loops; what binds to
// one (an acceptor) is destroyed before it.
struct Loop {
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
