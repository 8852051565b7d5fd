#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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

// What the card database (or the local card index in front of it) made of a member's text.
struct CardLookup {
    enum class Outcome : std::uint8_t {
        Found,        // CardName
        NotFound,     // Scryfall said there is no such card (the name cache keeps that)
        Unavailable,  // no answer that says anything about the card: time-out, 5xx, 429s, ...
        Ambiguous,    // several cards match; Candidates name some of them, possibly none
    };
    Outcome What = Outcome::NotFound;
    std::string CardName;
    // Card names, best first, at most MOST_SUGGESTIONS; empty when none could be had.
    std::vector<std::string> Candidates;

    static CardLookup Found(std::string cardName) {
        return {Outcome::Found, std::move(cardName), {}};
    }
    static CardLookup Ambiguous(std::vector<std::string> candidates) {
        if (candidates.size() > MOST_SUGGESTIONS) candidates.resize(MOST_SUGGESTIONS);
        return {Outcome::Ambiguous, {}, std::move(candidates)};
    }
    // Of LookUpCardByUrl's result: the name, NotFound for Errc::NotFound, else Unavailable.
    static CardLookup Of(const platform::Result<std::string>& name);

    static constexpr std::size_t MOST_SUGGESTIONS = 5;
};

// The card a member's free text names: LookUpOriginalName, and when Scryfall answers that the
// text matches several cards (a 404 error object of "type" "ambiguous"), Ambiguous with what
// SuggestNames gives for the same text (no candidates when it fails).
boost::asio::awaitable<CardLookup> FindCardByName(const Scryfall& scryfall, std::string text);

// The printing of a "!s" command: LookUpNameByCardId as a CardLookup (never Ambiguous).
boost::asio::awaitable<CardLookup> FindCardById(const Scryfall& scryfall, std::string set,
                                                std::string number);

// Up to CardLookup::MOST_SUGGESTIONS card names for a text, in Scryfall's order, from
// /cards/autocomplete?q= (a Catalog object, {"object":"catalog","data":[names]}, at most 20),
// paced by SCRYFALL_LIMIT alone: it is not one of the search endpoints. Errors as LookUpCardByUrl
// gives them for no answer; Errc::Parse for an answer that is no catalog (a 429 on the last
// send, a 5xx, a page).
boost::asio::awaitable<platform::Result<std::vector<std::string>>> SuggestNames(
    const Scryfall& scryfall, std::string text);

// The same three with every failure, and "no such card", as "".
boost::asio::awaitable<std::string> GetNameByCardId(const Scryfall& scryfall, std::string set,
                                                    std::string number);
boost::asio::awaitable<std::string> GetOriginalName(const Scryfall& scryfall, std::string name);
boost::asio::awaitable<std::string> GetCardByUrl(const Scryfall& scryfall, std::string url);

}  // namespace cardsinfo
