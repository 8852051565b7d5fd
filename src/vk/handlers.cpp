#include "vk/handlers.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "caching/client.hpp"
#include "caching/prices_codec.hpp"
#include "cardsinfo/format.hpp"
#include "platform/json/record.hpp"
#include "platform/text/constant_time.hpp"
#include "vk/secrets.hpp"

namespace vk {
namespace {

constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";

// Written by SetSearchTask before the server starts, then only read (like the configuration).
SearchTask searchTask;

boost::asio::awaitable<void> doNothing(MessageRequest) { co_return; }

// The text split at every single blank: n blanks give n + 1 fields, empty ones included; tabs
// and line breaks stay inside their fields.
std::vector<std::string_view> splitAtBlanks(std::string_view text) {
    std::vector<std::string_view> fields;
    for (std::size_t start = 0;;) {
        const std::size_t blank = text.find(' ', start);
        fields.push_back(text.substr(start, blank - start));
        if (blank == std::string_view::npos) return fields;
        start = blank + 1;
    }
}

}  // namespace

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

void SetSearchTask(SearchTask task) { searchTask = std::move(task); }

void HandleMessage(platform::http::Exchange& c) {
    auto [req, fits] = decodeMessageRequest(c.Body());
    if (!fits) {
        c.FixStatus(400);
        c.RecordFailure("the body is not a callback event of the expected form");
    }
    if (!platform::text::ConstantTimeEqual(req.Secret, SECRET_KEY)) return;
    if (req.Type == "message_new") {
        // The task owns the request from here on; it is started before the reply is written.
        c.Spawn(searchTask ? searchTask(std::move(req)) : doNothing(std::move(req)));
        c.WriteText(200, TEXT_PLAIN, "ok");
        return;
    }
    if (req.Type == "confirmation") handleConfirmation(c, req);
}

boost::asio::awaitable<platform::Result<std::string>> getCardNameByCommand(
    const cardsinfo::Scryfall& scryfall, std::string command) {
    if (!command.starts_with("!s"))
        co_return co_await cardsinfo::GetOriginalName(scryfall, command);
    const auto fields = splitAtBlanks(command);
    if (fields.size() < 3) co_return platform::Errc::Parse;  // "wrong command"
    std::string set(fields[1]);
    std::string number(fields[2]);
    co_return co_await cardsinfo::GetNameByCardId(scryfall, std::move(set), std::move(number));
}

boost::asio::awaitable<std::optional<std::vector<cardsinfo::CardPrice>>> GetPrices(
    const Services& services, std::string cardName) {
    const caching::CacheClient& cache = caching::GetClient();
    // Any failure of the read is a miss: nothing stored, Redis away or slow, an error reply.
    if (auto cached = co_await cache.Get(cardName)) co_return caching::DecodePrices(*cached);

    std::optional<std::vector<cardsinfo::CardPrice>> prices;
    if (auto fetched = co_await cardsinfo::GetSCGPrices(services.Store, cardName)) {
        prices = std::move(*fetched);
    }
    // A failed load is stored too ("null"), so the store is not asked again for a day.
    std::string encoded = caching::EncodePrices(prices);
    co_await cache.Set(std::move(cardName), std::move(encoded));
    co_return prices;
}

boost::asio::awaitable<void> handleSearch(MessageRequest req, const Services& services) {
    const std::int64_t peer = req.Object.UserId;
    const auto cardName =
        co_await getCardNameByCommand(services.Scryfall, std::move(req.Object.Body));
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

void handleConfirmation(platform::http::Exchange& c, const MessageRequest& req) {
    if (req.Type != "confirmation") return;
    if (req.GroupId != GROUPID) return;
    c.WriteText(200, TEXT_PLAIN, CONFIRMATION_STRING);
}

}  // namespace vk
