#pragma once
// The server's figures on the metrics page (platform/metrics): per listener, connections accepted,
// pauses at the cap, connections open, time-outs by phase and requests by status; and the request
// log's dropped lines. Every count is the counting thread's own (a loop's), summed when scraped, so
// counting costs a request no lock and no contended atomic. Internal to the server.

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/http_server/loop.hpp"
#include "platform/metrics/registry.hpp"

namespace platform::http::detail {

// The statuses that get a series of their own in cardbot_http_requests_total: every one this
// server and the bot's handlers answer with. Any other is counted under code="other".
inline constexpr std::array<unsigned, 11> COUNTED_STATUSES = {200, 204, 307, 400, 404, 408,
                                                              413, 431, 500, 501, 503};

// One listener's series, each labelled listener="<Name>"; on the public listener, whose one route
// is VK's callback, Duration is the time VK waits for each answer. Made once per process and never
// destroyed (PublicMetrics, AdminMetrics).
struct ListenerMetrics {
    explicit ListenerMetrics(std::string_view name);
    ListenerMetrics(const ListenerMetrics&) = delete;
    ListenerMetrics& operator=(const ListenerMetrics&) = delete;

    // A request answered with `status` (after its reply went out or was lost).
    void Answered(unsigned status) const noexcept;
    // How many were answered with `status` so far (the "other" series for an uncounted one).
    std::uint64_t AnsweredWith(unsigned status) const noexcept;
    // A connection ended by the sweep while it waited in `phase` (not Busy).
    void TimedOut(Phase phase) const noexcept;
    // A request answered `took` after it was read whole (the request log's figure).
    void Took(std::chrono::steady_clock::duration took) const noexcept;

    metrics::Counter Accepted;
    metrics::Counter Paused;  // times accepting stopped at the cap until a connection closed
    std::array<metrics::Counter, 4> Timeouts;                            // header, idle, body, send
    std::array<metrics::Counter, COUNTED_STATUSES.size() + 1> Requests;  // the last: "other"
    metrics::Histogram Duration;  // cardbot_http_request_duration_seconds
};

const ListenerMetrics& PublicMetrics();
const ListenerMetrics& AdminMetrics();

// Lines of the request log dropped because its queue was full
// (cardbot_http_log_lines_dropped_total).
void CountDroppedLogLines(std::uint64_t n) noexcept;

// The gauge cardbot_http_open_connections{listener} sums the gates registered here: a listener
// registers each of its gates once bound and removes them before they go. Thread-safe.
void RegisterGate(const Gate& gate, const ListenerMetrics& listener);
void UnregisterGate(const Gate& gate);

}  // namespace platform::http::detail
