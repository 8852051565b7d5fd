#include "cardsinfo/scryfall_request.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/metrics/registry.hpp"
#include "platform/text/trim.hpp"

namespace cardsinfo::detail {

namespace {

// Scryfall's endpoints with the tighter limit (2 requests a second, taken together).
constexpr std::array<std::string_view, 4> SEARCH_ENDPOINTS = {"/cards/search", "/cards/named",
                                                              "/cards/random", "/cards/collection"};

// Made at start, so that the series are on the metrics page before the first request.
const platform::http::RequestMetrics scryfallRequests("scryfall");
const platform::http::RequestMetrics bulkDownloads("scryfall_bulk");
const platform::metrics::Counter refusals(
    "cardbot_scryfall_429_total",
    "HTTP 429 answers from Scryfall; each held every Scryfall request back.");

}  // namespace

bool needsSearchLimit(std::string_view url) {
    const auto scheme = url.find("://");
    const auto start = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
    if (start == std::string_view::npos) return false;
    std::string_view path = url.substr(start);
    path = path.substr(0, path.find_first_of("?#"));
    for (const auto endpoint : SEARCH_ENDPOINTS) {
        if (path.starts_with(endpoint) &&
            (path.size() == endpoint.size() || path[endpoint.size()] == '/')) {
            return true;
        }
    }
    return false;
}

std::optional<std::chrono::seconds> retryAfter(std::string_view value) {
    value = platform::text::Trim(value, " \t");
    if (value.empty()) return std::nullopt;
    long long seconds = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        // Past the cap the rest of the digits can only make it larger.
        if (seconds <= MAX_RETRY_AFTER.count()) seconds = seconds * 10 + (c - '0');
    }
    return std::min(std::chrono::seconds(seconds), MAX_RETRY_AFTER);
}

namespace {

// Scryfall locks the whole client out after a 429, so nothing else goes either, whatever
// endpoint it waits for; the last refusal holds the others back too: for its Retry-After, else
// HoldAfter429. Counted in cardbot_scryfall_429_total.
void holdAfter(const Scryfall& scryfall, const platform::http::Response& response) {
    refusals.Add();
    const auto asked = retryAfter(response.Header("Retry-After"));
    scryfall.Limits().Hold(scryfall.SearchRequest(),
                           asked ? std::chrono::steady_clock::duration(*asked)
                                 : std::chrono::steady_clock::duration(scryfall.HoldAfter429));
}

}  // namespace

boost::asio::awaitable<platform::Result<platform::http::Response>> getFromScryfall(
    const Scryfall& scryfall, std::string url) {
    platform::limits::Limiter& limiter = scryfall.Limits();
    const platform::limits::LimitSet limits =
        needsSearchLimit(url) ? scryfall.SearchRequest() : scryfall.EveryRequest();

    auto place = platform::limits::Place::InLine;
    for (int sends = 1;; ++sends) {
        const auto turn = co_await limiter.Take(limits, place);
        if (!turn) co_return turn.error();
        platform::http::Request request{url, {SCRYFALL_ACCEPT}, false, &scryfallRequests};
        auto response = co_await scryfall.Http.Get(std::move(request));
        if (!response || response->Status != 429) co_return response;
        holdAfter(scryfall, *response);
        if (sends == MAX_SCRYFALL_SENDS) co_return response;
        place = platform::limits::Place::Ahead;
    }
}

boost::asio::awaitable<platform::Result<platform::http::Response>> downloadFromScryfall(
    const Scryfall& scryfall, std::string url, platform::http::BodySink sink,
    platform::http::DownloadOptions options) {
    const auto turn = co_await scryfall.Limits().Take(scryfall.EveryRequest());
    if (!turn) co_return turn.error();
    platform::http::Request request{
        std::move(url), {SCRYFALL_ACCEPT, "Accept-Encoding: gzip"}, false, &bulkDownloads};
    auto response = co_await scryfall.Http.Download(std::move(request), std::move(sink), options);
    if (response && response->Status == 429) holdAfter(scryfall, *response);
    co_return response;
}

}  // namespace cardsinfo::detail
