#include "vk/handlers.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <span>
#include <utility>

#include "caching/names.hpp"
#include "caching/prices_codec.hpp"
#include "cardsinfo/format.hpp"
#include "cardsinfo/scryfall_prices.hpp"
#include "platform/json/record.hpp"
#include "platform/metrics/registry.hpp"
#include "platform/text/constant_time.hpp"
#include "vk/dialogue.hpp"
#include "vk/handlers_internal.hpp"
#include "vk/index_lookup.hpp"
#include "vk/secrets.hpp"

namespace vk {
namespace {

using EventType = detail::CallbackAction::EventType;
using EventOutcome = detail::CallbackAction::EventOutcome;

// cardbot_events_total, one series for each pair of type and outcome that can occur.
constexpr const char* EVENTS = "cardbot_events_total";
constexpr const char* EVENTS_HELP = "Callback events, by type and by what became of them.";
using platform::metrics::Counter;
struct EventSeries {
    EventType Type;
    EventOutcome Outcome;
    Counter Count;
};
EventSeries eventSeries(EventType type, const char* typeName, EventOutcome outcome,
                        const char* outcomeName) {
    return {type, outcome,
            Counter(EVENTS, EVENTS_HELP, {{"type", typeName}, {"outcome", outcomeName}})};
}
const EventSeries EVENT_SERIES[] = {
    eventSeries(EventType::MessageNew, "message_new", EventOutcome::Ok, "ok"),
    eventSeries(EventType::MessageNew, "message_new", EventOutcome::Repeat, "repeat"),
    eventSeries(EventType::MessageNew, "message_new", EventOutcome::Overloaded, "overloaded"),
    eventSeries(EventType::MessageNew, "message_new", EventOutcome::Stopping, "stopping"),
    eventSeries(EventType::MessageNew, "message_new", EventOutcome::Ignored, "ignored"),
    eventSeries(EventType::MessageNew, "message_new", EventOutcome::BadRequest, "bad_request"),
    eventSeries(EventType::Confirmation, "confirmation", EventOutcome::Confirmation,
                "confirmation"),
    eventSeries(EventType::Confirmation, "confirmation", EventOutcome::Ignored, "ignored"),
    eventSeries(EventType::Confirmation, "confirmation", EventOutcome::BadRequest, "bad_request"),
    eventSeries(EventType::Other, "other", EventOutcome::Acknowledged, "acknowledged"),
    eventSeries(EventType::Other, "other", EventOutcome::Ignored, "ignored"),
    eventSeries(EventType::Other, "other", EventOutcome::BadRequest, "bad_request"),
};

// From a reply that waits for nothing (a cached card, no pace reached) to one that waited for
// Scryfall's 429 (120 s at most) and resends (31 s in all).
constexpr double REPLY_LATENCY_BUCKETS[] = {0.1, 0.25, 0.5, 1, 2, 3, 5, 10, 20, 30, 60, 120, 300};
const platform::metrics::Histogram REPLY_LATENCY(
    "cardbot_reply_latency_seconds",
    "Time from an event's acceptance to VK's taking its reply, for replies VK took.",
    REPLY_LATENCY_BUCKETS);

}  // namespace

SearchTask SearchWith(const Services& services) {
    return [&services](MessageRequest request) {
        return detail::handleSearch(std::move(request), services);
    };
}

void CountOversizedEvents(std::function<double()> refused, platform::metrics::Scope& scope) {
    scope.CounterFunction(EVENTS, EVENTS_HELP, std::move(refused),
                          {{"type", "unknown"}, {"outcome", "too_large"}});
}

CallbackEndpoint::CallbackEndpoint(EndpointConfig config, Acceptance& acceptance)
    : config_(std::move(config)), acceptance_(acceptance) {}

namespace {

// A "message_new" turned away, and not remembered as accepted: VK delivers it again later, as it
// does for a 503 with a Retry-After under three hours, and a balancer in front sends it to
// another instance at once.
void answerRetryLater(platform::http::Exchange& c) {
    c.AddHeader("Retry-After", "60");
    c.FixStatus(503);
}

// The same for an event the endpoint counts itself: as `outcome` unless it is a bad request.
void turnAway(platform::http::Exchange& c, detail::CallbackAction& action, EventOutcome outcome) {
    answerRetryLater(c);
    if (!action.Malformed) action.Outcome = outcome;
    detail::countEvent(action.Type, action.Outcome);
}

// The answer of the callback endpoint to a "message_new" that goes through the queue, once it is
// offered. The exchange is the server's, which awaits this before it sends the answer; the
// acceptance outlives it.
boost::asio::awaitable<void> offerToQueue(platform::http::Exchange& c, Acceptance& acceptance,
                                          MessageRequest req, detail::CallbackAction action) {
    auto offered = co_await acceptance.Offer(std::move(req), !action.Malformed);
    if (action.Malformed) detail::countEvent(action.Type, action.Outcome);
    if (offered.FromMemory) c.Spawn(std::move(*offered.FromMemory));
    if (offered.What == Acceptance::Verdict::Overloaded) {
        answerRetryLater(c);
        co_return;
    }
    c.WriteText(200, detail::TEXT_PLAIN, *action.Reply);
}

}  // namespace

void CallbackEndpoint::operator()(platform::http::Exchange& c) const {
    auto decoded = detail::decodeMessageRequest(c.Body());
    auto action =
        detail::decideCallback(decoded, {config_.SecretKey, config_.GroupId, config_.Confirmation});
    if (action.Malformed) {
        c.FixStatus(400);
        c.RecordFailure("the body is not a callback event of the expected form");
    }
    if (action.Search && acceptance_.Stopping()) {
        // The server closes the connection with this answer, so that the balancer's next try
        // goes to another instance.
        turnAway(c, action, EventOutcome::Stopping);
        return;
    }
    if (action.Search && acceptance_.Queued()) {
        // Answered once Redis has taken the event (or has failed to): the exchange lives until
        // the task ends.
        c.Defer(offerToQueue(c, acceptance_, std::move(decoded.Request), action));
        return;
    }
    if (action.Search) {
        auto ticket = acceptance_.Admit();
        if (!ticket) {
            // Only the task would have remembered it as accepted.
            turnAway(c, action, EventOutcome::Overloaded);
            return;
        }
        // The task owns the request from here on; it is started before the reply is written.
        // It counts the event as ok or repeat, unless it is counted as a bad request here.
        c.Spawn(acceptance_.Run(std::move(*ticket), std::move(decoded.Request), !action.Malformed));
        if (action.Malformed) detail::countEvent(action.Type, action.Outcome);
    } else {
        detail::countEvent(action.Type, action.Outcome);
    }
    if (action.Reply) c.WriteText(200, detail::TEXT_PLAIN, *action.Reply);
}

void HandleMessage(platform::http::Exchange& c) {
    // Made at the first event, when init() has long read the configuration. No bound on its
    // tasks: the bound is a setting, and a process without a composition root read none.
    static Acceptance acceptance(nullptr, std::numeric_limits<std::size_t>::max(), nullptr);
    static const CallbackEndpoint endpoint({SECRET_KEY, GROUPID, CONFIRMATION_STRING}, acceptance);
    endpoint(c);
}

boost::asio::awaitable<std::optional<std::vector<cardsinfo::CardPrice>>> GetPrices(
    const Services& services, std::string cardName) {
    const caching::CacheClient& cache = services.Cache;
    // Nothing stored is a miss, and so is any failure of the read: Redis away or slow, an error
    // reply.
    auto cached = co_await cache.Get(cardName);
    const bool hit = cached && cached->has_value();
    caching::CountLookup(caching::Cache::Prices, hit);
    if (hit) co_return caching::DecodePrices(**cached);

    // The sources are awaited here rather than through a helper coroutine: a message waiting for
    // the store holds every frame of its chain, and thousands may wait at once.
    using cardsinfo::PriceSources;
    std::optional<std::vector<cardsinfo::CardPrice>> prices;
    if (services.Prices != PriceSources::Scryfall) {
        if (auto fetched = co_await cardsinfo::GetSCGPrices(services.Store, cardName)) {
            prices = std::move(*fetched);
        }
    }
    // Scryfall alone, or behind a store that gave no list or an empty one; when Scryfall fails
    // too, the store's empty list stands.
    if (services.Prices != PriceSources::Store && (!prices || prices->empty())) {
        if (auto offered = detail::offersFromIndex(services, cardName)) {
            prices = std::move(*offered);
        } else if (auto fetched =
                       co_await cardsinfo::GetScryfallPrices(services.Scryfall, cardName)) {
            prices = std::move(*fetched);
        }
    }
    // No list is stored too ("null"), so the sources are not asked again for a day.
    std::string encoded = caching::EncodePrices(prices);
    co_await cache.Set(std::move(cardName), std::move(encoded));
    co_return prices;
}

namespace detail {

DecodedRequest decodeMessageRequest(std::string_view body) {
    return decodeMessageRequestWith(body, [](std::string_view text, const auto& into) {
        return platform::json::DecodeFirstValue(text, into);
    });
}

CallbackAction decideCallback(const DecodedRequest& decoded,
                              const CallbackConfig& config) noexcept {
    CallbackAction action;
    action.Malformed = !decoded.Fits;
    const MessageRequest& req = decoded.Request;
    action.Type = req.Type == "message_new"    ? EventType::MessageNew
                  : req.Type == "confirmation" ? EventType::Confirmation
                                               : EventType::Other;
    action.Outcome = action.Malformed ? EventOutcome::BadRequest : EventOutcome::Ignored;
    if (config.CheckSecret && !platform::text::ConstantTimeEqual(req.Secret, config.SecretKey)) {
        return action;
    }
    if (action.Type == EventType::MessageNew) {
        action.Search = true;
        action.Reply = "ok";
        if (!action.Malformed) action.Outcome = EventOutcome::Ok;
    } else if (action.Type == EventType::Confirmation) {
        action.Reply = handleConfirmation(req, config);
        if (action.Reply && !action.Malformed) action.Outcome = EventOutcome::Confirmation;
    } else {
        action.Reply = "ok";
        if (!action.Malformed) action.Outcome = EventOutcome::Acknowledged;
    }
    return action;
}

void countEvent(CallbackAction::EventType type, CallbackAction::EventOutcome outcome) noexcept {
    for (const auto& series : EVENT_SERIES) {
        if (series.Type == type && series.Outcome == outcome) {
            series.Count.Add();
            return;
        }
    }
}

std::optional<std::string_view> handleConfirmation(const MessageRequest& req,
                                                   const CallbackConfig& config) noexcept {
    if (req.Type != "confirmation") return std::nullopt;
    if (req.GroupId != config.GroupId) return std::nullopt;
    return config.Confirmation;
}

boost::asio::awaitable<void> handleSearch(MessageRequest req, const Services& services) {
    const std::int64_t peer = req.Object.UserId;
    const bool buttons = req.Object.InlineKeyboard;
    Query query = readQuery(req.Object, services.GroupId);
    // One send at the end, whatever happened on the way: every event gets exactly one reply.
    std::string reply;
    std::vector<std::string> suggestions;
    if (query.What == Query::Kind::Help) {
        reply = HELP_TEXT;
    } else if (query.What == Query::Kind::WrongCommand) {
        reply = WRONG_COMMAND_TEXT;
    } else {
        cardsinfo::CardLookup found = co_await getCardNameByCommand(services, std::move(query));
        using Outcome = cardsinfo::CardLookup::Outcome;
        if (found.What == Outcome::Found) {
            const auto prices = co_await GetPrices(services, found.CardName);
            std::span<const cardsinfo::CardPrice> shown;
            if (prices) shown = std::span(*prices).first(std::min(prices->size(), MAX_OFFERS));
            reply = cardsinfo::FormatCardPrices(found.CardName, shown);
        } else if (found.What == Outcome::Ambiguous) {
            reply = suggestionsText(found.Candidates);
            if (buttons) suggestions = std::move(found.Candidates);
        } else {
            reply = found.What == Outcome::NotFound ? NOT_FOUND_TEXT : UNAVAILABLE_TEXT;
        }
    }
    // An event that reaches the search without a random_id (a caller of its own) gets one here.
    const std::int64_t randomId =
        req.RandomId != 0 ? req.RandomId : DrawRandomId(services.Vk.Random);
    // Awaited on plain statements: g++ 12 miscompiles some co_awaits inside a conditional.
    Delivery delivery = Delivery::GivenUp;
    if (suggestions.empty()) {
        delivery = co_await Message(services.Vk, peer, std::move(reply), randomId);
    } else {
        std::string keyboard = suggestionsKeyboard(suggestions);
        delivery = co_await MessageWithKeyboard(services.Vk, peer, std::move(reply),
                                                std::move(keyboard), randomId);
    }
    const bool delivered =
        delivery == Delivery::SentFirstTime || delivery == Delivery::SentAfterResends;
    if (delivered && req.Accepted != std::chrono::steady_clock::time_point{}) {
        REPLY_LATENCY.Observe(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - req.Accepted).count());
    }
}

Command parseCommand(std::string_view text) noexcept {
    if (!text.starts_with("!s")) return {};
    // The second field lies between the first two blanks, the third from the second blank to
    // the next one or to the end; the first field ("!s...") is not looked at again.
    constexpr auto NONE = std::string_view::npos;
    const std::size_t first = text.find(' ');
    const std::size_t second = first == NONE ? NONE : text.find(' ', first + 1);
    if (second == NONE) return {.Kind = Command::Form::Wrong, .Set = {}, .Number = {}};
    const std::size_t third = text.find(' ', second + 1);
    return {.Kind = Command::Form::CardId,
            .Set = text.substr(first + 1, second - first - 1),
            .Number = text.substr(second + 1, third == NONE ? NONE : third - second - 1)};
}

boost::asio::awaitable<cardsinfo::CardLookup> getCardNameByCommand(const Services& services,
                                                                   Query query) {
    using cardsinfo::CardLookup;
    const bool byName = query.What != Query::Kind::CardId;
    // The local card index first: it answers most names without a request, and a name that fits
    // several cards with its own candidates, which make the same reply as Scryfall's.
    const cardsinfo::index::Lookup indexed = lookUpInIndex(services, query);
    if (indexed.What == cardsinfo::index::Lookup::Outcome::Found) {
        countIndexLookup(services, indexed);
        co_return CardLookup::Found(indexed.CardName);
    }
    if (indexed.What == cardsinfo::index::Lookup::Outcome::Ambiguous) {
        countIndexLookup(services, indexed);
        co_return CardLookup::Ambiguous(indexed.Candidates);
    }
    const auto ttl = services.NameCacheTtl;
    std::string key;
    if (ttl.count() > 0) {
        key = byName ? caching::FuzzyNameKey(query.Text)
                     : caching::CardIdNameKey(query.Set, query.Number);
        // A read that fails is a miss: Redis away costs a lookup, never the user's answer.
        auto kept = co_await caching::GetName(services.Cache, key);
        const bool hit = kept && kept->has_value();
        caching::CountLookup(caching::Cache::Names, hit);
        if (hit) {
            countIndexFallback(services, !(*kept)->empty());
            co_return (*kept)->empty() ? CardLookup{} : CardLookup::Found(std::move(**kept));
        }
    }

    // The API's answer: only what the index cannot tell (or every lookup, without one) comes
    // here.
    CardLookup found;
    if (byName) {
        found = co_await cardsinfo::FindCardByName(services.Scryfall, std::move(query.Text));
    } else {
        found = co_await cardsinfo::FindCardById(services.Scryfall, std::move(query.Set),
                                                 std::move(query.Number));
    }
    using Outcome = CardLookup::Outcome;
    countIndexFallback(services, found.What != Outcome::NotFound);
    if (ttl.count() > 0 && (found.What == Outcome::Found || found.What == Outcome::NotFound)) {
        co_await caching::SetName(services.Cache, std::move(key), found.CardName, ttl);
    }
    co_return found;
}

}  // namespace detail
}  // namespace vk
