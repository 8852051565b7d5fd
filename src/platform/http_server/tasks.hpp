#pragma once
// How the server starts the tasks that nobody awaits and a stop waits for: a request's background
// task (Exchange::Spawn), a task an intake starts (Server::Spawn), and a service that a stop asks
// to end (Server::SpawnService with a stop). Internal to the server.

#include <atomic>
#include <cstddef>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "platform/http_server/exchange.hpp"
#include "platform/http_server/recover.hpp"

namespace platform::http::detail {

// Counts one running task for as long as it lives: held by the task's completion handler, which
// is destroyed when the task has ended, or with its event loop when the server gives up waiting.
class TaskTicket {
public:
    explicit TaskTicket(std::atomic<std::size_t>& tasks) noexcept : tasks_(&tasks) {
        tasks_->fetch_add(1, std::memory_order_relaxed);
    }
    TaskTicket(TaskTicket&& other) noexcept : tasks_(std::exchange(other.tasks_, nullptr)) {}
    TaskTicket(const TaskTicket&) = delete;
    TaskTicket& operator=(const TaskTicket&) = delete;
    TaskTicket& operator=(TaskTicket&&) = delete;
    ~TaskTicket() {
        if (tasks_ != nullptr) tasks_->fetch_sub(1, std::memory_order_release);
    }

private:
    std::atomic<std::size_t>* tasks_;  // a count of the server's, which outlives every task
};

// The completion of a background task: an escaped exception goes to the failure recovery.
// ReportEscaped's text would cost every task an allocation.
struct TaskDone {
    TaskTicket Ticket;
    notes::Sink* Notes;  // the server's, which outlives every task
    void operator()(const std::exception_ptr& failure) const {
        if (failure) ReportTaskFailure(*Notes, FailureText(failure));
    }
};

// The completion of a service that a stop waits for: counted, and reported by name.
struct ServiceDone {
    TaskTicket Ticket;
    ReportEscaped Report;
    void operator()(const std::exception_ptr& failure) const { Report(failure); }
};

// Starts `task` on `executor` as a background task of the server whose `shared` it is: counted
// as running (for the stop's drain) before it counts as activity (for the quiet hook).
template <class Executor>
void SpawnBackground(const Executor& executor, ServerShared& shared,
                     boost::asio::awaitable<void> task) {
    TaskTicket ticket(shared.Tasks);
    shared.Spawned.fetch_add(1, std::memory_order_relaxed);
    boost::asio::co_spawn(executor, std::move(task), TaskDone{std::move(ticket), shared.Notes});
}

}  // namespace platform::http::detail
