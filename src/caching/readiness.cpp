/*
 * One coroutine sends PING in a loop and stores the time of each timely PONG; Readiness compares
 * that time with the clock and sends nothing itself. The two meet only in the shared State.
 */
#include "caching/readiness.hpp"

#include <string_view>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/redis/client.hpp"

namespace caching {

namespace {

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

RedisProbe::RedisProbe(std::shared_ptr<const platform::redis::Client> redis)
    : state_(std::make_shared<State>()) {
    state_->Redis = std::move(redis);
}

// The coroutine gets its own shared_ptr, so State outlives the probe if the loop still runs.
boost::asio::awaitable<void> RedisProbe::Run() const { return run(state_); }

boost::asio::awaitable<void> RedisProbe::run(std::shared_ptr<State> state) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    static constexpr std::string_view PING[] = {"PING"};
    for (;;) {
        const auto sent = std::chrono::steady_clock::now();
        const auto reply = co_await state->Redis->Execute(PING);
        const auto answered = std::chrono::steady_clock::now();
        if (reply && reply->Text == "PONG" && answered - sent <= PROBE_BOUND) {
            // Relaxed order is enough: no other data is published through this number.
            state->LastPong.store(steadyNanoseconds(), std::memory_order_relaxed);
        }
        // Counted from the sending: a reply after 30 ms leaves a pause of 970 ms, and one slower
        // than the period leaves none.
        pause.expires_at(sent + PROBE_PERIOD);
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
}

std::string RedisProbe::Readiness() const {
    const std::int64_t last = state_->LastPong.load(std::memory_order_relaxed);
    if (last == 0) return "no answer to PING yet";
    if (steadyNanoseconds() - last >
        std::chrono::duration_cast<std::chrono::nanoseconds>(READY_WINDOW).count()) {
        return "no answer to PING within 1 s";
    }
    return "";
}

}  // namespace caching
