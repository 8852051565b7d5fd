#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform {

namespace detail {

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> invokeHere(F f) {
    co_return f();
}

}  // namespace detail

// Runs `f` on `executor` (a pool kept for CPU-heavy steps) and resumes the caller on its own
// executor with the result, so that the work never holds up the caller's event loop. With no
// executor given (tests, tools), `f` runs in place. `f` is moved in and owns what it uses.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> RunOn(boost::asio::any_io_executor executor, F f) {
    if (!executor) co_return f();
    co_return co_await boost::asio::co_spawn(executor, detail::invokeHere(std::move(f)),
                                             boost::asio::use_awaitable);
}

}  // namespace platform
