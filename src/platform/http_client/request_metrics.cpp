// What the client counts of each outside service's requests; see RequestMetrics in client.hpp.
#include <array>
#include <string>

#include <boost/asio/error.hpp>

#include "platform/http_client/client.hpp"
#include "platform/metrics/registry.hpp"

namespace platform::http {

namespace {

constexpr const char* REQUESTS = "cardbot_outside_requests_total";
constexpr const char* REQUESTS_HELP = "Requests to outside services, by how they ended.";
constexpr const char* LATENCY = "cardbot_outside_request_seconds";
constexpr const char* LATENCY_HELP =
    "Time of requests to outside services, from when the client took them to their outcome.";

enum Result : std::size_t {
    S1XX,
    S2XX,
    S3XX,
    S4XX,
    S5XX,
    TIMEOUT,
    TRANSPORT,
    TOO_LARGE,
    EXHAUSTED,
    CANCELLED,
    RESULTS
};
constexpr std::array<const char*, RESULTS> RESULT_NAMES = {
    "1xx",     "2xx",       "3xx",       "4xx",       "5xx",
    "timeout", "transport", "too_large", "exhausted", "cancelled"};

Result resultOf(const platform::Result<Response>& outcome) {
    if (outcome) {
        const long status = outcome->Status;
        return status >= 200 && status < 600 ? static_cast<Result>(status / 100 - 1) : S1XX;
    }
    const auto& ec = outcome.error();
    if (ec == Errc::Timeout) return TIMEOUT;
    if (ec == Errc::TooLarge) return TOO_LARGE;
    if (ec == Errc::Exhausted) return EXHAUSTED;
    if (ec == boost::asio::error::operation_aborted) return CANCELLED;
    return TRANSPORT;
}

}  // namespace

struct RequestMetrics::Series {
    explicit Series(std::string_view service)
        : Counts(make(service, std::make_index_sequence<RESULTS>{})),
          Latency(LATENCY, LATENCY_HELP, metrics::LatencyBuckets(), {{"service", service}}) {}

    template <std::size_t... I>
    static std::array<metrics::Counter, RESULTS> make(std::string_view service,
                                                      std::index_sequence<I...>) {
        return {metrics::Counter(REQUESTS, REQUESTS_HELP,
                                 {{"service", service}, {"result", RESULT_NAMES[I]}})...};
    }

    std::array<metrics::Counter, RESULTS> Counts;
    metrics::Histogram Latency;
};

RequestMetrics::RequestMetrics(std::string_view service)
    : series_(std::make_unique<Series>(service)) {}

RequestMetrics::~RequestMetrics() = default;

void RequestMetrics::Count(const platform::Result<Response>& outcome,
                           std::chrono::steady_clock::duration took) const noexcept {
    series_->Counts[resultOf(outcome)].Add();
    series_->Latency.Observe(std::chrono::duration<double>(took).count());
}

}  // namespace platform::http
