#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
#include "vk/redelivery.hpp"

namespace vk {

// A community event's message: the text the user wrote and the conversation to answer.
struct UserMessage {
    std::string Body;         // JSON key "text"
    std::int64_t UserId = 0;  // JSON key "peer_id"
};

// A VK Callback API event as the callback endpoint decodes it. From API version 5.103 on, a
// "message_new" event's "object" holds the message in its member "message" (beside
// "client_info"); before, "object" is the message itself. Object is read from whichever the
// event has, the inner one when both are there.
struct MessageRequest {
    std::string Type;          // "type"
    std::int64_t GroupId = 0;  // "group_id"
    UserMessage Object;        // "object", or "object" -> "message"
    std::string Secret;        // "secret"
    // "event_id": the same for every delivery of one event (API 5.103 on); empty before.
    std::string EventId;
};

// The searches in flight at which new messages are turned away, unless main sets another bound
// (CARDBOT_MAX_PENDING).
inline constexpr std::size_t DEFAULT_MAX_PENDING = 50'000;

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
//      the reply and sends it with Message through Vk (messages.send), which waits for the
//      pace, reads VK's answer and sends the same request again while the failure heals.
//
// Before the search, the event's task (still on the connection's loop, after the answer) asks
// Repeats whether the event was accepted before: VK delivers an event again when it did not get
// "ok" in time, and a repeat is answered "ok" like the first and starts nothing more.
struct Services {
    cardsinfo::Scryfall Scryfall;
    cardsinfo::Store Store;
    Outbox Vk;
    cardsinfo::PriceSources Prices = cardsinfo::PriceSources::Store;  // CARDBOT_PRICES
    // How long a resolved name is kept in the name cache (caching/names.hpp); 0: no name cache,
    // every message is looked up anew.
    std::chrono::seconds NameCacheTtl{0};  // CARDBOT_NAME_CACHE_TTL
    // The accepted events of the last day (Redis, and this process's memory); null: every
    // event is taken as new.
    Redelivery* Repeats = nullptr;
    // The searches in flight (accepted events whose task has not ended, those waiting at a pace
    // included) at which a further "message_new" is answered 503 with "Retry-After: 60" and
    // starts nothing: VK delivers it again later. About 10 KB each.
    std::size_t MaxPending = DEFAULT_MAX_PENDING;
};

// Called once by main before serving: every accepted "message_new" event's search runs with
// `services`, which must outlive serving; Repeats and MaxPending apply from then on. Until then
// events start a task that does nothing, none is a repeat and the bound is DEFAULT_MAX_PENDING.
void SetServices(const Services& services);

// Adds to the metrics' events family, as type "unknown" and outcome "too_large", the events whose
// body was refused as too large before any handler could read it: `refused` gives their count
// (the server's, which refuses them). Called once, before serving.
void CountOversizedEvents(std::function<double()> refused);

// POST /callback/message: decodes the event, checks its secret against SECRET_KEY, starts the
// search for "message_new" and answers "ok" (or, with MaxPending searches in flight already,
// 503 and Retry-After), or answers "confirmation" with CONFIRMATION_STRING when its group is
// GROUPID. Other events and wrong secrets get an empty 200; an undecodable body fixes the status
// at 400 first and the checks run on what was decoded. Counts every event once in
// cardbot_events_total{type,outcome}; the outcome of an accepted "message_new" (ok or repeat)
// is counted by its task.
void HandleMessage(platform::http::Exchange& c);

// The searches in flight now, as the gauge cardbot_searches_in_flight shows them.
std::size_t SearchesInFlight() noexcept;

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
