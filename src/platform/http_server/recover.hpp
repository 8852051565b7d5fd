#pragma once
// The failure recovery's reports on standard error: an exception that escaped a handler or a
// task, a reply that could not be written, a reply lost because the peer went away. They go
// through the process's note sink (platform/notes), so that writing one never waits for standard
// error, and they are throttled like every note: what a peer can trigger at will (resetting its
// connections) writes one report a minute, not one per connection.

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "platform/http_server/exchange.hpp"
#include "platform/http_server/mode.hpp"
#include "platform/notes/sink.hpp"

namespace platform::http {

// A report is written whole, as one record of the sink. Request bodies are never printed (the
// callback's secret travels in the body); request headers only in debug mode, with an
// Authorization header's value shown as "*".
//
// At most one report a minute per kind (a failure in a request, a lost reply, an exception that
// escaped from one place), the next one saying how many were held back since.
//
// The call stack in a report is the one where the failure was caught: the recovery's catch
// around the handler, or the completion of the task's coroutine. It is not where an exception
// was thrown (a C++ exception does not carry its stack, and that one has been unwound), and it
// says so in its heading: "stack: where the failure was caught, not where it was thrown".
inline constexpr notes::Source REPORTS{"[cardbot-recovery]", std::chrono::minutes(1)};

// The text of an escaped exception: what() for std::exception, else a fixed text.
std::string FailureText(const std::exception_ptr& failure);

// Whether a failure to write a reply means that the peer has gone (broken pipe, reset).
bool IsConnectionLost(const boost::system::error_code& ec) noexcept;

// A failure in the chain of `request` (an escaped exception, or a reply that could not be
// written for another reason than a lost connection): date and time, the failure's text, the
// request line, the headers in debug mode, and the call stack where it was caught.
void ReportFailure(notes::Sink& notes, Mode mode, std::string_view failure,
                   const RequestHead& request);

// A reply lost because the peer went away: only the failure and the request (its request line,
// and its headers in debug mode).
void ReportLostReply(notes::Sink& notes, Mode mode, std::string_view failure,
                     const RequestHead& request);

// An exception that escaped a coroutine that no request owns (`where`: "a background task", "a
// connection"): date and time, the failure's text and the call stack where it was caught (the
// coroutine's completion, not where it was thrown). Throttled per `where`.
void ReportTaskFailure(notes::Sink& notes, std::string_view failure,
                       std::string_view where = "a background task");

// The completion of a coroutine that the server starts for itself (an accept loop, a sweep, a
// service task): an exception that escaped it is reported as one in `Where`. The sink outlives
// the coroutine.
struct ReportEscaped {
    notes::Sink* Notes;
    std::string Where;
    void operator()(const std::exception_ptr& failure) const {
        if (failure) ReportTaskFailure(*Notes, FailureText(failure), Where);
    }
};

}  // namespace platform::http
