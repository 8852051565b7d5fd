#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cardsinfo/names.hpp"
#include "cardsinfo/price_sources.hpp"
#include "cardsinfo/scgprices.hpp"
#include "cardsinfo/structs.hpp"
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

// What the search dialogue reaches the outside through. Built by main before serving; every
// reference is to a process-lifetime object that outlives the loops.
//
// The road of one user message, and what each step goes through:
//   1. HandleMessage, on the server's task for the connection, decodes the event, checks it
//      against the configuration (vk/secrets.hpp) and starts handleSearch as a background task
//      on the connection's loop (Exchange::Spawn), handing it the decoded request; then it
//      answers "ok". The exchange ends there; the task never sees it.
//   2. handleSearch, owning the request, turns the text into a card name through Scryfall
//      (cardsinfo::LookUpNameByCardId or LookUpOriginalName; paced by Scryfall.Limits), or from
//      the name cache when NameCacheTtl is set.
//   3. GetPrices reads the card's list from the cache, which is not among these services: it is
//      the process's one Redis client, reached through caching::GetClient(). On a miss it takes
//      the list from the sources Prices names: the store's page through Store
//      (cardsinfo::GetSCGPrices, parsed on Store.Parser), Scryfall's search through Scryfall
//      (cardsinfo::GetScryfallPrices), and stores the list, or "null" for no list, for a day.
//   4. handleSearch keeps the first eight offers, has cardsinfo::FormatCardPrices write
//      the reply and sends it with Message through Vk (messages.send). Nothing waits for more.
struct Services {
    cardsinfo::Scryfall Scryfall;
    cardsinfo::Store Store;
    Outbox Vk;
    cardsinfo::PriceSources Prices = cardsinfo::PriceSources::Store;  // CARDBOT_PRICES
    // How long a resolved name is kept in the name cache (caching/names.hpp); 0: no name cache,
    // every message is looked up anew.
    std::chrono::seconds NameCacheTtl{0};  // CARDBOT_NAME_CACHE_TTL
};

// Called once by main before serving: every accepted "message_new" event's search runs with
// `services`, which must outlive serving. Until then events start a task that does nothing.
void SetServices(const Services& services);

// POST /callback/message: decodes the event, checks its secret against SECRET_KEY, starts the
// search for "message_new" and answers "ok", or answers "confirmation" with CONFIRMATION_STRING
// when its group is GROUPID. Other events and wrong secrets get an empty 200; an undecodable
// body fixes the status at 400 first and the checks run on what was decoded.
void HandleMessage(platform::http::Exchange& c);

// The card's offers: from the cache when it holds the name, else from the sources of
// services.Prices, and then written to the cache for a day (no list as "null"). The store alone
// (the default): no list when its page failed to load. Scryfall alone: no list when its search
// failed. The store, then Scryfall when the store gave no list or an empty one: Scryfall's list
// when it gave one, else the store's. No list either when the cached text is not a list; reports
// no failure. Takes the Services by
// reference: callers co_await it directly, and they outlive it.
boost::asio::awaitable<std::optional<std::vector<cardsinfo::CardPrice>>> GetPrices(
    const Services& services, std::string cardName);

}  // namespace vk
