#include "caching/readiness.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "caching/client.hpp"

namespace caching {

namespace {

// The probe's outcome, written by the probe on its loop and read by /readyz on any loop: the
// steady-clock time (ns) of the last PONG that came within PROBE_BOUND; 0: none yet.
std::atomic<std::int64_t> lastPong{0};

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

boost::asio::awaitable<void> ProbeRedis() {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    static constexpr std::string_view PING[] = {"PING"};
    for (;;) {
        const auto sent = std::chrono::steady_clock::now();
        const auto reply = co_await GetClient().storage->Execute(PING);
        const auto answered = std::chrono::steady_clock::now();
        if (reply && reply->Text == "PONG" && answered - sent <= PROBE_BOUND) {
            lastPong.store(steadyNanoseconds(), std::memory_order_relaxed);
        }
        pause.expires_at(sent + PROBE_PERIOD);
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
}

std::string RedisReadiness() {
    const std::int64_t last = lastPong.load(std::memory_order_relaxed);
    if (last == 0) return "redis: no answer to PING yet";
    if (steadyNanoseconds() - last >
        std::chrono::duration_cast<std::chrono::nanoseconds>(READY_WINDOW).count()) {
        return "redis: no answer to PING within 1 s";
    }
    return "";
}

}  // namespace caching
