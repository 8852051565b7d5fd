#pragma once
// The request log's way to its output: the event loops queue their lines and one writer thread
// writes them, so that an output that stops taking them (a stuck pipe, a terminal held by Ctrl-S)
// costs dropped lines rather than stopped loops. Internal to the server (access_log.hpp uses it).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>

namespace platform::http::detail {

// One bounded ring per producer thread (an event loop), which only that thread fills and only the
// writer empties: a line costs its producer a copy and one atomic store and one load, no lock, and
// producers never meet. The writer takes whole records (a line, with the line of a lost reply after
// it) and writes as many as fit in PIPE_BUF bytes with one write(2), so that a record is never
// split between writes and never interleaves with another writer of the same pipe (the error
// output, when it is the same). A record that does not fit in its ring is dropped and counted; once
// the writer has emptied every ring it writes one line saying how many were dropped. While lines
// come the writer looks at the rings every millisecond, unasked; after a quiet spell it sleeps
// until the producer of the next line wakes it.
class LineQueue {
public:
    // `producers` rings of `ringBytes` each (rounded up to a power of two, at least 4 KiB) on
    // `fd`; starts the writer thread ("http-log").
    LineQueue(int fd, std::size_t producers, std::size_t ringBytes);
    // Close with LOG_FLUSH_TIMEOUT.
    ~LineQueue();
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    // From the thread of `producer` alone: queues `record` (whole lines, below PIPE_BUF in all),
    // or drops it when its ring is full (false).
    bool Push(std::size_t producer, std::string_view record) noexcept;

    // Once the producers have stopped: writes what is queued and the dropped count, then ends the
    // writer. Waits at most `timeout` for an output that takes nothing, then leaves the writer
    // blocked in its write (it owns what it uses) and gives false. A later call gives what the
    // first gave.
    bool Close(std::chrono::milliseconds timeout);

    struct State;  // in log_queue.cpp, shared with the writer thread

private:
    std::shared_ptr<State> state_;
    std::thread writer_;
    bool flushed_ = true;  // what the first Close gave
};

}  // namespace platform::http::detail
