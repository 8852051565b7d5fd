#pragma once
// One figure of the metrics page as a scrape shows it. Header-only; the binary links
// svc_platform.

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/metrics/registry.hpp"

namespace testsupport {

// The value of the series `series` ("cardbot_replies_total{outcome=\"refused\"}", exactly as the
// page writes it) on the page now; -1 when the page has no such series. Counters are per
// process: a test compares the value before and after what it does.
inline double MetricValue(std::string_view series) {
    const std::string page = platform::metrics::Scrape();
    const std::string start = std::string(series) + " ";
    for (std::size_t at = 0; at < page.size();) {
        const std::size_t end = std::min(page.find('\n', at), page.size());
        const std::string_view line(page.data() + at, end - at);
        if (line.starts_with(start)) return std::stod(std::string(line.substr(start.size())));
        at = end + 1;
    }
    return -1;
}

}  // namespace testsupport
