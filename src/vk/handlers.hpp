#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "caching/client.hpp"
#include "cardsinfo/index/current.hpp"
#include "cardsinfo/names.hpp"
#include "cardsinfo/price_sources.hpp"
#include "cardsinfo/scgprices.hpp"
#include "cardsinfo/structs.hpp"
#include "platform/http_server/exchange.hpp"
#include "platform/metrics/registry.hpp"
#include "vk/message.hpp"
#include "vk/queue/queue.hpp"
#include "vk/redelivery.hpp"

namespace vk {

// A community event's message: the text the user wrote and the conversation to answer; the
// payload of the button pressed, if any; whether the member's client shows inline keyboards.
struct UserMessage {
    std::string Body;         // JSON key "text"
    std::int64_t UserId = 0;  // JSON key "peer_id"
    std::string Payload{};    // JSON key "payload": a JSON text, as VK passes a button's on
    // "object" -> "client_info" -> "inline_keyboard" (API 5.103 on; false before)
    bool InlineKeyboard = false;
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
    // "event_id": the same for every delivery of one event (API 5.103 on); empty before, and
    // for one that is not of VK's form (IsEventId).
    std::string EventId;
    // Not VK's: the random_id of the event's reply, drawn when the event is accepted (0 until
    // then) and sent with every request of it, by whichever instance sends it.
    std::int64_t RandomId = 0;
    // Not in the event's JSON: when the bot accepted it, on this process's steady clock, for
    // the time to its reply (cardbot_reply_latency_seconds). The Acceptance sets it as it admits
    // the event, unless the intake did: one that hands on an event accepted earlier (read back
    // from a queue) sets the time of that acceptance. The epoch: unknown, not measured.
    std::chrono::steady_clock::time_point Accepted{};
};

// What the search dialogue reaches the outside through. Built by the composition root
// (app::Clients) before serving; every reference is to an object that outlives the loops.
//
// The road of one user message, and what each step goes through:
//   1. The callback endpoint (CallbackEndpoint below, the route's handler), on the server's task
//      for the connection, decodes the event and checks it against its configuration (SECRET_KEY,
//      GROUPID, CONFIRMATION_STRING of vk/secrets.hpp as main reads them); for "message_new" it
//      asks the Acceptance for a ticket (the bound on searches in flight) and starts the event's
//      task on the connection's loop (Exchange::Spawn), handing it the decoded request; then it
//      answers "ok". The exchange ends there; the task never sees it.
//   2. The event's task (Acceptance::Run), still on the connection's loop, asks the memory of
//      accepted events whether VK delivered the event before (VK does when it did not get "ok"
//      in time): a repeat is answered like the first and starts nothing more. Then the search.
//   3. handleSearch, owning the request, reads what the message asks (detail::readQuery: the
//      help text, a wrong command, a name or a printing; a mention of GroupId in a chat is
//      read past) and looks the card up: in the local card index in CardIndex when there is one
//      and it can tell, else through Scryfall (cardsinfo::FindCardById or FindCardByName; paced
//      by Scryfall's limits), or in the name cache in Cache when NameCacheTtl is set. A card not
//      found, Scryfall unavailable and a name that matches several cards (with suggestions,
//      from the index or Scryfall, also as buttons when the client shows them) each have their
//      answer.
//   4. GetPrices reads the card's list from Cache. On a miss it takes the list from the sources
//      Prices names: the store's page through Store (cardsinfo::GetSCGPrices, parsed on
//      Store.Parser), Scryfall's offers from the index when its prices are fresh and it knows
//      the card, else Scryfall's search through Scryfall (cardsinfo::GetScryfallPrices), and
//      stores the list, or "null" for no list, for a day.
//   5. handleSearch keeps the first eight offers, has cardsinfo::FormatCardPrices write
//      the reply and sends it with Message through Vk (messages.send), which waits for the
//      pace, reads VK's answer and sends the same request again while the failure heals.
struct Services {
    cardsinfo::Scryfall Scryfall;
    cardsinfo::Store Store;
    Outbox Vk;
    // The price cache, and the name cache in the same Redis (caching/names.hpp).
    caching::CacheClient Cache;
    cardsinfo::PriceSources Prices = cardsinfo::PriceSources::Store;  // CARDBOT_PRICES
    // How long a resolved name is kept in the name cache; 0: no name cache, every message is
    // looked up anew.
    std::chrono::seconds NameCacheTtl{0};  // CARDBOT_NAME_CACHE_TTL
    // The community the bot answers for (GROUPID): a chat message that begins with a mention of
    // it is read without the mention.
    std::int64_t GroupId = 0;
    // The local card index (CARDBOT_CARD_INDEX=on), which may hold none yet; null when off.
    const cardsinfo::index::CurrentIndex* CardIndex = nullptr;
};

// The background work for one accepted "message_new" event: owns the request, never sees the
// exchange.
using SearchTask = std::function<boost::asio::awaitable<void>(MessageRequest)>;

// The search dialogue (detail::handleSearch) with `services`, which must outlive every task it
// starts.
SearchTask SearchWith(const Services& services);

// The road of an event from its intake to its search, the same for every intake (the callback
// endpoint; one that reads events from VK itself would take it too): the bound on searches in
// flight, the memory of accepted events, the random_id of its reply, the durable queue when there
// is one, then the search. Safe for concurrent use from every loop; it must outlive the loops
// that run its tasks and the queue's consumer.
//
// Without a queue an intake Admits the event and runs it (Run) as a task of its own. With one,
// it Offers the event and answers by the verdict once Redis has taken it; the queue's consumer
// hands every entry, of any instance, to QueueHandler.
class Acceptance {
public:
    // `repeats` (null: every event is taken as new) outlives this. At `maxPending` searches in
    // flight (CARDBOT_MAX_PENDING; accepted events whose task has not ended, those waiting at a
    // pace included, about 10 KB each) a further event is turned away. `search` runs each
    // accepted event; empty: the event's task does nothing. `random` (null: the search draws)
    // draws each event's random_id. `queue` (null: none) outlives this.
    Acceptance(Redelivery* repeats, std::size_t maxPending, SearchTask search,
               platform::Random* random = nullptr, queue::Queue* queue = nullptr);
    Acceptance(const Acceptance&) = delete;
    Acceptance& operator=(const Acceptance&) = delete;

