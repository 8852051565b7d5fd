#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cardsinfo/names.hpp"
#include "cardsinfo/scgprices.hpp"
#include "cardsinfo/structs.hpp"
#include "platform/errors.hpp"
#include "platform/http_server/exchange.hpp"
#include "vk/message.hpp"

namespace vk {

// A community event's message: the text the user wrote and the conversation to answer.
struct UserMessage {
    std::string Body;         // JSON key "text"
    std::int64_t UserId = 0;  // JSON key "peer_id"
};

// A VK Callback API event as the callback endpoint decodes it.
struct MessageRequest {
    std::string Type;          // "type"
    std::int64_t GroupId = 0;  // "group_id"
    UserMessage Object;        // "object"
    std::string Secret;        // "secret"
};

struct DecodedRequest {
    MessageRequest Request;
    // The body held one well-formed JSON value and every known member had its type; false also
    // when nothing could be read (then Request is empty).
    bool Fits = false;
};

// Decodes a callback body (only its first JSON value; see platform::json::DecodeFirstValue for
// the rules). A body that is empty, blank or not well-formed up to the end of that value gives
// an empty request; a value of the wrong type leaves only its field empty.
DecodedRequest decodeMessageRequest(std::string_view body);

// The background work for one accepted "message_new" event: owns the request, never sees the
// exchange. Set once by main before serving (to handleSearch); unset, as in tests of the
// endpoint alone, events start a task that does nothing.
using SearchTask = std::function<boost::asio::awaitable<void>(MessageRequest)>;
void SetSearchTask(SearchTask task);

// POST /callback/message: decodes the event, checks its secret against SECRET_KEY, starts the
// search for "message_new" and answers "ok", or answers "confirmation" (handleConfirmation).
// Other events and wrong secrets get an empty 200; an undecodable body fixes the status at 400
// first and the checks run on what was decoded.
void HandleMessage(platform::http::Exchange& c);

// Writes CONFIRMATION_STRING when `req` is a "confirmation" for GROUPID; else writes nothing.
void handleConfirmation(platform::http::Exchange& c, const MessageRequest& req);

// The most offers one reply shows.
inline constexpr std::size_t MAX_OFFERS = 8;
// The two failure texts users read.
inline constexpr std::string_view WRONG_COMMAND_TEXT = "Некорректная команда";
inline constexpr std::string_view NOT_FOUND_TEXT = "Карта не найдена";

// What the search dialogue reaches the outside through. Built by main before serving; every
// reference is to a process-lifetime object that outlives the loops.
struct Services {
    cardsinfo::Scryfall Scryfall;
    cardsinfo::Store Store;
    Outbox Vk;
};

// The search dialogue of one accepted "message_new" event: resolves the card named by the
// message text, looks up its offers and sends exactly one message to the event's peer id: the
// price reply with at most MAX_OFFERS offers, WRONG_COMMAND_TEXT or NOT_FOUND_TEXT. Owns its
// request; `services` outlives it.
boost::asio::awaitable<void> handleSearch(MessageRequest req, const Services& services);

// The card name a message text asks for: "!s <set> <number>" (split at single blanks; fields
// after the third ignored) by set code and collector number, any other text by fuzzy name. ""
// when no card was found; Errc::Parse ("wrong command") for a command with fewer than three
// fields. Takes the Scryfall by reference: callers co_await it directly, and it outlives them.
boost::asio::awaitable<platform::Result<std::string>> getCardNameByCommand(
    const cardsinfo::Scryfall& scryfall, std::string command);

// The card's offers: from the cache when it holds the name, else from the store, and then
// written to the cache for a day (a failed page load as "null"). No list when the page failed to
// load, or when the cached text is not a list; reports no failure. Takes the Services by
// reference: callers co_await it directly, and they outlive it.
boost::asio::awaitable<std::optional<std::vector<cardsinfo::CardPrice>>> GetPrices(
    const Services& services, std::string cardName);

}  // namespace vk
