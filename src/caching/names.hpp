#pragma once
// The card-name cache, beside the price cache in the same Redis: what a lookup resolved, kept so
// that a busy community stays within Scryfall's 2 lookups a second (Scryfall asks its clients to
// keep what they fetch for a day or more). Off unless CARDBOT_NAME_CACHE_TTL is set.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "caching/client.hpp"
#include "platform/errors.hpp"

namespace caching {

// The longest a "no such card" is kept, whatever the setting: Scryfall adds cards, and a name
// typed before its release should find it soon after.
inline constexpr std::chrono::seconds NO_SUCH_CARD_TTL{3600};

// The key of a fuzzy lookup: "cardbot:name:fuzzy:" and the message text exactly as written.
std::string FuzzyNameKey(std::string_view text);

// The key of a lookup by set code and collector number: "cardbot:name:id:<set>/<number>", both
// exactly as cut from the message (the set code before lower-casing).
std::string CardIdNameKey(std::string_view set, std::string_view number);

// What is kept under `key`: the card name, "" for a card that Scryfall said does not exist, or
// nothing when nothing is kept; Transport, Timeout or Redis when the read failed (both a miss).
boost::asio::awaitable<platform::Result<std::optional<std::string>>> GetName(
    const CacheClient& cache, std::string key);

// Keeps a resolved card name under `key` for `ttl`, or "" (no such card) for the lesser of `ttl`
// and NO_SUCH_CARD_TTL. Nothing for a `ttl` below a second. The outcome is dropped.
boost::asio::awaitable<void> SetName(const CacheClient& cache, std::string key, std::string name,
                                     std::chrono::seconds ttl);

}  // namespace caching
