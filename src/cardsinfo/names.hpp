#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace platform::http {
class Client;
}  // namespace platform::http
namespace platform::limits {
class Pacer;
}  // namespace platform::limits

namespace cardsinfo {

// The card database as the lookups reach it. The references are to process-lifetime objects that
// main builds before serving and destroys after the loops have stopped.
struct Scryfall {
    platform::http::Client& Http;
    // Scryfall asks for 50-100 ms between requests; one pacer spaces them for the whole process.
    platform::limits::Pacer& Pace;
    std::string Api;  // scheme and host, no trailing "/": SCRYFALL_API, or a fake's origin
};

// These take the Scryfall by reference: callers co_await them directly, and it outlives them.

// The card name of the card with that set code (lower-cased) and collector number (kept as is),
// each sent as exactly one path segment; "" when there is none or on any failure.
boost::asio::awaitable<std::string> GetNameByCardId(const Scryfall& scryfall, std::string set,
                                                    std::string number);

// The card name that the card database matches fuzzily to the text; "" when none or on failure.
boost::asio::awaitable<std::string> GetOriginalName(const Scryfall& scryfall, std::string name);

// The card name from the card document at `url`, whatever the response's status; "" on any
// failure: no response, or a body that is not one JSON object with a string "name".
boost::asio::awaitable<std::string> GetCardByUrl(const Scryfall& scryfall, std::string url);

}  // namespace cardsinfo
