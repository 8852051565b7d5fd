#pragma once

// The steps of the callback endpoint and of the search dialogue, reachable by tests and by the
// decoder's fuzzer; see handlers.hpp for the whole. Nothing here is for another module.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "cardsinfo/names.hpp"
#include "platform/errors.hpp"
#include "platform/json/record.hpp"
#include "vk/dialogue.hpp"
#include "vk/handlers.hpp"
#include "vk/redelivery.hpp"

namespace vk::detail {

// The most offers one reply shows.
inline constexpr std::size_t MAX_OFFERS = 8;
// The failure texts users read since the first release; the newer ones are in dialogue.hpp.
inline constexpr std::string_view WRONG_COMMAND_TEXT = "Некорректная команда";
inline constexpr std::string_view NOT_FOUND_TEXT = "Карта не найдена";
// The content type of every reply the endpoint writes.
inline constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";

struct DecodedRequest {
    MessageRequest Request;
    // The body held one well-formed JSON value and every known member had its type; false also
    // when nothing could be read (then Request is empty).
    bool Fits = false;
};

// Decodes a callback body with `decode` (a platform::json::Decode under the callback's Rules, or
// the fuzzer's second implementation of them) into the event's member tables. The message is
// read from object.message when that is an object (API 5.103 on), else from object itself; a
// "message" that is no object is skipped like an unknown member, and so is a "client_info"
// (beside "message") that is no object. An event_id that is not of VK's form (IsEventId) is left
// empty. Header-only so that the fuzzer
// decodes with the very tables the endpoint uses.
template <class Decode>
DecodedRequest decodeMessageRequestWith(std::string_view body, Decode decode) {
    using platform::json::Member;
    using platform::json::Target;
    MessageRequest req;
    UserMessage inner;
    bool hasInner = false;
    bool inlineKeyboard = false;
    const Member message[] = {
        {"text", Target::Text(inner.Body)},
        {"peer_id", Target::Int64(inner.UserId)},
        {"payload", Target::Text(inner.Payload)},
    };
    const Member clientInfo[] = {{"inline_keyboard", Target::Bool(inlineKeyboard)}};
    const Member object[] = {
        {"text", Target::Text(req.Object.Body)},
        {"peer_id", Target::Int64(req.Object.UserId)},
        {"payload", Target::Text(req.Object.Payload)},
        {"message", Target::RecordIfObject(message, &hasInner)},
        {"client_info", Target::RecordIfObject(clientInfo)},
    };
    const Member event[] = {
        {"type", Target::Text(req.Type)},        {"group_id", Target::Int64(req.GroupId)},
        {"object", Target::Record(object)},      {"secret", Target::Text(req.Secret)},
        {"event_id", Target::Text(req.EventId)},
    };
    const platform::json::Outcome outcome = decode(body, Target::Record(event));
    if (!outcome.WellFormed) return {};
    if (hasInner) req.Object = std::move(inner);
    req.Object.InlineKeyboard = inlineKeyboard;
    // Not VK's form: taken as absent, as in events before API 5.103, so that nothing keeps it.
    if (!IsEventId(req.EventId)) req.EventId.clear();
    return {std::move(req), outcome.Fitting};
}

// Decodes a callback body (only its first JSON value; see platform::json::DecodeFirstValue for
// the rules). A body that is empty, blank or not well-formed up to the end of that value gives
// an empty request; a value of the wrong type leaves only its field empty.
DecodedRequest decodeMessageRequest(std::string_view body);

// What the endpoint's checks compare an event with: SECRET_KEY, GROUPID and CONFIRMATION_STRING,
// or a test's values. The views are of texts that outlive the call.
struct CallbackConfig {
    std::string_view SecretKey;
    std::int64_t GroupId = 0;
    std::string_view Confirmation;
    // False for events that carry no secret (Long Poll's: the token that fetched them vouches
    // for them): every event then passes as one whose secret checks out.
    bool CheckSecret = true;
};

// What the endpoint does with one decoded event, in this order: fix the status at 400 and record
// the failure, start the search task on the request, write the reply with status 200 and
// TEXT_PLAIN. Each step may be absent; when none is written the exchange keeps its status (200,
// or the 400) and an empty body.
struct CallbackAction {
    bool Malformed = false;  // the body was no event of the expected form
    bool Search = false;
    // "ok", or a view of the configuration's confirmation text (never of the request, which the
    // search task may own by the time the reply is written).
    std::optional<std::string_view> Reply;

