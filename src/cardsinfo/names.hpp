#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/errors.hpp"
#include "platform/limits/limiter.hpp"

namespace platform::http {
class Client;
}  // namespace platform::http

namespace cardsinfo {

// Scryfall's rate limits as the lookups take them from a platform::limits::Limiter. Every request
// takes SCRYFALL_LIMIT; requests to /cards/search, /cards/named, /cards/random and
// /cards/collection, which Scryfall limits together and more tightly, take SCRYFALL_SEARCH_LIMIT
// as well.
inline constexpr std::string_view SCRYFALL_LIMIT = "scryfall";
inline constexpr std::string_view SCRYFALL_SEARCH_LIMIT = "scryfall-search";

// The rules of a Limiter for Scryfall: every request at least `every` after the one before, and
// the search endpoints together at least `search` apart.
std::vector<platform::limits::LimitRule> ScryfallLimits(std::chrono::milliseconds every,
                                                        std::chrono::milliseconds search);

// The card database as the lookups reach it, with the limits that every request to it waits
// for, chosen once. Copies share the limiter. The references are to objects of the bot
// (app::Clients) that outlive every lookup.
class Scryfall {
public:
    // `limits` must hold the rules of ScryfallLimits, and is shared by every Scryfall request of
    // the process, the price searches too. A limiter without them is a wiring mistake, which
    // would send unpaced (and get the bot locked out): the process stops here, at start
    // (platform::limits::RequireLimits).
    Scryfall(platform::http::Client& http, platform::limits::Limiter& limits, std::string api,
             std::chrono::milliseconds holdAfter429 = std::chrono::milliseconds(30'000));

    platform::http::Client& Http;
    std::string Api;  // scheme and host, no trailing "/": SCRYFALL_API, or a fake's origin
    // How long every Scryfall request is held back after an HTTP 429 that gives no usable
    // Retry-After: the lock-out Scryfall imposes on a client over its limit.
    std::chrono::milliseconds HoldAfter429;

    platform::limits::Limiter& Limits() const noexcept { return *limiter_; }
    // SCRYFALL_LIMIT alone, for any request; with SCRYFALL_SEARCH_LIMIT, for the search
    // endpoints and for a hold after a 429.
    platform::limits::LimitSet EveryRequest() const noexcept { return every_; }
    platform::limits::LimitSet SearchRequest() const noexcept { return search_; }

private:
    platform::limits::Limiter* limiter_;
    platform::limits::LimitSet every_;
    platform::limits::LimitSet search_;
};

// These take the Scryfall by reference: callers co_await them directly, and it outlives them.
//
// Each sends one GET when its turn at the limiter comes. An HTTP 429 holds every Scryfall request
// back (both limits) for the answer's Retry-After (whole seconds, at most 120) or HoldAfter429,
// then sends the same request again ahead of those waiting: at most 4 sends in all.

// The card name of the card document at `url`, or: Errc::NotFound when Scryfall answered that
// there is no such card (an error object, "object":"error", with status 404); Transport, Timeout,
// TooLarge or Exhausted when no answer came (as the client reports them); Errc::Parse for any
// other answer without a string "name" (a 429 on the last send, a 5xx, an HTML page). A name is
// read from an answer of any status.
boost::asio::awaitable<platform::Result<std::string>> LookUpCardByUrl(const Scryfall& scryfall,
                                                                      std::string url);

// LookUpCardByUrl of the card with that set code (lower-cased) and collector number (kept as
// is), each sent as exactly one path segment of /cards/.
boost::asio::awaitable<platform::Result<std::string>> LookUpNameByCardId(const Scryfall& scryfall,
                                                                         std::string set,
                                                                         std::string number);

// LookUpCardByUrl of /cards/named?fuzzy= with the text as a query component.
boost::asio::awaitable<platform::Result<std::string>> LookUpOriginalName(const Scryfall& scryfall,
                                                                         std::string name);

// The same three with every failure, and "no such card", as "".
boost::asio::awaitable<std::string> GetNameByCardId(const Scryfall& scryfall, std::string set,
                                                    std::string number);
boost::asio::awaitable<std::string> GetOriginalName(const Scryfall& scryfall, std::string name);
boost::asio::awaitable<std::string> GetCardByUrl(const Scryfall& scryfall, std::string url);

}  // namespace cardsinfo
