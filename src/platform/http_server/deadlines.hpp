#pragma once
// The one place where a connection's time is bounded: a sweep per event loop over the deadlines of
// its connections (loop.hpp), instead of a timer armed and cancelled by every request. Internal to
// the server (server.hpp lists the bounds).

#include <chrono>

#include "platform/http_server/loop.hpp"

namespace platform::http::detail {

// The sweep's period for these bounds: SWEEP_PERIOD, or a quarter of the shortest bound when that
// is shorter (tests), but at least 5 ms.
std::chrono::steady_clock::duration SweepPeriod(const Timeouts& bounds) noexcept;

// Runs on `loop` until the loop stops: every `period`, each connection whose deadline has passed
// while it waited (for a head, the next request, a body, or the peer to take a reply) is marked
// expired, counted as a time-out of its phase, and its socket's operations are cancelled, which
// ends the connection without an answer. The loop outlives the frame.
Task<> SweepDeadlines(Loop* loop, std::chrono::steady_clock::duration period);

// Ends, as the sweep ends one whose deadline passed, the oldest connection of `listener` on `loop`
// that waits for its peer (a head, a body, or to take a reply), counted as evicted: for a new
// connection at the listener's cap. False when none waits (each is being answered, or ending).
// On the loop's thread.
bool MakeRoom(Loop& loop, const ListenerMetrics& listener) noexcept;
// Ends the connections of `loop` that wait for their next request (a kept-alive connection
// between requests), as their idle deadline would, but not counted as time-outs: at a stop, so
// that the peer's next request goes to another instance rather than to one that is going. On the
// loop's thread.
void CloseIdle(Loop& loop) noexcept;

}  // namespace platform::http::detail
