#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors.hpp"

namespace vk::queue {

// The version every entry carries in its field "v". Fields are only ever added within a version:
// a reader ignores the fields it does not know, and a field it knows but an entry lacks takes its
// default, so that instances of two releases share a stream during a rolling deploy. The version
// changes only with a form that older readers cannot read; they then take such an entry as
// undecodable, so that change needs the stream drained first.
inline constexpr std::string_view FORMAT_VERSION = "1";

// An accepted "message_new" event as it waits in the stream, with everything its reply needs.
struct QueuedMessage {
    std::int64_t PeerId = 0;  // "peer_id": the conversation to answer
    std::string Text;         // "text": the member's message, byte for byte (any bytes)
    // "random_id": drawn once when the event was accepted and sent with every request of its
    // reply, by whichever instance sends it, so that VK drops a repeated send.
    std::int64_t RandomId = 0;
    std::string EventId;  // "event_id": VK's id of the event; empty before API 5.103
    // "payload": the message's payload (a button's, as a JSON text); written only when not empty.
    std::string Payload{};
    // "inline_keyboard": "1" when the member's client shows inline keyboards; written only then.
    bool InlineKeyboard = false;
    // "accepted_ms": when the event was accepted, in ms since 1970 by the wall clock of the
    // instance that accepted it (the time to its reply is measured from it); 0: not known, and
    // not written.
    std::int64_t AcceptedAt = 0;

    bool operator==(const QueuedMessage&) const = default;
};

// The entry's field-value pairs in the order XADD takes them, flat: "v", FORMAT_VERSION,
// "peer_id", ..., with the text last. A field that holds its default may be left out: a reader
// takes the default for a field it knows that an entry lacks.
std::vector<std::string> EncodeEntry(const QueuedMessage& message);

// The message of an entry's fields (taken apart: the text is moved out). Parse when "v" is not
// FORMAT_VERSION, when "peer_id", "random_id" or "text" is missing, when a number is not a whole
// decimal that fits 64 bits, "inline_keyboard" neither "0" nor "1", or when a field this version
// knows comes twice.
platform::Result<QueuedMessage> DecodeEntry(
    std::vector<std::pair<std::string, std::string>> fields);

}  // namespace vk::queue
