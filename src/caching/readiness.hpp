#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace caching {

// Whether the cache's Redis answers, for the admin listener's /readyz. ProbeRedis asks it PING
// every PROBE_PERIOD through the shared client; Redis counts as answering while its last PONG
// that came within PROBE_BOUND is at most READY_WINDOW old (one period and one bound: a missed
// probe is noticed by the next). The probe does not cut a PING short (the Redis client bounds it
// with its own time-outs); an answer that comes late simply does not count, and the window
// lapses meanwhile, so readiness turns false within READY_WINDOW of Redis going silent.
inline constexpr auto PROBE_PERIOD = std::chrono::seconds(1);
inline constexpr auto PROBE_BOUND = std::chrono::seconds(1);
inline constexpr auto READY_WINDOW = PROBE_PERIOD + PROBE_BOUND;

// Runs for as long as its loop does (started once, on a loop of the server).
boost::asio::awaitable<void> ProbeRedis();

// "" while Redis answers, else why not (for the body of a 503). Safe from any thread.
std::string RedisReadiness();

}  // namespace caching
