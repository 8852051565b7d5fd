#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/errors.hpp"
#include "platform/redis/client.hpp"

namespace caching {

// A price cache: a Redis client and the time to live of every write. The bot makes its own with
// MakeClient (app::Clients, from REDIS_URL) and hands it to the search in vk::Services; GetClient
// gives a process-wide one for callers that have none handed to them. After it is made it is only
// read, so every task may use it at once (the Redis client is safe for concurrent use).
struct CacheClient {
    std::shared_ptr<platform::redis::Client> storage;  // the connection pool; shared by all tasks
    std::chrono::nanoseconds Expiration{};             // 24 hours after Init

    // A new Redis client with the options Configure set (nothing is opened yet), and 24 hours.
    void Init();

    // Stores `value` under `key` for Expiration (whole seconds: "set" key value "ex" 86400). The
    // server's answer and any failure are dropped.
    boost::asio::awaitable<void> Set(std::string key, std::string value) const;
    // The same for `ttl` (whole seconds, at least 1) instead of Expiration.
    boost::asio::awaitable<void> Set(std::string key, std::string value,
                                     std::chrono::seconds ttl) const;

    // The text stored under `key`, or nothing when the key is absent ("get" key). Redis when it
    // holds another type than a string (or any other error reply); Transport or Timeout when the
    // server cannot be reached in time.
    boost::asio::awaitable<platform::Result<std::optional<std::string>>> Get(std::string key) const;
};

// A cache of its own on the Redis server `options` describe (nothing is opened yet), writing for
// 24 hours.
CacheClient MakeClient(platform::redis::Options options);

// The Redis server that the process-wide client will use and how it reaches it; the defaults of
// platform::redis::Options, localhost:6379, until this is called. A call after the first
// GetClient changes nothing.
void Configure(platform::redis::Options options);

// The same for plain TCP to `host`:`port`, every other option at its default.
void Configure(std::string host, std::uint16_t port);

// The process-wide client, created and initialised by the first call, also when several threads
// make that call at once; every caller gets the same instance, never before Init has finished. It
// lives as long as the process.
const CacheClient& GetClient();

// The caches the bot reads from Redis, as the metrics page tells them apart.
enum class Cache { Prices, Names };

// Counts one lookup of `cache` on cardbot_cache_lookups_total{cache="prices"|"names",
// result="hit"|"miss"}; a read that failed is a miss like a key that holds nothing.
void CountLookup(Cache cache, bool hit) noexcept;

}  // namespace caching