    // Counts one search in flight for as long as it lives: the event's task holds it from before
    // it is spawned until its frame is destroyed (when it ends, or with its loop when a stop
    // gives up waiting for it).
    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();

        // When Admit gave it: the event's acceptance.
        std::chrono::steady_clock::time_point Admitted() const noexcept { return admitted_; }

    private:
        friend class Acceptance;
        explicit Ticket(std::atomic<std::size_t>& count) noexcept;
        std::atomic<std::size_t>* count_;  // the Acceptance's; null once moved from
        std::chrono::steady_clock::time_point admitted_;
    };

    // A ticket for one more search, or nothing when the bound is reached: the event is then not
    // remembered as accepted, for VK to deliver it again later.
    std::optional<Ticket> Admit() noexcept;

    // The task of one admitted event: whether it was accepted before (then it ends there), then
    // the search, with req.Accepted the ticket's admission unless set. `count`: its outcome (ok, or
    // repeat) is counted in cardbot_events_total (not so for a body that did not fit, counted as a
    // bad request already). Owns its request.
    boost::asio::awaitable<void> Run(Ticket ticket, MessageRequest req, bool count);

    // Whether events go through the durable queue (Offer) rather than a task of this process.
    bool Queued() const noexcept { return queue_ != nullptr; }

    // What became of an event offered to the queue.
    enum class Verdict {
        Accepted,    // in the stream, or run from memory (FromMemory): answer "ok"
        Repeat,      // accepted before: answer "ok", nothing more
        Overloaded,  // the stream's backlog, or with Redis away the bound, is reached: 503
    };
    struct Offered {
        Verdict What = Verdict::Overloaded;
        // Redis did not take it in time: its search from memory (with the same random_id, since
        // the entry may still land and be handled too), for the intake to start as its task.
        std::optional<boost::asio::awaitable<void>> FromMemory;
    };
    // Draws the event's random_id and adds it to the queue, marked as accepted in the memory of
    // accepted events in the same step of Redis's (a repeat ends there), all before the intake
    // answers. An event turned away is not remembered, for VK's next delivery. `count` as for
    // Run (the turning away too). Only with a queue; owns its request.
    boost::asio::awaitable<Offered> Offer(MessageRequest req, bool count);

    // What the queue's consumer hands its entries to: the search of the entry's message, with its
    // stored random_id; Done once the reply's fate is known. Counts as a search in flight (beyond
    // the bound, which the consumer's own MaxInWork keeps). The Acceptance outlives the consumer.
    queue::Handler QueueHandler();

