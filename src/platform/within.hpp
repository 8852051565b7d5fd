#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/awaitable.hpp"

namespace platform {

// How a task raced against a bound came out: its value when it ended in time; else whether the
// bound passed (the task runs on) or the waiting caller was cancelled first, which says nothing
// about the task.
template <class T>
struct Within {
    std::optional<T> Value;
    bool Cancelled = false;
};

namespace detail {

// Shared by the waiting caller and the task's completion, both on the caller's executor.
template <class T>
struct Race {
    explicit Race(const boost::asio::any_io_executor& executor) : Timer(executor) {}
    boost::asio::steady_timer Timer;  // the bound; cancelled when the task ends in time
    std::optional<T> Value;
    std::exception_ptr Failure;
    bool Ended = false;
    bool Abandoned = false;         // the caller went on without the task
    std::function<void()> LateEnd;  // set when it went on because the bound passed
};

}  // namespace detail

// Starts `task` on the caller's executor and waits for it at most `bound`. A task still running
// then is not cancelled (a cancelled Redis command closes its connection, and whether the server
// acted on it is unknown either way): it runs on to its own end, and `lateEnd` is called then,
// on the same executor, so that the caller can tell how many such tasks are still under way. An
// exception that escapes a task that ended in time is thrown here; a late one's is dropped. The
// caller's io_context must be run by one thread at a time. T must be default-constructible (the
// completion of a task that threw carries a T too).
template <class T>
boost::asio::awaitable<Within<T>> AwaitWithin(boost::asio::awaitable<T> task,
                                              std::chrono::steady_clock::duration bound,
                                              std::function<void()> lateEnd) {
    const auto executor = co_await boost::asio::this_coro::executor;
    const auto race = std::make_shared<detail::Race<T>>(executor);
    race->Timer.expires_after(bound);
    auto onEnd = [race](std::exception_ptr failure, T value) {
        race->Ended = true;
        if (race->Abandoned) {
            if (race->LateEnd) race->LateEnd();
            return;
        }
        race->Failure = std::move(failure);
        race->Value = std::move(value);
        race->Timer.cancel();
    };
    boost::asio::co_spawn(executor, std::move(task), std::move(onEnd));
    const auto [ec] = co_await race->Timer.async_wait(AS_TUPLE);
    if (race->Ended) {
        if (race->Failure) std::rethrow_exception(race->Failure);
        co_return Within<T>{std::move(race->Value), false};
    }
    race->Abandoned = true;
    if (ec == boost::asio::error::operation_aborted) co_return Within<T>{std::nullopt, true};
    race->LateEnd = std::move(lateEnd);
    co_return Within<T>{std::nullopt, false};
}

}  // namespace platform
