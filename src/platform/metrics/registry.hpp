#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::metrics {

// The label pairs of one time series, e.g. {{"service", "vk"}, {"result", "ok"}}. Every series
// of a family should have the same label names, in the same order.
using Labels = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// One counter time series of a family (its name ends in "_total"). Made once, before the threads
// that count it start (at namespace scope or as a function-local static), and never destroyed
// while they run. Add writes the calling thread's own block of slots, which only that thread
// writes and the scrape only reads: counting takes no lock and no contended atomic, so it may sit
// on the callback path of every event.
class Counter {
public:
    Counter(std::string_view family, std::string_view help, Labels labels = {});
    void Add(std::uint64_t n = 1) const noexcept;
    // The sum over every thread that ever counted it: what a scrape shows.
    std::uint64_t Value() const noexcept;

private:
    std::uint32_t slot_;
};

// One histogram time series: a count per bucket (upper bounds ascending, +Inf implied), their
// sum and their count. Observe costs what three Counter adds cost.
class Histogram {
public:
    Histogram(std::string_view family, std::string_view help, std::span<const double> bounds,
              Labels labels = {});
    void Observe(double value) const noexcept;
    std::uint64_t Count() const noexcept;

private:
    std::uint32_t slot_;  // the first bucket; then the other buckets, +Inf, the sum
    std::uint32_t buckets_;
    const double* bounds_;  // the registry's copy, which lives as long as the process
};

// The requests of one outside service, labelled service="<service>": how each ended, one series
// of cardbot_outside_requests_total per name in `results` (label "result"), and how long it took
// (cardbot_outside_request_seconds, over LatencyBuckets). Made like a Counter, once per service;
// each client of a service (HTTP, Redis) names the results it tells apart.
class OutsideRequests {
public:
    OutsideRequests(std::string_view service, std::span<const char* const> results);
    // One request that ended as results[result], `took` after the client took it.
    void Count(std::size_t result, std::chrono::steady_clock::duration took) const noexcept;

private:
    std::vector<Counter> counts_;
    Histogram latency_;
};

// A gauge read when the page is scraped, on the scraping thread: `read` must be safe to call
// from any thread at any time while the process serves (a relaxed atomic load, a /proc read).
void Gauge(std::string_view family, std::string_view help, std::function<double()> read,
           Labels labels = {});

// A counter kept elsewhere (a component's own running totals), read like a Gauge when the page
// is scraped; `read` must never give less than it gave before.
void CounterFunction(std::string_view family, std::string_view help, std::function<double()> read,
                     Labels labels = {});

// Series read by functions of objects that live shorter than the process (a bot that a test
// builds and destroys, with its limiters and its server), which Gauge and CounterFunction above
// cannot hold: registered through a Scope, they leave the page when it is destroyed. Destroying
// it waits for a scrape that is reading them, so none of their functions is called afterwards;
// it must therefore not happen inside one of those functions.
class Scope {
public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    // As the free functions of the same names, for as long as this Scope lives.
    void Gauge(std::string_view family, std::string_view help, std::function<double()> read,
               Labels labels = {});
    void CounterFunction(std::string_view family, std::string_view help,
                         std::function<double()> read, Labels labels = {});

private:
    std::uint64_t id_;
};

// The text exposition of every family registered (Prometheus text format 0.0.4), in the order
// of their first registration: "# HELP" and "# TYPE" once per family, then its series.
std::string Scrape();

// The Content-Type of what Scrape gives.
inline constexpr std::string_view CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// Bucket bounds in seconds for the latency of requests to outside services: 5 ms to 40 s (the
// HTTP client's whole-request bound).
std::span<const double> LatencyBuckets() noexcept;

// The process figures every page carries, under the names every Prometheus client library gives
// them, so that dashboards and rules made for any process read them: process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds (the soft RLIMIT_NOFILE),
// process_cpu_seconds_total (user and system) and process_start_time_seconds (when the kernel
// started the process, in seconds since the epoch), for as long as `scope` lives. One scope at a
// time should hold them.
void RegisterProcessGauges(Scope& scope);

}  // namespace platform::metrics