    // From the first stop on, intakes turn new events away (503, not remembered): the instance
    // is going, and VK or the balancer in front delivers them to another. Safe from any thread.
    void Stop() noexcept;
    bool Stopping() const noexcept;

    // The searches run from this process's memory (not the queue's) that have not ended: at a
    // stop whose bound has passed, they are given up. Their events were remembered as accepted,
    // and VK got "ok" for them: the caller forgets them (Redelivery::Forget), so that a delivery
    // of one that VK makes again is taken, and notes how many there were.
    struct Unanswered {
        std::size_t Searches = 0;
        std::vector<EventKey> Remembered;  // those with an event_id
    };
    Unanswered Abandon();

    // The searches in flight now: from every loop, one relaxed atomic.
    std::size_t SearchesInFlight() const noexcept;

private:
    // Counts the search of a remembered event among those Abandon finds, for as long as it lives
    // (in the search's frame).
    class Listed;

    // The search of an event already remembered (or known to be new), as a search from memory.
    boost::asio::awaitable<void> searchFromMemory(Ticket ticket, MessageRequest req);
    boost::asio::awaitable<queue::Fate> handleEntry(queue::Delivery delivery);
    void drawRandomId(MessageRequest& req) const;

    Redelivery* const repeats_;
    const std::size_t maxPending_;
    const SearchTask search_;
    platform::Random* const random_;
    queue::Queue* const queue_;
    // Touched only by the events that start a search (a right secret and "message_new"), twice
    // each, beside the search's own far larger cost; every other event, the wrong secrets that
    // a flood would bring among them, only counts itself per thread.
    std::atomic<std::size_t> inFlight_{0};
    std::atomic<bool> stopping_{false};
    // The searches from memory in progress, for Abandon: a short lock when one starts and ends,
    // as the memory of accepted events takes one for each event anyway.
    std::mutex listedMutex_;
    std::list<EventKey> listed_;
};

// Puts cardbot_searches_in_flight (the gauge of `acceptance`) on the metrics page for as long as
// `scope` lives; `acceptance` outlives `scope`.
void ExposeSearchesInFlight(const Acceptance& acceptance, platform::metrics::Scope& scope);

// What the callback endpoint compares events with: SECRET_KEY, GROUPID and CONFIRMATION_STRING,
// or a test's values.
struct EndpointConfig {
    std::string SecretKey{};
    std::int64_t GroupId = 0;
    std::string Confirmation{};
};

// POST /callback/message, as an object registered with the server as the route's handler: decodes
// the event and checks its secret against the configured one. Every event whose secret checks out
// is answered "ok" (VK's Callback API wants it for each, and stops sending after errors in a
// row), but for "confirmation", answered with the configured text when its group is the
// configured one (and with an empty 200 when not). A "message_new" starts its search through the
// Acceptance: as a task of this process, "ok" at once; through its queue, "ok" once Redis has
// taken it. It is answered 503 with Retry-After instead, and not remembered, when the
// Acceptance's bound or the queue's is reached, and from the first stop on. A wrong secret gets
// an empty 200; an undecodable body fixes the status at 400 first and the checks run on what was
// decoded. Counts every event once in cardbot_events_total{type,outcome}; the outcome of an
// accepted "message_new" (ok or repeat) is counted by its task, or by its offer to the queue.
// Only read once built: safe from every loop.
class CallbackEndpoint {
public:
    // `acceptance` outlives this and the loops that run its tasks.
    CallbackEndpoint(EndpointConfig config, Acceptance& acceptance);

    void operator()(platform::http::Exchange& c) const;

private:
    const EndpointConfig config_;
    Acceptance& acceptance_;
};

// Adds to the metrics' events family, as type "unknown" and outcome "too_large", the events whose
// body was refused as too large before any handler could read it: `refused` gives their count
// (the server's, which refuses them), read for as long as `scope` lives.
void CountOversizedEvents(std::function<double()> refused, platform::metrics::Scope& scope);

// The callback endpoint of a process that has built none of its own: configured from SECRET_KEY,
// GROUPID and CONFIRMATION_STRING when first called (init() has read them by then), with no
// memory of accepted events, no bound, and a search that does nothing, since the services it would
// need belong to the composition root (app::Bot registers an endpoint of its own).
void HandleMessage(platform::http::Exchange& c);

// Puts cardbot_card_index_lookups_total (the lookups with the local card index on, by the step
// that answered) on the metrics page, every step at 0 until it counts. Once, before serving.
void RegisterIndexLookups();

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
