#include "caching/readiness.hpp"

#include <string>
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

// The probe's own client: the cache's server and credentials, one connection (the probe asks
// one PING at a time), and a wait for it no longer than a PING may take.
platform::redis::Options probeOptions(const platform::redis::Client& commands) {
    platform::redis::Options options = commands.Config();
    options.MaxConnections = 1;
    options.PoolTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(PROBE_BOUND);
    return options;
}

// "4 s", or "250 ms" for what is not whole seconds.
std::string durationText(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
    return std::to_string(wait.count()) + " ms";
}

}  // namespace

RedisProbe::RedisProbe(std::shared_ptr<const platform::redis::Client> commands,
                       std::chrono::milliseconds saturationWindow)
    : state_(std::make_shared<State>()) {
    state_->Own = std::make_shared<const platform::redis::Client>(probeOptions(*commands));
    state_->Commands = std::move(commands);
    state_->SaturationWindow = saturationWindow;
}

boost::asio::awaitable<void> RedisProbe::Run() const { return run(state_); }

boost::asio::awaitable<void> RedisProbe::run(std::shared_ptr<State> state) {
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    static constexpr std::string_view PING[] = {"PING"};
    for (;;) {
        const auto sent = std::chrono::steady_clock::now();
        const auto reply = co_await state->Own->Execute(PING);
        const auto answered = std::chrono::steady_clock::now();
        if (reply && reply->Text == "PONG" && answered - sent <= PROBE_BOUND) {
            state->LastPong.store(steadyNanoseconds(), std::memory_order_relaxed);
        }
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

std::string RedisProbe::PoolReadiness() const {
    const auto last = state_->Commands->LastPoolTimeout();
    if (!last || std::chrono::steady_clock::now() - *last > state_->SaturationWindow) return "";
    const platform::redis::Options& pool = state_->Commands->Config();
    return "saturated: a command found no free connection within " +
           durationText(pool.PoolTimeout) + " (the pool holds " +
           std::to_string(pool.MaxConnections) + " per event loop)";
}

}  // namespace caching
