#pragma once
// The date texts of the request log, the failure reports and the Date header, formatted once a
// second per thread, so that requests do not meet in glibc's time-zone lock.

#include <string_view>

namespace platform::http {

// The current local date and time as "2026-12-22 05:20:11" (the request log, failure reports).
// Formatted once per second per thread; the view stays valid on this thread until the next call.
std::string_view LocalTimeText() noexcept;

// The current time as an HTTP date, "Tue, 22 Dec 2026 05:20:11 GMT" (the Date header). Cached
// like LocalTimeText.
std::string_view HttpDate() noexcept;

}  // namespace platform::http
