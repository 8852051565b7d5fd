#pragma once
// Lines on their way to an output that may stop taking them: the threads that write them queue
// them and one writer thread writes them, so that an output that takes nothing (a stuck pipe, a
// terminal held by Ctrl-S, a standard error nobody reads) costs dropped lines rather than stopped
// event loops. The request log (http_server/access_log.hpp) and the note sink (sink.hpp) each
// have one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace platform::notes {

// What a queue's owner says about it.
struct LineQueueOptions {
    // The writer thread's name, as top -H and perf show it (15 bytes at most).
    const char* ThreadName = "lines";
    // The line (with its "\n") that says how many records, of how many lines in all, were dropped
    // since the last such line; written once every ring is empty again. Called on the writer
    // thread. Empty: drops are counted but not written about.
    std::function<std::string(std::uint64_t records, std::uint64_t lines)> DroppedText = {};
    // Called on the producer's thread for each record dropped, with its lines (a metric's count).
    // Must not throw.
    std::function<void(std::uint64_t lines)> OnDrop = {};
};

// One bounded ring per producer thread, which only that thread fills and only the writer empties:
// a record costs its producer a copy and one atomic store and one load, no lock, and producers
// never meet. (A queue shared by any thread, as the note sink is, puts a lock of its own around
// Push.) The writer takes whole records (a line, or lines that belong together) and writes as many
// as fit in PIPE_BUF bytes with one write(2), so that a record is never split between writes and
// never interleaves with another writer of the same pipe (the request log and the notes, when
// standard output and standard error are the same); a record over PIPE_BUF goes out alone. A
// record that does not fit in its ring is dropped and counted; once the writer has emptied every
// ring it writes the DroppedText line. While records come the writer looks at the rings every
// millisecond, unasked; after a quiet spell it sleeps until the producer of the next record wakes
// it.
class LineQueue {
public:
    // `producers` rings of `ringBytes` each (rounded up to a power of two, at least 4 KiB) on
    // `fd`; starts the writer thread.
    LineQueue(int fd, std::size_t producers, std::size_t ringBytes, LineQueueOptions options = {});
    // Close with CLOSE_TIMEOUT.
    ~LineQueue();
    LineQueue(const LineQueue&) = delete;
    LineQueue& operator=(const LineQueue&) = delete;

    static constexpr std::chrono::milliseconds CLOSE_TIMEOUT{1000};

    // From the thread of `producer` alone: queues `record` (whole lines, each ending in "\n"), or
    // drops it when its ring is full (false).
    bool Push(std::size_t producer, std::string_view record) noexcept;

    // Waits until every record queued before the call has been written, `timeout` at most (false
    // then). Not from a producer that must not wait: an output that takes nothing holds it for the
    // whole timeout. For stopping, and for tests that read the output.
    bool Flush(std::chrono::milliseconds timeout) const;

    // Once the producers have stopped: writes what is queued and the dropped count, then ends the
    // writer. Waits at most `timeout` for an output that takes nothing, then leaves the writer
    // blocked in its write (it owns what it uses) and gives false. A later call gives what the
    // first gave.
    bool Close(std::chrono::milliseconds timeout);

    // The records dropped so far, over every ring. From any thread.
    std::uint64_t DroppedRecords() const noexcept;

    struct State;  // in line_queue.cpp, shared with the writer thread

private:
    std::shared_ptr<State> state_;
    std::thread writer_;
    bool flushed_ = true;  // what the first Close gave
};

}  // namespace platform::notes