    // How the event is counted (cardbot_events_total): its type, "message_new",
    // "confirmation" or any other, and the outcome: BadRequest when Malformed (whatever else
    // happens), Ignored for a wrong secret or a confirmation of another group, Confirmation when
    // answered with its text, Acknowledged for any other type answered "ok", Ok for a search.
    // The endpoint makes an Ok Overloaded when it turns the search away at a bound, Stopping
    // when it does so because the process is stopping, and the search's task (or its offer to
    // the queue) makes it Repeat when the event was accepted before.
    enum class EventType { MessageNew, Confirmation, Other };
    enum class EventOutcome {
        Ok,
        Confirmation,
        Acknowledged,
        Ignored,
        BadRequest,
        Overloaded,
        Stopping,
        Repeat,
    };
    EventType Type = EventType::Other;
    EventOutcome Outcome = EventOutcome::Ignored;
};

// Counts one event in cardbot_events_total; a pair that cannot occur (a confirmation that was
// Overloaded) is not counted. Per thread, no lock: it sits on the callback path.
void countEvent(CallbackAction::EventType type, CallbackAction::EventOutcome outcome) noexcept;

// The endpoint's decision for a decoded event: Malformed unless it fitted; then nothing more
// when the secret differs from the configured one (compared in constant time); a search and
// "ok" for "message_new"; handleConfirmation's reply for "confirmation"; "ok" for any other
// type, the empty one included (VK wants it for every notification). Types are compared
// exactly. A plain function of its arguments; allocates nothing.
CallbackAction decideCallback(const DecodedRequest& decoded, const CallbackConfig& config) noexcept;

// The confirmation reply: the configured text, byte for byte, when `req` is a "confirmation" of
// the configured group; else none.
std::optional<std::string_view> handleConfirmation(const MessageRequest& req,
                                                   const CallbackConfig& config) noexcept;

// The search dialogue of one accepted "message_new" event: reads what the message asks
// (readQuery), resolves the card it names, looks up its offers and sends exactly one message to
// the event's peer id: the price reply with at most MAX_OFFERS offers, HELP_TEXT,
// WRONG_COMMAND_TEXT, NOT_FOUND_TEXT, UNAVAILABLE_TEXT, or the suggestions for an ambiguous
// name (suggestionsText), with them as buttons (suggestionsKeyboard) when the member's client
// shows inline keyboards. Owns its request; `services` outlives it.
boost::asio::awaitable<void> handleSearch(MessageRequest req, const Services& services);

// How a message text names a card. The views are into the text.
struct Command {
    enum class Form {
        Name,    // any text that does not begin with "!s": the whole text, looked up fuzzily
        CardId,  // "!s<anything> <set> <number>[ <ignored>...]": by set code and number
        Wrong,   // "!s..." with fewer than three fields ("wrong command")
    };
    Form Kind = Form::Name;
    std::string_view Set;     // CardId: the second field, possibly empty
    std::string_view Number;  // CardId: the third field, possibly empty
};

// Reads a message text: one that begins with the bytes "!s" (nothing trimmed) is a command,
// split at every single blank (two blanks in a row give an empty field; tabs and line breaks
// are no separators); any other text, the empty one too, is a name. Allocates nothing.
Command parseCommand(std::string_view text) noexcept;

// The card a query of Kind Name or CardId asks for (any other kind is looked up as a Name): by
// set code and collector number, or by fuzzy name. The local card index, when there is one, is
// asked first (lookUpInIndex): its card, or its candidates for a name that fits several, is the
// answer, and nothing of it is cached. Else, with services.NameCacheTtl set, the name
// cache is read first and what Scryfall resolved is kept: a name for that long, "no such card"
// for an hour at most; Unavailable never, and Ambiguous neither (an instance of an earlier
// release on the same Redis would read any form of it as a card name; and the suggestions
// are there to be chosen from, after which the text is another). Takes the Services by
// reference: callers co_await it directly, and they outlive it.
boost::asio::awaitable<cardsinfo::CardLookup> getCardNameByCommand(const Services& services,
                                                                   Query query);

}  // namespace vk::detail
