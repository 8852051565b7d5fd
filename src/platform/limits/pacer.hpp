#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace platform::limits {

// Spaces out requests to one service, process-wide: each Wait() returns at least `interval`
// after the one before it returned, in the order the waits began (FIFO), with no bursts after a
// quiet spell beyond the one that is due. Waits queue without bound and are never dropped; they
// sleep on a timer, never on a thread. Safe to call from coroutines on any executor; a wait
// resumes on its caller's executor.
class Pacer {
public:
    // `executor` runs the pacer's own timer (any of the process's io_contexts will do); it must
    // be running while waits are queued.
    Pacer(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration interval);
    // Lets every queued wait go at once: nothing is left hanging on a pacer that is gone.
    ~Pacer();
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

    // Returns when it is this caller's turn, with the moment the turn was taken (on the caller's
    // thread, just before it resumed): the next turn is taken no earlier than `interval` after
    // it. The caller then sends its request at once.
    boost::asio::awaitable<std::chrono::steady_clock::time_point> Wait();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform::limits
