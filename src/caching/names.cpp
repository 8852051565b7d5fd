/*
 * Builds the Redis keys of the name cache and passes reads and writes to the CacheClient,
 * shortening the life of an empty name.
 */
#include "caching/names.hpp"

#include <algorithm>
#include <utility>

namespace caching {

namespace {

constexpr std::string_view FUZZY_PREFIX = "cardbot:name:fuzzy:";
constexpr std::string_view CARD_ID_PREFIX = "cardbot:name:id:";

}  // namespace

std::string FuzzyNameKey(std::string_view text) {
    std::string key;
    key.reserve(FUZZY_PREFIX.size() + text.size());
    key.append(FUZZY_PREFIX).append(text);
    return key;
}

std::string CardIdNameKey(std::string_view set, std::string_view number) {
    std::string key;
    // The 1 is for the slash: "abc" and "12" make "abc/12" after the prefix.
    key.reserve(CARD_ID_PREFIX.size() + set.size() + 1 + number.size());
    key.append(CARD_ID_PREFIX).append(set).append(1, '/').append(number);
    return key;
}

boost::asio::awaitable<platform::Result<std::optional<std::string>>> GetName(
    const CacheClient& cache, std::string key) {
    return cache.Get(std::move(key));  // no frame of its own: every waiting message holds it
}

boost::asio::awaitable<void> SetName(const CacheClient& cache, std::string key, std::string name,
                                     std::chrono::seconds ttl) {
    // An empty name stands for no such card: a ttl of 86400 s becomes 3600, one of 600 stays.
    if (name.empty()) ttl = std::min(ttl, NO_SUCH_CARD_TTL);
    // Redis refuses an expiry of 0, so such a write is not sent.
    if (ttl < std::chrono::seconds(1)) co_return;
    co_await cache.Set(std::move(key), std::move(name), ttl);
}

}  // namespace caching
