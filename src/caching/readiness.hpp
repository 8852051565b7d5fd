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
// The cache's commands count as held up by their pool for this long after one of them found no
// free connection within the pool's wait: long enough that a pool at its limit for a while reads
// as one spell, not as a readiness that comes and goes with each command.
inline constexpr auto POOL_SATURATION_WINDOW = std::chrono::seconds(10);

class RedisProbe {
public:
    // Probes the server of `commands` (the cache's client) on a connection of its own, opened by
    // a client of its own with the same settings: a PING that waited in the queue of the cache's
    // pool behind the commands of a busy bot would report Redis away while it answers them all.
    // Nothing is sent before Run. `saturationWindow`: see POOL_SATURATION_WINDOW (tests shorten
    // it).
    explicit RedisProbe(std::shared_ptr<const platform::redis::Client> commands,
                        std::chrono::milliseconds saturationWindow = POOL_SATURATION_WINDOW);

    // Runs for as long as its loop does (started once, on a loop of the server). The task shares
    // what it uses with the probe, so either may end first.
    boost::asio::awaitable<void> Run() const;

    // "" while Redis answers PING, else why not (the readiness check "redis"). Safe from any
    // thread.
    std::string Readiness() const;

    // "" unless a command of the cache found no free connection in its pool within the last
    // saturation window, else that (a bot whose Redis answers, but too slowly for its load or its
    // pool). Safe from any thread.
    std::string PoolReadiness() const;

private:
    struct State {
        std::shared_ptr<const platform::redis::Client> Commands;
        std::shared_ptr<const platform::redis::Client> Own;  // one connection, for the PINGs
        std::chrono::milliseconds SaturationWindow;
        // Written by the task on its loop and read by /readyz on any loop: the steady-clock time
        // (ns) of the last PONG that came within PROBE_BOUND; 0: none yet.
        std::atomic<std::int64_t> LastPong{0};
    };
    static boost::asio::awaitable<void> run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace caching
