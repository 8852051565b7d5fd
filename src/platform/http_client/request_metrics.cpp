// What the client counts of each outside service's requests; see RequestMetrics in client.hpp.
#include <array>
#include <string>

#include <boost/asio/error.hpp>

#include "platform/http_client/client.hpp"
#include "platform/metrics/registry.hpp"

namespace platform::http {

namespace {

// Turns the outcome of a request into one of ten result labels and counts it, with the time it
// took, in its service's series. Enumerator order matters: resultOf computes the status classes by
// arithmetic, and the values pair with RESULT_NAMES by position.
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
// In the order of Result; a name left out would compile and leave a null pointer at the end.
constexpr std::array<const char*, RESULTS> RESULT_NAMES = {
    "1xx",     "2xx",       "3xx",       "4xx",       "5xx",
    "timeout", "transport", "too_large", "exhausted", "cancelled"};

Result resultOf(const platform::Result<Response>& outcome) {
    if (outcome) {
        const long status = outcome->Status;
        // 204 gives 204 / 100 - 1 = 1, S2XX; 503 gives 4, S5XX. A status outside 200 to 599, even
        // 0 or 600, counts as "1xx".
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
    explicit Series(std::string_view service) : Requests(service, RESULT_NAMES) {}
    metrics::OutsideRequests Requests;
};

RequestMetrics::RequestMetrics(std::string_view service)
    : series_(std::make_unique<Series>(service)) {}

// Defaulted here, where Series is complete, as unique_ptr needs to delete it.
RequestMetrics::~RequestMetrics() = default;

void RequestMetrics::Count(const platform::Result<Response>& outcome,
                           std::chrono::steady_clock::duration took) const noexcept {
    series_->Requests.Count(resultOf(outcome), took);
}

}  // namespace platform::http
