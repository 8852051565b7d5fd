#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace platform::redis {
class Client;
}

namespace caching {

// Whether the cache's Redis answers, for the admin listener's /readyz. Run asks it PING every
// PROBE_PERIOD; Redis counts as answering while its last PONG that came within PROBE_BOUND is at
// most READY_WINDOW old (one period and one bound: a missed probe is noticed by the next). The
// probe does not cut a PING short (the Redis client bounds it with its own time-outs); an answer
// that comes late simply does not count, and the window lapses meanwhile, so readiness turns
// false within READY_WINDOW of Redis going silent.
inline constexpr auto PROBE_PERIOD = std::chrono::seconds(1);
inline constexpr auto PROBE_BOUND = std::chrono::seconds(1);
inline constexpr auto READY_WINDOW = PROBE_PERIOD + PROBE_BOUND;

class RedisProbe {
public:
    // Probes the server of `redis` (the cache's client); nothing is sent before Run.
    explicit RedisProbe(std::shared_ptr<const platform::redis::Client> redis);

    // Runs for as long as its loop does (started once, on a loop of the server). The task shares
    // what it uses with the probe, so either may end first.
    boost::asio::awaitable<void> Run() const;

    // "" while Redis answers, else why not (the readiness check "redis"). Safe from any thread.
    std::string Readiness() const;

private:
    struct State {
        std::shared_ptr<const platform::redis::Client> Redis;
        // Written by the task on its loop and read by /readyz on any loop: the steady-clock time
        // (ns) of the last PONG that came within PROBE_BOUND; 0: none yet.
        std::atomic<std::int64_t> LastPong{0};
    };
    static boost::asio::awaitable<void> run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace caching
