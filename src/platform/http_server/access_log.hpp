#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/notes/line_queue.hpp"

namespace platform::http {

// One request as the request log lists it, after its handler chain has finished.
struct LogEntry {
    unsigned Status = 0;
    std::chrono::nanoseconds Elapsed{0};  // in the chain, from the request read to the reply sent
    std::string_view Client;              // see ClientAddress
    std::string_view Method;
    std::string_view Path;       // as sent
    std::string_view Query;      // as sent, without "?"; empty: none
    std::string_view LostReply;  // non-empty: why the reply was lost (a line of its own follows)
};

// The request log: one line per request, e.g.
//   [cardbot-http] 2026-12-22 05:20:11 | 200 |    41.2us | 127.0.0.1       | POST    |
//   /callback/message
// (tag; local date and time; status; time in the chain, right-aligned in 9; client, left-aligned
// in 15; method in 7; path and "?query"). Each line, with the line of a lost reply after it, is
// queued as its request ends and goes out whole in one write(2) of the log's writer thread, never
// split and never interleaved with lines of other threads (the lines are kept below PIPE_BUF:
// overlong fields are cut, marked "..."). The event loops never wait for the output: when it
// takes nothing for long, lines are dropped and a line later says how many
// (platform/notes/line_queue.hpp).
class RequestLog {
public:
    RequestLog(int fd, bool colour) noexcept : fd_(fd), colour_(colour) {}
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    // Whether lines to `fd` get colours: when it is a terminal and TERM is not "dumb".
    static bool WantsColour(int fd) noexcept;

    // Starts the writer thread, with a queue of `queueBytes` for each of `producers` threads.
    // Once, before the first Write.
    void Start(std::size_t producers, std::size_t queueBytes);

    // From the thread of `producer` (an event loop's index) alone, after Start.
    void Write(std::size_t producer, const LogEntry& entry) const;

    // Once every producer has stopped: writes what is queued, within `timeout`, and ends the
    // writer (false when the output did not take it all in time). Also done by the destructor.
    bool Finish(std::chrono::milliseconds timeout);

    // The text Write sends, after `localTime` ("2026-12-22 05:20:11"), appended to `out`.
    static void Format(const LogEntry& entry, std::string_view localTime, bool colour,
                       std::string& out);

private:
    int fd_;
    bool colour_;
    std::unique_ptr<notes::LineQueue> queue_;
};

// The client address of a request: the first comma-separated entry of X-Forwarded-For with
// blanks trimmed, else X-Real-Ip trimmed, else the host of the peer's address.
std::string_view ClientAddress(std::string_view forwardedFor, std::string_view realIp,
                               std::string_view peerHost) noexcept;

}  // namespace platform::http
