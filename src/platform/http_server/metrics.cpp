#include "platform/http_server/metrics.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform::http::detail {
namespace {

using metrics::Counter;

// The gates that the open-connections gauge sums, with their listeners. A scrape reads them while
// listeners come and go (tests start many servers), hence the lock; it is taken per bind and per
// scrape, never per connection.
struct GateList {
    std::mutex Lock;
    // Plain addresses, not owned: a gate has to be unregistered before it is destroyed, or the
    // next reading of the gauge would follow a dangling pointer.
    std::vector<std::pair<const Gate*, const ListenerMetrics*>> Gates;
};

GateList& gates() {
    static GateList* const list = new GateList;  // never destroyed: a scrape may come late
    return *list;
}

// Gates belong to a listener by the address of its metrics, so two loops with 3 and 4 connections
// open give 7. The loads are relaxed: the sum may mix slightly different moments.
double openConnections(const ListenerMetrics* listener) {
    GateList& list = gates();
    std::lock_guard lock(list.Lock);
    std::size_t open = 0;
    for (const auto& [gate, owner] : list.Gates) {
        if (owner == listener) open += gate->Open.load(std::memory_order_relaxed);
    }
    return static_cast<double>(open);
}

std::array<Counter, 4> timeoutCounters(std::string_view name) {
    constexpr std::string_view family = "cardbot_http_timeouts_total";
    constexpr std::string_view help =
        "Connections closed because their peer took too long, by what it was sending.";
    // TimedOut picks from this array by position, so reordering it would count time-outs under the
    // wrong phase.
    return {Counter(family, help, {{"listener", name}, {"phase", "header"}}),
            Counter(family, help, {{"listener", name}, {"phase", "idle"}}),
            Counter(family, help, {{"listener", name}, {"phase", "body"}}),
            Counter(family, help, {{"listener", name}, {"phase", "send"}})};
}

// Expands to one counter per entry of COUNTED_STATUSES, in its order, then "other", which must
// stay last because seriesOf gives that index on a miss.
template <std::size_t... I>
std::array<Counter, sizeof...(I) + 1> requestCounters(std::string_view name,
                                                      std::index_sequence<I...>) {
    constexpr std::string_view family = "cardbot_http_requests_total";
    constexpr std::string_view help = "Requests answered, by status.";
    static const std::array<std::string, sizeof...(I)> codes = {
        std::to_string(COUNTED_STATUSES[I])...};
    return {Counter(family, help, {{"listener", name}, {"code", codes[I]}})...,
            Counter(family, help, {{"listener", name}, {"code", "other"}})};
}

// An answer takes tens of microseconds as a rule; the last buckets are for a loop held up by
// something else (VK gives up on an answer after about 10 s).
constexpr double DURATION_BUCKETS[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                       0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};

}  // namespace

ListenerMetrics::ListenerMetrics(std::string_view name)
    : Accepted("cardbot_http_connections_accepted_total", "Connections accepted.",
               {{"listener", name}}),
      Paused("cardbot_http_accept_pauses_total",
             "Times accepting stopped at the connection cap until a connection closed.",
             {{"listener", name}}),
      Timeouts(timeoutCounters(name)),
      Requests(requestCounters(name, std::make_index_sequence<COUNTED_STATUSES.size()>{})),
      Duration("cardbot_http_request_duration_seconds",
               "Time from a request read whole to its answer sent.", DURATION_BUCKETS,
               {{"listener", name}}) {
    metrics::Gauge("cardbot_http_open_connections", "Connections open now.",
                   [this] { return openConnections(this); }, {{"listener", name}});
}

namespace {

// The index in Requests of `status`'s series: the last, "other", for a status not counted apart.
std::size_t seriesOf(unsigned status) noexcept {
    std::size_t at = 0;
    while (at < COUNTED_STATUSES.size() && COUNTED_STATUSES[at] != status) ++at;
    return at;
}

}  // namespace

void ListenerMetrics::Answered(unsigned status) const noexcept { Requests[seriesOf(status)].Add(); }

// For a status without its own series this gives the total of all such statuses.
std::uint64_t ListenerMetrics::AnsweredWith(unsigned status) const noexcept {
    return Requests[seriesOf(status)].Value();
}

void ListenerMetrics::Took(std::chrono::steady_clock::duration took) const noexcept {
    Duration.Observe(std::chrono::duration<double>(took).count());
}

// Body has the value 3 and so lands at index 2; Busy is 0, and without the check the subtraction
// would wrap far past the array.
void ListenerMetrics::TimedOut(Phase phase) const noexcept {
    // Timeouts holds Header, Idle, Body and Send in the order of Phase, after Busy.
    if (phase != Phase::Busy) Timeouts[static_cast<std::size_t>(phase) - 1].Add();
}

const ListenerMetrics& PublicMetrics() {
    static const ListenerMetrics* const metrics = new ListenerMetrics("public");
    return *metrics;
}

const ListenerMetrics& AdminMetrics() {
    static const ListenerMetrics* const metrics = new ListenerMetrics("admin");
    return *metrics;
}

void CountDroppedLogLines(std::uint64_t n) noexcept {
    static const Counter dropped("cardbot_http_log_lines_dropped_total",
                                 "Request log lines dropped because standard output did not take "
                                 "them in time.");
    dropped.Add(n);
}

// Registering a gate twice would count its connections twice.
void RegisterGate(const Gate& gate, const ListenerMetrics& listener) {
    GateList& list = gates();
    std::lock_guard lock(list.Lock);
    list.Gates.emplace_back(&gate, &listener);
}

// Waits for a sum in progress, so once this returns the gauge no longer reads the gate. An
// unregistered gate is ignored.
void UnregisterGate(const Gate& gate) {
    GateList& list = gates();
    std::lock_guard lock(list.Lock);
    std::erase_if(list.Gates, [&](const auto& entry) { return entry.first == &gate; });
}

}  // namespace platform::http::detail
