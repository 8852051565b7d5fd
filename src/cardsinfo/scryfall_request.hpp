#pragma once
// The one road of the card module's requests to Scryfall (the name lookups and the price
// search): each waits for its turn at Scryfall's limits and honours HTTP 429. Module-internal.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cardsinfo/names.hpp"
#include "platform/errors.hpp"
#include "platform/http_client/client.hpp"
#include "platform/json/record.hpp"

namespace cardsinfo::detail {

// Scryfall's answers (a card document, a List of them) as the card module has always read them:
// one JSON text in UTF-8 and nothing else, its keys exactly as written. They nest a few levels;
// a body nested deeper than the bound gives no card and no list.
inline constexpr platform::json::Rules SCRYFALL_JSON{
    .ExactKeys = true, .WholeText = true, .StrictUtf8 = true, .MaxDepth = 10'000};

// Scryfall refuses requests that lack an Accept header (and a User-Agent, which the client sends
// on every request).
inline constexpr const char* SCRYFALL_ACCEPT = "Accept: application/json;q=0.9,*/*;q=0.8";

// Sends of one request at most: the first and three more after a 429 each.
inline constexpr int MAX_SCRYFALL_SENDS = 4;
// The longest hold a Retry-After may ask for; a longer one is cut to it.
inline constexpr std::chrono::seconds MAX_RETRY_AFTER{120};

// Whether a request to `url` (scheme, host, path and query) also needs SCRYFALL_SEARCH_LIMIT:
// its path is /cards/search, /cards/named, /cards/random or /cards/collection, or lies beneath
// one of them ("/cards/named/x" is paced like "/cards/named", in case Scryfall routes it there).
bool needsSearchLimit(std::string_view url);

// The hold a Retry-After value asks for: delay-seconds (ASCII digits, blanks and tabs around
// them allowed), at most MAX_RETRY_AFTER; nothing for an absent value, an HTTP-date or anything
// else, which the caller treats as absent.
std::optional<std::chrono::seconds> retryAfter(std::string_view value);

// GET `url` with Scryfall's Accept header, counted as service "scryfall", once it is the
// request's turn at scryfall.Limits() (SCRYFALL_LIMIT, and SCRYFALL_SEARCH_LIMIT where
// needsSearchLimit says so). A 429 holds both limits back (retryAfter, else HoldAfter429) and
// sends the request again, Place::Ahead, up to MAX_SCRYFALL_SENDS sends; the last answer is
// given whatever its status, a 429 included. Errors as Client::Get gives them, and
// operation_aborted when the limiter went away before the turn. The whole-request bound of the
// client starts at each send, never in the queue.
boost::asio::awaitable<platform::Result<platform::http::Response>> getFromScryfall(
    const Scryfall& scryfall, std::string url);

// A download of one of Scryfall's bulk files (Client::Download to `sink`), with the headers of
// every Scryfall request and "Accept-Encoding: gzip" (the file is kept as Scryfall compresses
// it), once its turn at SCRYFALL_LIMIT comes; counted as service "scryfall_bulk", apart from the
// API's answers, whose latency it would drown. A 429 holds every Scryfall request back as for
// getFromScryfall, and is given as it came.
boost::asio::awaitable<platform::Result<platform::http::Response>> downloadFromScryfall(
    const Scryfall& scryfall, std::string url, platform::http::BodySink sink,
    platform::http::DownloadOptions options);

}  // namespace cardsinfo::detail
