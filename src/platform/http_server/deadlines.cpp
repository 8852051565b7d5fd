#include "platform/http_server/deadlines.hpp"

#include <algorithm>

#include "platform/http_server/metrics.hpp"
#include "platform/http_server/server.hpp"

// g++ 12 takes the coroutine frames' own operator delete (asio's awaitable frames recycle
// their memory) for a mismatch with their operator new, depending on what it inlines: a false
// -Wmismatched-new-delete, silenced for this file's coroutines.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace platform::http::detail {

using namespace std::chrono_literals;

std::chrono::steady_clock::duration SweepPeriod(const Timeouts& bounds) noexcept {
    const auto shortest = std::min({bounds.Header, bounds.Idle, bounds.Io});
    return std::clamp<std::chrono::steady_clock::duration>(shortest / 4, 5ms, SWEEP_PERIOD);
}

namespace {

// Marks `d` expired and cancels what its connection waits for: its coroutine ends at its next
// step. Cancelling completes the operations later, on this loop, so no node leaves the list
// while it is walked.
void expire(Deadline& d) noexcept {
    d.Expired = true;
    boost::system::error_code ignored;
    d.Peer->cancel(ignored);
}

}  // namespace

Task<> SweepDeadlines(Loop* loop, std::chrono::steady_clock::duration period) {
    Timer timer(loop->Context.get_executor());
    const Deadline& sentinel = loop->Connections;
    for (;;) {
        timer.expires_after(period);
        auto [ec] = co_await timer.async_wait(AS_TUPLE);
        if (ec) co_return;
        const auto now = std::chrono::steady_clock::now();
        for (Deadline* d = sentinel.Next; d != &sentinel; d = d->Next) {
            if (d->Waiting == Phase::Busy || d->Expired || now < d->At) continue;
            d->Metrics->TimedOut(d->Waiting);
            expire(*d);
        }
    }
}

bool MakeRoom(Loop& loop, const ListenerMetrics& listener) noexcept {
    // The list is in the order the connections started: the first that waits is the oldest.
    Deadline& sentinel = loop.Connections;
    for (Deadline* d = sentinel.Next; d != &sentinel; d = d->Next) {
        if (d->Metrics != &listener || d->Waiting == Phase::Busy || d->Expired) continue;
        listener.Evicted.Add();
        expire(*d);
        return true;
    }
    return false;
}

void CloseIdle(Loop& loop) noexcept {
    const Deadline& sentinel = loop.Connections;
    for (Deadline* d = sentinel.Next; d != &sentinel; d = d->Next) {
        if (d->Waiting != Phase::Idle || d->Expired) continue;
        expire(*d);
    }
}

}  // namespace platform::http::detail
