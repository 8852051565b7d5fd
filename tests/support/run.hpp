#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace testsupport {

// Runs every task at once on `context` and gives their values in the order of `tasks`; throws
// (a test failure) when not all have completed within `limit`, so that a hang fails instead of
// hanging, and rethrows what a task threw. Unlike a bare run_for it returns as soon as the tasks
// are done, even while timers (a Redis sub-pool's idle sweep, say) keep the context busy.
template <class T>
std::vector<T> RunTasks(boost::asio::io_context& context,
                        std::vector<boost::asio::awaitable<T>> tasks,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<std::optional<T>> values(tasks.size());
    std::exception_ptr error;
    std::size_t done = 0;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        auto onDone = [&values, &error, &done, i](std::exception_ptr e, T v) {
            ++done;
            if (e)
                error = e;
            else
                values[i].emplace(std::move(v));
        };
        boost::asio::co_spawn(context, std::move(tasks[i]), std::move(onDone));
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    context.restart();
    while (done < values.size() && context.run_one_until(deadline) > 0) {
    }
    if (done < values.size()) throw std::runtime_error("not every task completed in time");
    if (error) std::rethrow_exception(error);
    std::vector<T> out;
    for (auto& v : values) out.push_back(std::move(*v));
    return out;
}

// RunTasks for one task: its value.
template <class T>
T RunTask(boost::asio::io_context& context, boost::asio::awaitable<T> task,
          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<boost::asio::awaitable<T>> tasks;
    tasks.push_back(std::move(task));
    return std::move(RunTasks(context, std::move(tasks), limit).front());
}

// True once `task` has completed: how a task that gives nothing runs where a value is wanted,
// and, asserted, the check that it returned rather than threw.
inline boost::asio::awaitable<bool> Completes(boost::asio::awaitable<void> task) {
    co_await std::move(task);
    co_return true;
}

// RunTasks and RunTask for tasks that give nothing: they have all completed when this returns.
inline void RunTasks(boost::asio::io_context& context,
                     std::vector<boost::asio::awaitable<void>> tasks,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<boost::asio::awaitable<bool>> completions;
    for (auto& task : tasks) completions.push_back(Completes(std::move(task)));
    RunTasks(context, std::move(completions), limit);
}

inline void RunTask(boost::asio::io_context& context, boost::asio::awaitable<void> task,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    RunTask(context, Completes(std::move(task)), limit);
}

// The completion handler of a task spawned on its own: what escapes the task is a bug in the
// test, so it leaves the run (or run_for) that was running it.
inline void Rethrow(const std::exception_ptr& e) {
    if (e) std::rethrow_exception(e);
}

// Runs `context` for `span` (work that is meant to happen in the background, such as a peer
// noticing a closed connection).
inline void RunFor(boost::asio::io_context& context, std::chrono::milliseconds span) {
    context.restart();
    context.run_for(span);
}

}  // namespace testsupport
