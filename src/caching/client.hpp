#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/errors.hpp"
#include "platform/redis/client.hpp"

namespace caching {

// The process's one price cache: a Redis client and the time to live of every write. Reached
// through GetClient; after Init it is only read, so every task may use it at once (the Redis
// client is safe for concurrent use).
struct CacheClient {
    std::shared_ptr<platform::redis::Client> storage;  // the connection pool; shared by all tasks
    std::chrono::nanoseconds Expiration{};             // 24 hours after Init

    // A new Redis client with the configured options (nothing is opened yet), and 24 hours.
    void Init();

    // Stores `value` under `key` for Expiration (whole seconds: "set" key value "ex" 86400). The
    // server's answer and any failure are dropped.
    boost::asio::awaitable<void> Set(std::string key, std::string value) const;
    // The same for `ttl` (whole seconds, at least 1) instead of Expiration.
    boost::asio::awaitable<void> Set(std::string key, std::string value,
                                     std::chrono::seconds ttl) const;

    // The text stored under `key`. NotFound when it holds nothing; Redis when it holds another
    // type than a string (or any other error reply); Transport or Timeout when the server cannot
    // be reached in time.
    boost::asio::awaitable<platform::Result<std::string>> Get(std::string key) const;
};

// The Redis server that the shared client will use and how it reaches it (REDIS_URL as
// config::Read parsed it); the defaults of platform::redis::Options, localhost:6379, until this
// is called. `main` calls it before serving; a call after the first GetClient changes nothing.
void Configure(platform::redis::Options options);

// The same for plain TCP to `host`:`port`, every other option at its default (tests).
void Configure(std::string host, std::uint16_t port);

// The shared client, created and initialised by the first call, also when several threads make
// that call at once; every caller gets the same instance, never before Init has finished. It lives
// as long as the process.
const CacheClient& GetClient();

// The caches the bot reads from Redis, as the metrics page tells them apart.
enum class Cache { Prices, Names };

// Counts one lookup of `cache` on cardbot_cache_lookups_total{cache="prices"|"names",
// result="hit"|"miss"}; a read that failed is a miss like a key that holds nothing.
void CountLookup(Cache cache, bool hit) noexcept;

namespace detail {
// Tests only: forgets the shared client (the next GetClient makes a new one, with the address
// configured then). No other thread may be using the client.
void ResetClient();
}  // namespace detail

}  // namespace caching
