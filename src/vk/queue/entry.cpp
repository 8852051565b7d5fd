/*
 * Turns a queued message into the flat name-and-value strings of a stream entry, and such an entry
 * back into a message. Encoding writes numbers as decimal text and leaves out some fields at their
 * defaults. Decoding sorts the pairs into one slot per known name, whatever their order, then
 * checks the slots and builds the message. Both directions share the field names below and keep no
 * state between calls.
 */
#include "vk/queue/entry.hpp"

#include <charconv>
#include <optional>

namespace vk::queue {

namespace {

// Entries already waiting in the stream carry these names, so a renamed one would be skipped as
// unknown when they are decoded.
constexpr std::string_view VERSION = "v";
constexpr std::string_view PEER_ID = "peer_id";
constexpr std::string_view RANDOM_ID = "random_id";
constexpr std::string_view EVENT_ID = "event_id";
constexpr std::string_view PAYLOAD = "payload";
constexpr std::string_view INLINE_KEYBOARD = "inline_keyboard";
constexpr std::string_view ACCEPTED_AT = "accepted_ms";
constexpr std::string_view TEXT = "text";

// A whole signed decimal, as std::to_chars writes it: an optional "-", digits, nothing else.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    // The stop position must be the end: "12a" parses as 12 but stops at the "a" and is refused.
    // "+5" and an empty text fail to parse, and 9223372036854775808 is out of range by one.
    if (ec != std::errc() || stop != end || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<std::string> EncodeEntry(const QueuedMessage& message) {
    std::vector<std::string> fields{std::string(VERSION),   std::string(FORMAT_VERSION),
                                    std::string(PEER_ID),   std::to_string(message.PeerId),
                                    std::string(RANDOM_ID), std::to_string(message.RandomId),
                                    std::string(EVENT_ID),  message.EventId};
    // Added within the version: left out at their defaults, the entry is as the first release
    // of the format wrote it.
    if (!message.Payload.empty())
        fields.insert(fields.end(), {std::string(PAYLOAD), message.Payload});
    if (message.InlineKeyboard) fields.insert(fields.end(), {std::string(INLINE_KEYBOARD), "1"});
    if (message.AcceptedAt != 0) {
        fields.insert(fields.end(), {std::string(ACCEPTED_AT), std::to_string(message.AcceptedAt)});
    }
    fields.insert(fields.end(), {std::string(TEXT), message.Text});
    return fields;
}

platform::Result<QueuedMessage> DecodeEntry(
    std::vector<std::pair<std::string, std::string>> fields) {
    // Optionals keep a missing field apart from an empty one: an entry with an empty "text"
    // decodes, one without "text" does not.
    std::optional<std::string> version, peer, random, event, payload, keyboard, accepted, text;
    for (auto& [name, value] : fields) {
        std::optional<std::string>* slot = name == VERSION           ? &version
                                           : name == PEER_ID         ? &peer
                                           : name == RANDOM_ID       ? &random
                                           : name == EVENT_ID        ? &event
                                           : name == PAYLOAD         ? &payload
                                           : name == INLINE_KEYBOARD ? &keyboard
                                           : name == ACCEPTED_AT     ? &accepted
                                           : name == TEXT            ? &text
                                                                     : nullptr;
        if (slot == nullptr) continue;  // a field of a later release
        if (slot->has_value()) return platform::Errc::Parse;
        *slot = std::move(value);
    }
    // An empty optional differs from any value, so a missing "v" is refused here too.
    if (version != FORMAT_VERSION || !peer || !random || !text) return platform::Errc::Parse;
    const auto peerId = wholeNumber(*peer);
    const auto randomId = wholeNumber(*random);
    if (!peerId || !randomId) return platform::Errc::Parse;
    if (keyboard && *keyboard != "0" && *keyboard != "1") return platform::Errc::Parse;
    // An absent field gives 0, while one that is present but malformed gives nullopt and fails the
    // entry.
    const auto acceptedAt = accepted ? wholeNumber(*accepted) : std::optional<std::int64_t>(0);
    if (!acceptedAt) return platform::Errc::Parse;
    // The values are positional and must follow the member order of QueuedMessage, which differs
    // from the order the fields are written in.
    return QueuedMessage{*peerId,
                         std::move(*text),
                         *randomId,
                         event ? std::move(*event) : "",
                         payload ? std::move(*payload) : "",
                         keyboard == "1",
                         *acceptedAt};
}

}  // namespace vk::queue
