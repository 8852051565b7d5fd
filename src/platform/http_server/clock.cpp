#include "platform/http_server/clock.hpp"

#include <array>
#include <cstdio>
#include <ctime>

namespace platform::http {
namespace {

// localtime_r and gmtime_r take a process-wide lock inside glibc; one call per second per
// thread keeps the loop threads from meeting there on every request.
struct SecondCache {
    std::time_t Second = -1;
    std::array<char, 32> Local{};
    std::size_t LocalSize = 0;
    std::array<char, 40> Http{};
    std::size_t HttpSize = 0;
};

thread_local SecondCache cache;

std::time_t nowSeconds() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return ts.tv_sec;
}

SecondCache& current() noexcept {
    const std::time_t now = nowSeconds();
    if (now != cache.Second) {
        cache.Second = now;
        std::tm local{};
        ::localtime_r(&now, &local);
        cache.LocalSize =
            std::strftime(cache.Local.data(), cache.Local.size(), "%Y-%m-%d %H:%M:%S", &local);
        std::tm utc{};
        ::gmtime_r(&now, &utc);
        // strftime's %a and %b follow the locale; the HTTP date needs the English names.
        static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        const int n = std::snprintf(cache.Http.data(), cache.Http.size(),
                                    "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday],
                                    utc.tm_mday, months[utc.tm_mon], utc.tm_year + 1900,
                                    utc.tm_hour, utc.tm_min, utc.tm_sec);
        cache.HttpSize = n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return cache;
}

}  // namespace

std::string_view LocalTimeText() noexcept {
    const SecondCache& c = current();
    return {c.Local.data(), c.LocalSize};
}

std::string_view HttpDate() noexcept {
    const SecondCache& c = current();
    return {c.Http.data(), c.HttpSize};
}

}  // namespace platform::http
