#include "vk/handlers.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "caching/client.hpp"
#include "caching/names.hpp"
#include "caching/prices_codec.hpp"
#include "cardsinfo/format.hpp"
#include "cardsinfo/scryfall_prices.hpp"
#include "platform/json/record.hpp"
#include "platform/text/constant_time.hpp"
#include "vk/handlers_internal.hpp"
#include "vk/secrets.hpp"

namespace vk {
namespace {

// Written by SetSearchTask before the server starts, then only read (like the configuration).
detail::SearchTask searchTask;

boost::asio::awaitable<void> doNothing(MessageRequest) { co_return; }

}  // namespace

void SetServices(const Services& services) {
    detail::SetSearchTask([&services](MessageRequest request) {
        return detail::handleSearch(std::move(request), services);
    });
}

void HandleMessage(platform::http::Exchange& c) {
    auto decoded = detail::decodeMessageRequest(c.Body());
    // Views of the configuration, which is only read once serving has begun.
    const auto action = detail::decideCallback(decoded, {SECRET_KEY, GROUPID, CONFIRMATION_STRING});
    if (action.Malformed) {
        c.FixStatus(400);
        c.RecordFailure("the body is not a callback event of the expected form");
    }
    if (action.Search) {
        // The task owns the request from here on; it is started before the reply is written.
        MessageRequest& req = decoded.Request;
        c.Spawn(searchTask ? searchTask(std::move(req)) : doNothing(std::move(req)));
    }
    if (action.Reply) c.WriteText(200, detail::TEXT_PLAIN, *action.Reply);
}

boost::asio::awaitable<std::optional<std::vector<cardsinfo::CardPrice>>> GetPrices(
    const Services& services, std::string cardName) {
    const caching::CacheClient& cache = caching::GetClient();
    // Any failure of the read is a miss: nothing stored, Redis away or slow, an error reply.
    auto cached = co_await cache.Get(cardName);
    caching::CountLookup(caching::Cache::Prices, cached.has_value());
    if (cached) co_return caching::DecodePrices(*cached);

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
        if (auto fetched = co_await cardsinfo::GetScryfallPrices(services.Scryfall, cardName)) {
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
    using platform::json::Member;
    using platform::json::Target;
    MessageRequest req;
    const Member object[] = {
        {"text", Target::Text(req.Object.Body)},
        {"peer_id", Target::Int64(req.Object.UserId)},
    };
    const Member event[] = {
        {"type", Target::Text(req.Type)},
        {"group_id", Target::Int64(req.GroupId)},
        {"object", Target::Record(object)},
        {"secret", Target::Text(req.Secret)},
    };
    const auto outcome = platform::json::DecodeFirstValue(body, Target::Record(event));
    if (!outcome.WellFormed) return {};
    return {std::move(req), outcome.Fitting};
}

CallbackAction decideCallback(const DecodedRequest& decoded,
                              const CallbackConfig& config) noexcept {
    CallbackAction action;
    action.Malformed = !decoded.Fits;
    const MessageRequest& req = decoded.Request;
    if (!platform::text::ConstantTimeEqual(req.Secret, config.SecretKey)) return action;
    if (req.Type == "message_new") {
        action.Search = true;
        action.Reply = "ok";
    } else if (req.Type == "confirmation") {
        action.Reply = handleConfirmation(req, config);
    }
    return action;
}

std::optional<std::string_view> handleConfirmation(const MessageRequest& req,
                                                   const CallbackConfig& config) noexcept {
    if (req.Type != "confirmation") return std::nullopt;
    if (req.GroupId != config.GroupId) return std::nullopt;
    return config.Confirmation;
}

void SetSearchTask(SearchTask task) { searchTask = std::move(task); }

boost::asio::awaitable<void> handleSearch(MessageRequest req, const Services& services) {
    const std::int64_t peer = req.Object.UserId;
    const auto cardName = co_await getCardNameByCommand(services, std::move(req.Object.Body));
    // One send at the end, whatever happened on the way: every event gets exactly one reply.
    std::string reply;
    if (!cardName) {
        reply = WRONG_COMMAND_TEXT;
    } else if (cardName->empty()) {
        reply = NOT_FOUND_TEXT;
    } else {
        const auto prices = co_await GetPrices(services, *cardName);
        std::span<const cardsinfo::CardPrice> shown;
        if (prices) shown = std::span(*prices).first(std::min(prices->size(), MAX_OFFERS));
        reply = cardsinfo::FormatCardPrices(*cardName, shown);
    }
    co_await Message(services.Vk, peer, std::move(reply));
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

boost::asio::awaitable<platform::Result<std::string>> getCardNameByCommand(const Services& services,
                                                                           std::string command) {
    const Command parsed = parseCommand(command);
    if (parsed.Kind == Command::Form::Wrong) co_return platform::Errc::Parse;  // "wrong command"
    const bool byName = parsed.Kind == Command::Form::Name;
    // Copied out of the command, which the fuzzy lookup takes whole.
    std::string set(parsed.Set);
    std::string number(parsed.Number);

    const auto ttl = services.NameCacheTtl;
    std::string key;
    if (ttl.count() > 0) {
        key = byName ? caching::FuzzyNameKey(command) : caching::CardIdNameKey(set, number);
        // A read that fails is a miss: Redis away costs a lookup, never the user's answer.
        auto kept = co_await caching::GetName(caching::GetClient(), key);
        caching::CountLookup(caching::Cache::Names, kept.has_value());
        if (kept) co_return std::move(*kept);
    }

    platform::Result<std::string> found = platform::Errc::NotFound;
    if (byName) {
        found = co_await cardsinfo::LookUpOriginalName(services.Scryfall, std::move(command));
    } else {
        found = co_await cardsinfo::LookUpNameByCardId(services.Scryfall, std::move(set),
                                                       std::move(number));
    }
    // "No such card" is Scryfall's answer and kept; a failure (no answer, a 429, a 5xx) is not.
    const bool noSuchCard = !found && found.error() == platform::Errc::NotFound;
    if (ttl.count() > 0 && (found || noSuchCard)) {
        std::string name = found ? *found : std::string();
        co_await caching::SetName(caching::GetClient(), std::move(key), std::move(name), ttl);
    }
    co_return found ? std::move(*found) : std::string();
}

}  // namespace detail
}  // namespace vk
