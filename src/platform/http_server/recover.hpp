#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "platform/http_server/exchange.hpp"
#include "platform/http_server/mode.hpp"

namespace platform::http {

// The failure recovery's reports on standard error. A report is written whole with one
// write(2). Request bodies are never printed (the callback's secret travels in the body), and an
// Authorization header's value is shown as "*".

// The text of an escaped exception: what() for std::exception, else a fixed text.
std::string FailureText(const std::exception_ptr& failure);

// Whether a failure to write a reply means that the peer has gone (broken pipe, reset).
bool IsConnectionLost(const boost::system::error_code& ec) noexcept;

// A failure in the chain of `request` (an escaped exception, or a reply that could not be
// written for another reason than a lost connection): date and time, the failure's text, the
// headers in debug mode, and the call stack where it was caught.
void ReportFailure(int fd, Mode mode, std::string_view failure, const RequestHead& request);

// A reply lost because the peer went away: only the failure and the request (its request line
// and headers).
void ReportLostReply(int fd, std::string_view failure, const RequestHead& request);

// An exception that escaped a coroutine that no request owns (`where`: "a background task", "a
// connection"): date and time, the failure's text and the stack.
void ReportTaskFailure(int fd, std::string_view failure,
                       std::string_view where = "a background task");

}  // namespace platform::http
